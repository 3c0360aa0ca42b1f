// The row-lock interface with row locking off: the availability query answers -1008, the
// stream's flags stay 0, every other operation succeeds without effect.
#include <gtest/gtest.h>

#include "svrsys/layer/layer_row_lock.h"

namespace {

// Records are zero-initialized and no connection is set up. Outputs are preset to values the calls
// must replace, so a call that leaves its output alone fails the comparison.
TEST(RowLocks, NotSupportedAndWithoutEffect) {
  int32_t status = 0;
  EXPECT_EQ(DB_row_lock_is_enable(nullptr, &status), 0);
  EXPECT_EQ(status, DB_NOT_SUPPORTED);
  REGISTRATION registration{};
  // The low eight bits are set, so the answer 0 is shown not to depend on empty flags.
  registration.object_flags = 0xff;
  // Reset, or the next check could pass on the status left by the first call.
  status = 0;
  EXPECT_EQ(DB_row_lock_is_enable(&registration, &status), 0);
  EXPECT_EQ(status, DB_NOT_SUPPORTED);

  DB_STREAM stream{};
  for (int32_t flags : {0, 4, 0x10, -1}) {
    // Both start at 99, so set and get must each write the 0 themselves, even for -1, which has
    // every bit set.
    int32_t in_force = 99, now = 99;
    EXPECT_EQ(DB_stream_set_rowlocking(&stream, flags, &in_force), 0);
    EXPECT_EQ(in_force, 0);
    EXPECT_EQ(DB_stream_get_rowlocking(&stream, &now), 0);
    EXPECT_EQ(now, 0);
  }
  int32_t ids[2] = {1, 2};
  EXPECT_EQ(DB_row_lock_set_reginfo(&stream, &registration), 0);
  EXPECT_EQ(DB_row_lock_init(&stream, nullptr, 4), 0);
  EXPECT_EQ(DB_row_lock_add(&stream, 2, ids, 0), 0);
  EXPECT_EQ(db_row_lock_add_by_query(&stream, "x = 1"), 0);
  EXPECT_EQ(DB_row_lock_flush(&stream), 0);
  EXPECT_EQ(DB_row_lock_remove_by_ids(&stream, 2, ids, 0), 0);
  EXPECT_EQ(DB_row_lock_remove_by_query(&stream, 0, "x = 1"), 0);
  EXPECT_EQ(DB_row_lock_conflict_by_query(&stream, "x = 1"), 0);
  EXPECT_EQ(DB_row_lock_conflict_by_ids(&stream, 2, ids), 0);
  EXPECT_EQ(DB_row_lock_get_where(&stream), 0);
  EXPECT_EQ(DB_row_lock_get_by_user(&stream, "ANN"), 0);
  // The table calls get a null pointer and must still return 0.
  EXPECT_EQ(DB_row_lock_table_create(nullptr), 0);
  EXPECT_EQ(DB_row_lock_table_drop(nullptr), 0);
  EXPECT_EQ(DB_row_lock_table_truncate(nullptr), 0);
}

}  // namespace
