/*
 * Builds and cuts paths as plain text, without looking at the file system. The C functions write
 * into buffers the caller has sized, while GVS_path_join returns its own string.
 */
#include "system/gvs_path.h"

#include <cstring>

std::string GVS_path_join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != GVS_PATH_SEPARATOR) path += GVS_PATH_SEPARATOR;
  path += name;
  return path;
}

extern "C" char* GVS_pathcat(char* directory, const char* name) {
  if (directory == nullptr) return nullptr;
  const size_t length = std::strlen(directory);
  if (length > 0 && directory[length - 1] != GVS_PATH_SEPARATOR) {
    directory[length] = GVS_PATH_SEPARATOR;
    directory[length + 1] = '\0';
  }
  // A null name still leaves the separator added above.
  if (name != nullptr) std::strcat(directory, name);
  return directory;
}

extern "C" char* GVS_pathdir(const char* path, char* output) {
  if (output == nullptr) return nullptr;
  output[0] = '\0';
  if (path == nullptr || *path == '\0') return output;
  // For "/a/b" the length is 2, giving "/a"; for "/a" it is 0, giving "".
  const char* last = std::strrchr(path, GVS_PATH_SEPARATOR);
  const size_t length = last != nullptr ? static_cast<size_t>(last - path) : std::strlen(path);
  std::memcpy(output, path, length);
  output[length] = '\0';
  return output;
}
