/*
 * Keeps a tree of keys as nested folders, with the values of a key as text lines in one file. A
 * call turns its key path into a folder name, checks that the root is private to this user, and
 * then works on the files. Setting or deleting a value reads the whole set into memory, changes it
 * and swaps in a new file. Nothing but the root setting is kept between calls, so each call sees
 * what is on disk at that time. Failures come back as the return value, either an errno number or
 * an OS_REG code.
 */
#include "os/os_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os/os_owner.h"

namespace {

// Empty: the default under the home directory. Made on first use, so that a program may set
// it from a static initializer of its own.
std::string& root_setting() {
  static std::string setting;
  return setting;
}

std::string default_root() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the user's entry in the password database, and to /tmp
  // when there is none.
  if (home == nullptr || *home == '\0') {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.gvb_registry";
}

const std::string& root() {
  static std::string fallback;
  if (!root_setting().empty()) return root_setting();
  // The default is worked out again on each call, so a later change of HOME takes effect. Callers
  // receive a reference to this one static string.
  fallback = default_root();
  return fallback;
}

// The root must be a folder of ours that nobody else may enter, not a link: the fallback
// under /tmp has a fixed name that anyone could have made first.
int root_is_private() {
  struct stat st {};
  // lstat describes the entry itself, where stat would follow a link and describe its target.
  if (lstat(root().c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) || !os_owner::private_to_us(st)) return EPERM;
  return 0;
}

// Refusing "..", "." and '/' keeps a key path from leading out of the root or giving one folder a
// second spelling.
bool valid_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos;
}

// Folder of a key, or nothing for a key path that cannot be stored.
std::optional<std::string> key_folder(const char* key) {
  // With the root "/r", the key "One\Two" becomes "/r/One/Two", and a null or empty key names the
  // root itself. This only builds the text; whether the folder exists is for the caller to check.
  std::string folder = root();
  if (key == nullptr) return folder;
  std::string_view rest(key);
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {  // "a\\b" and a trailing '\' name the same key as "a\b"
      if (!valid_part(part)) return std::nullopt;
      folder += '/';
      folder += part;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return folder;
}

bool valid_value_name(const char* name) {
  // Tab and newline divide the fields and lines of the values file, so a name holding either would
  // break its line. An empty name is accepted.
  return name != nullptr && std::strpbrk(name, "\t\n") == nullptr;
}

int make_folder(const std::string& path) {
  // A folder that exists already is accepted with the mode it has; 0700 applies to new ones.
  // EEXIST may also come from a plain file, which is why the kind is checked.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }
  return errno;
}

int folder_exists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A value's bytes are held raw and may include zeros; they become hex digits only in the file.
struct Value {
  int type = 0;
  std::string data;
};
using Values = std::map<std::string, Value>;

// Uppercase digits are refused, as write_values produces lowercase ones.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the values file of a key folder; a missing file is an empty set. Lines that do not
// parse are skipped: a damaged line must not cost the others.
int read_values(const std::string& folder, Values& values) {
  values.clear();
  FILE* file = std::fopen((folder + "/values").c_str(), "r");
  if (file == nullptr) return errno == ENOENT ? 0 : errno;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) > 0) {
    std::string_view text(line, static_cast<size_t>(length));
    if (text.back() == '\n') text.remove_suffix(1);
    // A line reads name, tab, decimal type, tab, hex data. For example "Path", "1" and "4100" give
    // type 1 and the two bytes 0x41 and 0x00, the text "A" with its terminator.
    const size_t tab1 = text.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : text.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    Value value;
    value.type = std::atoi(std::string(text.substr(tab1 + 1, tab2 - tab1 - 1)).c_str());
    const std::string_view hex = text.substr(tab2 + 1);
    if (hex.size() % 2 != 0) continue;
    bool good = true;
    for (size_t i = 0; i < hex.size() && good; i += 2) {
      const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
      good = high >= 0 && low >= 0;
      // A bad digit also puts a byte here, but the whole value is then dropped because good is
      // false.
      value.data.push_back(static_cast<char>(high * 16 + low));
    }
    // When a name appears on several lines, the last one that parses wins.
    if (good) values[std::string(text.substr(0, tab1))] = std::move(value);
  }
  // getline reuses and enlarges one buffer for all lines, so it is freed once, after the loop.
  std::free(line);
  std::fclose(file);
  return 0;
}

// Replaces the values file at once: a new file of mode 0600 is written and renamed over the old.
int write_values(const std::string& folder, const Values& values) {
  // The temporary file lies in the key's own folder because rename can replace a file in one step
  // only within a file system.
  std::string temp = folder + "/.values.XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600, created exclusively
  if (fd < 0) return errno;
  std::string text;
  static const char digits[] = "0123456789abcdef";
  for (const auto& [name, value] : values) {
    text += name;
    text += '\t';
    text += std::to_string(value.type);
    text += '\t';
    // The unsigned type matters: a byte such as 0xAF must give the indexes 10 and 15, not a
    // negative number.
    for (unsigned char c : value.data) {
      text += digits[c >> 4];
      text += digits[c & 15];
    }
    text += '\n';
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A count of zero sets no errno, so it is reported as EIO rather than as success or an endless
    // loop.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return error;
  }
  // A reader finds either the old file or the complete new one. The data is synced beforehand, so
  // that the name is not moved to contents still waiting to be written.
  if (rename(temp.c_str(), (folder + "/values").c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    return error;
  }
  return 0;
}

int subkeys(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return errno;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Only folders count as subkeys, which leaves out the values file and any temporary file
    // beside it.
    if (stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting gives OS_reg_enum_key a stable index while the set of
  // subkeys stays the same.
  std::sort(names.begin(), names.end());
  return 0;
}

}  // namespace

extern "C" {

void OS_reg_set_root(const char* new_root) { root_setting() = new_root != nullptr ? new_root : ""; }

// The pointer refers to a static string of the store, so copy the text before setting another
// root.
const char* OS_reg_root(void) { return root().c_str(); }

int OS_reg_create_key(const char* key) {
  const auto folder = key_folder(key);
  if (!folder) return OS_REG_BAD_NAME;
  // Create the root and each part in turn, every folder private to its owner.
  if (const int error = make_folder(root())) return error;
  // The check follows the creation of the root, since there may be nothing to look at before, and
  // precedes the making of any folder below it.
  if (const int error = root_is_private()) return error;
  // With the root "/r" and the folder "/r/a/b", the search starts at 3, finds the slash at 4 and
  // makes "/r/a"; the next search finds none and makes the whole path. For the root itself the
  // loop does not run.
  for (size_t slash = root().size() + 1; slash <= folder->size(); ++slash) {
    slash = folder->find('/', slash);
    if (slash == std::string::npos) slash = folder->size();
    if (const int error = make_folder(folder->substr(0, slash))) return error;
  }
  return 0;
}

int OS_reg_open_key(const char* key) {
  const auto folder = key_folder(key);
  if (!folder) return OS_REG_BAD_NAME;
  if (const int error = root_is_private()) return error;
  return folder_exists(*folder);
}

int OS_reg_delete_key(const char* key) {
  const auto folder = key_folder(key);
  if (!folder) return OS_REG_BAD_NAME;
  // Keys such as "" or "\" also lead to the root, so the folders are compared and not just the
  // pointer.
  if (key == nullptr || *folder == root()) return EPERM;  // the root stays
  if (const int error = root_is_private()) return error;
  if (const int error = folder_exists(*folder)) return error;
  std::vector<std::string> names;
  if (const int error = subkeys(*folder, names)) return error;
  // Subkeys are checked before the values file is removed; otherwise a refused deletion would
  // still cost the key its values.
  if (!names.empty()) return ENOTEMPTY;
  // A key that has not been given a value has no such file, so ENOENT is fine here.
  if (unlink((*folder + "/values").c_str()) != 0 && errno != ENOENT) return errno;
  return rmdir(folder->c_str()) == 0 ? 0 : errno;
}

int OS_reg_set_value(const char* key, const char* name, int type, const void* data, size_t size) {
  const auto folder = key_folder(key);
  if (!folder || !valid_value_name(name)) return OS_REG_BAD_NAME;
  if (const int error = root_is_private()) return error;
  if (data == nullptr && size > 0) return EINVAL;
  // Storing a value does not create its key: the folder must exist already.
  if (const int error = folder_exists(*folder)) return error;
  Values values;
  if (const int error = read_values(*folder, values)) return error;
  // An existing value is replaced together with its type. With size 0 the value is stored empty.
  values[name] = Value{type, std::string(static_cast<const char*>(data), size)};
  return write_values(*folder, values);
}

int OS_reg_get_value(const char* key, const char* name, int* type, void* buffer, size_t* size) {
  const auto folder = key_folder(key);
  if (!folder || !valid_value_name(name)) return OS_REG_BAD_NAME;
  if (const int error = root_is_private()) return error;
  if (size == nullptr) return EINVAL;
  if (const int error = folder_exists(*folder)) return error;
  Values values;
  if (const int error = read_values(*folder, values)) return error;
  const auto found = values.find(name);
  if (found == values.end()) return ENOENT;
  const std::string& data = found->second.data;
  if (type != nullptr) *type = found->second.type;
  // The capacity is saved before *size is overwritten. A 10-byte value read into a 4-byte buffer
  // sets *size to 10 and returns OS_REG_MORE_DATA, with the type already filled in. A null buffer
  // therefore serves to ask for the size.
  const size_t capacity = *size;
  *size = data.size();
  if (data.size() > capacity || (buffer == nullptr && !data.empty())) return OS_REG_MORE_DATA;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return 0;
}

int OS_reg_delete_value(const char* key, const char* name) {
  const auto folder = key_folder(key);
  if (!folder || !valid_value_name(name)) return OS_REG_BAD_NAME;
  if (const int error = root_is_private()) return error;
  if (const int error = folder_exists(*folder)) return error;
  Values values;
  if (const int error = read_values(*folder, values)) return error;
  // A missing name returns before the file is rewritten.
  if (values.erase(name) == 0) return ENOENT;
  return write_values(*folder, values);
}

int OS_reg_enum_key(const char* key, int index, char* name, size_t capacity) {
  const auto folder = key_folder(key);
  if (!folder) return OS_REG_BAD_NAME;
  if (name == nullptr || index < 0) return EINVAL;
  if (const int error = root_is_private()) return error;
  std::vector<std::string> names;
  if (const int error = subkeys(*folder, names)) return error;
  // The folder is listed afresh on each call, so indexes move when keys change: after "a" is
  // deleted from "a", "b", "c", index 0 is "b".
  if (static_cast<size_t>(index) >= names.size()) return OS_REG_NO_MORE_ITEMS;
  const std::string& found = names[static_cast<size_t>(index)];
  // The terminator needs room too: "abc" takes a capacity of 4.
  if (found.size() + 1 > capacity) return OS_REG_MORE_DATA;
  std::memcpy(name, found.c_str(), found.size() + 1);
  return 0;
}

int OS_reg_subkey_count(const char* key, int* count) {
  const auto folder = key_folder(key);
  if (!folder) return OS_REG_BAD_NAME;
  if (count == nullptr) return EINVAL;
  if (const int error = root_is_private()) return error;
  std::vector<std::string> names;
  if (const int error = subkeys(*folder, names)) return error;
  *count = static_cast<int>(names.size());
  return 0;
}

}  // extern "C"
