// Catalogue objects made by the catalogue's own functions in the instance under test: a state
// inserted through the state procedure under its parent, its record read back as the catalogue
// hands it out (the lineage block with its byte count), and the administrator's log files.
#ifndef GVB_TEST_CATALOGUE_STATES_H
#define GVB_TEST_CATALOGUE_STATES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dari/pg_test_support.h"
#include "server/svrsys/svrsys_fixture.h"
#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/catalog/catalog_states.h"
#include "svrsys/db_procs.h"
#include "svrsys/db_systables.h"
#include "system/cfeature.h"
#include "system/gvb_query_records.h"

namespace layer_test {

// The state tables and the catalogue procedures in the instance's database, made as the setup
// makes them (the procedures' bind file in a home of the caller's).
inline void make_state_catalogue(DB_INSTANCE* instance, const svrsys_test::TempHome& home) {
  home.write("lib/gvbsrvsp.bnd", "GVB BIND FILE 1\npackage gvbsrvsp\n");
  ASSERT_EQ(pgtest::install_module("gvbsrvsp"), "");
  DBTUNE_SYSTEM_STORAGE storage{};
  testing::internal::CaptureStderr();
  int states = DB_instance_states_table_create(instance, &storage);
  int lineages = DB_instance_lineages_table_create(instance, &storage);
  int procedures = DB_instance_stored_procedures_create(instance);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(states, 0) << printed;
  ASSERT_EQ(lineages, 0) << printed;
  ASSERT_EQ(procedures, 0) << printed;
}

// A state record the catalogue read; owns its lineage.
struct CatalogueState {
  STATE record{};
  CatalogueState() = default;
  CatalogueState(const CatalogueState&) = delete;
  CatalogueState& operator=(const CatalogueState&) = delete;
  ~CatalogueState() { std::free(record.lineage); }
  void read(DB_INSTANCE* instance, int id) {
    std::free(record.lineage);
    record = STATE{};
    ASSERT_EQ(DB_state_get_by_id(instance, id, &record), 0) << id;
  }
  std::vector<int32_t> lineage() const { return GVS_lineage_id_vector(record.lineage, record.lineage_length); }
};

// Inserts state `id` under the parent through the state procedure, as a client's new state
// arrives: its lineage is the parent's ancestors, then the parent.
inline void insert_state(DB_INSTANCE* instance, int id, const CatalogueState& parent) {
  std::vector<int32_t> ids = parent.lineage();
  ids.push_back(parent.record.state_id);
  std::vector<unsigned char> block(5 * (ids.size() + 1));
  unsigned char* at = GVS_encode_varLONG(GVS_size_varLONG_array(ids.data(), static_cast<int32_t>(ids.size())),
                                         block.data());
  for (int32_t v : ids) at = GVS_encode_varLONG(v, at);
  STATE state{};
  state.state_id = id;
  state.lineage_length = static_cast<int32_t>(ids.size());
  state.lineage = block.data();
  int made = -1;
  ASSERT_EQ(DB_sp_states_def_insert(instance, &state, &made), 0) << id;
  ASSERT_EQ(made, id);
}

// The administrator's log-file tables made anew as the catalogue makes them, and the instance's
// log files started.
inline void start_admin_logfiles(DB_INSTANCE* instance, const std::string& database) {
  const std::string admin = svrsys_test::env("GVB_ADMIN_USER");
  svrsys_test::pg(database, "CREATE SCHEMA IF NOT EXISTS " + admin +
                                "; CREATE TABLE gvb.dbtune (keyword VARCHAR(32) NOT NULL, parameter_name VARCHAR(32) "
                                "NOT NULL, config_string VARCHAR(2048)); DROP TABLE IF EXISTS " +
                                admin + ".gvb_logfile_data; DROP TABLE IF EXISTS " + admin + ".gvb_logfiles");
  db_catalog_install_hooks();
  ASSERT_TRUE(DB_log_system_tables_exist(instance) == 0 || DB_log_system_tables_create(instance) == 0);
  ASSERT_EQ(DB_log_init(instance), 0);
}

}  // namespace layer_test

#endif
