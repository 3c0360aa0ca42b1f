// The public headers' records against the records of the same names that the library's own code
// takes in their place (the common library's, whose headers it includes first): a program built
// against the installed headers hands the library its records, so each pair must agree in size
// and in every field's offset. Both are native records (pointers included); the wire and file
// images are written field by field elsewhere. A field that moves in either fails the build here.
#include <stddef.h>
#include <stdint.h>
#include <time.h>

// The public definitions, as a program gets them, in a namespace of their own.
namespace installed {
#include "include/gvb81.h"
}  // namespace installed

#include "system/cfeature.h"
#include "system/chanlsys.h"
#include "system/gvb_query_records.h"
#include "system/gvb_records.h"
#include "system/gvs_filter.h"
#include "system/strm_buf.h"

namespace {

// The global name is the library's record and the installed one is the public record. Equal size
// catches a field added at the end, and equal alignment keeps both usable at the same addresses
// and inside other records. The message speaks of size even when alignment alone differs. Each use
// supplies the closing semicolon.
#define GVB_SAME_SIZE(record)                                                   \
  static_assert(sizeof(installed::record) == sizeof(::record) &&                \
                    alignof(installed::record) == alignof(::record),            \
                "the public " #record " and the library's differ in size")
// The field's own size is compared because offsets can miss a change hidden by padding: in a
// 16-bit field followed by a 32-bit one, widening the first to 32 bits leaves the second at offset
// 4 and the record at 8 bytes. A renamed field fails too, since the name must exist on both sides.
// A change between types of the same size, such as int32_t to float, is not noticed.
#define GVB_SAME_FIELD(record, field)                                            \
  static_assert(offsetof(installed::record, field) == offsetof(::record, field) && \
                    sizeof(installed::record::field) == sizeof(::record::field), \
                "the public " #record "." #field " and the library's differ in place")

// These checks are evaluated by the compiler and add no code or data to the library.
GVB_SAME_SIZE(RELEASE);
GVB_SAME_FIELD(RELEASE, major);
GVB_SAME_FIELD(RELEASE, minor);
GVB_SAME_FIELD(RELEASE, bug);
GVB_SAME_FIELD(RELEASE, desc);
GVB_SAME_FIELD(RELEASE, protocol_release);

// These are the nine members that standard C gives struct tm. Platforms may add more to that
// struct, and here an extra member would show only through the size check. The standard headers
// are included before the namespace opens, so their guards keep a second inclusion from declaring
// their names inside it.
GVB_SAME_SIZE(GV_DATE);
GVB_SAME_FIELD(GV_DATE, tm_sec);
GVB_SAME_FIELD(GV_DATE, tm_min);
GVB_SAME_FIELD(GV_DATE, tm_hour);
GVB_SAME_FIELD(GV_DATE, tm_mday);
GVB_SAME_FIELD(GV_DATE, tm_mon);
GVB_SAME_FIELD(GV_DATE, tm_year);
GVB_SAME_FIELD(GV_DATE, tm_wday);
GVB_SAME_FIELD(GV_DATE, tm_yday);
GVB_SAME_FIELD(GV_DATE, tm_isdst);

GVB_SAME_SIZE(column_def);
GVB_SAME_FIELD(column_def, name);
GVB_SAME_FIELD(column_def, column_type);
GVB_SAME_FIELD(column_def, size);
GVB_SAME_FIELD(column_def, decimal_digits);
GVB_SAME_FIELD(column_def, nullable);
GVB_SAME_FIELD(column_def, rowid_type);

// The query calls read num_tables and follow tables straight from the caller's record, so a
// shifted field would turn a count into a pointer. For the pointers, the check covers the pointer
// itself, not the names it leads to.
GVB_SAME_SIZE(GV_SQL_CONSTRUCT);
GVB_SAME_FIELD(GV_SQL_CONSTRUCT, num_tables);
GVB_SAME_FIELD(GV_SQL_CONSTRUCT, tables);
GVB_SAME_FIELD(GV_SQL_CONSTRUCT, where_clause);

// Two bounds of equal size could trade places without changing the record's size; the offset
// checks are what catches that.
GVB_SAME_SIZE(GV_ENVELOPE);
GVB_SAME_FIELD(GV_ENVELOPE, minx);
GVB_SAME_FIELD(GV_ENVELOPE, miny);
GVB_SAME_FIELD(GV_ENVELOPE, maxx);
GVB_SAME_FIELD(GV_ENVELOPE, maxy);

GVB_SAME_SIZE(cad);
GVB_SAME_FIELD(cad, tag);
GVB_SAME_FIELD(cad, length);
GVB_SAME_FIELD(cad, size);
GVB_SAME_FIELD(cad, data);

// The order of these lines has no meaning: a field is compared with its namesake, wherever it
// stands in the record.
GVB_SAME_SIZE(sb_blob);
GVB_SAME_FIELD(sb_blob, length);
GVB_SAME_FIELD(sb_blob, data);
GVB_SAME_FIELD(sb_blob, capacity);

// Filters are passed as arrays, and element i starts at i times the record size. A difference in
// size would leave filters[0] readable but put filters[1] in the wrong place, even with all
// offsets equal.
GVB_SAME_SIZE(GVS_SEARCH_FILTER);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, table);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, column);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, filter_type);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, shape);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, fid);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, id_table);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, method);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, truth);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, relation_text);
GVB_SAME_FIELD(GVS_SEARCH_FILTER, compiled_relation);

GVB_SAME_SIZE(GV_INPUT_DESC);
GVB_SAME_FIELD(GV_INPUT_DESC, type);
GVB_SAME_FIELD(GV_INPUT_DESC, width);

GVB_SAME_SIZE(GV_INDEX_DEF);
GVB_SAME_FIELD(GV_INDEX_DEF, num_columns);
GVB_SAME_FIELD(GV_INDEX_DEF, columns);
GVB_SAME_FIELD(GV_INDEX_DEF, name);
GVB_SAME_FIELD(GV_INDEX_DEF, unique);
GVB_SAME_FIELD(GV_INDEX_DEF, ascending);

// The table, layer and version lock records share the names user_name and lock_type but are
// separate types, so agreement in one proves nothing about the others.
GVB_SAME_SIZE(GV_TABLE_LOCK);
GVB_SAME_FIELD(GV_TABLE_LOCK, user_name);
GVB_SAME_FIELD(GV_TABLE_LOCK, lock_type);

GVB_SAME_SIZE(GV_LAYER_LOCKS);
GVB_SAME_FIELD(GV_LAYER_LOCKS, user_name);
GVB_SAME_FIELD(GV_LAYER_LOCKS, lock_type);
GVB_SAME_FIELD(GV_LAYER_LOCKS, area);

GVB_SAME_SIZE(GV_GRID_STATS);
GVB_SAME_FIELD(GV_GRID_STATS, index_records);
GVB_SAME_FIELD(GV_GRID_STATS, features);
GVB_SAME_FIELD(GV_GRID_STATS, max_features_per_cell);
GVB_SAME_FIELD(GV_GRID_STATS, grid_cells);
GVB_SAME_FIELD(GV_GRID_STATS, features_in_one_cell);
// If a field is an array, its whole size is compared: 10 counters of 4 bytes against 12 would fail
// as 40 against 48.
GVB_SAME_FIELD(GV_GRID_STATS, group_counts);

GVB_SAME_SIZE(S_INDEX_STATS);
GVB_SAME_FIELD(S_INDEX_STATS, table_name);
GVB_SAME_FIELD(S_INDEX_STATS, spatial_column);
GVB_SAME_FIELD(S_INDEX_STATS, num_levels);
// A field that is itself a record is compared here as one block, by place and size. A change of
// order inside it needs checks on that record's own type.
GVB_SAME_FIELD(S_INDEX_STATS, grid);

// In a long run of similar counters a swapped pair would compile and quietly give wrong
// statistics. One line for each field makes the build error name the field that moved.
GVB_SAME_SIZE(LAYER_STATS);
GVB_SAME_FIELD(LAYER_STATS, layer_id);
GVB_SAME_FIELD(LAYER_STATS, nil_shapes);
GVB_SAME_FIELD(LAYER_STATS, points);
GVB_SAME_FIELD(LAYER_STATS, multipoints);
GVB_SAME_FIELD(LAYER_STATS, lines);
GVB_SAME_FIELD(LAYER_STATS, multilines);
GVB_SAME_FIELD(LAYER_STATS, simple_lines);
GVB_SAME_FIELD(LAYER_STATS, multi_simple_lines);
GVB_SAME_FIELD(LAYER_STATS, areas);
GVB_SAME_FIELD(LAYER_STATS, multiareas);
GVB_SAME_FIELD(LAYER_STATS, total_features);
GVB_SAME_FIELD(LAYER_STATS, extent);
GVB_SAME_FIELD(LAYER_STATS, last_modified);
GVB_SAME_FIELD(LAYER_STATS, min_feature_id);
GVB_SAME_FIELD(LAYER_STATS, max_feature_id);
GVB_SAME_FIELD(LAYER_STATS, min_points);
GVB_SAME_FIELD(LAYER_STATS, max_points);
GVB_SAME_FIELD(LAYER_STATS, min_area);
GVB_SAME_FIELD(LAYER_STATS, max_area);
GVB_SAME_FIELD(LAYER_STATS, min_length);
GVB_SAME_FIELD(LAYER_STATS, max_length);
GVB_SAME_FIELD(LAYER_STATS, avg_points);
GVB_SAME_FIELD(LAYER_STATS, avg_area);
GVB_SAME_FIELD(LAYER_STATS, avg_length);

GVB_SAME_SIZE(GV_VERSION_LOCK);
GVB_SAME_FIELD(GV_VERSION_LOCK, user_name);
GVB_SAME_FIELD(GV_VERSION_LOCK, lock_type);

GVB_SAME_SIZE(GV_INSTANCE_STATUS);
GVB_SAME_FIELD(GV_INSTANCE_STATUS, release);
GVB_SAME_FIELD(GV_INSTANCE_STATUS, connected_servers);
GVB_SAME_FIELD(GV_INSTANCE_STATUS, listener_state);

GVB_SAME_SIZE(GV_INSTANCE_USER);
GVB_SAME_FIELD(GV_INSTANCE_USER, pid);
GVB_SAME_FIELD(GV_INSTANCE_USER, xdr_client);
GVB_SAME_FIELD(GV_INSTANCE_USER, connect_time);
GVB_SAME_FIELD(GV_INSTANCE_USER, platform);
GVB_SAME_FIELD(GV_INSTANCE_USER, host_name);
GVB_SAME_FIELD(GV_INSTANCE_USER, user_name);

GVB_SAME_SIZE(GV_INSTANCE_STATS);
GVB_SAME_FIELD(GV_INSTANCE_STATS, pid);
GVB_SAME_FIELD(GV_INSTANCE_STATS, features_read);
GVB_SAME_FIELD(GV_INSTANCE_STATS, features_written);
GVB_SAME_FIELD(GV_INSTANCE_STATS, requests);
GVB_SAME_FIELD(GV_INSTANCE_STATS, locks);
GVB_SAME_FIELD(GV_INSTANCE_STATS, partial_buffers);
GVB_SAME_FIELD(GV_INSTANCE_STATS, buffers_sent);
GVB_SAME_FIELD(GV_INSTANCE_STATS, buffered_features);
GVB_SAME_FIELD(GV_INSTANCE_STATS, buffered_kbytes);

// The four instance lock records that start here differ in what they identify: a layer, a state, a
// registration or a version. They are checked one by one, though pid and lock_type recur in them.
GVB_SAME_SIZE(GV_INSTANCE_LOCK);
GVB_SAME_FIELD(GV_INSTANCE_LOCK, pid);
GVB_SAME_FIELD(GV_INSTANCE_LOCK, layer_number);
GVB_SAME_FIELD(GV_INSTANCE_LOCK, lock_type);

GVB_SAME_SIZE(GV_INSTANCE_STATE_LOCK);
GVB_SAME_FIELD(GV_INSTANCE_STATE_LOCK, pid);
GVB_SAME_FIELD(GV_INSTANCE_STATE_LOCK, state_id);
GVB_SAME_FIELD(GV_INSTANCE_STATE_LOCK, lock_type);

GVB_SAME_SIZE(GV_INSTANCE_TABLE_LOCK);
GVB_SAME_FIELD(GV_INSTANCE_TABLE_LOCK, pid);
GVB_SAME_FIELD(GV_INSTANCE_TABLE_LOCK, registration_id);
GVB_SAME_FIELD(GV_INSTANCE_TABLE_LOCK, lock_type);

GVB_SAME_SIZE(GV_INSTANCE_VERSION_LOCK);
GVB_SAME_FIELD(GV_INSTANCE_VERSION_LOCK, pid);
GVB_SAME_FIELD(GV_INSTANCE_VERSION_LOCK, version_id);
GVB_SAME_FIELD(GV_INSTANCE_VERSION_LOCK, lock_type);

// A field inserted early in a record this long shifts those after it, so one change can produce
// many errors; the first field reported in declaration order is the place to look.
GVB_SAME_SIZE(GV_INSTANCE_CONFIG);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, connections);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, locks);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, statelocks);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxtablelocks);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, objectlocks);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, timeout);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, minbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, minbufobjects);
// Checked although its name says it is unused: removing it from one side would move whatever is
// declared after it.
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, unused);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxblobsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, blobmem);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, autocommit);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxinitialfeats);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxdistinct);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxstreams);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, streampoolsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, layers);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, registrations);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, rastercolumns);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, shapeptsbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, attrbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, blobbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, rasterbufsize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxarraysize);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxarraybytes);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, maxtimediff);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, home_dir);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, log_dir);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, tmp_dir);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, dbms_id);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, dbms_properties);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, connected_servers);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, statecaching);
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, tcpkeepalive);
// This list is kept by hand. A field added alike to both records compiles without a line here, and
// its place is then not compared until one is written.
GVB_SAME_FIELD(GV_INSTANCE_CONFIG, readonly);

}  // namespace
