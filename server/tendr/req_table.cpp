// Table requests.
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {14, nullptr, "D l C l"},       // AttributeStats
    {24, nullptr, "S h K S"},       // TableCreate
    {25, nullptr, "S l"},           // TableDelete
    {26, nullptr, "S"},             // TableDescribe
    {27, nullptr, "l"},             // TableList
    {30, nullptr, "S"},             // TableGetPermissions
    {31, nullptr, "S S l l S S"},   // TableCreateIndex
    {32, nullptr, "S S"},           // TableDeleteIndex
    {85, nullptr, "S l h S"},       // TableGrantAccess
    {86, nullptr, "S l S"},         // TableRevokeAccess
    {87, nullptr, "S S"},           // TableRename
    {88, nullptr, "S K"},           // TableAddColumn
    {89, nullptr, "S S"},           // TableDropColumn
    {90, nullptr, "S h X S"},       // TableCreateIndexes
    {91, nullptr, "S"},             // TableDescribeIndexes
    {92, nullptr, "S V C"},         // TableCreateView
    {93, nullptr, "S l"},           // TableLock
    {94, nullptr, "S"},             // TableFreeLock
    {95, nullptr, "S"},             // TableGetLocks
    {181, nullptr, "S S"},          // TableCreateIMVView
    {182, nullptr, "S"},            // TableDeleteIMVView
    {195, nullptr, "S D D l"},      // TableUpdateDbmsStats
    {208, nullptr, "S l"},          // ConvertBinaryTable
    {217, nullptr, "S D l l S S"},  // TableCreateLongIndex
};

}  // namespace

std::span<const request_entry> table_requests() { return kRequests; }
