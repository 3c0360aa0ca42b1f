// Layer query building: the select list (shapes read as {column}..Points, the row-id pseudo
// column tied to one layer, `*` expanded for the layer's table, the annotation appended), the
// FROM list (log-file join, state sub-selects of versioned tables) and the where clause (table
// names rewritten to the aliases of the versioned tables, the log-file join condition).
#include "svrsys/layer/layer_query_build.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/db_core.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_instance.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "svrsys/db_stream.h"
#include "svrsys/layer/layer_fetch_buffers.h"
#include "svrsys/layer/layer_info.h"
#include "svrsys/layer/layer_spatial_filter.h"
#include "svrsys/layer/layer_stream_write.h"
#include "svrsys/layer/layer_table.h"
#include "system/gvb_status.h"

namespace {

// These codes go back to the caller unchanged, so a value must not be altered here alone. The two
// flags are bits of a layer's layer_config. kSelectPrivilege is a bit tested in a layer's
// privileges and also handed to the raster look-up.
constexpr int kNoMemory = GVB_SERVER_NO_MEMORY;
constexpr int kLayerMismatch = -24;
constexpr int kNoSelect = -25;
constexpr int kLoadOnly = -77;
constexpr int kOtherLayer = -133;
constexpr int kRowIdUntied = -144;
constexpr int kNotRegistered = -220;
constexpr int32_t kLoadOnlyFlag = 0x100000;
constexpr int32_t kAnnotationFlag = 0x200000;
constexpr int32_t kSelectPrivilege = 2;

// The result has the same length as the input. db_query_rewrite_aliases relies on that when it
// uses a position found in the upper-cased copy to edit the original text. The cast to unsigned
// char is needed because toupper is undefined for negative char values.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The copy comes from malloc, so it must be released with free, not delete. A null result means no
// memory, and callers turn it into kNoMemory.
char* dup(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void free_text(char*& text) {
  std::free(text);
  text = nullptr;
}

// The parts start zeroed, so one the parser leaves alone reads as an empty string; the code below
// tests the first character to see whether a part is there.
struct Name {
  char database[32]{}, owner[32]{}, table[160]{}, column[160]{};
};

// Everything one build reads.
struct Build {
  // The pointers are borrowed from the caller for one build. Only the table names are copied, into
  // tables, in the order of the query.
  DB_INSTANCE* instance;
  DB_STREAM* stream;
  DB_LAYER_QUERY* q;
  const GV_QUERYINFO* query;
  const DB_STATE_QUERY* state;
  const LOGFILE* logfile;
  const char* user;
  char current_db[32]{};
  std::vector<std::string> tables;

  int table_count() const { return static_cast<int>(tables.size()); }
  bool versioned_kind() const { return state && state->kind != 0 && state->table_count > 0; }
  // The index i runs over the state's entries. An entry with registration id 0 is not versioned
  // and gets no alias or state sub-select.
  bool entry_versioned(int i) const {
    return versioned_kind() && i < state->table_count && state->tables[i].registration_id != 0;
  }
  Name parse_table(const char* name) const {
    Name n;
    db_parse_table_name(instance, name, user, n.database, n.owner, n.table);
    return n;
  }
  // The versioned entry whose table is owner.table, or -1.
  int versioned_entry(const char* owner, const char* table) const {
    if (!versioned_kind()) return -1;
    for (int i = 0; i < state->table_count; ++i) {
      if (!entry_versioned(i)) continue;
      Name n = parse_table(state->tables[i].table_name);
      if (strcasecmp(n.owner, owner) == 0 && strcasecmp(n.table, table) == 0) return i;
    }
    return -1;
  }
  int first_versioned() const {
    if (!versioned_kind()) return -1;
    for (int i = 0; i < state->table_count; ++i)
      if (entry_versioned(i)) return i;
    return -1;
  }
  const LAYER* layer() const { return stream->layer; }
  bool names_layer(const Name& n) const {
    const LAYER* l = layer();
    return l && strcasecmp(n.owner, l->owner) == 0 && strcasecmp(n.table, l->table_name) == 0;
  }
};

// Each item leaves a trailing comma, so items can be added without knowing which is last.
// build_select either blanks the final comma or uses it as the separator before the annotation.
void add_item(std::string& text, const std::string& item) {
  text += ' ';
  text += item;
  text += ", ";
}

// Replaces the last comma of the text by a blank.
void drop_last_comma(std::string& text) {
  // Replacing the comma with a blank, not erasing it, leaves white space before the next clause: "
  // a,  b, " becomes " a,  b  ", and "from" can follow directly.
  size_t at = text.rfind(',');
  if (at != std::string::npos) text[at] = ' ';
}

// The layer table's columns without its row-id column, as rule 3 (qualified star) or rule 4
// (bare star, other columns with the owner) writes them.
int expand_layer_table(Build& b, std::string& select, bool with_owner) {
  const LAYER* l = b.layer();
  char qualified[200];
  std::snprintf(qualified, sizeof qualified, "%s.%s", l->owner, l->table_name);
  int16_t count = 0;
  // The describe call hands over a malloc'd array, so each exit after a successful call has to
  // free it.
  DB_COLUMN_DEF* columns = nullptr;
  int status = DB_table_describe(b.instance, qualified, nullptr, &count, &columns);
  if (status != 0) return status;
  int entry = b.versioned_entry(l->owner, l->table_name);
  for (int16_t i = 0; i < count; ++i) {
    const ColumnName column_name(columns[i]);
    const char* column = column_name.c_str();
    if (strcasecmp(column, "GV_ROW_ID") == 0) continue;
    // The table's owner may have given a column any name: it stands in the text only checked.
    if (db_check_sql_names({column})) {
      std::free(columns);
      return DB_NOT_AN_IDENTIFIER;
    }
    std::string item;
    // The shape column is read through its Points attribute and then renamed to its own name, so
    // the result column keeps the name the client expects. The bare expression, without that name,
    // is kept in shape_expression. For a versioned table the alias replaces owner and table, for
    // instance A.SHAPE..Points SHAPE for alias A.
    if (strcasecmp(column, l->spatial_column) == 0) {
      std::string expression = entry >= 0 ? std::string(b.state->tables[entry].alias) + "." + column + "..Points"
                                          : std::string(l->owner) + "." + l->table_name + "." + column + "..Points";
      item = expression + " " + column;
      std::snprintf(b.q->shape_expression, sizeof b.q->shape_expression, "%s", expression.c_str());
    } else if (entry >= 0) {
      item = std::string(b.state->tables[entry].alias) + "." + column;
    } else if (with_owner) {
      item = std::string(l->owner) + "." + l->table_name + "." + column;
    } else {
      item = std::string(l->table_name) + "." + column;
    }
    add_item(select, item);
  }
  std::free(columns);
  b.q->shape_selected = 1;
  return 0;
}

// Whether the name is a layer; 0 with the layer, -144 when it is none.
int layer_of_table(Build& b, const Name& n, LAYER** out) {
  char qualified[200];
  std::snprintf(qualified, sizeof qualified, "%s.%s", n.owner, n.table);
  int status = DB_layer_get_info_by_table_name(b.instance, nullptr, qualified, nullptr, b.user, out);
  // Statuses -20 and -37, and a success that yields no layer, all mean that no layer stands behind
  // the table, so they become one answer. Other errors pass through unchanged.
  if (status == -20 || status == -37 || (status == 0 && !*out)) return kRowIdUntied;
  return status;
}

// The row-id pseudo column: the table whose row id is meant, then its registered column.
int row_id_item(Build& b, const char* written, const Name& col, bool owner_given, std::string& item) {
  const char* name = col.column;
  LAYER* target = nullptr;
  const LAYER* l = b.layer();
  char owner[32], table[160];
  if (owner_given && l) {
    if (strcasecmp(col.owner, l->owner) == 0 && strcasecmp(col.table, l->table_name) == 0) {
      target = const_cast<LAYER*>(l);
    } else {
      bool among = false;
      // A table other than the stream's layer must be one of the query's own tables, otherwise the
      // row id would refer to something absent from the from clause.
      for (const std::string& t : b.tables) {
        Name n = b.parse_table(t.c_str());
        among = among || (strcasecmp(n.owner, col.owner) == 0 && strcasecmp(n.table, col.table) == 0);
      }
      if (!among) return kRowIdUntied;
      if (int status = layer_of_table(b, col, &target)) return status;
    }
  } else if (!col.table[0] && l) {
    // An unqualified row id is taken as the stream layer's, but only while at most one of the
    // query's tables with the same owner is a layer. With two such layers the name is ambiguous
    // and the query is refused.
    int layers = 0;
    for (const std::string& t : b.tables) {
      Name n = b.parse_table(t.c_str());
      if (strcasecmp(n.owner, l->owner) != 0) continue;
      LAYER* found = nullptr;
      if (layer_of_table(b, n, &found) == 0) ++layers;
    }
    if (layers > 1) return kRowIdUntied;
    target = const_cast<LAYER*>(l);
  } else if (owner_given) {
    if (int status = layer_of_table(b, col, &target)) return status;
  } else {
    // A table written without an owner is refused here. With nothing written and no stream layer,
    // the first query table that belongs to the session's user and is a layer supplies the row id.
    if (col.table[0]) return kRowIdUntied;
    for (const std::string& t : b.tables) {
      Name n = b.parse_table(t.c_str());
      if (strcasecmp(n.owner, b.user) != 0) continue;
      if (layer_of_table(b, n, &target) == 0) break;
      target = nullptr;
    }
    if (!target) return kRowIdUntied;
  }
  std::snprintf(owner, sizeof owner, "%s", target->owner);
  std::snprintf(table, sizeof table, "%s", target->table_name);
  char qualified[200];
  std::snprintf(qualified, sizeof qualified, "%s.%s", owner, table);
  REGISTRATION registration{};
  int status = db_instance_get_registration(b.instance, qualified, &registration);
  // An unregistered table is no error: the empty column name makes the expression fall back to the
  // GV_ROW_ID column.
  if (status == kNotRegistered) {
    registration.rowid_column[0] = '\0';
  } else if (status != 0) {
    return status;
  }
  // The registered column name is pasted into the statement text, so it has to pass the identifier
  // check first.
  if (registration.rowid_column[0] && db_check_sql_names({registration.rowid_column})) return DB_NOT_AN_IDENTIFIER;
  int entry = b.versioned_entry(owner, table);
  std::string expression;
  if (entry >= 0) {
    expression = std::string(b.state->tables[entry].alias) + "." +
                 (registration.rowid_column[0] ? registration.rowid_column : "GV_ROW_ID");
  } else if (registration.rowid_column[0]) {
    expression = std::string(owner) + "." + table + "." + registration.rowid_column;
  } else {
    expression = std::string(owner) + "." + table + ".gv_row_id";
  }
  // The item is the expression followed by the name as the client spelled it. With registered
  // column OID and alias A, a request for GV_ROW_ID becomes "A.OID GV_ROW_ID"; without a
  // registration or alias it becomes "OWN.TAB.gv_row_id GV_ROW_ID".
  item = expression + " " + name;
  if (l && target == l)
    std::snprintf(b.q->row_id_expression, sizeof b.q->row_id_expression, "%s", expression.c_str());
  (void)written;
  if (l && target == l) b.q->row_id_column_index = -2;  // marks the position, set by the caller
  return 0;
}

// Each requested column goes through the cases below in order and the first match wins, so the
// order matters: row id, shape column, the star forms, then plain columns. Along the way the query
// record learns the shape and row-id expressions and whether a shape is selected.
int build_select(Build& b, std::string& select) {
  select = "select ";
  const LAYER* l = b.layer();
  const int columns = b.query->num_columns;
  for (int c = 0; c < columns; ++c) {
    const char* written = b.query->columns[c];
    Name col;
    db_parse_column_name(b.instance, written, b.user, col.database, col.owner, col.table, col.column);
    std::string trimmed(written);
    bool bare_star = trimmed == "*";
    // Did the client write an owner or a table?
    int dots = 0;
    // The number of dots tells what the client really wrote, whatever the parser put into col.
    // "NAME" has none, "ROADS.NAME" has a table, and "GIS.ROADS.NAME" has an owner as well.
    for (char ch : trimmed) dots += ch == '.';
    bool table_given = dots >= 1 && !bare_star;
    bool owner_given = dots >= 2;
    const char* last = std::strrchr(written, '.');
    std::string name = last ? last + 1 : written;
    b.q->row_id_column_index = b.q->row_id_column_index == -2 ? -1 : b.q->row_id_column_index;

    if (strcasecmp(name.c_str(), "GV_ROW_ID") == 0) {
      std::strncpy(col.column, name.c_str(), sizeof col.column - 1);
      // row_id_item reads an empty table as "the client wrote no table", so the field is cleared
      // here to make that hold.
      if (!table_given) col.table[0] = '\0';
      std::string item;
      int before = b.q->row_id_column_index;
      if (int status = row_id_item(b, written, col, owner_given, item)) return status;
      // The marker -2 says the item belongs to the stream's layer, and it is replaced by the
      // column's place in the query. A row id of another table restores the earlier index, so it
      // cannot displace the layer's own.
      if (b.q->row_id_column_index == -2) b.q->row_id_column_index = c;
      else b.q->row_id_column_index = before;
      add_item(select, item);
      continue;
    }
    // A qualified column counts as the shape only if its qualifier names the stream's layer; a
    // column of the same name in another table is treated as an ordinary column.
    bool spatial = l && !bare_star && name != "*" && strcasecmp(name.c_str(), l->spatial_column) == 0 &&
                   (!table_given || b.names_layer(col));
    if (spatial) {
      int entry = b.first_versioned();
      std::string expression = entry >= 0 ? std::string(b.state->tables[entry].alias) + "." + name + "..Points"
                               : b.state ? name + "..Points"
                                         : trimmed + "..Points";
      add_item(select, expression + " " + name);
      std::snprintf(b.q->shape_expression, sizeof b.q->shape_expression, "%s", expression.c_str());
      b.q->shape_selected = 1;
      continue;
    }
    // A plain star over several tables would also return the row-id column of the LF_ sub-select.
    // The other tables therefore get a star of their own, ahead of the layer's columns. Without a
    // layer no table matches names_layer, so all of them are listed this way.
    if (bare_star && b.logfile && b.table_count() >= 2) {
      for (const std::string& t : b.tables) {
        Name n = b.parse_table(t.c_str());
        if (!b.names_layer(n)) add_item(select, t + ".*");
      }
      if (l) {
        if (columns == 1) {
          if (int status = expand_layer_table(b, select, true)) return status;
        } else {
          add_item(select, trimmed);
        }
      }
      continue;
    }
    if (name == "*" && table_given && l && b.names_layer(col)) {
      if (int status = expand_layer_table(b, select, false)) return status;
      continue;
    }
    // When the star is the only column, the layer's table is spelled out so that its shape is read
    // as points, and the other tables keep a star. The items follow the order of the query's
    // tables.
    if (bare_star && l && columns == 1) {
      for (const std::string& t : b.tables) {
        Name n = b.parse_table(t.c_str());
        if (b.names_layer(n)) {
          if (int status = expand_layer_table(b, select, true)) return status;
        } else {
          add_item(select, t + ".*");
        }
      }
      continue;
    }
    if (bare_star && l) {
      // A star next to other columns stays as it is, and shape_selected is not set by it.
      add_item(select, trimmed);
      continue;
    }
    if (b.table_count() == 1 && !table_given) {
      // With a log file the star is tied to the one table, or to its alias, which keeps the row-id
      // column of the LF_ sub-select out of the result.
      if (bare_star && b.logfile) {
        Name n = b.parse_table(b.tables[0].c_str());
        int entry = b.versioned_entry(n.owner, n.table);
        add_item(select, (entry >= 0 ? std::string(b.state->tables[entry].alias) : b.tables[0]) + ".*");
      } else {
        add_item(select, trimmed);
      }
      continue;
    }
    int entry = table_given ? b.versioned_entry(col.owner, col.table) : -1;
    // With a single table the table name alone is enough to find the versioned entry, so a column
    // still gets the alias when its parsed owner differs from the table's. "ROADS.NAME" with alias
    // A becomes "A.NAME".
    if (entry < 0 && table_given && b.table_count() == 1) {
      Name n = b.parse_table(b.tables[0].c_str());
      if (strcasecmp(n.table, col.table) == 0) entry = b.versioned_entry(n.owner, n.table);
    }
    if (entry >= 0) add_item(select, std::string(b.state->tables[entry].alias) + "." + name);
    else add_item(select, trimmed);
  }
  // The annotation goes last, after the comma that add_item left behind, so the comma must stay in
  // this branch and be dropped only in the other one.
  if (l && b.q->shape_selected && (l->layer_config & kAnnotationFlag)) {
    select += ' ';
    select += l->spatial_column;
    select += "..Anno_Text ";
    b.q->annotation_appended = 1;
  } else {
    drop_last_comma(select);
  }
  return 0;
}

int build_from(Build& b, std::string& from) {
  from = "from ";
  const LAYER* l = b.layer();
  // The sub-select LF_ supplies the row ids of the log file, and build_where ties it to the table.
  // DISTINCT keeps a row id recorded twice from doubling the joined row. States of a kind above 1
  // get no LF_ here.
  if (b.logfile && (!b.state || b.state->kind <= 1)) {
    Name lf = b.parse_table(b.logfile->logfile_name);
    // The name of the data table is built from this owner and placed in the text, hence the check
    // before it is used.
    if (db_check_sql_names({lf.owner})) return DB_NOT_AN_IDENTIFIER;
    char data_table[300];
    db_make_logfile_data_table_name(nullptr, lf.owner, data_table);
    char piece[900];
    std::snprintf(piece, sizeof piece, " (SELECT DISTINCT gvb_row_id FROM %s WHERE %s.logfile_data_id = %d) LF_, ",
                  data_table, data_table, b.logfile->logfile_data_id);
    from += piece;
  }
  for (int i = 0; i < b.table_count(); ++i) {
    const std::string& t = b.tables[i];
    if (l) {
      // Two kinds of listed names are left out of the from clause: the layer's own feature table,
      // and a table whose name equals the layer's shape column.
      if (b.q->feature_table[0] && strcasecmp(t.c_str(), b.q->feature_table) == 0) continue;
      if (upper(t.substr(0, 226)) == upper(l->spatial_column)) continue;
    }
    Name n = b.parse_table(t.c_str());
    // The query's table i is matched with the state's entry i by position, so the caller must hand
    // over both lists in the same order.
    int entry = b.entry_versioned(i) ? i : -1;
    if (entry >= 0) {
      char* sub = nullptr;
      int status = db_sql_generate_state_query(b.instance, b.state, t.c_str(), b.user, entry, 0, &sub, nullptr,
                                               nullptr);
      if (status != 0) {
        // The sub-select text belongs to this function and is released on failure as well as after
        // it has been appended.
        std::free(sub);
        return status;
      }
      from += sub;
      from += ",";
      std::free(sub);
    } else {
      // The names are written in full with the database, taking the current one where the client
      // gave none: GIS.ROADS in database MAIN becomes "MAIN.GIS.ROADS". The parts are checked
      // because they enter the text unquoted.
      if (db_check_sql_names({n.owner, n.table}) || (n.database[0] && db_check_sql_names({n.database})))
        return DB_NOT_AN_IDENTIFIER;
      from += ' ';
      from += n.database[0] ? n.database : b.current_db;
      from += '.';
      from += n.owner;
      from += '.';
      from += n.table;
      from += ',';
    }
  }
  drop_last_comma(from);
  return 0;
}

// The client's condition is put in parentheses so that an OR inside it cannot bypass the log-file
// condition. "where a = 1 or b = 2" becomes " where (a = 1 or b = 2)", after which " and
// (LF_.gvb_row_id = ...)" may follow. A blank clause adds nothing.
int build_where(Build& b, std::string& where) {
  where.clear();
  const char* clause = b.query->construct ? b.query->construct->where_clause : nullptr;
  if (clause) {
    while (*clause == ' ' || *clause == '\t') ++clause;
    if (strncasecmp(clause, "where ", 6) == 0) clause += 6;
    if (!db_sql_is_blank(clause)) {
      // The rewrite frees the text it is given and stores a new one, so it has to work on a
      // malloc'd copy and not on the caller's string.
      char* rewritten = dup(clause);
      if (!rewritten) return kNoMemory;
      if (b.versioned_kind()) {
        if (int status = db_query_rewrite_aliases(b.instance, b.state, b.user, &rewritten)) {
          std::free(rewritten);
          return status;
        }
      }
      where = std::string(" where (") + rewritten + ")";
      std::free(rewritten);
    }
  }
  if (b.logfile) {
    bool joined_in_state = false;
    if (b.versioned_kind())
      for (int i = 0; i < b.state->table_count; ++i)
        joined_in_state = joined_in_state || (b.entry_versioned(i) &&
                                              b.state->tables[i].registration_id == b.logfile->registration.registration_id);
    // If a versioned entry has the same registration as the log file, the join condition is not
    // written here. Otherwise it starts with "where" or "and", depending on whether the client
    // gave a condition.
    if (!joined_in_state) {
      where += where.empty() ? " where " : " and ";
      std::string owner, table;
      // For a log file that belongs to a layer, the stream's layer names the table; otherwise the
      // name is parsed from the log file's target table.
      if ((b.logfile->flags & 4) && b.layer()) {
        owner = b.layer()->owner;
        table = b.layer()->table_name;
      } else {
        Name n = b.parse_table(b.logfile->target_table);
        owner = n.owner;
        table = n.table;
      }
      const char* rowid = b.logfile->registration.rowid_column[0] ? b.logfile->registration.rowid_column : "GV_ROW_ID";
      if (db_check_sql_names({owner.c_str(), table.c_str(), rowid})) return DB_NOT_AN_IDENTIFIER;
      where += " (LF_.gvb_row_id = " + owner + "." + table + "." + rowid + ")";
    }
  }
  return 0;
}

// The layer among the stream's recorded query tables (or its own table when none are recorded).
int layer_among_tables(Build& b, const LAYER* l) {
  if (l->layer_config & kLoadOnlyFlag) return kLoadOnly;
  if (!b.tables.empty()) {
    for (const std::string& t : b.tables) {
      Name n = b.parse_table(t.c_str());
      // A missing database name on either side counts as the current database, so GIS.ROADS and
      // MAIN.GIS.ROADS match while MAIN is current.
      if (db_table_names_equal(n.owner, n.table, n.database[0] ? n.database : b.current_db, l->owner, l->table_name,
                               l->database_name[0] ? l->database_name : b.current_db))
        return 0;
    }
    return kLayerMismatch;
  }
  // With no query tables, a stream that has no table name yet accepts the layer; one that has a
  // name must match it.
  if (!b.stream->table_name[0] ||
      (strcasecmp(b.stream->owner, l->owner) == 0 && strcasecmp(b.stream->table_name, l->table_name) == 0))
    return 0;
  return kLayerMismatch;
}

}  // namespace

extern "C" {

// The record is created on first use and then kept from query to query until db_stream_query_free.
// The two indexes start at -1 because 0 is a valid column position.
DB_LAYER_QUERY* db_stream_query(DB_STREAM* stream) {
  if (!stream->query) {
    stream->query = static_cast<DB_LAYER_QUERY*>(std::calloc(1, sizeof(DB_LAYER_QUERY)));
    if (!stream->query) return nullptr;
    stream->query->shape_column_index = -1;
    stream->query->row_id_column_index = -1;
  }
  return stream->query;
}

void db_stream_query_free(DB_STREAM* stream) {
  DB_LAYER_QUERY* q = stream->query;
  if (!q) return;
  // The fetch and search states are released first, while the record is still attached to the
  // stream. Clearing the pointer at the end makes a second call harmless and lets db_stream_query
  // start anew.
  db_fetch_state_free(stream);
  db_search_state_free(stream, q->search);
  free_text(q->select_text);
  free_text(q->from_text);
  free_text(q->where_text);
  free_text(q->by_clause);
  free_text(q->where_clause);
  std::free(q->tables);
  std::free(q);
  stream->query = nullptr;
}

int db_query_rewrite_aliases(DB_INSTANCE* instance, const DB_STATE_QUERY* state, const char* default_owner,
                             char** clause) {
  if (!state || state->kind == 0) return 0;
  struct Pattern {
    std::string text;
    std::string alias;
    bool bare;
  };
  // Between the two, the owner-qualified form {OWNER}.{TABLE}. that where clauses commonly use.
  std::vector<Pattern> qualified, owned, bare;
  for (int i = 0; i < state->table_count; ++i) {
    if (state->tables[i].registration_id == 0) continue;
    Name n;
    db_parse_table_name(instance, state->tables[i].table_name, default_owner, n.database, n.owner, n.table);
    qualified.push_back({upper(std::string(n.database) + "." + n.owner + "." + n.table + "."),
                         state->tables[i].alias, false});
    owned.push_back({upper(std::string(n.owner) + "." + n.table + "."), state->tables[i].alias, true});
    bare.push_back({upper(std::string(n.table) + "."), state->tables[i].alias, true});
  }
  // A bare pattern two entries share is dropped for both.
  std::vector<Pattern> unique_bare;
  // If GIS.ROADS and BOB.ROADS are both versioned, "ROADS." could mean either, so it is not
  // rewritten. The forms with an owner still are.
  for (size_t i = 0; i < bare.size(); ++i) {
    bool shared = false;
    for (size_t j = 0; j < bare.size(); ++j) shared = shared || (i != j && bare[i].text == bare[j].text);
    if (!shared) unique_bare.push_back(bare[i]);
  }
  std::string text(*clause);
  // The search runs on this upper-cased copy and so ignores case. Each replacement is made in both
  // strings to keep their positions aligned.
  std::string copy = upper(text);
  auto apply = [&](const Pattern& p) {
    size_t from = 0;
    while ((from = copy.find(p.text, from)) != std::string::npos) {
      // A dot before the match means it is the tail of a longer name, such as GIS.ROADS. inside
      // OTHER.GIS.ROADS., which names a different table and must stay.
      if (p.bare && from > 0 && copy[from - 1] == '.') {
        from += p.text.size();
        continue;
      }
      std::string replacement = p.alias + ".";
      text.replace(from, p.text.size(), replacement);
      copy.replace(from, p.text.size(), upper(replacement));
      // Continuing after the replacement prevents an endless loop when the alias itself contains
      // the pattern.
      from += replacement.size();
    }
  };
  for (const Pattern& p : qualified) apply(p);
  for (const Pattern& p : owned) apply(p);
  for (const Pattern& p : unique_bare) apply(p);
  // The new text is allocated before the old one is freed, so on failure the caller still holds a
  // valid clause to release.
  char* grown = dup(text);
  if (!grown) return kNoMemory;
  std::free(*clause);
  *clause = grown;
  return 0;
}

// Settles the stream's layer first, then builds the three clauses from it and prepares the joined
// statement. The query record and the stream's names are filled on the way, so a failure can leave
// them partly set; layer_query becomes 1 only after the statement has been prepared.
int DB_stream_init_query_layer(DB_STREAM* stream, const GV_QUERYINFO* query, const DB_STATE_QUERY* state_query,
                               const LOGFILE* logfile, LAYER* layer) {
  if (!stream || !query) return GVB_INVALID_POINTER;
  DB_INSTANCE* instance = stream->instance;
  DB_instance_clear_xerr(instance);
  DB_stream_clear_xerr(stream);
  DB_LAYER_QUERY* q = db_stream_query(stream);
  if (!q) return kNoMemory;
  db_stream_search_release_statement(stream);  // the statement slot gets a new text
  q->search_envelope_set = 0;
  q->shape_selected = 0;
  q->annotation_appended = 0;
  q->first_fetch_done = 0;
  q->first_fetch_status = 0;
  q->layer_query = 0;
  q->row_id_column_index = -1;
  q->shape_expression[0] = q->row_id_expression[0] = '\0';
  // Only the pointer is stored, so the caller's state query must outlive its use through this
  // record.
  q->state_query = state_query;

  Build b{instance, stream, q, query, state_query, logfile, stream->user ? stream->user : "", {}, {}};
  DB_database_get_current(instance, b.current_db);
  const GV_SQL_CONSTRUCT* construct = query->construct;
  if (construct)
    for (int i = 0; i < construct->num_tables; ++i) b.tables.emplace_back(construct->tables[i]);

  // A single registered table tells whether the layer and raster look-ups are needed.
  bool find_layer = true, find_raster = true;
  // For one registered table the object flags can rule out a look-up: bit 4 stands for the layer,
  // bit 0x40 for the raster. With several tables, or one that is not registered, both look-ups
  // run.
  if (b.table_count() == 1) {
    REGISTRATION registration{};
    if (db_instance_get_registration(instance, b.tables[0].c_str(), &registration) == 0) {
      find_layer = (registration.object_flags & 4) != 0;
      find_raster = (registration.object_flags & 0x40) != 0;
    }
  }
  std::vector<char*> table_pointers;
  // The pointers refer to the strings inside b.tables, which must not be changed while they are in
  // use.
  for (std::string& t : b.tables) table_pointers.push_back(t.data());

  // The earlier layer is set aside so that the look-up starts clean and its result can be
  // compared. If nothing is found, the earlier layer is kept provided it fits the query's tables;
  // if another layer is found, the call fails with -24.
  LAYER* earlier = stream->layer;
  stream->layer = nullptr;
  if (find_layer) {
    int status = db_stream_find_layer(instance, stream, query->num_columns, query->columns, b.table_count(),
                                      table_pointers.data());
    // Status -37 is let through here and leaves the query without a layer from this look-up.
    if (status != 0 && status != -37) return status;
  }
  if (earlier) {
    if (!stream->layer) {
      if (int status = layer_among_tables(b, earlier)) return status;
      stream->layer = earlier;
    } else if (stream->layer->layer_id != earlier->layer_id) {
      return kLayerMismatch;
    }
  }
  if (logfile) {
    Name lf = b.parse_table(logfile->target_table);
    bool named = false;
    for (const std::string& t : b.tables) {
      Name n = b.parse_table(t.c_str());
      named = named || db_table_names_equal(n.owner, n.table, n.database[0] ? n.database : b.current_db, lf.owner,
                                            lf.table, lf.database[0] ? lf.database : b.current_db);
    }
    // The log file's target has to be one of the query's tables, since the join condition refers
    // to that table.
    if (!named) return kLayerMismatch;
    if (!stream->layer && layer) stream->layer = layer;
    // The log file's layer id travels in its target registration id when it belongs to a layer.
    if ((logfile->flags & 4) && stream->layer && logfile->target_registration_id != stream->layer->layer_id)
      return kOtherLayer;
  }
  if (stream->filter_count > 0) {
    if (int status = db_stream_check_filter_layers(stream, b.table_count(), table_pointers.data())) return status;
  }
  if (!stream->layer) {
    // The names of an earlier query's layer are cleared, otherwise they would still describe this
    // stream.
    stream->table_name[0] = stream->owner[0] = stream->database_name[0] = stream->spatial_column[0] = '\0';
    q->feature_table[0] = '\0';
  } else {
    const LAYER* l = stream->layer;
    // The caller's layer as well as the catalogue's: its names stand in every text below.
    if (int status = db_check_layer_names(l)) return status;
    if (!(l->privileges & kSelectPrivilege)) return kNoSelect;
    if (l->layer_config & kLoadOnlyFlag) return kLoadOnly;
    std::snprintf(stream->database_name, sizeof stream->database_name, "%s", l->database_name);
    std::snprintf(stream->table_name, sizeof stream->table_name, "%s", l->table_name);
    std::snprintf(stream->owner, sizeof stream->owner, "%s", l->owner);
    std::snprintf(stream->spatial_column, sizeof stream->spatial_column, "%s", l->spatial_column);
    // This has to be set before build_from runs, which uses it to leave the feature table out.
    db_make_feature_table_name(stream, l->layer_id, q->feature_table);
  }
  if (find_raster) {
    int status = S_stream_find_raster_column(stream, static_cast<int16_t>(query->num_columns), query->columns,
                                             b.table_count(), table_pointers.data(), kSelectPrivilege);
    if (status != 0) return status;
  }
  free_text(q->by_clause);
  if (query->by_clause && query->by_clause[0]) {
    if (std::strlen(query->by_clause) > DB_QUERY_BY_CLAUSE_MAX) return GVB_INVALID_PARAM_VALUE;
    q->by_clause = dup(query->by_clause);
    if (!q->by_clause) return kNoMemory;
  }

  std::string select, from, where;
  int status = build_select(b, select);
  if (status == 0) status = build_from(b, from);
  if (status == 0) status = build_where(b, where);
  // The old texts are dropped before the status is examined, so a failed build does not leave the
  // clauses of the previous query behind.
  free_text(q->select_text);
  free_text(q->from_text);
  free_text(q->where_text);
  if (status != 0) return status;
  q->select_text = dup(select);
  q->from_text = dup(from);
  q->where_text = dup(where);
  if (!q->select_text || !q->from_text || !q->where_text) status = kNoMemory;
  if (status == 0) {
    // The pieces join without added separators because each brings its own blanks; the by clause
    // is appended exactly as the client wrote it.
    std::string text = select + from + where + (q->by_clause ? q->by_clause : "");
    status = DB_stream_prepare_sql(stream, text.c_str(), 0);
  }
  if (status != 0) {
    free_text(q->select_text);
    free_text(q->from_text);
    free_text(q->where_text);
    return status;
  }
  q->layer_query = 1;
  std::free(q->tables);
  q->tables = nullptr;
  q->table_count = 0;
  if (!b.tables.empty()) {
    // The names are copied into slots of fixed size, and longer ones are cut. The count is set
    // only after the copy, so a failed allocation leaves a null pointer with a count of 0.
    q->tables = static_cast<char(*)[DB_QUERY_TABLE_SLOT]>(std::calloc(b.tables.size(), DB_QUERY_TABLE_SLOT));
    if (!q->tables) return kNoMemory;
    for (size_t i = 0; i < b.tables.size(); ++i)
      std::snprintf(q->tables[i], DB_QUERY_TABLE_SLOT, "%s", b.tables[i].c_str());
    q->table_count = b.table_count();
  }
  free_text(q->where_clause);
  if (construct && construct->where_clause) {
    // This keeps the client's clause as written, unlike where_text, which holds the rewritten
    // condition with the log-file join.
    q->where_clause = dup(construct->where_clause);
    if (!q->where_clause) return kNoMemory;
  }
  return 0;
}

}  // extern "C"
