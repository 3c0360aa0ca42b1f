// The full usage and the usage of one operation.
#include <cstdio>

#include "layer/layer_command.h"
#include "system/gvs_debug.h"

namespace gvblayer {
namespace {

// Prints the usage text, either for all operations with their shared option groups or for a single
// operation. Both public usage functions start with the banner, take the syntax from block, add
// the explanations of the bracketed groups where they apply, and end with the help lines. The text
// is fixed apart from the program name, the release in the banner and a few places where one block
// serves several cases. The only input from the session is the command, which is passed on for the
// banner.
void lines(std::initializer_list<const char*> texts) {
  for (const char* t : texts) std::printf("%s\n", t);
}

// The empty string at the end is the terminator list_lines looks for. New lines go before it, and
// an empty entry in the middle would cut the text short.
const char* const kSpatialReferenceLines[] = {
    "      [Spatial_Ref_Opts] := [-x <xoffset,yoffset,xyscale>] ",
    "                            [-z <zoffset,zscale>]  [-m <moffset,mscale>] ",
    "                            [-G {<projection_ID> | file=<proj_file_name>}] ",
    ""};
// Ends with the same empty terminator. These lines are shown for add, for alter and in the full
// usage.
const char* const kSpatialIndexLines[] = {
    "      [Spatial_Index]    := [-g {<grid_sz0>[,<grid_sz1>[,<grid_sz2>]] |",
    "                                 GRID,<grid_sz0>[,<grid_sz2>[,<grid_sz2>]] |",
    "                                 DBTUNE | ",
    "                                 NONE | ",
    "                                 RTREE  | ",
    "                                 FIXED,<sdo_level> | ",
    "                                 HYBRID,<sdo_level>,<sdo_numtiles>}] ",
    ""};

// Stops at the first entry whose first character is the zero byte, not at a null pointer, so a
// list without an empty last string would be read past its end.
void list_lines(const char* const* list) {
  for (; **list != '\0'; ++list) {
    std::fputs(*list, stdout);
    std::fputs("\n", stdout);
  }
}

// The spatial index group is always printed, the reference group only on request. The separating
// line is printed by hand, since an empty entry inside the list would end it.
void where_lines(bool spatial_reference) {
  std::printf("  Where\n");
  if (spatial_reference) {
    list_lines(kSpatialReferenceLines);
    std::printf(" \n");
  }
  list_lines(kSpatialIndexLines);
}

// The second text has a line end of its own and lines adds another, so the usage closes with an
// empty line.
void help_lines() { lines({"gvblayer -h", "gvblayer -?\n"}); }

// Serves as the answer to an unknown operation code and as the closing part of the register usage.
void operation_words() {
  lines({"gvblayer -o { add | alter | grant | revoke | list | delete  |",
         "              describe | describe_long | truncate | stats | si_stats |",
         "              load_only_io | normal_io } "});
}

// The block of one operation; in the full usage its last line leaves an empty line behind.
void block(int16_t code, bool full) {
  // This goes in front of the fixed line end of a block's last line, so the full usage gets a gap
  // between blocks and a single usage does not.
  const char* end = full ? "\n" : "";
  switch (code) {
    case kAdd:
      lines({"gvblayer -o add    -l <table,column> -e <entity_mask> [Spatial_Index]",
             "                  [{-R <SRID> | [Spatial_Ref_Opts]}] [-M <mininum_id>]",
             "                  [{-f <init_features,avg_points> | -k <config_keyword>}]",
             "                  [-E {empty | xmin,ymin,xmax,ymax}] [-t <storage_type>]",
             "                  [-S <layer_description_str>] [-i <service>]",
             "                  [-s <server_name] [-D <database>] -u <DB_User_name>"});
      // The last line is printed apart from the others because lines takes only fixed texts and
      // cannot add the optional ending.
      std::printf("                  [-p <DB_User_password>] [-q]%s\n", end);
      break;
    case kAlter:
      lines({"gvblayer -o alter  -l <table,column> [-e <entity_mask>] [-M <minimum_id>]",
             "                  [-S <layer_description_str>]",
             "                  [-k <config_keyword>] [-i <service>] [-s <server_name>]",
             "                  [-D <database>] [Spatial_Index]",
             "                  [-E {empty | calc | xmin,ymin,xmax,ymax}]",
             "                  [-G {<projection_ID> | file=<proj_file_name>}]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-N] [-q]%s\n", end);
      break;
    // Grant and revoke differ in nothing but the word, so both codes share one text that names the
    // two.
    case kGrant:
    case kRevoke:
      lines({"gvblayer -o {grant | revoke} -l <table,column> -U <user>",
             "                   -A <SELECT,UPDATE,INSERT,DELETE>",
             "                  [-i <service>] [-s <server_name>] [-D <database>]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-I] [-q]%s\n", end);
      break;
    case kDelete:
    case kTruncate:
      // Delete and truncate share the options, but the name is filled in, so each code prints its
      // own word.
      std::printf("gvblayer -o %s -l <table,column> [-i <service>]\n", code == kDelete ? "delete" : "truncate");
      lines({"                  [-s <server_name>] [-D <database>]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-N] [-q]%s\n", end);
      break;
    case kDescribe:
    case kDescribeLong:
      lines({"gvblayer -o {describe | describe_long} [{-O <owner> | -l <table,column>}]",
             "                  [-i <service>] [-s <server_name>] [-D <database>]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-q]%s\n", end);
      break;
    case kList:
      lines({"gvblayer -o list   -l <table,column> -v <shape_id> [-i <service>]",
             "                  [-s <server_name>] [-D <database>]"});
      // The operation's own usage misses the ">" after the user name; the full usage has it.
      std::printf(full ? "                   -u <DB_User_name> [-p <DB_User_password>] [-q]\n\n"
                       : "                   -u <DB_User_name [-p <DB_User_password>] [-q]\n");
      break;
    case kStats:
    case kSiStats:
      lines({"gvblayer -o {stats | si_stats} -l <table,column> [-i <service>]",
             "                  [-s <server_name>] [-D <database>]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-q]%s\n", end);
      break;
    case kLoadOnlyIo:
    case kNormalIo:
      lines({"gvblayer -o {load_only_io | normal_io} -l <table,column> [-i <service>]",
             "                  [-s <server_name>] [-D <database>]"});
      std::printf("                   -u <DB_User_name> [-p <DB_User_password>] [-q]%s\n", end);
      break;
    // This block ignores the full flag and never adds an empty line. In the full usage it comes
    // last, so the Where part follows it directly.
    case kRegisterUsage:
      lines({"gvblayer -o register -l <table,column> -e <entity_mask>",
             "                  [{-c <row_id_column> -C {GVB | USER} } | {-C NONE}] ",
             "                  [Spatial_Index] [-S <layer_description_str>]",
             "                  [-k <config_keyword>] [-i <service>] [-s <server_name]",
             "                   -u <DB_User_name> [-p <DB_User_password>] [-D <database>] [-q]"});
      break;
    // Any other code gets the list of valid operation words in place of a syntax block.
    default:
      operation_words();
      break;
  }
}

// Printed only when help was asked for. The text is independent of the syntax blocks above, so a
// new or changed option has to be edited in both places.
void operation_and_option_lists() {
  lines({"Operations:",
         "\tadd           \tAdd a New Map Layer",
         "\talter         \tModify Map Layer Definitions",
         "\tgrant         \tGrant Access to a Map Layer for a User",
         "\trevoke        \tRevoke Access to a Map Layer for a User",
         "\tdescribe      \tList Map Layer Definitions",
         "\tdescribe_long \tList Map Layer Definition Fields",
         "\tlist          \tList Lists the fields of a Shape Record",
         "\tdelete        \tDelete Entire Map Layer",
         "\ttruncate      \tDelete All Shape Records in the Map Layer",
         "\tstats         \tMap Layer Statistics",
         "\tsi_stats      \tSpatial Index Statistics",
         "\tload_only_io  \tPut the Map Layer in LOAD-ONLY I/O Mode",
         "\tnormal_io     \tPut the Map Layer in NORMAL I/O Mode",
         "\tregister      \tRegister the Map Layer",
         "Options:",
         "\t-o \t\tOperation",
         "\t-A \t\tAccess Privilege",
         "\t-c \t\tPrimary Key column",
         "\t-D \t\tDatabase name",
         "\t-e \t\tEntity Types Allowed (npslaAc3+M)",
         "\t-E \t\tLayer Envelope (calc, empty, xmin,ymin,xmax,ymax)",
         "\t-f \t\tinit_features,avg_points",
         "\t-g \t\tLayer spatial index type and parameters ",
         "\t   \t\tGRID,<grid_sz0,grid_sz1,grid_s2> or ",
         "\t   \t\t<grid_sz0,grid_sz1,grid_s2> -- Create multi-level grid index",
         "\t   \t\t                          grid_sz1, grid_s2 are optional ",
         "\t   \t\tDBTUNE                 -- Use DBTUNE parameters to index",
         "\t   \t\tNONE                   -- No spatial index is created",
         "\t   \t\tRTREE                  -- Create Rtree index ",
         "\t   \t\tFIXED,<level>          -- Create fixed Quadtree index",
         "\t   \t\tHYBRID,<level,n_tiles> -- Create hybrid Quadtree index",
         "\t-G \t\tprojection_ID or file containing projection def. string",
         "\t-i \t\tGVB instance to use",
         "\t-I \t\tInherit grant privilege",
         "\t-k \t\tConfiguration Keyword",
         "\t-l \t\ttable,column",
         "\t-m \t\tmoffset,mscale",
         "\t-M \t\tminimum_id",
         "\t-N \t\tNo Verification",
         "\t-O \t\tOwner of the layer",
         "\t-p \t\tDB User Password",
         "\t-q \t\tQuiet",
         "\t-R \t\tSpatial Reference ID (SRID)",
         "\t-s \t\tServer name",
         "\t-S \t\tMap Layer Description String",
         "\t-t \t\tStorage Types Allowed (N | B | W | Q | S)",
         "\t-u \t\tDB User name",
         "\t-U \t\tUser name",
         "\t-v \t\tShape ID",
         "\t-x \t\txoffset,yoffset,xyscale",
         "\t-z \t\tzoffset,zscale",
         "\t-? \t\tPrint Options",
         "\t-h \t\tPrint Options"});
}

}  // namespace

// The release description is used only once the status has been read; otherwise an empty text is
// passed, so the banner can be printed without a connection.
void print_banner(const Command& command) {
  GVS_print_banner(stdout, command.status_read ? command.status.release.desc : "", "Layer");
}

// Prints every block, then the explanations of both option groups once for all of them. The long
// operation and option lists follow only if help is set.
void print_usage(const char* program, bool help, const Command& command) {
  print_banner(command);
  std::printf("Usage for %s:\n\n", program);
  // Revoke, describe_long, si_stats and normal_io are left out because they share a block with
  // grant, describe, stats and load_only_io, and would print it twice. Delete and truncate are
  // both listed, since their shared block prints only the name of the code given.
  for (int16_t code : {kAdd, kAlter, kGrant, kDescribe, kList, kDelete, kTruncate, kStats, kLoadOnlyIo,
                       kRegisterUsage})
    block(code, true);
  where_lines(true);
  help_lines();
  if (help) operation_and_option_lists();
}

// Shows the block of one operation and only the explanations it needs. An unknown code falls to
// the default of block and so gets the operation words.
void print_operation_usage(int16_t code, const Command& command) {
  print_banner(command);
  block(code, false);
  if (code == kAdd) where_lines(true);
  // The alter syntax spells out -G itself and offers no offsets or scales, so the reference group
  // is left out and only the index group is explained.
  if (code == kAlter) where_lines(false);
  if (code == kRegisterUsage) operation_words();
  help_lines();
}

}  // namespace gvblayer
