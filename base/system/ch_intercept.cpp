/*
 * Writes a readable log of the commands, values and records that pass over a channel. Opening
 * takes the place and the modes from the environment, finds the next number for the file name,
 * creates the file and writes a header. After that each entry is a tagged heading line, followed
 * where needed by an indented dump; records find theirs in a table indexed by kind. Time stamps
 * and flushing are switches shared by the whole process, set on opening and cleared on closing,
 * while the masking of credentials belongs to one thread. The table of operations at the end hands
 * these functions to the channel.
 */
#include "system/ch_intercept.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "system/ch_dump.h"
#include "system/gvs_path.h"

namespace {

// One setting for the whole process: every opening sets them from the environment, every
// closing switches time stamps and flushing off.
std::atomic<bool> time_on{false};
std::atomic<bool> flush_on{false};
// Points at one of the two literals below or is null, so nothing is ever freed; with null the tag
// falls back to the long form.
std::atomic<const char*> time_format{nullptr};

const char* const long_time = "%H:%M:%S";
const char* const short_time = "%M:%S";
const char* const dash_line = "--------------------------------------------------------------------------";
const char* const entry_indent = "\t";

// Kept per thread, so masking in one thread leaves the entries of other threads readable. Opening
// and closing a log do not change it.
thread_local bool credentials_on = false;
const char* const credential_mask = "********";

// Called at the end of an entry, so that finished entries have left the stdio buffer even if the
// process stops abruptly afterwards.
void flush_if_asked(FILE* file) {
  if (flush_on.load()) std::fflush(file);
}

// Turns the mode letters into flags, ignoring unknown ones, and sets time_format on the way. No
// letters at all means reads, writes and commands without time or flushing. "rt" gives reads with
// the short time form.
uint16_t parse_letters(const char* letters) {
  if (!letters || !*letters) return CH_INTERCEPT_READS | CH_INTERCEPT_WRITES | CH_INTERCEPT_COMMANDS;
  uint16_t flags = 0;
  for (const char* p = letters; *p; ++p) {
    // The cast keeps characters above 127 from reaching toupper as negative numbers. Upper case is
    // used only to choose the branch; the T branch looks at the original letter again, since its
    // case selects the format.
    switch (std::toupper(static_cast<unsigned char>(*p))) {
      case 'R': flags |= CH_INTERCEPT_READS; break;
      case 'W': flags |= CH_INTERCEPT_WRITES; break;
      case 'C': flags |= CH_INTERCEPT_COMMANDS; break;
      case 'T':
        flags |= CH_INTERCEPT_TIME;
        time_format = *p == 'T' ? long_time : short_time;  // the last T or t wins
        break;
      case 'F': flags |= CH_INTERCEPT_FLUSH; break;
      default: break;
    }
  }
  // T and F only change how entries are written. With "tF" alone no kind of entry would be
  // selected, so commands are added.
  if (!(flags & (CH_INTERCEPT_READS | CH_INTERCEPT_WRITES | CH_INTERCEPT_COMMANDS))) flags |= CH_INTERCEPT_COMMANDS;
  return flags;
}

// Complaints go to stderr because no log is open yet. stat follows symbolic links, so a link to a
// directory is accepted.
bool is_directory(const std::string& directory) {
  struct stat st{};
  if (stat(directory.c_str(), &st) != 0) {
    std::fprintf(stderr, "%s not found.\n", directory.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is not a directory.\n", directory.c_str());
    return false;
  }
  return true;
}

std::string tagged(const char* direction) {
  char tag[CH_INTERCEPT_TAG_SIZE];
  CH_intercept_tag(direction, tag);
  return tag;
}

// The attribute lets the compiler check the values from the fourth argument on against the format
// in the third.
void heading(FILE* file, const char* direction, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The tag, then the rest of the heading line from the format (which starts after "%s").
void heading(FILE* file, const char* direction, const char* format, ...) {
  // The tag is written apart from the format, so a percent sign in the direction is printed as it
  // stands.
  std::fputs(tagged(direction).c_str(), file);
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
}

// Hands each value to the callback with the separator that precedes it, empty for the first: 3 and
// 5 give "3, 5". A null array or a count of zero still ends the line.
template <class T, class Each>
void value_line(FILE* file, const T* values, int32_t count, Each&& each) {
  for (int32_t i = 0; values && i < count; ++i) each(i == 0 ? "" : ", ", values[i]);
  std::fputs("\n", file);
}

const char* text_or_null(const void* text) { return text ? static_cast<const char*>(text) : "<null>"; }

// How each record's entry looks: its heading (a list's heading ends with the count in
// brackets) and its dump.
using RecordDump = void (*)(FILE*, const void*, int32_t, const char*);

// The typed dump is a template argument, so each instance is a plain function that fits
// RecordDump. The cast from void relies on the caller passing records of the type that belongs to
// the kind.
template <class T, void (*dump)(FILE*, const T*, int32_t, const char*)>
void list_dump(FILE* f, const void* records, int32_t count, const char* in) {
  dump(f, static_cast<const T*>(records), count, in);
}
// For list dumps used on a single record: the caller's count is ignored and 1 is passed.
template <class T, void (*dump)(FILE*, const T*, int32_t, const char*)>
void one_dump(FILE* f, const void* records, int32_t, const char* in) {
  dump(f, static_cast<const T*>(records), 1, in);
}
// For dumps that take one record and have no count parameter.
template <class T, void (*dump)(FILE*, const T*, const char*)>
void single_dump(FILE* f, const void* record, int32_t, const char* in) {
  dump(f, static_cast<const T*>(record), in);
}

// Writes its own tabs and ignores the indent it is given.
void point3d_dump(FILE* f, const void* record, int32_t, const char*) {
  if (const auto* p = static_cast<const POINT3D*>(record))
    std::fprintf(f, "\tX:\t%ld\n\tY:\t%ld\n\tZ:\t%ld\n", static_cast<long>(p->x), static_cast<long>(p->y),
                 static_cast<long>(p->z));
}
// The envelope travels in system units.
void envelope_dump(FILE* f, const void* record, int32_t, const char* in) {
  if (const auto* e = static_cast<const GmEnvelope*>(record)) {
    // The numbers are only widened to double to fit the envelope printer; no scale or offset is
    // applied, so the log shows them as sent.
    const GV_ENVELOPE shown{double(e->minx), double(e->miny), double(e->maxx), double(e->maxy)};
    GVS_print_envelope(f, &shown, in);
  }
}
void feature_dump(FILE* f, const void* record, int32_t, const char* in) {
  // The cast is needed because the shape printer takes a pointer to a non-const shape.
  GVS_print_shape(f, const_cast<GmShape*>(static_cast<const GmShape*>(record)), in);
}
// This dump and the one for index definitions take the count before the array, so the templates
// above do not fit them.
void column_defs_dump(FILE* f, const void* records, int32_t count, const char* in) {
  GVS_print_column_defs(f, count, static_cast<const column_def*>(records), in);
}

void index_defs_dump(FILE* f, const void* records, int32_t count, const char* in) {
  GVS_print_index_defs(f, count, static_cast<const GV_INDEX_DEF*>(records), in);
}

// The heading starts with the blank that parts it from the tag. With counted set, the count
// follows it, as in " Layer List:   [3]"; otherwise the heading stands alone.
struct RecordEntry {
  const char* heading;
  bool counted;
  RecordDump dump;
};

// In the order of CH_record_kind.
const RecordEntry record_entries[] = {
    {" Point3D:", false, point3d_dump},
    {" Envelope:", false, envelope_dump},
    {" Feature:", false, feature_dump},
    {" Layer:", false, one_dump<LAYER, GVS_print_layer>},
    {" Layer List:   ", true, list_dump<LAYER, GVS_print_layer>},
    {" CoordRef:", false, single_dump<GmCoordRef, GVS_print_coordref>},
    {" Release:", false, single_dump<RELEASE, GVS_print_release>},
    {" Col_Defines:  ", true, column_defs_dump},
    {" Filter Array: ", true, list_dump<GVS_SEARCH_FILTER, GVS_print_filters>},
    {" Spatial Index Statistics:", false, single_dump<S_INDEX_STATS, GVS_print_si_stats>},
    {" Layer Stats:", false, single_dump<LAYER_STATS, GVS_print_layer_stats>},
    {" Layer Locks:  ", true, list_dump<GV_LAYER_LOCKS, GVS_print_layer_locks>},
    {" Table Locks:  ", true, list_dump<GV_TABLE_LOCK, GVS_print_table_locks>},
    {" Object Locks:  ", true, list_dump<GV_OBJECT_LOCK, GVS_print_object_locks>},
    {" Version Locks:  ", true, list_dump<GV_VERSION_LOCK, GVS_print_version_locks>},
    {" Metadata Record:", false, one_dump<METADATA, GVS_print_metadata>},
    {" Metadata Record List:  ", true, list_dump<METADATA, GVS_print_metadata>},
    {" Registration:", false, one_dump<REGISTRATION, GVS_print_registrations>},
    {" Regist_List:  ", true, list_dump<REGISTRATION, GVS_print_registrations>},
    {" Raster Column:", false, one_dump<RASTERCOLUMN, GVS_print_rastercolumns>},
    {" Raster Column List:  ", true, list_dump<RASTERCOLUMN, GVS_print_rastercolumns>},
    {" Raster Band:", false, one_dump<RASTERBAND, GVS_print_rasterbands>},
    {" Raster Band List:  ", true, list_dump<RASTERBAND, GVS_print_rasterbands>},
    {" Raster:", false, single_dump<RASTER, GVS_print_raster>},
    {" State:", false, one_dump<STATE, GVS_print_states>},
    {" StateList:  ", true, list_dump<STATE, GVS_print_states>},
    {" Version:", false, one_dump<VERSION, GVS_print_versions>},
    {" VersionList:  ", true, list_dump<VERSION, GVS_print_versions>},
    {" Logfile:", false, one_dump<LOGFILE, GVS_print_logfiles>},
    {" Logfile_List:  ", true, list_dump<LOGFILE, GVS_print_logfiles>},
    {" SpatialRef:", false, one_dump<GV_SPATIALREF, GVS_print_spatialrefs>},
    {" SpatialRef_List:  ", true, list_dump<GV_SPATIALREF, GVS_print_spatialrefs>},
    {" SQL Construct:", false, single_dump<GV_SQL_CONSTRUCT, GVS_print_construct>},
    {" Query Info: ", false, single_dump<GV_QUERYINFO, GVS_print_queryinfo>},
    {" INDEX_Defines:  ", true, index_defs_dump},
    {" Raster Constraint:", false, single_dump<GV_RASCONSTRAINT, GVS_print_rasconstraint>},
    {" Locator Record:", false, one_dump<GV_LOCATORINFO, GVS_print_locators>},
    {" Locator  Record List:  ", true, list_dump<GV_LOCATORINFO, GVS_print_locators>},
};
// The kind is used directly as the index, so a new kind needs its entry at the same position. This
// check catches a wrong number of entries but not a wrong order.
static_assert(std::size(record_entries) == CH_RECORD_LOCATOR_LIST + 1, "one entry per record kind");

}  // namespace

extern "C" {

// Returns 0 both when a log was opened and when none was asked for; the caller tells them apart by
// *file, which is null in the second case. A failure returns -1, also with a null file and zero
// flags, because the outputs are cleared first.
int CH_open_intercept_file(FILE** file, uint16_t* flags, char* path, int32_t path_capacity) {
  if (file) *file = nullptr;
  if (flags) *flags = 0;
  if (path && path_capacity > 0) path[0] = '\0';
  time_on = false;
  flush_on = false;
  time_format = nullptr;
  if (!file || !flags) return -1;

  const char* location = std::getenv("GVBINTERCEPTLOC");
  // An unset variable is the normal way to run without a log and passes silently; one that is set
  // but empty is reported, yet is no failure either.
  if (!location) return 0;
  if (!*location) {
    std::fputs("GVBINTERCEPTLOC not set.\n", stderr);
    return 0;
  }
  // parse_letters may set time_format, so this must come after the reset above.
  const uint16_t wanted = parse_letters(std::getenv("GVBINTERCEPT"));
  time_on = (wanted & CH_INTERCEPT_TIME) != 0;
  flush_on = (wanted & CH_INTERCEPT_FLUSH) != 0;

  // A directory, the separator and a base name; a bare base name means the current directory.
  const std::string where(location);
  // With '/' as the separator, "/tmp/log" gives the directory "/tmp" and the base "log". A bare
  // "log" keeps "./" and skips the directory check.
  const size_t cut = where.rfind(GVS_PATH_SEPARATOR);
  std::string directory = "./", base = where;
  if (cut != std::string::npos) {
    // A separator in first place means the root directory; substr(0, 0) would give an empty name
    // instead.
    directory = cut == 0 ? std::string(1, GVS_PATH_SEPARATOR) : where.substr(0, cut);
    base = where.substr(cut + 1);
    if (!is_directory(directory)) return -1;
  }
  const int number = CH_next_intercept_number(directory.c_str(), base.c_str());
  if (number < 0) {
    std::fputs("Error in getting next intercept file extension.\n", stderr);
    return -1;
  }
  char name[1024];
  // At least three digits: 7 becomes "log.007" for the base "log", and 1000 becomes "log.1000".
  std::snprintf(name, sizeof name, "%s.%.3d", base.c_str(), number);
  const std::string full = GVS_path_join(directory, name);
  // Filled in before the file is opened, so the caller has the name even when opening fails.
  if (path && path_capacity > 0) std::snprintf(path, static_cast<size_t>(path_capacity), "%s", full.c_str());
  FILE* opened = nullptr;
  if (CH_open_intercept_path(full.c_str(), &opened) != 0) {
    std::fprintf(stderr, "%s: errno = %d\n", "FOPEN INTERCEPT", errno);
    std::fprintf(stderr, "INTERCEPT FILE: %s\n", full.c_str());
    return -1;
  }
  // Written after flush_on has been set, so the header is flushed as well when flushing is asked
  // for.
  CH_write_intercept_header(opened, full.c_str(), wanted);
  *file = opened;
  *flags = wanted;
  return 0;
}

// Gives a stream that appends, either to a new file or to an existing one that passes the checks
// below. On failure it returns -1 and leaves *file null.
int CH_open_intercept_path(const char* path, FILE** file) {
  if (file) *file = nullptr;
  if (!path || !file) return -1;
  // O_EXCL makes this succeed only for a file created here, readable and writable by its owner
  // alone. A symbolic link at this path counts as existing, and O_NOFOLLOW then refuses it in the
  // second attempt. O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Not blocking on a planted FIFO; refused unless a regular file of ours.
    fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    // The checks use the descriptor, not the path, so they hold for the very file that will be
    // written. Type and owner are tested before fchmod, so another user's file is not changed. The
    // last call sets the status flags to O_APPEND alone, which takes off the O_NONBLOCK needed
    // only for opening.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || fchmod(fd, 0600) != 0 ||
                    fcntl(fd, F_SETFL, O_APPEND) != 0)) {
      close(fd);
      fd = -1;
      // Set after close, which may change errno itself; every refusal thus reports the same error.
      errno = EPERM;
    }
  }
  if (fd < 0) return -1;
  // On success the stream owns the descriptor and fclose closes it; only on failure must it be
  // closed here.
  FILE* opened = fdopen(fd, "a");
  if (!opened) {
    close(fd);
    return -1;
  }
  *file = opened;
  return 0;
}

// Any non-zero value turns masking on for the calling thread, until that thread turns it off
// again.
void CH_intercept_credentials(int on) { credentials_on = on != 0; }

// Returns one more than the highest number in use, without filling gaps: "log.001" and "log.007"
// give 8, and a directory with no match gives 1. The result is -1 for a null argument or a
// directory that cannot be opened.
int CH_next_intercept_number(const char* directory, const char* base) {
  if (!directory || !base) return -1;
  DIR* dir = opendir(directory);
  if (!dir) return -1;
  // The dot belongs to the prefix, so "log2.005" does not count for the base "log".
  const std::string prefix = std::string(base) + ".";
  long highest = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* rest = entry->d_name + prefix.size();
    // strtol would also accept leading blanks or a sign, so the first character must be a digit.
    // Text after the digits is ignored: "log.012.bak" counts as 12.
    if (!std::isdigit(static_cast<unsigned char>(*rest))) continue;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long n = std::strtol(rest, nullptr, 10);
    // Leaving out INT_MAX and above ensures that highest + 1 still fits an int.
    if (errno == ERANGE || n >= INT_MAX) continue;
    if (n > highest) highest = n;
  }
  closedir(dir);
  return static_cast<int>(highest + 1);
}

void CH_write_intercept_header(FILE* file, const char* path, uint16_t flags) {
  if (!file) return;
  static const struct {
    uint16_t flag;
    const char* text;
  } modes[] = {{CH_INTERCEPT_COMMANDS, "Command Name,"}, {CH_INTERCEPT_READS, " Read,"}, {CH_INTERCEPT_WRITES, " Write,"},
               {CH_INTERCEPT_TIME, " Time,"},            {CH_INTERCEPT_FLUSH, " Flush,"}};
  std::string mode;
  for (const auto& m : modes)
    if (flags & m.flag) mode += m.text;
  // Each text ends with a comma and the last one is dropped: reads with flushing give " Read,
  // Flush".
  if (!mode.empty()) mode.pop_back();
  const time_t now = std::time(nullptr);
  struct tm local{};
  // asctime_r ends its text with a newline, so the "Time:" format below has none; the initial
  // value keeps that line ending if the local time cannot be had.
  char when[64] = "\n";
  if (localtime_r(&now, &local)) asctime_r(&local, when);
  std::fprintf(file, "File:  %s\n", path ? path : "<null>");
  std::fprintf(file, "Mode:  %s\n", mode.c_str());
  std::fprintf(file, "Time:  %s", when);
  std::fprintf(file, "%s\n\n", dash_line);
  flush_if_asked(file);
}

// Without a direction the text goes out untagged, and without text as well nothing is written. A
// direction alone gives a line with just the tag.
void CH_intercept_line(FILE* file, const char* text, const char* direction) {
  if (!file) return;
  const bool has_direction = direction && *direction;
  if (!has_direction && (!text || !*text)) return;
  if (has_direction) std::fprintf(file, "%s ", tagged(direction).c_str());
  std::fprintf(file, "%s\n", text ? text : "");
  flush_if_asked(file);
}

// Gives "[direction 12:34:56]" with time stamps on and "[direction]" otherwise. The caller's
// buffer must hold CH_INTERCEPT_TAG_SIZE bytes; a longer tag is cut to fit.
void CH_intercept_tag(const char* direction, char* tag) {
  if (!tag) return;
  if (time_on.load()) {
    char now[CH_INTERCEPT_TIME_SIZE];
    // Loaded once, so the null test and the use see the same pointer even if another thread opens
    // a log in between.
    const char* format = time_format.load();
    CH_intercept_time(format ? format : long_time, now);
    std::snprintf(tag, CH_INTERCEPT_TAG_SIZE, "[%s %s]", direction ? direction : "", now);
  } else {
    std::snprintf(tag, CH_INTERCEPT_TAG_SIZE, "[%s]", direction ? direction : "");
  }
}

// The text is emptied first, so a null format or a failed conversion to local time yields an empty
// string. The buffer must hold CH_INTERCEPT_TIME_SIZE bytes.
void CH_intercept_time(const char* format, char* text) {
  if (!text) return;
  text[0] = '\0';
  const time_t now = std::time(nullptr);
  struct tm local{};
  if (format && localtime_r(&now, &local)) std::strftime(text, CH_INTERCEPT_TIME_SIZE, format, &local);
}

void CH_intercept_command(FILE* file, int32_t code, const char* direction) {
  if (!file) return;
  std::fprintf(file, "%s\n", std::string(40, '=').c_str());
  // Only codes within the range are looked up by name; others, negative ones included, are logged
  // by number.
  if (code >= 0 && code < CH_COMMAND_COUNT)
    heading(file, direction, " Command:      %s\n", CH_command_name(code));
  else
    heading(file, direction, " Command:      Invalid_Command_Code %d\n", code);
  flush_if_asked(file);
}

// The kind decides what type data is read as, so the two must agree. Single numbers are read
// straight through the pointer, which must not be null; strings and number arrays may be null.
void CH_intercept_value(FILE* file, const char* direction, const ch_value* v) {
  if (!file || !v) return;
  // Tested before the switch, so neither the content nor, for a block, its length reaches the
  // file. The heading stays, which keeps the sequence of values visible.
  if (credentials_on && (v->kind == CH_VALUE_STRING || v->kind == CH_VALUE_DYNAMIC_STRING || v->kind == CH_VALUE_BLOCK)) {
    if (v->kind == CH_VALUE_BLOCK) heading(file, direction, " Block:\n%s%s\n", entry_indent, credential_mask);
    else heading(file, direction, v->kind == CH_VALUE_STRING ? " String:       %s\n" : " Dynamic_Str:  %s\n", credential_mask);
    flush_if_asked(file);
    return;
  }
  switch (v->kind) {
    case CH_VALUE_LONG: heading(file, direction, " Long:         %ld\n", static_cast<long>(*static_cast<const int32_t*>(v->data))); break;
    case CH_VALUE_ULONG:
      heading(file, direction, " ULong:        %lu\n", static_cast<unsigned long>(*static_cast<const uint32_t*>(v->data)));
      break;
    case CH_VALUE_SHORT: heading(file, direction, " Short:        %d\n", *static_cast<const int16_t*>(v->data)); break;
    case CH_VALUE_FLOAT: heading(file, direction, " Float:        %.6f\n", *static_cast<const float*>(v->data)); break;
    case CH_VALUE_LFLOAT: heading(file, direction, " LFloat:       %.12f\n", *static_cast<const double*>(v->data)); break;
    case CH_VALUE_STRING: heading(file, direction, " String:       %s\n", text_or_null(v->data)); break;
    case CH_VALUE_DYNAMIC_STRING: heading(file, direction, " Dynamic_Str:  %s\n", text_or_null(v->data)); break;
    case CH_VALUE_DATE: {
      char text[GVS_TIME_TEXT_SIZE];
      heading(file, direction, " Date:         %s\n", GVS_format_date(static_cast<const GV_DATE*>(v->data), text));
      break;
    }
    case CH_VALUE_BLOCK:
      heading(file, direction, " Block:\n");
      GVS_print_bytes(file, v->data, v->count, GVS_BYTE_DUMP_LIMIT, entry_indent);
      break;
    case CH_VALUE_BLOB_SEG:
      heading(file, direction, " Blob_Segment:\n");
      GVS_print_bytes(file, v->data, v->count, GVS_BYTE_DUMP_LIMIT, entry_indent);
      std::fprintf(file, "\tLast Seg.:\t%s\n", v->flag ? "Yes" : "No");
      break;
    // Reads only the count and the flag, not data; the flag means flush here, but last segment in
    // the case above.
    case CH_VALUE_BLOB_END:
      heading(file, direction, " Blob End:     [%ld]\n", static_cast<long>(v->count));
      std::fprintf(file, "\tFlush:\t%s\n", v->flag ? "Yes" : "No");
      break;
    case CH_VALUE_FID_ARRAY:
      heading(file, direction, " FID array:    [%ld]\n", static_cast<long>(v->count));
      value_line(file, static_cast<const int32_t*>(v->data), v->count,
                 [&](const char* sep, int32_t x) { std::fprintf(file, "%s%ld", sep, static_cast<long>(x)); });
      break;
    case CH_VALUE_LFLOAT_ARRAY:
      heading(file, direction, " LFLOAT array:    [%ld]\n", static_cast<long>(v->count));
      value_line(file, static_cast<const double*>(v->data), v->count,
                 [&](const char* sep, double x) { std::fprintf(file, "%s%.12f", sep, x); });
      break;
    case CH_VALUE_SHORT_ARRAY:
      // This heading has no newline, so the values follow on the same line; those of the two
      // arrays above start on a line of their own.
      heading(file, direction, " ShortArray:   [%d] ", v->count);
      value_line(file, static_cast<const int16_t*>(v->data), v->count,
                 [&](const char* sep, int16_t x) { std::fprintf(file, "%s%d", sep, x); });
      break;
    case CH_VALUE_INPUT_DESC:
      heading(file, direction, " Col_Defines:  [%d]\n", v->count);
      GVS_print_input_desc(file, v->count, static_cast<const GV_INPUT_DESC*>(v->data), entry_indent);
      break;
    case CH_VALUE_COMPRESSED_FEATURE:
      heading(file, direction, " Compress_feat:\n");
      GVS_print_compressed_feature(file, static_cast<const GmShape*>(v->data), entry_indent);
      break;
  }
  flush_if_asked(file);
}

// Kinds outside the table, negative ones included, are ignored without an entry. The count matters
// only for the list kinds.
void CH_intercept_record(FILE* file, const char* direction, CH_record_kind kind, const void* records, int32_t count) {
  if (!file || kind < 0 || kind >= static_cast<int>(std::size(record_entries))) return;
  const RecordEntry& entry = record_entries[kind];
  if (entry.counted) heading(file, direction, "%s[%d]\n", entry.heading, count);
  else heading(file, direction, "%s\n", entry.heading);
  // With null records the dump writes nothing, so the entry consists of its heading alone.
  entry.dump(file, records, count, entry_indent);
  flush_if_asked(file);
}

// The switches are cleared even when there is no file to close. Nulling the caller's pointer keeps
// a second call from closing the same stream twice.
void CH_close_intercept_file(FILE** file) {
  time_on = false;
  flush_on = false;
  if (file && *file) {
    std::fclose(*file);
    *file = nullptr;
  }
}

}  // extern "C"

// The initializers are matched by position, so their order must follow the members of
// ch_intercept_ops. The extern is needed because a const object at namespace scope is otherwise
// local to its source file, and ch_hooks.cpp refers to this one by name.
extern "C" const ch_intercept_ops ch_intercept_log_ops = {
    CH_open_intercept_file, CH_intercept_line, CH_intercept_command, CH_intercept_value, CH_close_intercept_file,
};
