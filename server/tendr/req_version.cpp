// Version and state requests.
#include "tendr/tendr_requests.h"

namespace {

constexpr request_entry kRequests[] = {
    {99, nullptr, "v"},       // VersionAlter
    {100, nullptr, "v l"},    // VersionChangeState
    {101, nullptr, "v h"},    // VersionCreate
    {102, nullptr, "S"},      // VersionDelete
    {103, nullptr, "S S"},    // VersionRename
    {104, nullptr, "S"},      // VersionGet
    {105, nullptr, "D"},      // VersionGetList
    {106, nullptr, "l"},      // StateClose
    {107, nullptr, ""},       // StateCompressTree
    {108, nullptr, "l t"},    // StateCreate
    {109, nullptr, "l"},      // StateDelete
    {110, nullptr, "l l"},    // StateDeleteLayer
    {111, nullptr, "l l"},    // StateLock
    {112, nullptr, "l l"},    // StateMerge
    {113, nullptr, "l"},      // StateOpen
    {114, nullptr, "l l"},    // StateTrimTree
    {115, nullptr, "l"},      // StateUnlock
    {116, nullptr, "l"},      // StateGet
    {117, nullptr, "D"},      // StateGetList
    {199, nullptr, "S h"},    // VersionLock
    {200, nullptr, "S"},      // VersionUnlock
    {201, nullptr, "S"},      // VersionGetLocks
    {202, nullptr, "l"},      // VersionGetById
};

}  // namespace

std::span<const request_entry> version_requests() { return kRequests; }
