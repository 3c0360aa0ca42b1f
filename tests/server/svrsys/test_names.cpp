// Object names: the parsers with their defaults and case folding, the matchers, and the makers
// of system-table and side-object names with and without the look-ups of their owners.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "svrsys/db_catalog.h"
#include "svrsys/db_dbms.h"
#include "svrsys/db_layer.h"
#include "svrsys/db_names.h"
#include "server/svrsys/svrsys_fixture.h"

using namespace svrsys_test;

namespace {

// Tests the code that splits, compares and builds database object names, using an open instance
// for the defaults. The parsers fill parts missing from a name with the current database and the
// connecting user, and mostly fold to upper case; db and user hold those defaults already folded,
// ready for comparison. The matchers parse a name the same way and compare it with given parts.
// The makers write into a buffer of the caller, and some first look up an owner in the system
// tables or through a configuration callback, falling back on their arguments or on a bare name.
class Names : public InstanceTest {
 protected:
  std::string db, user;
  void SetUp() override {
    InstanceTest::SetUp();
    db = upper(database);
    user = upper(env("GVB_ADMIN_USER"));
  }
};

TEST_F(Names, TableParser) {
  std::string w_x(40, 'w');
  // Names are read from the right: the last part is the table, the one before it the owner. In the
  // final row 40 and 200 characters are cut to 31 and 159, which leaves room for the terminator in
  // the 32- and 160-byte outputs.
  struct Case {
    std::string name, database, owner, table;
  } cases[] = {
      {"roads", db, user, "ROADS"},
      {"gis.roads", db, "GIS", "ROADS"},
      {"prod.gis.roads", "PROD", "GIS", "ROADS"},
      {"w.x.y.z", "W.X", "Y", "Z"},  // everything left of the owner is the database
      {"'Gis'.roads", db, "GIS", "ROADS"},
      {"gis.'Roads'", db, "GIS", "'ROADS'"},  // only the owner loses its quotes
      {"'.roads", db, "'", "ROADS"},           // a lone quote stays
      {"''.roads", db, "", "ROADS"},
      {".roads", db, "", "ROADS"},
      {std::string(40, 'o') + "." + std::string(200, 't'), db, std::string(31, 'O'), std::string(159, 'T')},
  };
  for (const Case& c : cases) {
    // The old text in d shows that the database is written even when the name has none.
    char d[32] = "junk", o[32], t[160];
    DB_table_parse_name(instance, c.name.c_str(), d, o, t);
    EXPECT_EQ(std::string(d), c.database) << c.name;
    EXPECT_EQ(std::string(o), c.owner) << c.name;
    EXPECT_EQ(std::string(t), c.table) << c.name;
  }
  // Without a default owner a bare name is the connecting user's; an empty default leaves the
  // owner empty, for a caller that tells a bare name from a qualified one.
  char d[32], o[32], t[160];
  // Null and empty are different requests for the default owner: null stands for the connecting
  // user, empty means that no owner is filled in.
  db_parse_table_name(instance, "roads", nullptr, d, o, t);
  EXPECT_EQ(std::string(o), user);
  db_parse_table_name(instance, "roads", "", d, o, t);
  EXPECT_EQ(std::string(o), "");
  char c[32];
  db_parse_column_name(instance, "roads.area", nullptr, d, o, t, c);
  EXPECT_EQ(std::string(o), user);
}

TEST_F(Names, ColumnAndVersionParsers) {
  // The last part is the column, and a bare column gets neither table nor owner. A double dot does
  // not separate parts: in "roads.shape..Points" the split comes before "shape", and the rest is
  // the column.
  struct Case {
    std::string name, database, owner, table, column;
  } cases[] = {
      {"area", db, "", "", "AREA"},
      {"roads.area", db, user, "ROADS", "AREA"},
      {"gis.roads.area", db, "GIS", "ROADS", "AREA"},
      {"prod.gis.roads.area", "PROD", "GIS", "ROADS", "AREA"},
      {"roads.shape..Points", db, user, "ROADS", "SHAPE..POINTS"},
      {"shape..Points", db, "", "", "SHAPE..POINTS"},
      {"'Gis'.roads.area", db, "'GIS'", "ROADS", "AREA"},  // the column parser unquotes nothing
  };
  for (const Case& c : cases) {
    // Old text in the owner and table buffers shows that a bare column empties them instead of
    // leaving them alone.
    char d[32] = "junk", o[32] = "junk", t[160] = "junk", col[32];
    DB_column_parse_name(instance, c.name.c_str(), d, o, t, col);
    EXPECT_EQ(std::string(d), c.database) << c.name;
    EXPECT_EQ(std::string(o), c.owner) << c.name;
    EXPECT_EQ(std::string(t), c.table) << c.name;
    EXPECT_EQ(std::string(col), c.column) << c.name;
  }
  char o[32], t[160], col[32];
  // The owner in the name wins over the default "dflt", and a caller that does not need the
  // database may pass null for it.
  EXPECT_EQ(db_parse_column_name(instance, "x.y.z.c", "dflt", nullptr, o, t, col), 0) << "no database output";
  EXPECT_STREQ(o, "Y");

  // The last dot separates owner and version, so "a.b.Mixed" gives owner A.B. The owner is folded,
  // but the version name keeps its case.
  struct {
    const char* name;
    std::string owner, version;
  } versions[] = {{"editor.Work1", "EDITOR", "Work1"}, {"Work1", user, "Work1"}, {"a.b.Mixed", "A.B", "Mixed"}};
  for (const auto& v : versions) {
    char owner[32], version[64];
    DB_version_parse_name(instance, v.name, owner, version);
    EXPECT_EQ(std::string(owner), v.owner) << v.name;
    EXPECT_EQ(std::string(version), v.version) << v.name;
  }
}

TEST_F(Names, Matchers) {
  // The name is parsed and folded first, then compared exactly with the database, owner and table
  // given.
  struct {
    const char* name;
    std::string database, owner, table;
    int match;
  } tables[] = {
      {"roads", db, user, "ROADS", 1},
      {"gis.Roads", db, "GIS", "ROADS", 1},
      {"gis.roads", db, "gis", "ROADS", 0},  // the given parts must be folded already
      {"other.gis.roads", db, "GIS", "ROADS", 0},
  };
  for (const auto& c : tables)
    EXPECT_EQ(db_table_name_matches(instance, c.name, c.database.c_str(), c.owner.c_str(), c.table.c_str()), c.match)
        << c.name;

  // "roads.shape" names no owner and still matches GIS.ROADS, while a stated owner or table that
  // differs fails even when the column agrees.
  struct {
    const char* name;
    const char* column;
    int match;
  } columns[] = {
      {"shape", "SHAPE", 1},             // no table part: the column decides
      {"Shape", "shape", 1},             // column compared ignoring case
      {"roads.shape", "SHAPE", 1},
      {"gis.roads.shape", "SHAPE", 1},
      {"other.roads.shape", "SHAPE", 0},
      {"rivers.shape", "SHAPE", 0},
      {"roads.area", "SHAPE", 0},
  };
  for (const auto& c : columns)
    EXPECT_EQ(db_column_name_matches(instance, c.name, "GIS", db.c_str(), "GIS", "ROADS", c.column), c.match) << c.name;
}

TEST_F(Names, ComposedNames) {
  char out[256];
  // A null or empty database or owner is replaced by the current one. The arguments are copied in
  // the case given, but an owner inside the table name is folded, as "x.roads" shows.
  struct {
    const char* database;
    const char* owner;
    const char* table;
    std::string expected;
  } made[] = {
      {nullptr, nullptr, "roads", db + "." + user + ".ROADS"},
      {nullptr, "gis", "roads", db + ".gis.ROADS"},  // the owner argument is not folded
      {"prod", "", "roads", "prod." + user + ".ROADS"},
      {"", nullptr, "x.roads", db + ".X.ROADS"},
  };
  for (const auto& m : made) {
    DB_table_make_name(m.database, m.owner, m.table, out);
    EXPECT_EQ(std::string(out), m.expected) << m.table;
  }
  // With a null table nothing is written, so the marker text has to survive.
  std::strcpy(out, "untouched");
  DB_table_make_name(nullptr, nullptr, nullptr, out);
  EXPECT_STREQ(out, "untouched");

  LAYER layer{};
  std::strcpy(layer.owner, "GIS");
  std::strcpy(layer.table_name, "roads");
  DB_get_qualify_table_name(&layer, out);
  EXPECT_STREQ(out, "GIS.roads");
  // A table name that already has a dot counts as qualified and is copied without the layer's
  // owner.
  std::strcpy(layer.table_name, "other.t");
  DB_get_qualify_table_name(&layer, out);
  EXPECT_STREQ(out, "other.t");
  // This maker prefixes the owner without looking for a dot, hence the three parts.
  db_make_owner_table_name(&layer, out);
  EXPECT_STREQ(out, "GIS.other.t");
  DB_get_qualify_table_name(nullptr, out);
  EXPECT_STREQ(out, "GIS.other.t") << "nothing for a null layer";

  db_make_qualified_name("D", "O", "T", out);
  EXPECT_STREQ(out, "D.O.T");
  // A null database drops its dot as well, so the name does not begin with one.
  db_make_qualified_name(nullptr, "O", "T", out);
  EXPECT_STREQ(out, "O.T");
  // The flag chooses the form: 1 gives the name under the GVB schema, 0 the name inside the
  // procedure library, joined with an exclamation mark.
  db_make_procedure_name(instance, "gvb_release_proc", 1, out);
  EXPECT_STREQ(out, "GVB.gvb_release_proc");
  db_make_procedure_name(instance, "gvb_release_proc", 0, out);
  EXPECT_STREQ(out, "gvbsrvsp!gvb_release_proc");

  // The 40-character name is cut to 28 before "_a" is added, giving 30 in all. An empty name stays
  // empty and gets no suffix.
  std::string index40 = "ix_" + std::string(37, 'q');
  db_make_adds_index_prefix(index40.c_str(), out);
  EXPECT_EQ(std::string(out), index40.substr(0, 28) + "_a");
  db_make_adds_index_prefix("", out);
  EXPECT_STREQ(out, "");

  // The quotes are doubled in place, so the buffer must have a spare byte for each: the two quotes
  // here turn 9 characters into 11.
  char quoted[64] = "O'Brien's";
  db_escape_quotes(quoted);
  EXPECT_STREQ(quoted, "O''Brien''s");
  char attribute[8] = "abc";
  db_attr_indices_clear(nullptr, attribute, 1);
  EXPECT_STREQ(attribute, "");
}

TEST_F(Names, SystemAndLogFileTables) {
  char out[256];
  // A row sets exactly one of the two function pointers, as some makers take an instance and
  // others do not; the loop calls whichever is present.
  struct {
    void (*with_context)(DB_INSTANCE*, char*);
    void (*without)(char*);
    std::string tail;
  } cases[] = {
      {db_make_layers_table_name, nullptr, ".GVB.Layers"},
      {db_make_states_table_name, nullptr, ".GVB.states"},
      {db_make_state_lineages_table_name, nullptr, ".GVB.state_lineages"},
      {db_make_versions_table_name, nullptr, ".GVB.versions"},
      {db_make_release_table_name, nullptr, ".GVB.version"},
      {db_make_registry_table_name, nullptr, ".GVB.table_registry"},
      {db_make_mvtables_modified_table_name, nullptr, ".GVB.mvtables_modified"},
      {nullptr, db_make_metadata_table_name, ".GVB.METADATA"},
      {nullptr, db_make_locators_table_name, ".GVB.LOCATORS"},
      {nullptr, db_make_raster_columns_table_name, ".GVB.RASTER_COLUMNS"},
      {db_make_dbtune_table_name, nullptr, ".GVB.dbtune"},
      {db_make_gse_spatial_ref_name, nullptr, ".DB2GSE.gse_spatial_ref"},
      {db_make_gse_coord_ref_name, nullptr, ".DB2GSE.gse_coord_ref"},
      {nullptr, db_make_gse_layer_geom_name, ".DB2GSE.gse_layer_geom"},
  };
  for (const auto& c : cases) {
    // A null instance is enough here, because these names depend on the administrative database
    // and not on an open context.
    if (c.with_context) c.with_context(nullptr, out);
    else c.without(out);
    EXPECT_EQ(std::string(out), database + c.tail) << "the administrative database as GVB_DATABASE names it";
  }

  db_make_logfiles_table_name(nullptr, "EDITOR", out);
  // Without a database argument the folded current database is used, unlike the system tables
  // above; a given "prod" keeps its case.
  EXPECT_EQ(std::string(out), db + ".EDITOR.gvb_logfiles");
  db_make_logfile_data_table_name("prod", "EDITOR", out);
  EXPECT_STREQ(out, "prod.EDITOR.gvb_logfile_data");
}

// Stands in for the registration look-up: it knows id 12 alone and answers -1 for others without
// touching the output. The context must point to a terminated database name short enough for the
// record's field.
int32_t registration_by_id(void* context, int32_t id, REGISTRATION* out) {
  if (id != 12) return -1;
  std::strcpy(out->owner, "EDITOR");
  std::strcpy(out->database_name, static_cast<const char*>(context));
  return 0;
}

TEST_F(Names, SideObjectsWithAndWithoutOwners) {
  // Seeds one layer, 7, and one raster column, 3, so raster id 4 has no row and shows the name
  // made when no owner is found.
  sql("CREATE TABLE gvb.layers (layer_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
      "  spatial_column VARCHAR(32), database_name VARCHAR(32));"
      "CREATE TABLE gvb.raster_columns (rastercolumn_id INTEGER, owner VARCHAR(32), table_name VARCHAR(128), "
      "  raster_column VARCHAR(128), database_name VARCHAR(32), description VARCHAR(65), config_keyword VARCHAR(32), "
      "  cdate INTEGER, minimum_id INTEGER, rastercolumn_mask INTEGER, srid INTEGER);"
      "INSERT INTO gvb.layers VALUES (7, 'GIS', 'ROADS', 'SHAPE', '');"
      "INSERT INTO gvb.raster_columns (rastercolumn_id, owner, table_name, raster_column, database_name) VALUES (3, "
      "'RAS', 'IMAGES', 'RASTER', '')");
  char out[256];
  struct {
    void (*make)(DB_STREAM*, int, char*);
    int id;
    const char* expected;
  } cases[] = {
      // Without the layer data access installed (db_hooks.h) the layer's owner is unknown.
      {db_make_feature_table_name, 7, "F7"},
      {db_make_spatial_index_table_name, 7, "S7"},
      {db_make_raster_table_name, 3, "RAS.GVB_RAS_3"},
      {db_make_raster_table_name, 4, "GVB_RAS_4"},
      {db_make_band_table_name, 3, "RAS.GVB_BND_3"},
      {db_make_aux_table_name, 3, "RAS.GVB_AUX_3"},
      {db_make_block_table_name, 4, "GVB_BLK_4"},
  };
  for (const auto& c : cases) {
    // These makers accept a null stream; a raster id with a row gets its owner as prefix, one
    // without is named by its number alone.
    c.make(nullptr, c.id, out);
    EXPECT_STREQ(out, c.expected);
  }
  rastercolumn record{};
  // The band block maker takes the whole record instead of an id, so the record must be read
  // first; its owner supplies the prefix.
  EXPECT_EQ(DB_rastercolumn_get_info_by_id(instance, nullptr, 3, &record), 0);
  db_make_band_block_table_name(&record, out);
  EXPECT_STREQ(out, "RAS.GVB_BLK_3");
  // The index name is the block table's name with "_UK" added and carries no owner.
  db_make_block_unique_index_name(3, out);
  EXPECT_STREQ(out, "GVB_BLK_3_UK");

  // Deletes and equivalence tables: the registration's owner first, then the arguments.
  std::string registration_database = "REGDB";
  // The context points straight into the string's buffer, so the string must stay alive and must
  // not grow while the look-ups use it. Both fields are set on the open instance, which reads them
  // at the time of a call.
  instance->config.user_context = registration_database.data();
  instance->config.registration_by_id_fn = registration_by_id;
  // A registration that is found overrides both arguments, which is why "IGNORED" does not appear.
  // Otherwise the owner argument decides: without one the result is the bare table name, even if a
  // database is given.
  struct {
    DB_INSTANCE* context;
    int id;
    const char* database;
    const char* owner;
    std::string expected;
  } versioned[] = {
      {instance, 12, nullptr, "IGNORED", "REGDB.EDITOR.d12"},
      {instance, 13, nullptr, "GIS", db + ".GIS.d13"},  // look-up failed: current database
      {instance, 13, "PROD", "GIS", "PROD.GIS.d13"},
      {nullptr, 12, nullptr, "GIS", "GIS.d12"},          // no context: no look-up, no database
      {nullptr, 12, "PROD", "GIS", "PROD.GIS.d12"},
      {instance, 13, "PROD", nullptr, "d13"},
  };
  for (const auto& v : versioned) {
    db_make_deletes_table_name(v.context, v.id, v.database, v.owner, out);
    EXPECT_EQ(std::string(out), v.expected);
    db_make_e_table_name(v.context, v.id, v.database, v.owner, out);
    std::string e = v.expected;
    // The two tables differ in one letter. After it come digits alone, so the last d in the
    // expected name is the one to change.
    e[e.rfind('d')] = 'e';
    EXPECT_EQ(std::string(out), e);
  }
  // Clearing the string also changes what the callback reads, without setting the context again;
  // the owner still comes from the registration.
  registration_database.clear();  // an empty database name: the current database
  db_make_deletes_table_name(instance, 12, nullptr, nullptr, out);
  EXPECT_EQ(std::string(out), db + ".EDITOR.d12");

  // A null owner leaves out both the prefix and its dot.
  struct {
    void (*make)(int, const char*, char*);
    const char* owner;
    const char* expected;
  } owned[] = {
      {db_make_log_table_name, "GIS", "GIS.L5"}, {db_make_log_table_name, nullptr, "L5"},
      {db_make_imv_view_name, "GIS", "GIS.R5"},  {db_make_imv_view_name, nullptr, "R5"},
  };
  for (const auto& o : owned) {
    o.make(5, o.owner, out);
    EXPECT_STREQ(out, o.expected);
  }
  db_make_adds_table_name(instance, 5, "PROD", "GIS", out);
  EXPECT_STREQ(out, "GIS.A5") << "the database argument is not used";
  db_make_adds_table_name(instance, 5, nullptr, nullptr, out);
  EXPECT_STREQ(out, "A5");

  // The position in this array is the kind number passed to the maker.
  const char* views[] = {"V9_INSERT", "V9_DELETE", "V9_UPDATE"};
  for (int kind = 0; kind < 3; ++kind) {
    db_make_view_name(9, kind, out);
    EXPECT_STREQ(out, views[kind]);
  }
  // Relies on the buffer still holding the name made in the loop's last pass.
  db_make_view_name(9, 3, out);
  EXPECT_STREQ(out, "V9_UPDATE") << "another kind leaves the output as it was";
}

TEST_F(Names, IdentifiersAndTheProcedureLibrary) {
  // Null and empty pass, and dots are allowed, so a qualified name can be checked in one piece. A
  // leading digit, a hyphen, a blank or a quote is refused.
  struct {
    const char* identifier;
    int status;
  } cases[] = {
      {nullptr, 0}, {"", 0}, {"_a.b1", 0}, {"roads", 0}, {"1roads", DB_NOT_AN_IDENTIFIER},
      {"a-b", DB_NOT_AN_IDENTIFIER}, {"a b", DB_NOT_AN_IDENTIFIER}, {"x';drop", DB_NOT_AN_IDENTIFIER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DB_check_identifier(instance, c.identifier), c.status) << (c.identifier ? c.identifier : "null");
  char library[32];
  // The same library name stands before the exclamation mark when a procedure name is made with
  // flag 0.
  EXPECT_EQ(db_get_procedure_library(library), 0);
  EXPECT_STREQ(library, "gvbsrvsp");
}

}  // namespace
