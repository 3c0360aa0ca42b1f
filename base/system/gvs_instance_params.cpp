#include "system/gvs_instance_params.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr size_t kLineSize = 512;

enum class Accept { NonZero, NotNegative, Positive, Any, Range };

struct IntegerKey {
  const char* name;
  int32_t instance_parameters::*field;
  int32_t default_value;
  Accept accept;
  int32_t lowest = 0, highest = 0;  // Accept::Range: what the key's users take
};

// Every integer key with its default and what it accepts. MAXBUFCOUNT, the old name of
// MINBUFOBJECTS, is handled apart.
const IntegerKey kIntegerKeys[] = {
    {"CONNECTIONS", &instance_parameters::CONNECTIONS, 64, Accept::NonZero},
    {"LOCKS", &instance_parameters::LOCKS, 10000, Accept::NonZero},
    {"STATELOCKS", &instance_parameters::STATELOCKS, 10000, Accept::NonZero},
    {"MAXTABLELOCKS", &instance_parameters::MAXTABLELOCKS, 10000, Accept::NonZero},
    {"OBJECTLOCKS", &instance_parameters::OBJECTLOCKS, 10000, Accept::NonZero},
    {"LAYERS", &instance_parameters::LAYERS, 500, Accept::NonZero},
    {"REGISTRATIONS", &instance_parameters::REGISTRATIONS, 1000, Accept::NonZero},
    {"RASTERCOLUMNS", &instance_parameters::RASTERCOLUMNS, 500, Accept::NonZero},
    {"MAXUSERSERVERS", &instance_parameters::MAXUSERSERVERS, 0, Accept::NotNegative},
    {"TIMEOUT", &instance_parameters::TIMEOUT, 10, Accept::NonZero},
    {"MINBUFSIZE", &instance_parameters::MINBUFSIZE, 16384, Accept::NonZero},
    {"MAXBUFSIZE", &instance_parameters::MAXBUFSIZE, 32768, Accept::NonZero},
    {"MINBUFOBJECTS", &instance_parameters::MINBUFOBJECTS, 200, Accept::NonZero},
    {"MAXBLOBSIZE", &instance_parameters::MAXBLOBSIZE, 1000000, Accept::NonZero},
    {"BLOBMEM", &instance_parameters::BLOBMEM, 1000000, Accept::NonZero},
    {"AUTOCOMMIT", &instance_parameters::AUTOCOMMIT, 1000, Accept::NotNegative},
    {"MAXINITIALFEATS", &instance_parameters::MAXINITIALFEATS, 10000, Accept::NonZero},
    {"MAXDISTINCT", &instance_parameters::MAXDISTINCT, 512, Accept::NotNegative},
    {"MAXSTREAMS", &instance_parameters::MAXSTREAMS, 25, Accept::NotNegative},
    {"STREAMPOOLSIZE", &instance_parameters::STREAMPOOLSIZE, 3, Accept::NotNegative},
    {"SHAPEPTSBUFSIZE", &instance_parameters::SHAPEPTSBUFSIZE, 400000, Accept::NotNegative},
    {"ATTRBUFSIZE", &instance_parameters::ATTRBUFSIZE, 50000, Accept::NotNegative},
    {"BLOBBUFSIZE", &instance_parameters::BLOBBUFSIZE, 30000, Accept::NotNegative},
    {"RASTERBUFSIZE", &instance_parameters::RASTERBUFSIZE, 102400, Accept::NotNegative},
    {"MAXARRAYSIZE", &instance_parameters::MAXARRAYSIZE, 100, Accept::NotNegative},
    {"MAXARRAYBYTES", &instance_parameters::MAXARRAYBYTES, 550000, Accept::NotNegative},
    {"MAXTIMEDIFF", &instance_parameters::MAXTIMEDIFF, -1, Accept::Any},
    // The administrator's session takes the bound of the owner's code as gvbcli.owner_code_seconds
    // (1 to 86400 seconds), and every session its lock wait as lock_timeout (whole milliseconds in
    // an int): a value beyond is refused as the file is read, never by a server later.
    {"OWNERCODESECONDS", &instance_parameters::OWNERCODESECONDS, 5, Accept::Range, 1, 86400},
    {"LOCKWAIT", &instance_parameters::LOCKWAIT, 5, Accept::Range, 1, 2147483},
};

const IntegerKey* integer_key(std::string_view name) {
  for (const auto& key : kIntegerKeys)
    if (name == key.name) return &key;
  return nullptr;
}

struct BooleanKey {
  const char* name;
  int32_t instance_parameters::*field;
  int32_t default_value;
};
const BooleanKey kBooleanKeys[] = {
    {"STATECACHING", &instance_parameters::STATECACHING, 1},
    {"TCPKEEPALIVE", &instance_parameters::TCPKEEPALIVE, 0},
    {"READONLY", &instance_parameters::READONLY, 0},
};

// Keys set by every line that holds them, independently of each other.
const char* const kTableKeys[] = {"LOCKS", "STATELOCKS", "MAXTABLELOCKS", "OBJECTLOCKS",
                                  "LAYERS", "REGISTRATIONS", "RASTERCOLUMNS"};

// Keys of which a line sets only the first it holds. A line that holds a bound (OWNERCODESECONDS,
// LOCKWAIT) is that bound's alone.
const char* const kLineKeys[] = {
    "CONNECTIONS", "TIMEOUT", "MINBUFSIZE", "MAXBUFSIZE", "MINBUFOBJECTS", "MAXBUFCOUNT", "TEMP",
    "LOGS", "MAXBLOBSIZE", "BLOBMEM", "AUTOCOMMIT", "MAXINITIALFEATS", "MAXDISTINCT", "MAXSTREAMS",
    "STREAMPOOLSIZE", "SHAPEPTSBUFSIZE", "ATTRBUFSIZE", "BLOBBUFSIZE", "RASTERBUFSIZE", "MAXARRAYSIZE",
    "MAXARRAYBYTES", "MAXTIMEDIFF", "STATECACHING", "TCPKEEPALIVE", "READONLY", "MAXUSERSERVERS"};

// Keys reported when absent, in report order: every key but TIMEOUT, SHAPEPTSBUFSIZE,
// BLOBBUFSIZE, LOGS, OWNERCODESECONDS and LOCKWAIT, which take their defaults silently;
// MAXUSERSERVERS, a key of this system, comes last.
const char* const kReportedKeys[] = {
    "TEMP", "LOCKS", "STATELOCKS", "MAXTABLELOCKS", "OBJECTLOCKS", "LAYERS", "REGISTRATIONS",
    "RASTERCOLUMNS", "ATTRBUFSIZE", "RASTERBUFSIZE", "MAXARRAYSIZE", "CONNECTIONS", "MINBUFSIZE",
    "MAXBUFSIZE", "MINBUFOBJECTS", "MAXBLOBSIZE", "BLOBMEM", "AUTOCOMMIT", "MAXINITIALFEATS",
    "MAXDISTINCT", "MAXSTREAMS", "STREAMPOOLSIZE", "MAXARRAYBYTES", "STATECACHING", "TCPKEEPALIVE",
    "READONLY", "MAXTIMEDIFF", "MAXUSERSERVERS"};

bool copy_bounded(char* target, const char* text) {
  if (text == nullptr || std::strlen(text) >= INSTANCE_PATH_SIZE) return false;
  std::strcpy(target, text);
  return true;
}

// The temporary directory taken at the start of every read.
void default_temp(instance_parameters* params) {
  for (const char* name : {"GVBTMP", "TEMP", "TMP"})
    if (copy_bounded(params->TEMP, std::getenv(name))) return;
  std::strcpy(params->TEMP, INSTANCE_DEFAULT_TEMP);
}

bool is_space_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isspace(u) || std::iscntrl(u);
}

// One line of the file: its text (after leading blanks, before a comment or the line feed).
struct Line {
  std::string_view text;

  bool holds(std::string_view key) const { return text.find(key) != std::string_view::npos; }

  // The stretch where a key's value is searched: from the key's length after the text's start.
  std::string_view value_stretch(std::string_view key) const {
    return key.size() < text.size() ? text.substr(key.size()) : std::string_view();
  }
};

Line parse_line(std::string_view text) {
  const size_t end = text.find('#');
  if (end != std::string_view::npos) text = text.substr(0, end);
  const size_t start = text.find_first_not_of(' ');
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  return Line{text};
}

// The integer of a stretch: from its first digit (or '-' where allowed) as a signed decimal
// number; nothing when the stretch has no such character. Out-of-range values are clamped.
bool read_integer(std::string_view stretch, bool minus_starts, int32_t& value) {
  size_t start = 0;
  while (start < stretch.size() && !std::isdigit(static_cast<unsigned char>(stretch[start])) &&
         !(minus_starts && stretch[start] == '-'))
    ++start;
  if (start == stretch.size()) return false;
  const std::string digits(stretch.substr(start));
  errno = 0;
  const long long number = std::strtoll(digits.c_str(), nullptr, 10);
  value = static_cast<int32_t>(number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : number);
  return true;
}

// A line's text as an error shows it: control characters escaped, a long one cut.
std::string shown(std::string_view text) {
  constexpr size_t kShown = 80;
  std::string out;
  for (const char c : text.substr(0, kShown)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') out += "\\t";
    else if (c == '\v') out += "\\v";
    else if (c == '\f') out += "\\f";
    else if (c == '\r') out += "\\r";
    else if (std::iscntrl(u) || u >= 0x80) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

// How a line of the file was read: whole, or refused whole (longer than a line may be, or
// holding a NUL byte), whatever it holds.
enum class LineRead { whole, too_long, nul };

// One line of the file into `line`, without its end (its line feed, a carriage return before it,
// or the file's end after a carriage return: a file written on another system ends its lines so),
// false at the end of the file. A line is read to its end however long it is, and only its first
// kLineSize - 1 characters are kept: a longer one is refused, never read in pieces.
bool read_file_line(FILE* file, std::string& line, LineRead& read) {
  line.clear();
  bool nul = false, longer = false, any = false;
  int c = 0;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    any = true;
    nul = nul || c == '\0';
    // One character past what a line may hold is kept, as it may be the carriage return of its end.
    if (line.size() < kLineSize) line.push_back(static_cast<char>(c));
    else longer = true;
  }
  if (!any && c == EOF) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  longer = longer || line.size() >= kLineSize;
  read = longer ? LineRead::too_long : nul ? LineRead::nul : LineRead::whole;
  return true;
}

// The first word of a stretch, or nothing.
bool read_word(std::string_view stretch, std::string& word) {
  size_t start = 0;
  while (start < stretch.size() && is_space_or_control(stretch[start])) ++start;
  if (start == stretch.size()) return false;
  size_t end = start;
  while (end < stretch.size() && !is_space_or_control(stretch[end])) ++end;
  word.assign(stretch.substr(start, end - start));
  return true;
}

// The first refusal of the thread's last read, without its "ERROR: ".
std::string& refusal() {
  thread_local std::string text;
  return text;
}

class ConfigurationReader {
 public:
  ConfigurationReader(instance_parameters* params, bool quiet, std::string file)
      : params_(params), quiet_(quiet), file_(std::move(file)) {}

  // Line `number` of the file. A line that is not read whole (longer than a line may be, or with
  // a NUL byte) is refused whole, whatever it holds: read in pieces, or up to its NUL, a part of
  // it would be taken for a line of its own, or its end left unread.
  void read_line(std::string_view text, LineRead read, int number) {
    if (read != LineRead::whole) {
      const std::string what = read == LineRead::too_long
                                   ? " is longer than the " + std::to_string(kLineSize - 1) +
                                         " characters a line may hold"
                                   : " holds a NUL character";
      return refuse("line " + std::to_string(number) + " (\"" + shown(text) + "\")" + what +
                    ": it is refused whole, whatever it holds");
    }
    const Line line = parse_line(text);
    if (line.text.empty()) return;
    // A bound's key anywhere on the line makes it that bound's line; of two, the one it begins with.
    const IntegerKey* bound = nullptr;
    for (const auto& key : kIntegerKeys) {
      if (key.accept != Accept::Range || !line.holds(key.name)) continue;
      const size_t first = line.text.find_first_not_of(" \t");
      if (bound == nullptr || line.text.substr(first).starts_with(key.name)) bound = &key;
    }
    if (bound != nullptr) return take_bound_line(line, *bound);
    for (const char* key : kTableKeys) {
      const bool held = std::strcmp(key, "LOCKS") == 0 ? line.text.substr(0, 6) == "LOCKS " : line.holds(key);
      if (held) take_integer(key, line.value_stretch(key));
    }
    for (const char* key : kLineKeys) {
      if (!line.holds(key)) continue;
      take_line_key(key, line.value_stretch(key));
      break;
    }
  }

  bool present(const std::string& key) const { return present_.count(key) != 0; }
  bool obsolete_count_taken() const { return obsolete_count_taken_; }
  bool refused() const { return refused_; }

 private:
  void take_integer(const char* key, std::string_view stretch) {
    const IntegerKey* entry = integer_key(key);
    const bool minus_starts = entry->accept == Accept::Any || std::strcmp(key, "BLOBMEM") == 0 ||
                              std::strcmp(key, "MAXINITIALFEATS") == 0;
    int32_t value = 0;
    if (!read_integer(stretch, minus_starts, value)) return;
    if (entry->accept == Accept::NonZero && value == 0) return;
    if (entry->accept == Accept::NotNegative && value < 0) return;
    if (entry->accept == Accept::Positive && value <= 0) return;
    params_->*(entry->field) = value;
    present_.insert(key);
  }

  // A line that names a bound is that bound's line, read one way: the key, blanks or tabs, the
  // number in digits alone, then nothing but blanks or tabs. Anything else (a sign, '=', a point
  // or an exponent, a second key, another control character) is refused: read by its digits
  // alone it would be another number.
  void take_bound_line(const Line& line, const IntegerKey& entry) {
    const std::string_view key(entry.name);
    std::string_view rest = line.text;
    const auto skip_blanks = [&rest] {
      const size_t first = rest.find_first_not_of(" \t");
      rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
    };
    skip_blanks();
    bool keyed = rest.substr(0, key.size()) == key;
    if (keyed) {
      rest = rest.substr(key.size());
      keyed = !rest.empty() && (rest[0] == ' ' || rest[0] == '\t');
      skip_blanks();
    }
    const char sign = keyed && !rest.empty() && (rest[0] == '-' || rest[0] == '+') ? rest[0] : '\0';
    if (sign != '\0') rest = rest.substr(1);
    const size_t digits = keyed ? std::min(rest.find_first_not_of("0123456789"), rest.size()) : 0;
    const std::string_view number = rest.substr(0, digits);
    rest = rest.substr(digits);
    skip_blanks();
    std::string text;
    if (number.empty() || !rest.empty()) {
      text = std::string(key) + ": the line \"" + shown(line.text) + "\" is not the key followed by a number in "
             "digits alone; it takes a number of " + std::to_string(entry.lowest) + " .. " +
             std::to_string(entry.highest);
    } else if (sign != '\0') {
      text = std::string(key) + " " + sign + std::string(number) + " is written with a sign; it takes a number of " +
             std::to_string(entry.lowest) + " .. " + std::to_string(entry.highest) + " without one";
    } else {
      int32_t value = 0;
      read_integer(number, false, value);
      if (value >= entry.lowest && value <= entry.highest) {
        params_->*(entry.field) = value;
        present_.insert(entry.name);
        return;
      }
      text = std::string(key) + " " + std::string(number) + " is outside the range its users accept, " +
             std::to_string(entry.lowest) + " .. " + std::to_string(entry.highest);
    }
    refuse(text);
  }

  // A refusal: the read fails, quiet or not, and the rest of the file is read; the error line
  // names the file, printed unless quiet, the first kept for read_configuration_refusal.
  void refuse(std::string text) {
    text += " (" + file_ + ")";
    if (!quiet_) std::fprintf(stderr, "ERROR: %s\n", text.c_str());
    if (!refused_) refusal() = text;
    refused_ = true;
  }

  void take_line_key(const char* key, std::string_view stretch) {
    const std::string_view name(key);
    if (name == "MAXBUFCOUNT") {
      if (present("MINBUFOBJECTS")) return;  // the current name wins over the obsolete one
      int32_t value = 0;
      if (read_integer(stretch, false, value) && value != 0) {
        params_->MINBUFOBJECTS = value;
        obsolete_count_taken_ = true;
      }
      return;
    }
    if (name == "LOGS") {
      std::strcpy(params_->LOGS, "UNUSED");
      present_.insert(key);
      return;
    }
    std::string word;
    if (name == "TEMP") {
      params_->TEMP[0] = '\0';
      if (read_word(stretch, word) && word.size() < INSTANCE_PATH_SIZE) {
        std::strcpy(params_->TEMP, word.c_str());
        present_.insert(key);
      }
      return;
    }
    for (const auto& boolean : kBooleanKeys) {
      if (name != boolean.name) continue;
      if (read_word(stretch, word)) {
        const char* text = word.c_str();
        params_->*(boolean.field) =
            strcasecmp(text, "on") == 0 || strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0;
        present_.insert(key);
      }
      return;
    }
    take_integer(key, stretch);
  }

  instance_parameters* params_;
  bool quiet_;
  std::string file_;
  std::set<std::string> present_;
  bool obsolete_count_taken_ = false;
  bool refused_ = false;
};

void report_absent(const instance_parameters* params, const ConfigurationReader& reader) {
  for (const char* key : kReportedKeys) {
    if (reader.present(key)) continue;
    std::fprintf(stderr, "WARNING: Parameter \"%s\" not found in defaults file!\n", key);
    const std::string_view name(key);
    if (name == "MINBUFOBJECTS" && reader.obsolete_count_taken()) {
      std::fprintf(stderr, "WARNING: taking value %d from obsolete parameter \"%s\"\n", params->MINBUFOBJECTS,
                   "MAXBUFCOUNT");
    } else if (const IntegerKey* entry = integer_key(name)) {
      std::fprintf(stderr, "WARNING: Setting %s to \"%d\"\n", key, params->*(entry->field));
    } else {
      const char* value = name == "TEMP" ? params->TEMP : name == "STATECACHING" ? "TRUE" : "FALSE";
      std::fprintf(stderr, "WARNING: Setting %s to \"%s\"\n", key, value);
    }
  }
}

int check_path(char* path, int quiet) {
  if (path == nullptr) return EINVAL;
  const size_t length = std::strlen(path);
  if (length > 1 && path[length - 1] == '/') path[length - 1] = '\0';
  struct stat st {};
  if (stat(path, &st) != 0) {
    const int error = errno;
    if (!quiet) std::perror(path);
    return error;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (!quiet) std::fprintf(stderr, "%s, NOT A DIRECTORY!\n", path);
    return -2;
  }
  if (access(path, R_OK | W_OK) != 0) {
    if (!quiet) std::fprintf(stderr, "Insufficient access to %s\n", path);
    return -2;
  }
  return 0;
}

}  // namespace

extern "C" {

int read_configuration(instance_parameters* params, int quiet) {
  refusal().clear();
  if (params == nullptr) return -1;
  for (const auto& key : kIntegerKeys) params->*(key.field) = key.default_value;
  for (const auto& key : kBooleanKeys) params->*(key.field) = key.default_value;
  default_temp(params);
  if (params->home[0] == '\0' && !copy_bounded(params->home, std::getenv("GVBHOME"))) {
    params->home[0] = '\0';
    return -1;
  }

  char path[INSTANCE_PATH_SIZE + 32];
  std::snprintf(path, sizeof path, "%s%c%s%c%s", params->home, '/', "etc", '/', "hubctl.defs");
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::perror("OPEN");
    std::fprintf(stderr, "Warning: Couldn't open %s file.\n", path);
    std::fprintf(stderr, "Using default values.\n");
    return 0;
  }
  ConfigurationReader reader(params, quiet != 0, path);
  std::string line;
  LineRead read = LineRead::whole;
  for (int number = 1; read_file_line(file, line, read); ++number) reader.read_line(line, read, number);
  std::fclose(file);

  if (!quiet) {
    if (!reader.present("LOGS")) std::strcpy(params->LOGS, "UNUSED");
    report_absent(params, reader);
    if (params->LAYERS > params->REGISTRATIONS) {
      std::fprintf(stderr, "WARNING: LAYERS (%d) is larger than REGISTRATIONS (%d)!\n", params->LAYERS,
                   params->REGISTRATIONS);
      std::fprintf(stderr, "WARNING: Every layer requires a registration number!\n");
    }
  }
  // A value out of its range keeps the key's default and fails the read, quiet or not: neither the
  // listener nor a direct connection runs on a setting other than the one written.
  if (reader.refused()) return -1;
  if (params->MINBUFSIZE < 4096) params->MINBUFSIZE = 4096;
  if (params->MAXBUFSIZE < 4096) params->MAXBUFSIZE = 12288;
  if (params->MAXBUFSIZE < params->MINBUFSIZE) std::swap(params->MAXBUFSIZE, params->MINBUFSIZE);
  // The two buffers must stay below the bound: 500,000 shape bytes with the default 50,000
  // attribute bytes already fail against the default 550,000.
  const int64_t array_bytes = int64_t{params->SHAPEPTSBUFSIZE} + params->ATTRBUFSIZE;
  if (array_bytes >= params->MAXARRAYBYTES && !quiet) {
    std::fprintf(stderr, "\nERROR: Invalid array buffer sizes.\n");
    std::fprintf(stderr, "\t Array buffer sizes (%lld) exceed MAXARRAYBYTES(%d).\n", static_cast<long long>(array_bytes),
                 params->MAXARRAYBYTES);
    return -1;
  }
  return 0;
}

const char* read_configuration_refusal(void) { return refusal().c_str(); }

int32_t instance_parameter_default(const char* key) {
  const IntegerKey* entry = key ? integer_key(key) : nullptr;
  return entry ? entry->default_value : 0;
}

int get_home_path(instance_parameters* params) {
  if (params == nullptr) return -1;
  if (copy_bounded(params->home, std::getenv("GVBHOME"))) return 0;
  params->home[0] = '\0';
  return -1;
}

int get_log_path(instance_parameters* params) {
  if (params == nullptr) return -1;
  std::strcpy(params->LOGS, "UNUSED");
  return 0;
}

int get_tmp_path(instance_parameters* params) {
  if (params == nullptr) return -1;
  if (copy_bounded(params->TEMP, std::getenv("GVBTMP"))) return 0;
  std::fprintf(stderr, "WARNING: %s: Setting temp directory to  %s\n", "GVBTMP", INSTANCE_DEFAULT_TEMP);
  std::strcpy(params->TEMP, INSTANCE_DEFAULT_TEMP);
  return 0;
}

int validate_path(char* path, int quiet) { return check_path(path, quiet); }

int validate_read_only_path(char* path, int quiet) { return check_path(path, quiet); }

}  // extern "C"
