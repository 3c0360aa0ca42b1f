// Registration, row-id and lock requests.
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {76, nullptr, "r"},           // RegistrationAlter
    {77, nullptr, "r"},           // RegistrationCreate
    {78, nullptr, "S"},           // RegistrationDelete
    {79, nullptr, "l"},           // RegistrationGetById
    {80, nullptr, "S"},           // RegistrationGetByName
    {81, nullptr, "l l"},         // RegistrationGetDiffList
    {82, nullptr, ""},            // RegistrationGetList
    {83, nullptr, "l"},           // RowIdsGetRange
    {84, nullptr, "l l u"},       // RowIdsReturnRange
    {160, nullptr, "S l*I l"},    // RowLockAdd
    {161, nullptr, "S l*I l"},    // RowLockRemove
    {162, nullptr, "S"},          // RowLockGet
    {163, nullptr, "S S"},        // RowLockGetByUser
    {164, nullptr, "#l l"},       // RowLockSetStream
    {196, nullptr, "o h"},        // ObjectLockLock
    {197, nullptr, "o"},          // ObjectLockUnlock
    {198, nullptr, "o"},          // ObjectLockGetList
    {205, nullptr, "S l"},        // RowIdsGetRangeByName
    {206, nullptr, "S l l"},      // RowIdsReturnRangeByName
    {211, nullptr, "S"},          // RegistrationGetDependentTab
};

}  // namespace

std::span<const request_entry> registration_requests() { return kRequests; }
