// Table requests.
#include <cstdlib>

#include "tendr/obj_locks.h"
#include "tendr/req_answers.h"
#include "tendr/tendr_requests.h"

namespace {

// ---- table locks ----

int table_lock_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  int32_t mode = 0;
  if (!read_names(s, table) || CH_read_long(s->channel, &mode) != 0) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_lock(s, table, mode));
}

int table_free_lock_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  return answer_status(s, table_free_lock(s, table));
}

int table_get_locks_request(server_handle* s) {
  char table[REQ_NAME_SIZE];
  if (!read_names(s, table)) return answer_status(s, GVB_NET_FAILURE);
  GV_TABLE_LOCK* list = nullptr;
  int32_t count = 0;
  const int status = table_get_locks(s, table, &count, &list);
  const int result = answer_list(s, status, count, list, CH_write_gv_table_lock_list);
  std::free(list);
  return result;
}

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
    {93, table_lock_request, "S l"},           // TableLock
    {94, table_free_lock_request, "S"},             // TableFreeLock
    {95, table_get_locks_request, "S"},             // TableGetLocks
    {181, nullptr, "S S"},          // TableCreateIMVView
    {182, nullptr, "S"},            // TableDeleteIMVView
    {195, nullptr, "S D D l"},      // TableUpdateDbmsStats
    {208, nullptr, "S l"},          // ConvertBinaryTable
    {217, nullptr, "S D l l S S"},  // TableCreateLongIndex
};

}  // namespace

std::span<const request_entry> table_requests() { return kRequests; }
