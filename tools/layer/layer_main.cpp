// The layer command's frame: options, environment, configuration, checks per operation,
// password, banner, connection and dispatch.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "layer/layer_command.h"
#include "core/clnt_env.h"
#include "gm/gm81.h"
#include "system/ch_dump.h"
#include "system/gvs_filter.h"
#include "system/gvs_opt.h"

namespace gvblayer {

// Two lines come out: the library's text with the number, then the caller's message. If the lookup
// fails or yields empty text, a fixed marker takes its place, so the first line is never blank
// before the number.
void print_api_error(int status, const char* message) {
  char text[GV_ERROR_TEXT_SIZE] = {};
  if (GV_error_get_string(status, text) != 0 || text[0] == '\0')
    std::snprintf(text, sizeof text, "%s", "***INVALID_ERROR_CODE***");
  std::printf("Error: %s (%d).\n", text, status);
  std::printf("Error: %s\n", message);
}

// Adds the database's own words for status -51 alone, asking the connection for them. It therefore
// needs a connection that was created; layer_command_main prints the same details itself when
// creation fails, because there they come back in a GV_ERROR instead.
void print_connection_error(GV_CONNECTION* connection, int status, const char* message) {
  print_api_error(status, message);
  if (status != -51) return;
  GV_ERROR error{};
  if (GV_connection_get_ext_error(connection, &error) != 0) return;
  // The DBMS text is shown only beneath a non-empty error text; without one, the bare DBMS number
  // is all that is printed.
  if (error.error_text[0] != '\0') {
    std::printf("%s\n", error.error_text);
    if (error.dbms_text[0] != '\0') std::printf("%s\n", error.dbms_text);
  } else {
    std::printf("DBMS error (%d)\n", error.dbms_error);
  }
}

// Only the first character of the answer counts, in either case: "yes" and "Y" confirm, while an
// empty line, a leading blank or the end of input all mean no.
bool confirm_action() {
  std::printf("Are you sure? (Y/N): ");
  // The prompt ends without a newline, so buffered output could hold it back while fgets already
  // waits.
  std::fflush(stdout);
  char line[256] = {};
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  return line[0] == 'Y' || line[0] == 'y';
}

namespace {

struct OperationWord {
  const char* word;
  int16_t code;
};
// "add" and "register" share one code, so the word itself has to tell them apart; parse_option
// records that in register_mark. Words are matched with strcmp, so case matters here, unlike in
// the privilege and row id words below.
constexpr OperationWord kOperations[] = {
    {"add", kAdd},           {"register", kAdd},         {"alter", kAlter},
    {"grant", kGrant},       {"revoke", kRevoke},        {"delete", kDelete},
    {"truncate", kTruncate}, {"describe", kDescribe},    {"describe_long", kDescribeLong},
    {"list", kList},         {"stats", kStats},          {"si_stats", kSiStats},
    {"load_only_io", kLoadOnlyIo}, {"normal_io", kNormalIo}};

// Answers the bit of one word, ignoring case, or 0 for a word it does not know, the empty word
// included. The caller adds the bits up: "SELECT,INSERT" becomes 2 + 8 = 10.
int32_t parse_privilege(const char* word) {
  static constexpr struct {
    const char* word;
    int32_t bit;
  } kWords[] = {{"SELECT", 2}, {"UPDATE", 4}, {"INSERT", 8}, {"DELETE", 16}};
  for (const auto& w : kWords)
    if (strcasecmp(word, w.word) == 0) return w.bit;
  return 0;
}

// Here 0 means an unknown word. NONE gives 3, which is also the default in Command, so later
// checks cannot tell "-C NONE" from a run without -C.
int32_t parse_rowid_type(const char* word) {
  if (strcasecmp(word, "GVB") == 0) return 1;
  if (strcasecmp(word, "USER") == 0) return 2;
  if (strcasecmp(word, "NONE") == 0) return 3;
  return 0;
}

// A decimal number with nothing after it.
bool decimal(const char* text, long long* value) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  // Empty text and "abc" leave end at the start, and "12abc" stops it at the "a"; all three are
  // refused. The value has been written even then, so callers must look at the answer first.
  return errno == 0 && end != text && *end == '\0';
}

// A value that does not fit its place is refused, never cut.
bool fits(char letter, const char* what, const std::string& value, size_t place, bool show = true) {
  // Strictly less, because the terminator needs one character: a place of 32 takes 31 characters,
  // the same figure the message prints as place - 1.
  if (value.size() < place) return true;
  // The password is checked with show off, so that a refused one is not echoed.
  if (show)
    std::printf("Error, the -%c value \"%s\" is longer than the %zu characters of its %s.\n", letter, value.c_str(),
                place - 1, what);
  else
    std::printf("Error, the -%c value is longer than the %zu characters of its %s.\n", letter, place - 1, what);
  return false;
}

// An environment value that does not fit its place ends the run.
bool environment(const char* name, std::string* value, size_t place) {
  // Unset and empty count alike as no value, and the caller then goes on to its own fallback: the
  // host name for the server, an error for the user, a prompt for the password.
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return false;
  if (std::strlen(text) >= place) {
    std::printf("Error, the value of %s is longer than the %zu characters of its place.\n", name, place - 1);
    // Leaving from here skips the destructors of the caller, which costs nothing as long as this
    // is called before the connection and layer objects exist.
    std::exit(1);
  }
  *value = text;
  return true;
}

// Stores one option in the command. A bad value is reported at once and marked in option_error,
// but the run does not end here, so the option loop can go on and report further mistakes in the
// same run.
void parse_option(Command& c, int letter, char* value) {
  // The cases read a copy, which turns a null value into empty text and lets the -p case overwrite
  // the original argument.
  char message_value[2048];
  std::snprintf(message_value, sizeof message_value, "%s", value ? value : "");
  const char* v = message_value;
  switch (letter) {
    case 'o': {
      bool found = false;
      for (const auto& op : kOperations)
        if (std::strcmp(v, op.word) == 0) {
          c.operation = op.code;
          // The mark makes usage_code() answer the register usage and switches on the row id
          // checks in check_operation.
          if (std::strcmp(v, "register") == 0) c.register_mark = true;
          c.operation_word = v;
          found = true;
        }
      if (!found) {
        std::printf("Error: Invalid operation.\n");
        c.option_error = true;
      }
      break;
    }
    case 'l': {
      // Exactly one comma is required: "roads,shape" splits into "roads" and "shape", while
      // "roads" and "a,b,c" are refused. An empty half passes here and is caught by the table and
      // column check in layer_command_main, except for the describe operations.
      const char* comma = std::strchr(v, ',');
      if (comma == nullptr || std::strchr(comma + 1, ',') != nullptr) {
        std::printf("Error, Invalid table,column Specification: \"%s\"\n", v);
        c.option_error = true;
        break;
      }
      std::string table(v, comma), column(comma + 1);
      // Both halves are tested before either is stored, so a refusal leaves the earlier table and
      // column as they were.
      if (!fits('l', "table name", table, kTablePlace) || !fits('l', "spatial column", column, kColumnPlace)) {
        c.option_error = true;
        break;
      }
      c.table = table;
      c.column = column;
      break;
    }
    case 'e':
      c.entity_letters = v;
      c.entity_given = true;
      break;
    case 't':
      if (!fits('t', "storage letters", v, kStoragePlace)) {
        c.option_error = true;
        break;
      }
      c.storage_letters = v;
      c.storage_given = true;
      break;
    case 'g': {
      // Set before the NULL test, so "-g NULL" counts as a given index although no parameters are
      // parsed and the kind stays as it was, -5 by default.
      c.index_given = true;
      c.index_text = v;
      if (strcasecmp(v, "NULL") == 0) break;
      int kind = -5;
      const int rc = GVS_parse_spatial_index_parameters(nullptr, v, &kind, &c.index_params[0], &c.index_params[1],
                                                        &c.index_params[2]);
      c.index_kind = kind;
      if (rc != 0) {
        std::printf("Error, Invalid (-g) Spatial Index Specification: \"%s\"\n", v);
        c.option_error = true;
      }
      char display[GVS_SPIDX_TEXT_SIZE] = {};
      // This text is kept for check_spatial_index, which shows it when the parameters fail
      // verification.
      GVS_decode_spatial_index_parameters(c.index_kind, c.index_params[0], c.index_params[1], c.index_params[2],
                                          c.index_kind != 1, display);
      c.index_display = display;
      // The parameters are kept in two forms: check_spatial_index tests the grid values for kind 1
      // and the raw parameters for the other kinds.
      GVS_spatial_index_params_to_array(c.index_kind, c.index_params[0], c.index_params[1], c.index_params[2],
                                        &c.grid[0], &c.grid[1], &c.grid[2]);
      break;
    }
    case 'R': {
      char* end = nullptr;
      errno = 0;
      const unsigned long number = std::strtoul(v, &end, 10);
      if (errno != 0 || end == v || *end != '\0') {
        std::printf("Error, Invalid -R option value: \"%s\"\n", v);
        c.option_error = true;
        break;
      }
      c.srid = static_cast<int32_t>(number);
      // Zero and below are refused, which lets present() take a positive srid as the sign that -R
      // was given.
      if (c.srid < 1) {
        std::printf("Error, Invalid (-R) SRID %d\n", c.srid);
        c.option_error = true;
      }
      break;
    }
    case 'x': {
      // The numbers are read into locals and stored only when all three parse and the scale is at
      // least 1. A refused value thus leaves xyscale alone, and its default of 0 is what present()
      // reads as not given. The -z case works the same way.
      double a = 0, b = 0, s = 0;
      if (std::sscanf(v, "%lf,%lf,%lf", &a, &b, &s) != 3) {
        std::printf("Error, Invalid xoffset,yoffset,xyscale Specification: \"%s\"\n", v);
        c.option_error = true;
      } else if (s < 1) {
        std::printf("Error: Invalid xyscale value.\n");
        c.option_error = true;
      } else {
        c.xoffset = a, c.yoffset = b, c.xyscale = s;
      }
      break;
    }
    case 'z': {
      double a = 0, s = 0;
      if (std::sscanf(v, "%lf,%lf", &a, &s) != 2) {
        std::printf("Error, Invalid zoffset,zscale Specification: \"%s\"\n", v);
        c.option_error = true;
      } else if (s < 1) {
        std::printf("Error: Invalid zscale value.\n");
        c.option_error = true;
      } else {
        c.zoffset = a, c.zscale = s;
      }
      break;
    }
    case 'm': {
      // The text is kept before parsing because present() judges -m by it and not by the scale.
      c.m_text = v;
      double a = 0, s = 0;
      if (std::sscanf(v, "%lf,%lf", &a, &s) != 2) {
        std::printf("Error, Invalid measure specification: \"%s\"\n", v);
        c.option_error = true;
      } else if (s < 1) {
        std::printf("Error: Invalid mscale value.\n");
        c.option_error = true;
      } else {
        c.moffset = a, c.mscale = s;
      }
      break;
    }
    case 'G': {
      long long id = 0;
      // A whole number is taken as the ID. Otherwise the text must start with "file=" and have
      // something after it: "file=a.prj" sets the projection to -1 and keeps "a.prj", while a bare
      // "file=" is refused.
      if (decimal(v, &id)) {
        c.projection = static_cast<int32_t>(id);
      } else if (std::strlen(v) > 5 && std::strncmp(v, "file=", 5) == 0) {
        c.projection = -1;
        c.projection_file = v + 5;
      } else {
        std::printf("Error, Invalid Projection ID specification: \"%s\"\n", v);
        c.option_error = true;
      }
      break;
    }
    case 'M': {
      c.minimum_id_text = v;
      // The number is read in a wider type and tested against 1 to INT32_MAX before the cast, so
      // the cast cannot change it.
      long long id = 0;
      if (!decimal(v, &id)) {
        std::printf("Error, Invalid Minimum ID specification: \"%s\"\n", v);
        c.option_error = true;
      } else if (id < 1 || id > INT32_MAX) {
        std::printf("Error: Invalid minimum_id value.\n");
        c.option_error = true;
      } else {
        c.minimum_id = static_cast<int32_t>(id);
      }
      break;
    }
    case 'f':
      c.features_text = v;
      if (c.keyword_given) {
        std::printf("Error, Invalid operation: -f. -k operation is applied.\n");
        c.option_error = true;
      } else if (std::sscanf(v, "%d,%d", &c.initial_features, &c.average_points) != 2) {
        std::printf("Error, Invalid init_features,avg_points Specification: \"%s\"\n", v);
        c.option_error = true;
      }
      break;
    case 'k':
      c.keyword = v;
      c.keyword_given = true;
      break;
    case 'E': {
      double e[4];
      // The two words must be in lower case. Four numbers pass when the first is not above the
      // third and the second not above the fourth: "0,0,10,5" is taken, "10,0,0,5" is refused, and
      // equal bounds are allowed. The count is tested first, so the comparisons never read an
      // unfilled number.
      if (std::strcmp(v, "empty") == 0) {
        c.envelope_choice = kEmptyEnvelope;
      } else if (std::strcmp(v, "calc") == 0) {
        c.envelope_choice = kCalcEnvelope;
      } else if (std::sscanf(v, "%lf,%lf,%lf,%lf", &e[0], &e[1], &e[2], &e[3]) == 4 && e[0] <= e[2] &&
                 e[1] <= e[3]) {
        c.envelope_choice = kExplicitEnvelope;
        c.envelope = GV_ENVELOPE{e[0], e[1], e[2], e[3]};
      } else {
        std::printf("Error, %s is not a valid envelope or envelope option.\n", v);
        c.option_error = true;
      }
      break;
    }
    case 'S':
      c.description = v;
      c.description_given = true;
      break;
    case 'A': {
      c.privileges_text = v;
      std::string words = v;
      size_t at = 0;
      // The bound includes the size so that an empty last word is still seen: for "SELECT," the
      // position after the comma equals the size, substr gives an empty word, and it is refused as
      // a bad privilege instead of being skipped.
      while (at <= words.size()) {
        const size_t comma = words.find(',', at);
        const std::string word = words.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const int32_t bit = parse_privilege(word.c_str());
        if (bit == 0) {
          std::printf("Error: %s is a bad Access Privilege value.\n", word.c_str());
          std::printf("Access Privilege must be SELECT, UPDATE, INSERT or DELETE.\n");
          c.option_error = true;
          break;
        }
        c.privileges += bit;
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      break;
    }
    case 'U':
      c.grantee = v;
      break;
    case 'I':
      c.inherit = true;
      break;
    case 'O':
      c.owner = v;
      break;
    case 'v': {
      long long id = 0;
      // Zero and negative IDs pass here; the list operation asks for a positive one in
      // check_operation. The separate flag lets present() notice "-v 0" too.
      if (!decimal(v, &id) || id < INT32_MIN || id > INT32_MAX) {
        std::printf("Error, Invalid Shape ID specification: \"%s\"\n", v);
        c.option_error = true;
      } else {
        c.shape_id = static_cast<int32_t>(id);
        c.shape_id_given = true;
      }
      break;
    }
    case 'c':
      c.rowid_column = v;
      break;
    case 'C': {
      const int32_t type = parse_rowid_type(v);
      if (type == 0) {
        std::fprintf(stderr, "\tError: %s is a bad row_id column type.\n", v);
        std::fprintf(stderr, "\tRow_ID type must be NONE, GVB or USER.");
        c.option_error = true;
      } else {
        c.rowid_type = type;
      }
      break;
    }
    case 's':
      if (fits('s', "server name", v, kServerPlace)) c.server = v;
      else c.option_error = true;
      break;
    case 'i':
      c.instance = v;
      break;
    case 'D':
      c.database = v;
      break;
    case 'u':
      if (fits('u', "user name", v, kUserPlace)) c.user = v;
      else c.option_error = true;
      break;
    case 'p':
      // Since v is a copy, blanking the argument afterwards does not touch the stored password.
      if (fits('p', "password", v, kPasswordPlace, false)) c.password = v;
      else c.option_error = true;
      // The word stays visible in the process list until it is blanked.
      if (value) std::memset(value, 'x', std::strlen(value));
      break;
    case 'q':
      c.quiet = true;
      break;
    case 'N':
      c.verify = false;
      break;
    case 'h':
      // Help travels as an option error so that layer_command_main stops at the usage text before
      // any check or connection; the help flag is what can turn the exit status back to 0.
      c.option_error = true;
      c.help = true;
      break;
    default:
      c.option_error = true;
      break;
  }
}

// Whether an option's value was set, by the command's own rules.
bool present(const Command& c, char letter) {
  // Options whose empty or zero value still means something, such as -S with empty text, have a
  // flag of their own; the others are judged by non-empty text or a non-default number.
  switch (letter) {
    case 'A': return c.privileges > 0 || !c.privileges_text.empty();
    case 'e': return c.entity_given;
    case 'f': return !c.features_text.empty();
    case 'g': return c.index_given;
    case 'I': return c.inherit;
    case 'k': return c.keyword_given;
    case 'm': return !c.m_text.empty();
    case 'M': return !c.minimum_id_text.empty();
    case 'N': return !c.verify;
    case 'O': return !c.owner.empty();
    case 'G': return c.projection != 0;
    case 'S': return c.description_given;
    case 'U': return !c.grantee.empty();
    case 'v': return c.shape_id_given;
    case 'R': return c.srid > 0;
    case 'x': return c.xyscale > 0;
    case 'z': return c.zscale > 0;
    case 'E': return c.envelope_choice != kNoEnvelope;
    // A letter without a case counts as not given, so adding it to a refuse() list has no effect
    // until it gets a case here.
    default: return false;
  }
}

// Takes the letters an operation does not allow and reports each one that was given, without
// stopping at the first. The message shows the word the user typed, so register is not reported as
// add.
bool refuse(const Command& c, const char* letters) {
  bool refused = false;
  for (const char* l = letters; *l; ++l)
    if (present(c, *l)) {
      std::printf("\t Error: the -%c argument is not valid with the %s option.\n", *l, c.operation_word.c_str());
      refused = true;
    }
  return refused;
}

// Answers true on failure, like refuse(), so that check_operation can collect both the same way.
// Without -g there is nothing to check.
bool check_spatial_index(const Command& c) {
  if (!c.index_given) return false;
  if (c.index_kind == 1) {
    if (c.grid[0] < 0 || c.grid[1] < 0 || c.grid[2] < 0) {
      std::printf("\t Error: Grid size must be zero or more.\n");
      return true;
    }
    return false;
  }
  if (GVS_verify_spatial_index_parameters(c.index_kind, c.index_params[0], c.index_params[1], c.index_params[2],
                                          nullptr) != 0) {
    std::printf("\t Error: Invalid spatial index parameters.\n");
    std::printf("\t        %s  \n", c.index_display.c_str());
    return true;
  }
  return false;
}

// The checks of the operation: true when any failed.
bool check_operation(const Command& c) {
  bool failed = false;
  switch (c.operation) {
    case kAdd:
      if (!c.entity_given) {
        std::printf("\t Error: Entity Type Mask must be specified.\n");
        failed = true;
      }
      // The |= form runs the check even when an earlier one failed; a short-circuiting || would
      // hide the later messages.
      failed |= check_spatial_index(c);
      failed |= refuse(c, "AINOUv");
      if (c.envelope_choice == kCalcEnvelope) {
        std::printf("\t Error: the -E calc argument is not valid with the add option.\n");
        failed = true;
      }
      if (present(c, 'R'))
        for (char l : {'x', 'z', 'm', 'G'})
          if (present(c, l)) {
            std::printf("\t Error: the -%c argument is in conflict with the -R option.\n", l);
            failed = true;
          }
      if (c.register_mark) {
        // For register, column and type must come together: a column with type 3 (NONE, also the
        // default) is refused, and so is type 1 or 2 without a column. Leaving out both is
        // accepted.
        if (!c.rowid_column.empty() && c.rowid_type == 3) {
          std::printf("\tError: Row ID columns must be of type GVB or USER.");
          failed = true;
        } else if (c.rowid_column.empty() && c.rowid_type != 3) {
          std::printf("\tError: Row ID columns types GVB and USER require a column name.");
          failed = true;
        }
      }
      break;
    case kAlter:
      failed |= check_spatial_index(c);
      // Letters missing from the list stay allowed, so alter takes -E in every form, calc
      // included, while add refuses calc.
      failed |= refuse(c, "AfmOUIvRxz");
      break;
    case kDescribe:
    case kDescribeLong:
      // The describe operations accept -O and refuse -N; delete and truncate below do the reverse.
      failed |= refuse(c, "AefgIkmMNGSUvRxzE");
      break;
    case kDelete:
    case kTruncate:
      failed |= refuse(c, "AefgIkmMOGSUvRxzE");
      break;
    case kGrant:
    case kRevoke:
      if (c.grantee.empty()) {
        std::printf("\t You must specify a user.\n");
        failed = true;
      }
      if (c.privileges <= 0) {
        std::printf("\t You must specify one or more privileges.\n");
        failed = true;
      }
      failed |= refuse(c, "efgkmMNOGSvRxzE");
      break;
    case kList:
      // The ID defaults to 0, so this also catches a run without -v.
      if (c.shape_id <= 0) {
        std::printf("\t You must specify a Shape ID greater than 0.\n");
        failed = true;
      }
      failed |= refuse(c, "AefgIkmMNOGSURxzE");
      break;
    default:
      // Reached by the statistics and I/O mode operations, which allow none of the letters
      // present() knows. A run without an operation has ended before the checks.
      failed |= refuse(c, "AefgIkmMNOGSUvRxzE");
      break;
  }
  return failed;
}

// Frees what the run holds on every way out.
struct Held {
  GV_CONNECTION* connection = nullptr;
  GV_LAYERINFO* layer = nullptr;
  GV_COORDREF* coordref = nullptr;
  // Pointers not yet filled are null and skipped, so a return at any stage frees just what exists,
  // with the connection last. Keep a single Held per run: a copy would free the same objects
  // twice.
  ~Held() {
    if (coordref) GV_coordref_free(coordref);
    if (layer) GV_layerinfo_free(layer);
    if (connection) GV_connection_free(connection);
  }
};

// Runs the stages from cheap to costly: options, configuration, checks, password, connection, then
// the operation. The user is thus asked for a password only once the command line has passed its
// checks. Answers 0 on success, 1 on its own failures, or the status of the part that ran.
int layer_command_main(int argc, char** argv) {
  Command c;
  GmGlobalCoordinateTruncationFlag = 1;
  std::printf(" \n");

  bool question_word = false;
  int question_options = 0;  // the words "-?": a help request each, not a refused option
  // Counted before the option loop because that loop gets the same '?' answer for a "-?" word and
  // for a refused option.
  for (int i = 1; i < argc; ++i) {
    if (std::strchr(argv[i], '?')) question_word = true;
    if (std::strcmp(argv[i], "-?") == 0) ++question_options;
  }
  // A run that asked for help and had no option refused shows the help and succeeds.
  bool refused = false;
  for (int letter; (letter = GVS_getopt(argc, argv, "qIo:l:O:k:f:A:c:C:p:u:U:v:i:D:g:G:e:E:m:M:R:s:S:t:x:z:Nh?")) != -1;) {
    if (letter == '?') {
      c.option_error = true;
      if (question_word) c.help = true;
      // Each '?' answer uses up one counted "-?" word, and any beyond the count is a refusal. With
      // one "-?" and one bad option the count goes from 1 to 0, then to -1, and the second answer
      // marks the run as refused.
      refused |= --question_options < 0;
      continue;
    }
    // parse_option only ever sets option_error, so it is cleared first to learn whether this one
    // option was refused, and the earlier mark is put back afterwards. The letter h is left out
    // because it sets the mark without being a mistake.
    const bool marked = c.option_error;
    c.option_error = false;
    parse_option(c, letter, GVS_optarg);
    refused |= c.option_error && letter != 'h';
    c.option_error |= marked;
  }

  if (c.server.empty() && !environment("GVBSERVER", &c.server, kServerPlace)) {
    char host[kServerPlace] = {};
    // One byte less than the buffer is offered, so the last zero stays and the name is terminated
    // even if it was cut.
    gethostname(host, sizeof host - 1);
    c.server = host;
  }

  // Fetched before the usage exit because the usage printers receive the command that holds it. A
  // failure is only remembered here and reported after the checks, so mistakes on the command line
  // come first.
  const int configuration_status = GV_instance_configuration(c.server.c_str(), c.instance.empty() ? nullptr :
                                                             c.instance.c_str(), &c.configuration);

  if (c.option_error || c.operation == kNone) {
    if (!c.quiet) {
      // A help request or a run without arguments gets the general usage, other mistakes only that
      // of the chosen operation. Quiet drops the text but not the exit status.
      if (c.help || argc < 2) print_usage(argv[0], c.help, c);
      else print_operation_usage(c.usage_code(), c);
    }
    return c.help && !refused ? 0 : 1;
  }

  bool check_error = false;
  if (configuration_status == 0) {
    // A failed status call does not stop the run; status_read tells later code whether the status
    // was filled.
    c.status_read = GV_instance_status(c.server.c_str(), c.instance.empty() ? nullptr : c.instance.c_str(),
                                       &c.status) == 0;
    if (c.user.empty() && !environment("GVBUSER", &c.user, kUserPlace)) {
      std::printf("\t Error: Data base user name must be specified.\n");
      check_error = true;
    }
  }
  // Only the two describe operations can run without a full table and column.
  if (c.operation != kDescribe && c.operation != kDescribeLong && (c.table.empty() || c.column.empty())) {
    std::printf("\t Error: Table name and spatial column must be specified.\n");
    check_error = true;
  }
  check_error |= check_operation(c);
  if (check_error) {
    if (!c.quiet) print_operation_usage(c.usage_code(), c);
    return 1;
  }
  if (configuration_status != 0) {
    print_api_error(configuration_status, "Cannot get configuration information");
    return 1;
  }

  if (c.password.empty() && !environment("GVBPASSWORD", &c.password, kPasswordPlace)) {
    std::printf("Enter Database User password: ");
    std::fflush(stdout);
    // One byte longer than the length offered to the reader, so the terminator written below has
    // room at full length.
    char secret[kPasswordPlace + 1] = {};
    if (GVS_get_password(secret, kPasswordPlace) > 0) {
      secret[kPasswordPlace] = '\0';
      size_t n = std::strlen(secret);
      while (n > 0 && (secret[n - 1] == '\n' || secret[n - 1] == '\r')) secret[--n] = '\0';
      c.password = secret;
    }
    std::memset(secret, 0, sizeof secret);
    std::printf("\n");
    // Covers a failed read as well as a line holding nothing but its line end.
    if (c.password.empty()) {
      std::printf("\t Error: Database user password must be specified.\n");
      if (!c.quiet) print_operation_usage(c.usage_code(), c);
      return 1;
    }
  }

  if (!c.quiet) print_banner(c);

  Held held;
  GV_ERROR error{};
  int rc = GV_connection_create(c.server.c_str(), c.instance.empty() ? nullptr : c.instance.c_str(),
                                c.database.empty() ? nullptr : c.database.c_str(), c.user.c_str(),
                                c.password.c_str(), &error, &held.connection);
  // No usable connection exists yet, so the details come from the local error structure and not
  // from print_connection_error.
  if (rc != 0) {
    print_api_error(rc, "Could not create a connection.");
    if (rc == -51) {
      std::printf("Extended DBMS error code: %d\n", error.dbms_error);
      std::printf("%s\n", error.error_text);
      if (error.dbms_text[0] != '\0') std::printf("%s\n", error.dbms_text);
    }
    return 1;
  }

  // Grant and revoke go on with a null layer pointer at this point.
  if (c.operation != kGrant && c.operation != kRevoke) {
    rc = GV_layerinfo_create(nullptr, &held.layer);
    if (rc != 0) {
      print_api_error(rc, "Cannot create layerinfo structure.");
      return 1;
    }
  }
  switch (c.operation) {
    case kAlter: case kDelete: case kTruncate: case kList: case kStats: case kSiStats: case kLoadOnlyIo:
    case kNormalIo:
      rc = GV_layer_get_info(held.connection, c.table.c_str(), c.column.c_str(), held.layer);
      if (rc != 0) {
        // Delete goes on without a definition so that a damaged layer can still be removed. The
        // coordinate reference then stays null, as it does here for the operations that load no
        // definition, so the later parts must expect that.
        if (c.operation == kDelete) {
          std::printf("%s %s %s\n", "Warning: cannot find layer definition for table", c.table.c_str(),
                      ", will continue in case of a damaged layer");
        } else {
          char message[512];
          std::snprintf(message, sizeof message, "Cannot Retrieve Layer Definition for table %s", c.table.c_str());
          print_connection_error(held.connection, rc, message);
          return 1;
        }
      } else {
        GV_coordref_create(&held.coordref);
        if (held.coordref) GV_layerinfo_get_coordref(held.layer, held.coordref);
      }
      break;
    default:
      break;
  }

  Session s{c, held.connection, held.layer, held.coordref};
  rc = run_definition_steps(s);
  // The session holds plain copies of the pointers, and the definition steps may replace them.
  // They are taken back before the status is tested, so that Held frees the current objects even
  // when the steps fail.
  held.coordref = s.coordref;
  held.layer = s.layer;
  if (rc != 0) return rc;
  switch (c.operation) {
    case kDescribe: case kDescribeLong: case kList: case kStats: case kSiStats:
      rc = run_output_operation(s);
      break;
    default:
      rc = run_operation(s);
      break;
  }
  // Only the coordinate reference is taken back after the operation, so the operation parts must
  // not replace the session's layer.
  held.coordref = s.coordref;
  return rc;
}

}  // namespace
}  // namespace gvblayer

int main(int argc, char** argv) { return gvblayer::layer_command_main(argc, argv); }
