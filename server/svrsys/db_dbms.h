// What the frame asks of the DBMS description: the current database, the library of the
// stored procedures and the check of unquoted identifiers.
#ifndef GVB_DB_DBMS_H
#define GVB_DB_DBMS_H

#include <stdint.h>
#include <time.h>

#include "svrsys/db_core.h"
#include "system/gvb_records.h"
#include "system/strm_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DB_NOT_AN_IDENTIFIER (-322)
#define DB_UNSUPPORTED_COLUMN_TYPE (-55)
#define DB_NOT_A_QUERY (-112)
#define DB_ATTR_NAME_NOT_SUPPORTED (-1008) /* a warning */

#define DB_FUNCTION_NAME_COUNT 57
#define DB_RESERVED_KEYWORD_COUNT 114
#define DB_SHAPE_ATTR_COUNT 14
#define DB_QUALIFY_RULES 63
#define DB_DBMS_PROPERTIES 0x2A

/* Row-id types of a described column. */
#define DB_ROWID_SYSTEM 1
#define DB_ROWID_USER 2
#define DB_ROWID_NONE 3

/* Object flags of a registration that the describe reads. */
#define DB_REG_HAS_ROWID 0x1
#define DB_REG_ROWID_BY_SYSTEM 0x2
#define DB_REG_HAS_LAYER 0x4
#define DB_REG_HAS_RASTER 0x40

/* A column definition: the 52-byte record that also crosses the wire. */
typedef column_def DB_COLUMN_DEF;

struct DB_INSTANCE;

/* 0 when the identifier can stand unquoted in SQL (a letter or '_', then letters, digits, '_'
   and '.'; a multi-byte character, a UTF-8 one on a single-byte page too, anywhere), -322 when
   not, -12 when memory fails. A null or empty identifier is acceptable. */
int DB_check_identifier(struct DB_INSTANCE* instance, const char* identifier);

/* Column definitions of n named columns of a table (see the row-id, shape and raster rules
   of the describe): 0, -12, -25, -37, -38, -51, -55 or -112. The definitions (and the
   per-column layer array, when asked for) are malloc'd for the caller. */
int DB_table_get_column_defs(struct DB_INSTANCE* instance, DB_STREAM* stream, const char* table_name,
                             const REGISTRATION* registration, int count, const char* const* names,
                             DB_COLUMN_DEF** definitions, LAYER*** layers);
/* Describes the result columns of a prepared statement into three malloc'd arrays. */
int db_describe_select(DB_STREAM* stream, SQLHSTMT* statement, int* count, DB_COLUMN_DEF** definitions,
                       int32_t** buffer_sizes, int16_t** bind_types);
/* Always 0; the bind type is 0 for an unsupported SQL type. */
int db_sql_to_c_type(int sql_type, int16_t* bind_type);
/* One definition from a described column: 0, or -55 for an unsupported type. */
int db_map_dbms_to_gvb_type(const char* name, int sql_type, int column_size, int decimal_digits, int nullable,
                            DB_COLUMN_DEF* definition, int32_t* buffer_size, int16_t* bind_type);
int db_stream_is_shape_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition);
int db_stream_is_row_id_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition);
int db_stream_is_raster_column(DB_STREAM* stream, const DB_COLUMN_DEF* definition);

/* The DBMS description. Lists are malloc'd arrays of 32-byte texts for the caller. */
int DB_dbms_get_name(char* name);
int DB_dbms_get_function_name(int* count, char (**list)[32]);
int DB_dbms_get_qualify_rules(int* flags, char* separator);
int DB_dbms_get_reserved_keyword_list(int* count, char (**list)[32]);
int DB_dbms_shape_attr_name(int* word, int* count, char (*names)[32]);
int DB_dbms_shape_attr_name_resolve(void);
int DB_dbms_get_properties(void);
int DB_dbms_get_nlsenv(char* name);
int DB_dbms_is_case_sensitive(void);
int DB_update_sdodim_table(void);
int DB_convert_binary_layer(void);
int DB_convert_binary_table(void);
int db_make_gse_schema_format(char* format);

/* The DBMS type name of an SQL type, a pointer into a process-wide cache: 0 or -51. */
int DB_get_data_type(int sql_type, const char** type_name);
/* One look-up in the driver's type information: 0 and a malloc'd name, 100 when the driver
   has no such type, -51. */
int get_a_data_type(int sql_type, char** type_name);

int DB_database_list(struct DB_INSTANCE* instance, int* count, char (**list)[32]);
int DB_database_use(struct DB_INSTANCE* instance, const char* name);

/* Dates between the CLI's records (bind types 9 date, 10 time, 11 timestamp) and the
   broken-down calendar time. */
void db_cli_date_to_tm(const void* cli_value, struct tm* out, int bind_type);
void db_tm_to_cli_date(const struct tm* in, void* cli_value, int bind_type);

/* The part after the last '.' of a dotted name, or the whole text. */
const char* db_name_last_part(const char* text);
/* The spatial column of a layer table into a 32-byte buffer, left as it was when the table
   is no layer: 0 or -51. */
int db_layer_get_spatial_column(const char* table_name, char* column);

#ifdef __cplusplus
}

#include <initializer_list>

/* 0 when the table stands alone; -66 (the text in the instance's error record) when it is
   partitioned, a partition, or inherits or is inherited from: the ids the system hands out for a
   table, their guard and the hold its rows take keep to one table. -51 when it cannot be read. */
int db_check_table_stands_alone(const char* owner, const char* table);
/* The one guard of names that stand in SQL text, wherever they come from (catalogue rows,
   callers): 0 when every name is non-empty and passes DB_check_identifier, -322 at the first
   that does not. */
int db_check_sql_names(std::initializer_list<const char*> names);
/* A registration's names: owner and table, the row-id column when given (or required), the
   database when given. 0 or -322. */
int db_check_registration_names(const REGISTRATION* registration, bool rowid_required);
/* A layer's names: owner, table and spatial column, the database when given. 0 or -322. */
int db_check_layer_names(const LAYER* layer);

#include <string>

/* The most bytes of a name the database keeps (it cuts a longer one), and of an owner (the
   owner part's buffer, the login's limit). */
constexpr size_t DB_NAME_MOST_BYTES = 63;
constexpr size_t DB_OWNER_MOST_BYTES = 31;

/* A table's (or view's) name, parsed once where a request enters and handed down: owner and
   table as the name parsers give them (db_names.h: the owner of a bare name the connecting
   user's, never the session's search path's; parts folded to upper case). It reaches SQL text
   only through sql(), each part written through the one quoting of names (cli/rewrite's
   quoted_name), so that it names that table whatever it holds (a word SQL reserves) and nothing
   else; owner() and table() are values (binds, comparisons, catalogue look-ups), never SQL
   text. */
class DbTableName {
 public:
  /* The caller's [database.][owner.]table: 0, or -322 with the instance's error record saying
     why: a text the name rules refuse (DB_check_identifier), an empty part, a table part that is
     no name by itself (one that begins with a digit, which the catalogue does not keep), a table
     part longer than the 63 bytes the database keeps of a name or an owner longer than 31:
     refused, never cut. */
  int parse(struct DB_INSTANCE* context, const char* text);
  /* Owner and table as a catalogue row holds them: 0, or -322 as above. */
  int assign(const char* owner, const char* table);
  const char* owner() const { return owner_; }
  const char* table() const { return table_; }
  /* "owner"."table": the one way into SQL text. */
  std::string sql() const;
  /* OWNER.TABLE: for texts, and for the look-ups that take a name (which read the same parts
     from it, whoever asks). */
  std::string text() const;
  /* Whether a table or view of the name is there, read from the catalogue by its parts (no
     right on its schema needed): 0 with the answer, or -51 with the diagnostic. */
  int present(bool* there) const;

 private:
  char owner_[32] = {0};
  char table_[160] = {0};
};

/* A column's name as a table's definition takes it: 0, or -322 with the instance's error
   record saying why: a text the name rules refuse, or a point, which the name rules read as the
   end of a table's name and the start of its column's, so that no request could name it. */
int db_check_column_name(const char* column);
/* A column's name in SQL text, through the one quoting. */
std::string db_sql_column(const char* column);
#endif

#endif
