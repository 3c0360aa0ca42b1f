// Log file requests.
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {15, nullptr, "S l O l"},   // OpenLog
    {16, nullptr, "l"},         // CloseLog
    {17, nullptr, "S"},         // DeleteLog
    {18, nullptr, "l l"},       // LogId
    {19, nullptr, "l l*I"},     // LogIdList
    {33, nullptr, "S"},         // SortLog
    {34, nullptr, "l"},         // LogCount
    {36, nullptr, "S C"},       // GetEnvelopeByLog
    {38, nullptr, "S l"},       // SetLogType
    {39, nullptr, "S S S l"},   // CombineLogs
    {40, nullptr, "S S"},       // CopyLog
    {41, nullptr, ""},          // MakeLogName
    {150, nullptr, "g l"},      // LogOpenByLoginfo
    {151, nullptr, "S"},        // LogGetByName
    {152, nullptr, "S"},        // LogGetByOwner
    {153, nullptr, "S S"},      // LogGetByTable
    {154, nullptr, "l"},        // LogGetOpenLoginfo
    {155, nullptr, "g"},        // LogCreate
    {156, nullptr, "g"},        // LogAlter
    {157, nullptr, "g"},        // LogCountIds
    {158, nullptr, "l l"},      // LogGetIdList
    {159, nullptr, "l l*I"},    // LogDeleteIdList
    {192, nullptr, "S S"},      // LogGrantAccess
    {193, nullptr, "S S"},      // LogRevokeAccess
};

}  // namespace

std::span<const request_entry> logfile_requests() { return kRequests; }
