// The seam between the frame and the catalogue data access: a stream's close deletes its
// temporary log file through the catalogue's entry point, and answers as before without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "svrsys/catalog/catalog_hooks.h"
#include "svrsys/catalog/catalog_logfiles.h"
#include "svrsys/db_hooks.h"
#include "svrsys/db_stream.h"

namespace {

std::vector<std::string> deleted;

int record_delete(DB_INSTANCE*, const char* name) {
  deleted.emplace_back(name);
  return 0;
}

// Closes a stream whose versioned part holds a temporary log file of that name.
void close_with_logfile(const char* name) {
  DB_STREAM* stream = nullptr;
  DB_STREAM_USER_TAG tag{"GIS", "t"};
  ASSERT_EQ(DB_stream_init(&stream, nullptr, tag, DB_STREAM_SPEC{}), 0);
  stream->versioned = static_cast<DB_STREAM_VERSIONED*>(std::calloc(1, sizeof(DB_STREAM_VERSIONED)));
  stream->versioned->temporary_logfile = strdup(name);
  DB_stream_free(stream);
  EXPECT_EQ(stream->versioned, nullptr);
  std::free(stream);
}

TEST(CatalogHooks, TheCloseReachesTheInstalledEntryPointOnly) {
  db_set_catalog_hooks(nullptr);
  EXPECT_EQ(db_hook_log_delete(nullptr, "LF0"), DB_LOGFILES_NOT_SET_UP);  // the frame's own answer

  DB_CATALOG_HOOKS hooks{};
  hooks.log_delete = record_delete;
  db_set_catalog_hooks(&hooks);
  close_with_logfile("LF1");
  EXPECT_EQ(deleted, std::vector<std::string>{"LF1"});

  db_catalog_install_hooks();  // the catalogue's own entry points replace the test's
  close_with_logfile("LF2");
  EXPECT_EQ(deleted.size(), 1u);
  EXPECT_EQ(db_hook_log_delete(nullptr, "LF3"), DB_log_delete(nullptr, "LF3"));
  db_set_catalog_hooks(nullptr);
}

}  // namespace
