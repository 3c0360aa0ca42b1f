// Code-page records, their initialisation from the table files under the home directory, the
// converters and code-page aware case conversion.
#include "svrsys/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "svrsys/hashfile.h"

namespace {

// Internal names; a page's id is its position (1-based). Id 48 ("th") is not in the list.
const char* const kPageNames[] = {
    "big5",   "tw_euc", "zh",     "sjis",   "jpn_euc", "ko",                                            // 1-6
    "88591",  "88592",  "88593",  "88594",  "88595",   "88596", "88597", "88598", "88599", "885910",   // 7-16
    "885913", "885915", "roman8",                                                                    // 17-19
    "437",    "850",    "851",    "852",    "855",     "857",   "860",   "861",   "862",   "863",      // 20-29
    "864",    "865",    "866",    "869",    "708",     "720",   "737",   "775",                        // 30-37
    "1250",   "1251",   "1252",   "1253",   "1254",    "1255",  "1256",  "1257",  "1258"};             // 38-46
// Also the highest id of a listed page, 46. CODEPAGE_TH lies outside the list, so name_of handles
// it on its own.
constexpr int kPageCount = static_cast<int>(std::size(kPageNames));

// The array's size comes from its type, so a text that is too long is cut and still ends in a
// terminator.
template <size_t N>
void copy_name(char (&out)[N], const std::string& text) {
  std::snprintf(out, N, "%s", text.c_str());
}

// An id that names no page, 0 included, gives an empty text.
std::string name_of(int id) {
  if (id == CODEPAGE_TH) return "th";
  return id >= 1 && id <= kPageCount ? kPageNames[id - 1] : "";
}

// 0 means no such page, which codepage_find_client takes as nothing to convert. The comparison is
// exact, so the name must be spelled as in the list.
int id_of(const std::string& name) {
  for (int i = 0; i < kPageCount; ++i)
    if (name == kPageNames[i]) return i + 1;
  return 0;
}

// Empty without GVBHOME. home_file passes that on as an empty path, which lets
// codepage_list_lookup tell a missing home from a missing file.
std::string home_folder() {
  const char* home = std::getenv("GVBHOME");
  return home ? std::string(home) + "/locale/codepage" : "";
}

std::string home_file(const std::string& name) {
  const std::string folder = home_folder();
  return folder.empty() ? "" : folder + "/" + name;
}

// A table file that cannot be opened, named with the reason on the error stream. An instance
// without the code-page folder converts nothing and says nothing: its absence is its choice.
void report_unopened(const std::string& path) {
  // Saved first, because the stat below may overwrite errno.
  const int error = errno;
  struct stat folder {};
  // Silent only when the folder is missing as well as the file. A file missing from an existing
  // folder, or one that may not be read, is reported.
  if (error == ENOENT && stat(home_folder().c_str(), &folder) != 0) return;
  std::fprintf(stderr, "OPEN %s: %s\n", path.c_str(), std::strerror(error));
}

// The machine's code page by the runtime's character set, numbered as the system numbers them.
int machine_page(bool ansi) {
  // The character set of the process's current locale, upper-cased below so that exact comparisons
  // will do. A set such as UTF-8, which matches neither the table nor a prefix, ends in the
  // default of 1252 or 437.
  std::string set = nl_langinfo(CODESET);
  std::transform(set.begin(), set.end(), set.begin(), [](unsigned char c) { return std::toupper(c); });
  static const struct {
    const char* set;
    int page;
  } table[] = {{"TIS-620", 874}, {"SHIFT_JIS", 932}, {"SJIS", 932}, {"GB2312", 936}, {"GBK", 936},
               {"EUC-KR", 949},  {"BIG5", 950}};
  for (const auto& row : table)
    if (set == row.set) return row.page;
  // The number follows two letters or three: CP1251 gives 1251 and IBM850 gives 850. Without
  // digits atoi answers 0 and the default applies.
  if (set.rfind("CP", 0) == 0 || set.rfind("IBM", 0) == 0) {
    int page = std::atoi(set.c_str() + (set[0] == 'C' ? 2 : 3));
    if (page > 0) return page;
  }
  return ansi ? 1252 : 437;
}

// Page number to id, by the ANSI or OEM rules.
int id_of_machine_page(int page, bool ansi) {
  // These five pages have the same id under both rules; only the others depend on ansi.
  switch (page) {
    case 874: return CODEPAGE_TH;
    case 932: return CODEPAGE_SJIS;
    case 936: return CODEPAGE_ZH;
    case 949: return CODEPAGE_KO;
    case 950: return CODEPAGE_BIG5;
    default: break;
  }
  if (ansi) {
    // Nine consecutive numbers map to nine consecutive ids: 1250 is 38, 1252 is 40 and 1258 is 46.
    if (page >= 1250 && page <= 1258) return 38 + (page - 1250);
    return CODEPAGE_1252;
  }
  // An OEM page's number is also its name in the list, so 850 is found at id 21. The range shuts
  // out the numeric names of the other groups: 1251, at id 39, becomes CODEPAGE_437.
  int id = id_of(std::to_string(page));
  return id >= 20 && id <= 37 ? id : CODEPAGE_437;
}

// The internal name of the page called name in the given column of codepage.txt; "" when no
// line matches. False when the file cannot be read.
bool codepage_list_lookup(const std::string& name, int column, std::string& internal) {
  // Cleared first, so that true with an empty text means the list was read but has no such page.
  internal.clear();
  std::string path = home_file("codepage.txt");
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
  if (!f) {
    if (!path.empty()) report_unopened(path);
    return false;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (w.size() < 7 && words >> word) w.push_back(word.substr(0, 14));
    // The first word of a line is the internal name. Case is ignored, the first matching line
    // wins, and a line too short to have the column is passed over. Words are kept to 14
    // characters, so a longer name finds nothing.
    if (column >= 0 && column < 7 && column < static_cast<int>(w.size()) && strcasecmp(w[column].c_str(), name.c_str()) == 0) {
      internal = w[0];
      break;
    }
  }
  std::fclose(f);
  return true;
}

// Fills the client fields and decides whether conversion is needed. The native id must already be
// in the record, since the decision compares the two pages.
int codepage_find_client(const char* client_page, int column, CODEPAGE_RECORD* record) {
  std::string name = client_page ? client_page : "";
  // Only the part after the last dot names the page: xx_YY.850 is looked up as 850.
  if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  std::string internal;
  if (!codepage_list_lookup(name, column, internal)) {
    record->convert = 0;
    return CODEPAGE_NO_HOME;
  }
  record->client_id = id_of(internal);
  record->client_class = codepage_class_of(record->client_id);
  copy_name(record->client_name, internal);
  // An unknown client page and one equal to the native page both mean no conversion, and neither
  // is an error.
  if (record->client_id == 0 || record->client_id == record->native_id) {
    record->convert = 0;
    return 0;
  }
  int client = record->client_id, native = record->native_id;
  // A multi-byte client converts only with its partner: BIG5 with TW_EUC, SJIS with JPN_EUC. ZH
  // and KO clients have no partner. Between 88591 and 1252 the bytes pass unchanged in both
  // directions. Equal pages have already returned above.
  bool off = (client == CODEPAGE_BIG5 && native != CODEPAGE_TW_EUC) ||
             (client == CODEPAGE_TW_EUC && native != CODEPAGE_BIG5) ||
             (client == CODEPAGE_SJIS && native != CODEPAGE_JPN_EUC) ||
             (client == CODEPAGE_JPN_EUC && native != CODEPAGE_SJIS) || client == CODEPAGE_ZH || client == CODEPAGE_KO ||
             (client == CODEPAGE_88591 && native == CODEPAGE_1252) || (client == CODEPAGE_1252 && native == CODEPAGE_88591);
  record->convert = off ? 0 : 1;
  return 0;
}

// The two words of a table line: the byte as two hex digits and its UTF-16 code, lower-cased.
bool table_line(std::FILE* f, std::string& byte, std::string& code) {
  // A blank line gives true with empty words, so the callers check the sizes. The codes are joined
  // as text, and lower-casing lets 20AC in one file match 20ac in the other.
  char line[256];
  if (!std::fgets(line, sizeof line, f)) return false;
  std::istringstream words(line);
  byte.clear();
  code.clear();
  words >> byte >> code;
  std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
  return true;
}

// Builds table so that entry i holds page B's byte for page A's byte 0x80+i, joining the two
// table files on the UTF-16 code through a temporary hash table. 1, or 0 on failure.
int codepage_load_table(const std::string& page_a, const std::string& page_b, int32_t* table) {
  // Page B goes into the hash table first, then page A is read against it. The output table is
  // written only once page B is stored and page A is open, so an earlier failure leaves it as it
  // was.
  const std::string path_b = home_file(page_b + ".txt");
  std::FILE* b = std::fopen(path_b.c_str(), "r");
  if (!b) {
    report_unopened(path_b);
    return 0;
  }
  const char* temp = std::getenv("TEMP");
  std::string path = std::string(temp && *temp ? temp : "/tmp") + "/gvbXXXXXX";
  int fd = mkstemp(path.data());  // created exclusively, mode 0600
  HTABLE* hash = fd >= 0 ? htopen(path.c_str(), 1, 4, 6, 180) : nullptr;
  // The descriptor only served to create the file; htopen is given the path.
  if (fd >= 0) close(fd);
  if (!hash) {
    if (fd >= 0) std::remove(path.c_str());
    std::fclose(b);
    return 0;
  }
  std::string byte, code;
  // At most 128 lines, for the bytes 0x80 to 0xFF. The order of page B's lines does not matter,
  // since each one brings its own byte.
  for (int i = 0; i < 128 && table_line(b, byte, code); ++i) {
    if (byte.size() < 2 || code.size() < 4) continue;
    char record[6];
    // Four characters of code form the key and two of byte follow: code 20ac with byte 88 is
    // stored as 20ac88.
    std::memcpy(record, code.data(), 4);
    std::memcpy(record + 4, byte.data(), 2);
    if (htsearch(hash, record, HT_INSERT) < 0) {
      htclose(hash);
      std::fclose(b);
      return 0;
    }
  }
  std::fclose(b);
  const std::string path_a = home_file(page_a + ".txt");
  std::FILE* a = std::fopen(path_a.c_str(), "r");
  if (!a) {
    htclose(hash);
    report_unopened(path_a);
    return 0;
  }
  // A byte whose character page B lacks keeps this question mark.
  std::fill(table, table + 128, '?');
  // Here the line's place counts: line i stands for byte 0x80+i, and the byte written on it is not
  // used. A line without a full code still takes its place, so the later ones keep theirs.
  for (int i = 0; i < 128 && table_line(a, byte, code); ++i) {
    if (code.size() < 4) continue;
    char record[6] = {0};
    std::memcpy(record, code.data(), 4);
    if (htsearch(hash, record, HT_FIND) > 0) {
      char hex[3] = {record[4], record[5], 0};
      char* end = nullptr;
      long value = std::strtol(hex, &end, 16);
      // Stored only if both characters were hex digits; otherwise the question mark stays.
      if (end == hex + 2) table[i] = static_cast<int32_t>(value);
    }
  }
  std::fclose(a);
  htclose(hash);
  return 1;
}

// Works byte for byte, so the text keeps its length. A length of 0 or less runs to the terminator.
// ASCII passes unchanged, and byte 0x80+i takes entry i.
void codepage_table_convert(unsigned char* text, int length, const int32_t* table) {
  for (int i = 0; text[i] && (length <= 0 || i < length); ++i)
    if (text[i] >= 0x80) text[i] = static_cast<unsigned char>(table[text[i] - 0x80] & 0xff);
}

// Chosen by the native page alone, since each multi-byte page here has one partner, and the two
// directions of a pair are set crosswise. The multi-byte converters share the table converter's
// signature but ignore the table.
void codepage_set_converters(CODEPAGE_RECORD* record) {
  switch (record->native_id) {
    case CODEPAGE_BIG5: record->to_client = big5_to_euctw; record->to_native = euctw_to_big5; break;
    case CODEPAGE_TW_EUC: record->to_client = euctw_to_big5; record->to_native = big5_to_euctw; break;
    case CODEPAGE_SJIS: record->to_client = sjis_to_eucjp; record->to_native = eucjp_to_sjis; break;
    case CODEPAGE_JPN_EUC: record->to_client = eucjp_to_sjis; record->to_native = sjis_to_eucjp; break;
    default: record->to_client = codepage_table_convert; record->to_native = codepage_table_convert; break;
  }
}

// The native fields must be filled before the call. A status of 0 does not mean that text will be
// converted: convert says so, and when it is 0 the converters are left as they were.
int codepage_init(const char* client_page, int column, CODEPAGE_RECORD* record, bool both_tables) {
  int status = codepage_find_client(client_page, column, record);
  if (!record->convert) return status;
  if (record->native_class == CODEPAGE_SINGLE_BYTE) {
    std::string native = record->native_name, client = record->client_name;
    int ok = codepage_load_table(native, client, record->to_client_table);
    // Without both_tables only the table toward the client is loaded.
    if (ok && both_tables) ok = codepage_load_table(client, native, record->to_native_table);
    // A table that fails to load also switches conversion off in the record.
    record->convert = ok;
    if (!ok) return CODEPAGE_NO_TABLE;
  }
  codepage_set_converters(record);
  return 0;
}

// Answers 0 for a one-byte character, 1 for two bytes and 2 for four. In SJIS the bytes 0xA0 to
// 0xDF stand alone. In the four-byte class, 0x8E starts a long character only when 0xA2 or 0xAE
// follows.
int lead_byte(int id, int page_class, unsigned char byte, unsigned char next) {
  if (byte < 0x80) return 0;
  if (page_class == CODEPAGE_MULTI_BYTE) return id == CODEPAGE_SJIS && byte >= 0xA0 && byte <= 0xDF ? 0 : 1;
  if (page_class == CODEPAGE_FOUR_BYTE) return byte == 0x8E && (next == 0xA2 || next == 0xAE) ? 2 : 1;
  return 0;
}

// Writes a converted text back over the original, within its capacity (length-1 bytes and a
// terminator; the terminator alone for a capacity of 1).
void write_back(unsigned char* text, int length, const std::vector<unsigned char>& out) {
  if (length <= 0) return;
  size_t n = std::min(out.size(), static_cast<size_t>(length - 1));
  std::memcpy(text, out.data(), n);
  text[n] = '\0';
}

// A length of 0 or less means no limit, so the text must then have a terminator.
size_t text_length(const unsigned char* text, int length) {
  size_t n = 0;
  while ((length <= 0 || n < static_cast<size_t>(length)) && text[n]) ++n;
  return n;
}

// One character through iconv; false when the character set has no such character.
bool iconv_one(const char* to, const char* from, const char* in, size_t in_length, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char buffer[16];
  char* src = const_cast<char*>(in);
  char* dst = buffer;
  size_t left = sizeof buffer;
  size_t rc = iconv(cd, &src, &in_length, &dst, &left);
  bool ok = rc != static_cast<size_t>(-1) && in_length == 0;
  // This call without input flushes the converter, which may hold a character back to see whether
  // the next one combines with it.
  if (ok && iconv(cd, nullptr, nullptr, &dst, &left) == static_cast<size_t>(-1)) ok = false;
  iconv_close(cd);
  if (ok) out.assign(buffer, dst);
  return ok;
}

// Naming the byte order keeps iconv from adding a byte-order mark, so one character is exactly
// four bytes; any other size becomes 0xFFFD. Copying these bytes straight into a number relies on
// a little-endian machine, as encode does too.
uint32_t decode_one(const char* from, const unsigned char* bytes, size_t n) {
  std::string out;
  if (!iconv_one("UTF-32LE", from, reinterpret_cast<const char*>(bytes), n, out) || out.size() != 4) return 0xFFFD;
  uint32_t cp;
  std::memcpy(&cp, out.data(), 4);
  return cp;
}

// Finds the character boundaries itself and hands iconv one character at a time, so a bad byte
// costs only itself: it becomes 0xFFFD and reading resumes at the next byte. The pair 0xA4 0x40
// gives U+4E00.
std::vector<uint32_t> decode_big5(const unsigned char* s, size_t n) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    if (b < 0x80) {
      cps.push_back(b);
      ++i;
      continue;
    }
    // A lead byte at the very end gets 0 as its trail, which fails the range test.
    unsigned char t = i + 1 < n ? s[i + 1] : 0;
    bool lead = (b >= 0x88 && b <= 0x8B) || (b >= 0x8D && b <= 0xFE);
    bool trail = (t >= 0x40 && t <= 0x7E) || (t >= 0xA1 && t <= 0xFE);
    if (lead && trail) {
      cps.push_back(decode_one("BIG5", s + i, 2));
      i += 2;
    } else {
      cps.push_back(0xFFFD);
      ++i;
    }
  }
  return cps;
}

// A pair of bytes from 0xA1 to 0xFE is one character, and so is 0x8E with a byte from 0xA1 to 0xB0
// and such a pair. 0x8E lies below the pair's range, so the two tests cannot both match. When
// neither does, one byte is given up and the next is tried afresh.
std::vector<uint32_t> decode_euctw(const unsigned char* s, size_t n) {
  std::vector<uint32_t> cps;
  auto in_range = [](unsigned char c) { return c >= 0xA1 && c <= 0xFE; };
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    if (b < 0x80) {
      cps.push_back(b);
      ++i;
    } else if (in_range(b) && i + 1 < n && in_range(s[i + 1])) {
      cps.push_back(decode_one("EUC-TW", s + i, 2));
      i += 2;
    } else if (b == 0x8E && i + 3 < n && s[i + 1] >= 0xA1 && s[i + 1] <= 0xB0 && in_range(s[i + 2]) &&
               in_range(s[i + 3])) {
      cps.push_back(decode_one("EUC-TW", s + i, 4));
      i += 4;
    } else {
      cps.push_back(0xFFFD);
      ++i;
    }
  }
  return cps;
}

// The sets used here have no U+FFFD, so a byte that the decoders could not read comes out as a
// question mark, as does a character that the target lacks.
std::vector<unsigned char> encode(const char* to, const std::vector<uint32_t>& cps) {
  std::vector<unsigned char> out;
  for (uint32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<unsigned char>(cp));
      continue;
    }
    std::string bytes;
    if (iconv_one(to, "UTF-32LE", reinterpret_cast<const char*>(&cp), 4, bytes)) out.insert(out.end(), bytes.begin(), bytes.end());
    else out.push_back('?');
  }
  return out;
}

// Cuts a multi-byte result at a character boundary that fits the capacity.
std::vector<unsigned char> fit(std::vector<unsigned char> out, int length, const char* charset) {
  // Strictly less, which leaves one byte for the terminator.
  if (out.size() < static_cast<size_t>(length)) return out;
  std::vector<unsigned char> cut;
  size_t i = 0;
  while (i < out.size()) {
    // The first byte alone tells the width. With a capacity of 6, three two-byte characters do not
    // fit: two are kept, because the third would bring the result to 6 bytes and only 5 are free.
    size_t width = out[i] < 0x80 ? 1 : (std::strcmp(charset, "EUC-TW") == 0 && out[i] == 0x8E ? 4 : 2);
    if (cut.size() + width > static_cast<size_t>(length - 1)) break;
    cut.insert(cut.end(), out.begin() + i, out.begin() + std::min(out.size(), i + width));
    i += width;
  }
  return cut;
}

}  // namespace

extern "C" {

// TW_EUC is tested first because its id lies within the range below. An id of 0, a page that was
// not found, counts as multi-byte too.
int codepage_class_of(int id) {
  if (id == CODEPAGE_TW_EUC) return CODEPAGE_FOUR_BYTE;
  return id >= 0 && id <= 6 ? CODEPAGE_MULTI_BYTE : CODEPAGE_SINGLE_BYTE;
}

// Fills only the native fields; the client side waits for one of the init calls.
void CODEPAGE_get(CODEPAGE_RECORD* record, int ansi) {
  int id = id_of_machine_page(machine_page(ansi != 0), ansi != 0);
  record->native_id = id;
  record->native_class = codepage_class_of(id);
  copy_name(record->native_name, name_of(id));
}

// Takes the native page from the record, which must hold it already, as after CODEPAGE_get.
int CODEPAGE_iomgrcpginit(const char* client_page, int column, CODEPAGE_RECORD* record) {
  return codepage_init(client_page, column, record, false);
}

int CODEPAGE_svrcpginit(const char* client_page, int native_id, int native_class, const char* native_name,
                        int column, CODEPAGE_RECORD* record) {
  record->native_id = native_id;
  record->native_class = native_class;
  copy_name(record->native_name, native_name ? native_name : "");
  return codepage_init(client_page, column, record, true);
}

// Does nothing while no converter is set. codepage_init leaves the pointers alone when there is
// nothing to convert, so the record must start zeroed for this test to work. The text is changed
// in place.
void CODEPAGE_tocpg(char* text, int length, const CODEPAGE_RECORD* record) {
  if (text && record->to_client) record->to_client(reinterpret_cast<unsigned char*>(text), length, record->to_client_table);
}

void CODEPAGE_tonative(char* text, int length, const CODEPAGE_RECORD* record) {
  if (text && record->to_native) record->to_native(reinterpret_cast<unsigned char*>(text), length, record->to_native_table);
}

int CODEPAGE_isleadbyte(const CODEPAGE_RECORD* record, unsigned char byte, unsigned char next) {
  return lead_byte(record->native_id, record->native_class, byte, next);
}

char* codepage_change_case(char* text, int length, int id, int page_class, int upper) {
  if (!text) return text;
  unsigned char* s = reinterpret_cast<unsigned char*>(text);
  size_t n = text_length(s, length);
  for (size_t i = 0; i < n;) {
    // Multi-byte characters are stepped over whole, because a trail byte may look like a letter:
    // in the SJIS pair 0x83 0x61 the second byte would turn from a to A and make another
    // character. On single-byte pages, what happens to bytes above 0x7F depends on the current
    // locale.
    int lead = page_class == CODEPAGE_SINGLE_BYTE ? 0 : lead_byte(id, page_class, s[i], i + 1 < n ? s[i + 1] : 0);
    if (lead == 0) {
      s[i] = static_cast<unsigned char>(upper ? std::toupper(s[i]) : std::tolower(s[i]));
      ++i;
    } else {
      // May step past n when the last character is cut off; the loop then ends and leaves that
      // character as it is.
      i += lead == 1 ? 2 : 4;
    }
  }
  return text;
}

char* GVS_ToUpper(char* text, const CODEPAGE_RECORD* record) {
  return codepage_change_case(text, -1, record->native_id, record->native_class, 1);
}

char* GVS_ToLower(char* text, const CODEPAGE_RECORD* record) {
  return codepage_change_case(text, -1, record->native_id, record->native_class, 0);
}

// The text comes in the client's page but the case change works on the native one, so it is
// converted there and back. Single-byte pages need both tables for this, as CODEPAGE_svrcpginit
// loads them. Characters that the native page lacks return as question marks.
static char* cpg_case(char* text, int length, const CODEPAGE_RECORD* record, int upper) {
  if (record->convert) CODEPAGE_tonative(text, length, record);
  codepage_change_case(text, length, record->native_id, record->native_class, upper);
  if (record->convert) CODEPAGE_tocpg(text, length, record);
  return text;
}

char* GVS_CpgToUpper(char* text, int length, const CODEPAGE_RECORD* record) { return cpg_case(text, length, record, 1); }
char* GVS_CpgToLower(char* text, int length, const CODEPAGE_RECORD* record) { return cpg_case(text, length, record, 0); }

void sjis_to_eucjp(unsigned char* text, int length, const int32_t*) {
  size_t n = text_length(text, length);
  // Without a length the capacity is the text and its terminator. Half-width katakana grow from
  // one byte to two, so a text containing them may then be cut.
  int cap = length > 0 ? length : static_cast<int>(n) + 1;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = text[i];
    if (((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA)) && i + 1 < n) {
      unsigned t = text[++i];
      // One SJIS lead byte covers two EUC rows, and a trail above 0x9E belongs to the second. For
      // 0x88 0x9F the first byte is 272 - 128 + 31 + 1 = 176 (0xB0) and the second 159 - 126 + 128
      // = 161 (0xA1). Lower trails from 0x80 on lose one more than those before, because SJIS
      // skips 0x7F.
      unsigned first = 2u * b - (b < 0xA0 ? 128u : 0u) + 31u + (t > 0x9E ? 1u : 0u);
      unsigned second = t - (t > 0x9E ? 0x7Eu : t >= 0x80 ? 0x20u : 0x1Fu) + 0x80u;
      out.push_back(static_cast<unsigned char>(first & 0xff));
      out.push_back(static_cast<unsigned char>(second & 0xff));
    } else if (b >= 0xA0 && b <= 0xDF) {
      if (out.size() + 2 > static_cast<size_t>(cap - 1)) break;
      out.push_back(0x8E);
      out.push_back(b);
    } else {
      out.push_back(b);
    }
  }
  write_back(text, cap, fit(out, cap, "EUC-JP"));
}

void eucjp_to_sjis(unsigned char* text, int length, const int32_t*) {
  size_t n = text_length(text, length);
  int cap = length > 0 ? length : static_cast<int>(n) + 1;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char e = text[i];
    if (e >= 0xA1 && e <= 0xF4 && i + 1 < n) {
      unsigned t = text[++i];
      // The reverse of sjis_to_eucjp: for 0xB0 0xA1 the first byte is (176 - 127) / 2 = 24, plus
      // 112 = 136 (0x88), and the even row gives 161 - 2 = 159 (0x9F). From 0xDF on the larger
      // offset jumps over the katakana bytes, so 0xDE ends at 0x9F and 0xDF starts at 0xE0.
      unsigned first = ((e - 127u) >> 1) + (e < 0xDF ? 0x70u : 0xB0u);
      unsigned second = t - ((e & 1) ? (t < 0xE0 ? 97u : 96u) : 2u);
      out.push_back(static_cast<unsigned char>(first & 0xff));
      out.push_back(static_cast<unsigned char>(second & 0xff));
    } else if (e == 0x8E && i + 1 < n) {
      // The 0x8E prefix is dropped, since in SJIS the katakana byte stands alone.
      out.push_back(text[++i]);
    } else {
      out.push_back(e);
    }
  }
  // No branch writes more bytes than it reads, so a text with its terminator inside the length
  // fits without being cut.
  write_back(text, cap, out);
}

void big5_to_euctw(unsigned char* text, int length, const int32_t*) {
  size_t n = text_length(text, length);
  int cap = length > 0 ? length : static_cast<int>(n) + 1;
  // Goes through code points, as there is no arithmetic between the two sets. A two-byte BIG5
  // character may need four bytes in EUC-TW, so the result can outgrow the text and fit cuts it
  // between characters.
  write_back(text, cap, fit(encode("EUC-TW", decode_big5(text, n)), cap, "EUC-TW"));
}

void euctw_to_big5(unsigned char* text, int length, const int32_t*) {
  size_t n = text_length(text, length);
  int cap = length > 0 ? length : static_cast<int>(n) + 1;
  write_back(text, cap, fit(encode("BIG5", decode_euctw(text, n)), cap, "BIG5"));
}

}  // extern "C"
