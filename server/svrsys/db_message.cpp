// Message catalogue files under $GVBHOME/locale/msg and the library's release.
#include "svrsys/db_message.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/gvb_status.h"

namespace {

// Slots added at each growth of the two pointer lists.
constexpr int kErrorUnit = 300;
constexpr int kWarningUnit = 15;
constexpr const char* kReleaseText = "8.1.1";
constexpr const char* kRevision = "1.381";  // revision of this module; its build number follows "1."
constexpr const char* kBuildDate = "Thu Jun 14 09:49:59 PDT 2001";

// An array of entry pointers that grows by its unit; room is kept for the closing pointer.
struct EntryList {
  char** items = nullptr;
  int count = 0;
  int room = 0;
  int unit = 0;

  // Grows while one slot would still be free, so the closing pointer has a place. With a unit of
  // 15 the 15th entry already raises the room to 30. On failure the old array stays in items for
  // the caller to free.
  bool push(char* entry) {
    if (count + 1 >= room) {
      void* grown = std::realloc(items, sizeof(char*) * (room + unit));
      if (!grown) return false;
      items = static_cast<char**>(grown);
      room += unit;
    }
    items[count++] = entry;
    return true;
  }
  // Stores the end pointer behind the last entry and takes it out of the count again, so
  // items[count] may be read but is no entry.
  bool close(char* end) {
    if (!push(end)) return false;
    --count;
    return true;
  }
};

// The lists point into the catalogue's text, which is neither copied nor split, so the text must
// outlive them. An empty text succeeds with both lists null.
int read_message_index(MESSAGE_CATALOGUE* catalogue) {
  char* text = catalogue->text;
  if (!*text) return 0;
  EntryList errors{nullptr, 0, 0, kErrorUnit}, warnings{nullptr, 0, 0, kWarningUnit};
  EntryList* filling = &errors;
  bool ok = true;
  for (char* line = text; ok && *line;) {
    char* next = std::strchr(line, '\n');
    next = next ? next + 1 : line + std::strlen(line);
    char first = *line;
    if (first == '#') {
      // Only the first 80 characters of a comment line are searched. The first heading found
      // closes the error list at that line, and later headings change nothing.
      std::string head(line, std::min<size_t>(80, next - line));
      if (filling == &errors && head.find("WARNING MESSAGE") != std::string::npos) {
        ok = errors.close(line);
        filling = &warnings;
      }
    } else if (first != '+' && first != ' ' && first != '\t' && first != '\n' && first != '\r') {
      // A line with text in its first column starts an entry. Lines that begin with '+', a blank,
      // a tab or a line break stay part of the entry before them: "A", "+b", "C" make two entries,
      // and the first runs up to "C".
      ok = filling->push(line);
    }
    line = next;
  }
  char* end = text + std::strlen(text);
  // Closes the list still being filled. Without a warning heading that is the error list, and the
  // warnings stay null with a count of 0.
  if (ok) ok = filling->close(end);
  if (!ok) {
    std::free(errors.items);
    std::free(warnings.items);
    return GVB_SERVER_NO_MEMORY;
  }
  catalogue->errors = errors.items;
  catalogue->warnings = warnings.items;
  catalogue->nerrors = errors.count;
  catalogue->nwarnings = warnings.count;
  return 0;
}

// A language or territory names a folder or file under locale/msg: letters, digits, '_' and
// '-' only, so that a client's text never leads the path elsewhere.
bool is_catalogue_name(const char* name) {
  constexpr size_t kLongestName = 64;
  if (!name || !*name || std::strlen(name) > kLongestName) return false;
  // The cast matters because isalnum is undefined for negative char values, which bytes above 127
  // can be.
  for (const char* c = name; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-') return false;
  return true;
}

}  // namespace

extern "C" {

// The catalogue is reset first and the text is dropped again when indexing fails, so after any
// error its pointers are null and there is nothing to free.
int read_message(const char* base_name, const char* directory, MESSAGE_CATALOGUE* catalogue) {
  *catalogue = MESSAGE_CATALOGUE{};
  const char* home = std::getenv("GVBHOME");
  if (!home) {
    std::fprintf(stderr, "Cannot locate GVBHOME\n");
    return GVB_MESSAGE_NO_HOME;
  }
  // Both names must pass before they become part of the path. A refused name gives the same status
  // as a file that can't be read.
  if (!is_catalogue_name(base_name) || !is_catalogue_name(directory)) return GVB_MESSAGE_FILE_ERROR;
  const char sep = '/';
  std::string path = std::string(home) + sep + "locale" + sep + "msg" + sep + directory + sep + base_name + "_error.msg";
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "Error getting file information %s", path.c_str());
    return GVB_MESSAGE_FILE_ERROR;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "Error opening file %s", path.c_str());
    return GVB_MESSAGE_FILE_ERROR;
  }
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(info.st_size) + 1));
  if (!text) {
    std::fclose(f);
    return GVB_SERVER_NO_MEMORY;
  }
  size_t got = std::fread(text, 1, static_cast<size_t>(info.st_size), f);
  // A short read counts as an error only if the end of the file wasn't reached. A file that shrank
  // since stat is taken as far as it goes.
  if (got < static_cast<size_t>(info.st_size) && !std::feof(f)) {
    std::fprintf(stderr, "error reading file %s\n", path.c_str());
    std::fclose(f);
    std::free(text);
    return GVB_MESSAGE_FILE_ERROR;
  }
  std::fclose(f);
  // The index walk uses strchr and strlen, so it relies on this terminator, for which the extra
  // byte was allocated.
  text[got] = '\0';
  catalogue->text = text;
  int status = read_message_index(catalogue);
  if (status != 0) {
    std::free(text);
    catalogue->text = nullptr;
  }
  return status;
}

// Copies without a size: the buffers need at least 21, 29 and 11 bytes for the present texts.
void DB_dbms_get_rev(char* description, char* build_date, char* build_text) {
  std::strcpy(description, "(Service Pack 1) DB2");
  std::strcpy(build_date, kBuildDate);
  // Takes what follows "1." up to a blank, so "1.381" gives " Build 381" with its leading blank.
  const char* number = std::strstr(kRevision, "1.");
  number = number ? number + 2 : kRevision;
  size_t length = std::strcspn(number, " ");
  std::sprintf(build_text, " Build %.*s", static_cast<int>(length), number);
}

// Returns the length of the description text, 60 at present, and not a zero status. The text has
// two blanks before "Build", one from the format and one from the build text.
int GVS_get_release(RELEASE* release) {
  char description[64], date[64], build[64];
  DB_dbms_get_rev(description, date, build);
  std::sscanf(kReleaseText, "%d.%d.%d", &release->major, &release->minor, &release->bug);
  release->protocol_release = 81100;
  return std::snprintf(release->desc, sizeof release->desc, "%s %s %s", description, build, date);
}

}  // extern "C"
