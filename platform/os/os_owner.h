// Whether a named object found in a shared place (shared memory, semaphores, a folder under
// /tmp) can be trusted: another local user could have made it first under the same name.
#ifndef OS_OWNER_H
#define OS_OWNER_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace os_owner {

// Ours alone: owned by the effective user, no permission for the group or others.
inline bool private_to_us(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

inline bool in_our_groups(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

// Ours alone, or shared by its creator with a group we belong to (a transport between two
// users of one instance group); never open to others.
inline bool private_or_shared_with_our_group(const struct stat& st) {
  if ((st.st_mode & S_IRWXO) != 0) return false;
  if ((st.st_mode & S_IRWXG) == 0) return st.st_uid == geteuid();
  return in_our_groups(st.st_gid);
}

}  // namespace os_owner

#endif
