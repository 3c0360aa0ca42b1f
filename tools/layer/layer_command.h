// The layer command's state, filled by the option loop, and the routines its parts share.
#ifndef GVB_LAYER_COMMAND_H
#define GVB_LAYER_COMMAND_H

#include <cstdint>
#include <string>

// The records first: the public header then takes their definitions.
#include "system/chanlsys.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include <gvb81.h>

namespace gvblayer {

enum Operation : int16_t {
  kNone = -1,
  kAdd = 1,
  kAlter = 2,
  kGrant = 5,
  kRevoke = 6,
  kDelete = 7,
  kTruncate = 8,
  kDescribe = 9,
  kDescribeLong = 10,
  kList = 11,
  kStats = 12,
  kSiStats = 13,
  kLoadOnlyIo = 14,
  kNormalIo = 15,
  kRegisterUsage = 16,
};

// Places of the command state: a value must leave room for its terminator.
inline constexpr size_t kTablePlace = 160, kColumnPlace = 32, kServerPlace = 255, kUserPlace = 32,
                        kPasswordPlace = 80, kStoragePlace = 4;

enum Envelope { kNoEnvelope = 0, kExplicitEnvelope = 1, kCalcEnvelope = 2, kEmptyEnvelope = 3 };

struct Command {
  int16_t operation = kNone;
  bool register_mark = false;
  std::string operation_word;
  bool option_error = false, help = false, quiet = false, verify = true;
  std::string table, column, server, instance, database, user, password;
  std::string entity_letters, storage_letters;
  bool entity_given = false, storage_given = false;
  std::string index_text;
  bool index_given = false;
  int32_t index_kind = -5;
  double index_params[3] = {0, 0, 0};
  double grid[3] = {0, 0, 0};
  std::string index_display;
  int32_t srid = 0;
  double xoffset = 0, yoffset = 0, xyscale = 0;
  double zoffset = 0, zscale = 0;
  double moffset = 0, mscale = 0;
  std::string m_text;
  int32_t projection = 0;
  std::string projection_file;
  int32_t minimum_id = 1;
  std::string minimum_id_text;
  int32_t initial_features = 0, average_points = 0;
  std::string features_text;
  std::string keyword;
  bool keyword_given = false;
  int envelope_choice = kNoEnvelope;
  GV_ENVELOPE envelope{};
  std::string description;
  bool description_given = false;
  int32_t privileges = 0;
  std::string privileges_text;
  std::string grantee, owner, rowid_column;
  bool inherit = false;
  int32_t shape_id = 0;
  bool shape_id_given = false;
  int32_t rowid_type = 3;
  GV_INSTANCE_CONFIG configuration{};
  GV_INSTANCE_STATUS status{};
  bool status_read = false;

  // The usage code of the chosen operation: register shows as its own.
  int16_t usage_code() const { return register_mark && operation == kAdd ? int16_t(kRegisterUsage) : operation; }
};

// The state shared by the operations once connected.
struct Session {
  Command& command;
  GV_CONNECTION* connection = nullptr;
  GV_LAYERINFO* layer = nullptr;
  GV_COORDREF* coordref = nullptr;
};

void print_api_error(int status, const char* message);
void print_connection_error(GV_CONNECTION* connection, int status, const char* message);
bool confirm_action();

void print_usage(const char* program, bool help, const Command& command);
void print_operation_usage(int16_t code, const Command& command);
void print_banner(const Command& command);

// Parts run after the connection: each answers the exit status.
int run_definition_steps(Session& s);
int run_operation(Session& s);
int run_output_operation(Session& s);

}  // namespace gvblayer

#endif
