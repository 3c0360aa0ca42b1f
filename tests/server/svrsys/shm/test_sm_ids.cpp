// Id allocators and registrations: feature-id seeding by concurrent processes (also when the
// seeder fails or dies), slot numbers, raster and band ids, registrations and row-id ranges.
#include "server/svrsys/shm/shm_test_support.h"

#include "system/gvs_bitmap.h"
#include "system/gvs_buffer.h"
#include "svrsys/shm/sm_frame.h"
#include "svrsys/shm/sm_ids.h"

#include <cstring>
#include <ctime>
#include <set>
#include <vector>

using namespace shmtest;

namespace {

// Opens the master's segment by its name, as another server would, and gives null when the open
// fails. A caller must test for null; it owns the handle until SM_server_close or its own exit.
SM_HANDLE* attach(const Master& m) {
  SM_HANDLE* h = nullptr;
  return SM_server_open(nullptr, m.name().c_str(), "", 0, nullptr, &h) == 0 ? h : nullptr;
}

// What the seeding callbacks share across processes.
struct Seeding {
  // Atomic because forked servers add to it at the same time. The struct has to lie in a
  // shared_block, since in ordinary memory each process would count in a copy of its own.
  std::atomic<int> calls;
  int result;
  int claimed_fd;  // written when a callback starts
  // kReturn gives the result at once, kSlowReturn sleeps 300 ms first so that a second server can
  // arrive meanwhile, and kDie ends the process inside the callback.
  enum { kReturn, kSlowReturn, kDie } how;
};

// The call is counted and one byte is written before the callback sleeps or dies, so a parent that
// has read the byte knows that the seeding has begun and that the count includes this call.
int seed_callback(void* word, int layer) {
  auto* s = static_cast<Seeding*>(word);
  s->calls.fetch_add(1);
  (void)!write(s->claimed_fd, "c", 1);
  if (s->how == Seeding::kDie) _exit(0);  // ends while the layer is marked as being seeded
  if (s->how == Seeding::kSlowReturn) usleep(300000);
  // A result of zero or more is taken as the largest id in use, so 41 makes 42 the first id given
  // out. A negative result comes back as the status of SM_layer_set_fid_start.
  return s->result;
}

// Seeds layer 1 in a forked server; the exit code is the negated status.
pid_t seed_in_child(const Master& m, Seeding* s, int go_fd) {
  // The parent gets the pid at once and must collect it with exit_code. With a go_fd of 0 or more
  // the child attaches and then blocks until a byte arrives there; with -1 it seeds straight away.
  const pid_t pid = fork();
  if (pid == 0) {
    SM_HANDLE* h = attach(m);
    // 100 marks a failed attach and is distinct from the codes the tests expect, 0 and 7.
    if (h == nullptr) _exit(100);
    if (go_fd >= 0) {
      char c;
      (void)!read(go_fd, &c, 1);
    }
    // _exit keeps the child from running on into the parent's test and from destroying the Master
    // it inherited. Statuses are negative and exit codes keep only eight bits, so -7 is seen by
    // the parent as 7.
    _exit(-SM_layer_set_fid_start(h, 1, seed_callback, s));
  }
  return pid;
}

// Blocks until the child has ended and reaps it, so it can be called once for a pid. A child
// killed by a signal gives 128 plus the signal number, which cannot pass for the expected 0 or 7.
int exit_code(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Fields not named here stay zero, registration_id among them: the entry's number comes from the
// index given to SM_shared_registration_set. Texts too long for their fields are cut but still
// terminated.
REGISTRATION make_registration(const char* database, const char* owner, const char* table, int flags) {
  REGISTRATION r{};
  std::snprintf(r.database_name, sizeof r.database_name, "%s", database);
  std::snprintf(r.owner, sizeof r.owner, "%s", owner);
  std::snprintf(r.table_name, sizeof r.table_name, "%s", table);
  std::snprintf(r.rowid_column, sizeof r.rowid_column, "objectid");
  std::snprintf(r.description, sizeof r.description, "roads of %s", owner);
  std::snprintf(r.imv_view_name, sizeof r.imv_view_name, "%s_v", table);
  r.object_flags = flags;
  r.minimum_id = 1;
  return r;
}

// Unlike the feature-id callback, this one returns the first id to hand out and not the last one
// used: 500 makes the first range start at 500. The counter behind word is plain memory, so a
// forked child would count in its own copy.
int first_free_rowid(void* word, const REGISTRATION* r) {
  ++*static_cast<int*>(word);
  return 500;
}

}  // namespace

// Two servers seed the same layer at once; the one that comes second must succeed without running
// its callback.
TEST(FeatureIds, ConcurrentSeedersRunOneCallback) {
  Master master("fidseed");
  ASSERT_EQ(master.rc(), 0);
  int claimed[2], go[2];
  ASSERT_EQ(pipe(claimed), 0);
  ASSERT_EQ(pipe(go), 0);
  auto* s = shared_block<Seeding>();
  s->result = 99;
  s->claimed_fd = claimed[1];
  s->how = Seeding::kSlowReturn;
  const pid_t first = seed_in_child(master, s, -1);
  char c;
  // Blocks until the first child is inside its callback. Without this wait the second child could
  // get to the layer first, and the test would no longer be about a server that meets a seeding
  // under way.
  ASSERT_EQ(read(claimed[0], &c, 1), 1);
  const pid_t second = seed_in_child(master, s, go[0]);  // comes while the first one seeds
  (void)!write(go[1], "g", 1);
  EXPECT_EQ(exit_code(first), 0);
  EXPECT_EQ(exit_code(second), 0);
  EXPECT_EQ(s->calls.load(), 1);
  // The callback's 99 is the last id used, so ten ids run from 100 to 109 and the next range
  // begins at 110.
  EXPECT_EQ(SM_layer_get_fid_range(master.handle(), 1, 10), 100);
  EXPECT_EQ(SM_layer_get_fid_range(master.handle(), 1, 1), 110);
}

TEST(FeatureIds, AWaiterTakesOverAfterAFailedOrDeadSeeder) {
  for (auto how : {Seeding::kSlowReturn, Seeding::kDie}) {
    // A new master for each round gives a new instance name, so layer 1 is unseeded again when the
    // second round starts.
    Master master("fidhand");
    ASSERT_EQ(master.rc(), 0);
    int claimed[2], go[2];
    ASSERT_EQ(pipe(claimed), 0);
    ASSERT_EQ(pipe(go), 0);
    auto* failing = shared_block<Seeding>();
    failing->result = -7;
    failing->claimed_fd = claimed[1];
    failing->how = how;
    const pid_t first = seed_in_child(master, failing, -1);
    char c;
    ASSERT_EQ(read(claimed[0], &c, 1), 1);
    // The dying child is reaped before the second one starts, so its process is really gone, not a
    // zombie, when the second server meets the mark it left. The 0 comes from the callback's own
    // _exit, not from a status.
    if (how == Seeding::kDie) {
      EXPECT_EQ(exit_code(first), 0);  // gone without a result
    }
    auto* good = shared_block<Seeding>();
    good->result = 41;
    good->claimed_fd = claimed[1];
    good->how = Seeding::kReturn;
    const pid_t second = seed_in_child(master, good, go[0]);
    (void)!write(go[1], "g", 1);
    // The slow seeder is collected only now, after the second server was let go, because waiting
    // for it earlier would end the overlap. Its exit code 7 is the callback's -7 negated.
    if (how != Seeding::kDie) {
      EXPECT_EQ(exit_code(first), 7);
    }
    EXPECT_EQ(exit_code(second), 0);
    // The waiter must run its own callback, not take over the failed result; its 41 then gives 42
    // as the first id.
    EXPECT_EQ(good->calls.load(), 1);
    EXPECT_EQ(SM_layer_get_fid_range(master.handle(), 1, 5), 42);
  }
}

TEST(FeatureIds, WithoutCallbackOrSeedNoRange) {
  Master master("fidplain");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  EXPECT_EQ(SM_layer_get_fid_range(h, 2, 3), -1);  // not seeded
  // Without a callback the layer counts as seeded with no id in use, so ranges of three start at 1
  // and then at 4.
  EXPECT_EQ(SM_layer_set_fid_start(h, 2, nullptr, nullptr), 0);
  EXPECT_EQ(SM_layer_get_fid_range(h, 2, 3), 1);
  EXPECT_EQ(SM_layer_get_fid_range(h, 2, 3), 4);
  // Clearing puts the layer back to unseeded, which again gives -1 and not a range that goes on
  // from 7.
  EXPECT_EQ(SM_layer_clear_fids(h, 2), 0);
  EXPECT_EQ(SM_layer_get_fid_range(h, 2, 3), -1);
  // The master was made with 8 layers and numbering starts at 1, so both 9 and 0 lie outside the
  // table.
  EXPECT_EQ(SM_layer_get_fid_range(h, 9, 3), -66);
  EXPECT_EQ(SM_layer_set_fid_start(h, 0, nullptr, nullptr), -66);
}

TEST(Stamps, LayerAndStateStampsChangeOnEveryCall) {
  Master master("stamps");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  const int before = static_cast<int>(time(nullptr));
  ASSERT_EQ(SM_layer_touch(h, 1), 0);
  const int first = SM_layer_get_time_last_modified(h, 1);
  // A touch stamps one second ahead of the clock. The bounds are read before and after the call,
  // so the test holds even when the second changes in between.
  EXPECT_GE(first, before + 1);
  EXPECT_LE(first, static_cast<int>(time(nullptr)) + 1);
  ASSERT_EQ(SM_layer_touch(h, 1), 0);
  // Both touches usually fall within one second, so the clock alone would repeat the stamp; the
  // second call has to move it on regardless.
  EXPECT_NE(SM_layer_get_time_last_modified(h, 1), first);
  EXPECT_EQ(SM_shared_info(h, 5), 1);
  uint32_t stamp = 0;
  ASSERT_EQ(SM_states_set_last_modified(h, 100), 0);
  ASSERT_EQ(SM_states_get_last_modified(h, &stamp), 0);
  EXPECT_EQ(stamp, 100u);
  // The state stamp never goes back: 50 is older than the stored 100, so the stamp moves on by one
  // to 101 and a reader still sees a change.
  ASSERT_EQ(SM_states_set_last_modified(h, 50), 0);
  ASSERT_EQ(SM_states_get_last_modified(h, &stamp), 0);
  EXPECT_EQ(stamp, 101u);
}

TEST(SlotNumbers, LayersRasterColumnsAndRegistrationIdsRunOut) {
  Counts c;
  c.layers = 5;
  c.rastercolumns = 2;
  c.registrations = 3;
  Master master("slots", c);
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Bit n stands for layer n + 1. Bits 0 and 3 therefore take layers 1 and 4, which leaves 2, 3
  // and 5 before the table is full and -16 comes back.
  Bitmap* taken = GVS_Bitmap_Create(5, 0);
  GVS_Bitmap_Set(taken, 0, 1);
  GVS_Bitmap_Set(taken, 3, 1);
  ASSERT_EQ(SM_available_layer_ids_set(h, taken), 0);
  GVS_Bitmap_Destroy(taken);
  std::vector<int> layers;
  for (int i = 0; i < 4; ++i) layers.push_back(SM_shared_info(h, 22));
  EXPECT_EQ(layers, (std::vector<int>{2, 3, 5, -16}));
  // A returned number is free again at once, and being the only free one it is the next given out.
  ASSERT_EQ(SM_return_layer_id(h, 3), 0);
  EXPECT_EQ(SM_shared_info(h, 22), 3);
  EXPECT_EQ(SM_shared_info(h, 24), 1);
  EXPECT_EQ(SM_shared_info(h, 24), 2);
  EXPECT_EQ(SM_shared_info(h, 24), -228);
  ASSERT_EQ(SM_return_rastercolumn_id(h, 1), 0);
  EXPECT_EQ(SM_shared_info(h, 24), 1);
  // A cached entry counts as taken even without its claim.
  REGISTRATION r = make_registration("db", "u", "t", 0);
  // Entry 2 is cached without being claimed through selector 23, so the claims that follow must
  // give 1, then 3, and then fail with -221.
  ASSERT_EQ(SM_shared_registration_set(h, 2, &r), 0);
  EXPECT_EQ(SM_shared_info(h, 23), 1);
  EXPECT_EQ(SM_shared_info(h, 23), 3);
  EXPECT_EQ(SM_shared_info(h, 23), -221);
  ASSERT_EQ(SM_return_registration_id(h, 3), 0);
  EXPECT_EQ(SM_shared_info(h, 23), 3);
  // The table has three registrations, so 4 is not a number that could be returned.
  EXPECT_EQ(SM_return_registration_id(h, 4), -219);
}

TEST(RasterIds, MinimumIdAndReturnOfTheLastId) {
  Master master("raster");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  RASTERCOLUMN rc{};
  rc.rastercolumn_id = 2;
  // The minimum lifts the start: the callback's 5 would make 6 the next id, but 6 is below 1000,
  // so 1000 comes first.
  rc.minimum_id = 1000;
  int calls = 0;
  auto largest_is_5 = [](void* word, const RASTERCOLUMN*) {
    ++*static_cast<int*>(word);
    return 5;
  };
  int32_t id = 0;
  ASSERT_EQ(SM_raster_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(id, 1000);
  ASSERT_EQ(SM_raster_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(id, 1001);
  // Only the id given out last can be taken back, by stepping the counter down. Here 1001 was the
  // last, so stepping back to 1000 would hand out 1001 twice.
  EXPECT_EQ(SM_raster_return_id(h, &rc, 1000), 0);  // not the last one: nothing changes
  ASSERT_EQ(SM_raster_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(id, 1002);
  EXPECT_EQ(SM_raster_return_id(h, &rc, 1002), 0);
  ASSERT_EQ(SM_raster_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(id, 1002);
  EXPECT_EQ(calls, 1);
  // Band ids have no minimum; a failing callback leaves the counter unseeded.
  auto failing = [](void* word, const RASTERCOLUMN*) {
    ++*static_cast<int*>(word);
    return -3;
  };
  // Bands have a counter of their own, still unseeded although the raster ids are seeded. The
  // failed call raises calls to 2, and the next one has to ask again, which makes it 3.
  EXPECT_EQ(SM_rasterband_get_id(h, &rc, failing, &calls, &id), -3);
  ASSERT_EQ(SM_rasterband_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(SM_rasterband_clear_ids(h, &rc), 0);
  ASSERT_EQ(SM_rasterband_get_id(h, &rc, largest_is_5, &calls, &id), 0);
  EXPECT_EQ(calls, 4);
  rc.rastercolumn_id = 5;
  EXPECT_EQ(SM_raster_get_id(h, &rc, largest_is_5, &calls, &id), -66);
}

TEST(Registrations, SetFoundAndListedAcrossProcesses) {
  Master master("reg");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Another server caches registrations 5 and 2 with lower-case names.
  const int rc = run_in_child([&] {
    // The child reports by exit code, since gtest assertions in it would not reach the parent: 1
    // for a failed attach, 2 for a failed set.
    SM_HANDLE* s = attach(master);
    if (s == nullptr) return 1;
    REGISTRATION five = make_registration("gis", "alice", "roads", SM_ROWID_BY_SYSTEM);
    REGISTRATION two = make_registration("gis", "bob", "rivers", 0);
    if (SM_shared_registration_set(s, 5, &five) != 0 || SM_shared_registration_set(s, 2, &two) != 0) return 2;
    SM_server_close(s);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  REGISTRATION r;
  ASSERT_EQ(SM_registration_find(h, "gis", "", "roads", &r), 0);
  EXPECT_EQ(r.registration_id, 5);
  EXPECT_EQ(std::string(r.owner), "ALICE");
  EXPECT_EQ(std::string(r.table_name), "ROADS");
  EXPECT_EQ(std::string(r.imv_view_name), "ROADS_V");
  EXPECT_EQ(std::string(r.description), "roads of alice");  // descriptions keep their case
  EXPECT_EQ(std::memcmp(&r.tag, "ReG", 4), 0);
  EXPECT_NE(r.privileges, 0);  // the last-modified time
  // Stored with the catalogue's stamp, the entry carries it in every record read from it.
  ASSERT_EQ(SM_shared_registration_set_stamped(h, 5, &r, 77), 0);
  ASSERT_EQ(SM_registration_find(h, "gis", "alice", "roads", &r), 0);
  EXPECT_EQ(r.privileges, 77);
  ASSERT_EQ(SM_shared_registration_get(h, 5, &r), 0);
  EXPECT_EQ(r.privileges, 77);
  EXPECT_EQ(SM_registration_time_last_modified(h, 5), 77);
  // Names are upper-cased when stored and the search ignores case as well, so this mixed spelling
  // finds bob's rivers.
  EXPECT_EQ(SM_registration_find(h, "GIS", "Bob", "Rivers", &r), 0);
  EXPECT_EQ(r.registration_id, 2);
  EXPECT_EQ(SM_registration_find(h, "gis", "carol", "roads", &r), -220);
  REGISTRATION* list = nullptr;
  int count = 0;
  // The list is allocated by the call and belongs to the caller. It has to be freed with the size
  // of count + 1 records, one more than it reports.
  ASSERT_EQ(SM_registration_get_list(h, nullptr, &list, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].registration_id, 2);  // index order
  EXPECT_EQ(list[1].registration_id, 5);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
  // The third argument chooses the side of the mask: 1 lists entries that have the flag, here 5,
  // and 0 lists those without it, here 2.
  ASSERT_EQ(SM_registration_get_masked_list(h, SM_ROWID_BY_SYSTEM, 1, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 5);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
  ASSERT_EQ(SM_registration_get_masked_list(h, SM_ROWID_BY_SYSTEM, 0, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 2);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
  Bitmap* only_first = GVS_Bitmap_Create(8, 0);
  // Bit 4 stands for registration 5, so the list holds that entry and leaves out 2.
  GVS_Bitmap_Set(only_first, 4, 1);
  ASSERT_EQ(SM_registration_get_list(h, only_first, &list, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].registration_id, 5);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
  GVS_Bitmap_Destroy(only_first);
  // Entry 3 goes between them; setting 5 again keeps its place.
  REGISTRATION three = make_registration("gis", "carol", "parcels", 0);
  ASSERT_EQ(SM_shared_registration_set(h, 3, &three), 0);
  // This overwrites alice's roads, so entries 3 and 5 now carry the same names. That is why the
  // search for parcels below finds 5 once 3 is cleared.
  ASSERT_EQ(SM_shared_registration_set(h, 5, &three), 0);
  ASSERT_EQ(SM_registration_get_list(h, nullptr, &list, &count), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(list[0].registration_id, 2);
  EXPECT_EQ(list[1].registration_id, 3);
  EXPECT_EQ(list[2].registration_id, 5);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
  EXPECT_EQ(SM_shared_info(h, 7), 3);
  // Clearing takes the entry out of the list; the other process sees it.
  ASSERT_EQ(SM_shared_registration_clear(h, 3), 0);
  EXPECT_EQ(run_in_child([&] {
              SM_HANDLE* s = attach(master);
              REGISTRATION x;
              return s != nullptr && SM_shared_info(s, 7) == 2 && SM_registration_time_last_modified(s, 3) == 0 &&
                             SM_registration_find(s, "gis", "", "parcels", &x) == 0 && x.registration_id == 5
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(SM_shared_registration_touch(h, 3), -219);  // not cached
  EXPECT_EQ(SM_shared_registration_touch(h, 2), 0);
  // The master has 8 registrations, so 0, 9 and -1 all miss the table, and set, get and clear must
  // each refuse them.
  struct {
    int id;
  } bad[] = {{0}, {9}, {-1}};
  for (auto b : bad) {
    EXPECT_EQ(SM_shared_registration_set(h, b.id, &three), -219);
    EXPECT_EQ(SM_shared_registration_get(h, b.id, &r), -219);
    EXPECT_EQ(SM_shared_registration_clear(h, b.id), -219);
  }
  SM_registration_get_list(h, nullptr, &list, &count);
  GVS_buffer_free(list, (count + 1) * SM_REGISTRATION_RECORD_SIZE);
}

TEST(Registrations, RowIdRangesAreSeededOnceAndDisjointAcrossProcesses) {
  Master master("rowid");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Only a registration with SM_ROWID_BY_SYSTEM gives out row ids. The one without the flag is
  // refused with -114, both when taking and when returning a range.
  REGISTRATION sys = make_registration("gis", "alice", "roads", SM_ROWID_BY_SYSTEM);
  REGISTRATION user = make_registration("gis", "alice", "lakes", 0);
  ASSERT_EQ(SM_shared_registration_set(h, 1, &sys), 0);
  ASSERT_EQ(SM_shared_registration_set(h, 2, &user), 0);
  int calls = 0;
  int32_t first = 0, got = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(h, 1, 10, first_free_rowid, &calls, &first, &got), 0);
  EXPECT_EQ(first, 500);
  EXPECT_EQ(got, 10);
  // Ids 500 to 509 were the last range taken, so the counter steps back from 510 to 500 and the
  // next caller gets the same ten, with no second callback.
  EXPECT_EQ(SM_registration_return_rowid_range(h, 1, 500, 10), 0);  // the last range: given back
  ASSERT_EQ(SM_registration_get_rowid_range(h, 1, 10, first_free_rowid, &calls, &first, &got), 0);
  EXPECT_EQ(first, 500);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(SM_registration_get_rowid_range(h, 2, 10, first_free_rowid, &calls, &first, &got), -114);
  EXPECT_EQ(SM_registration_get_rowid_range(h, 3, 10, first_free_rowid, &calls, &first, &got), -219);
  EXPECT_EQ(SM_registration_return_rowid_range(h, 2, 1, 1), -114);
  // Two servers take ranges at once: no id is handed out twice.
  constexpr int kRanges = 100;
  // Shared memory lets the parent read the child's results: the parent fills places 0 to 99 and
  // the child 100 to 199, so they never write to the same place.
  int* firsts = shared_block<int>(2 * kRanges);
  // Runs in both processes, each with a handle of its own, and reports failure by its return value
  // because the child can only pass on an exit code.
  auto take = [&](int at) {
    SM_HANDLE* s = attach(master);
    if (s == nullptr) return 1;
    int status = 0;
    for (int i = 0; i < kRanges && status == 0; ++i) {
      int32_t f = 0, n = 0;
      if (SM_registration_get_rowid_range(s, 1, 3, first_free_rowid, &calls, &f, &n) != 0) status = 2;
      firsts[at + i] = f;
    }
    SM_server_close(s);
    return status;
  };
  const pid_t other = fork();
  if (other == 0) _exit(take(kRanges));
  EXPECT_EQ(take(0), 0);
  // The child must have ended before its half of firsts is read.
  EXPECT_EQ(exit_code(other), 0);
  std::set<int> starts(firsts, firsts + 2 * kRanges);
  EXPECT_EQ(starts.size(), static_cast<size_t>(2 * kRanges));
  // Ids 500 to 509 are still out, so the first start is 510. With 200 ranges of three laid end to
  // end, the last one starts at 510 + 3 * 199 = 1107; a gap or an overlap would change that number
  // or the count of starts.
  EXPECT_EQ(*starts.begin(), 510);
  EXPECT_EQ(*starts.rbegin(), 510 + 3 * (2 * kRanges - 1));
  // Setting the registration again reseeds its row ids.
  ASSERT_EQ(SM_shared_registration_set(h, 1, &sys), 0);
  ASSERT_EQ(SM_registration_get_rowid_range(h, 1, 1, first_free_rowid, &calls, &first, &got), 0);
  EXPECT_EQ(first, 500);
}

TEST(Registrations, OperateStoresWhatTheFunctionChanged) {
  Master master("operate");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  REGISTRATION r = make_registration("gis", "alice", "roads", SM_ROWID_BY_SYSTEM);
  ASSERT_EQ(SM_shared_registration_set(h, 1, &r), 0);
  // The function gets the record and the next row id to edit. Returning 0 stores both, and the 77
  // also counts as seeding, so the range below needs no callback.
  auto rename = [](void*, REGISTRATION* rec, int32_t* next) {
    std::snprintf(rec->table_name, sizeof rec->table_name, "streets");
    *next = 77;
    return 0;
  };
  ASSERT_EQ(SM_shared_registration_operate(h, 1, rename, nullptr), 0);
  REGISTRATION found;
  ASSERT_EQ(SM_registration_find(h, "gis", "alice", "streets", &found), 0);
  int32_t first = 0, got = 0;
  ASSERT_EQ(SM_registration_get_rowid_range(h, 1, 1, nullptr, nullptr, &first, &got), 0);
  EXPECT_EQ(first, 77);
  // A result other than 0 drops the edit and is passed back as the status, so the name lanes is
  // never found.
  auto refuse = [](void*, REGISTRATION* rec, int32_t* next) {
    std::snprintf(rec->table_name, sizeof rec->table_name, "lanes");
    return 5;
  };
  EXPECT_EQ(SM_shared_registration_operate(h, 1, refuse, nullptr), 5);
  EXPECT_EQ(SM_registration_find(h, "gis", "alice", "lanes", &found), -220);
}

namespace {

// The comma expression stores the id first and then returns 0 for success.
int max_state(DB_INSTANCE*, int* id) { return *id = 10, 0; }
int max_version(DB_INSTANCE*, int* id) { return *id = 30, 0; }
int failing_max(DB_INSTANCE*, int*) { return -51; }
int taken_layers(DB_INSTANCE*, int n, Bitmap** bitmap) {
  *bitmap = GVS_Bitmap_Create(n, 0);
  GVS_Bitmap_Set(*bitmap, 0, 1);
  GVS_Bitmap_Set(*bitmap, 1, 1);
  return 0;
}

// A client code page that differs from the native one only in 'e' and 'E'.
int always(const CODEPAGE_RECORD*) { return 1; }
// Exchanges 'e' and '3' in place, up to length or the terminator, and leaves 'E' alone. Doing it
// twice restores the text, so the same function serves as to_client and to_native.
void swap_e(char* text, int length, const CODEPAGE_RECORD*) {
  for (int i = 0; i < length && text[i] != '\0'; ++i)
    if (text[i] == 'e') text[i] = '3';
    else if (text[i] == '3') text[i] = 'e';
}

}  // namespace

TEST(FrameJoin, SeedingFromTheInstanceAndTheContextCallbacks) {
  Master master("seed");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Zeroed first, so callbacks that are not set stay null and their counters are left alone. The
  // ids that are set give the next one: largest state 10 makes 11, largest version 30 makes 31.
  SM_SEED_SOURCE source{};
  source.layer_number_bitmap = taken_layers;
  source.max_state_id = max_state;
  source.max_version_id = max_version;
  ASSERT_EQ(SM_seed_from_instance(h, &source), 0);
  EXPECT_EQ(SM_shared_info(h, 15), 11);
  EXPECT_EQ(SM_shared_info(h, 18), 31);
  EXPECT_EQ(SM_shared_info(h, 16), 1);  // not seeded by the source
  EXPECT_EQ(SM_shared_info(h, 22), 3);
  // A slot claimed by its number (as a sequence names it): once, and only within its table.
  EXPECT_EQ(SM_claim_number(h, 22, 2), 0) << "taken by the seeding";
  // A claim returns the number when the slot was free and 0 when it was already taken, while a
  // number outside the table or a selector without slots gives -66.
  EXPECT_EQ(SM_claim_number(h, 22, 5), 5);
  EXPECT_EQ(SM_claim_number(h, 22, 5), 0);
  EXPECT_EQ(SM_shared_info(h, 22), 4) << "the first free one passes over it too";
  EXPECT_EQ(SM_claim_number(h, 23, 1), 1);
  EXPECT_EQ(SM_claim_number(h, 23, 1), 0);
  EXPECT_EQ(SM_claim_number(h, 24, 1), 1);
  EXPECT_EQ(SM_claim_number(h, 24, 1), 0);
  for (const auto& [selector, number] : {std::pair{22, 0}, std::pair{23, -1}, std::pair{24, 100000}, std::pair{21, 1}})
    EXPECT_EQ(SM_claim_number(h, selector, number), -66) << selector << " " << number;
  ASSERT_EQ(SM_next_locator_id_set(h, INT32_MAX - 1), 0);
  EXPECT_EQ(SM_shared_info(h, 17), INT32_MAX);
  EXPECT_EQ(SM_shared_info(h, 17), -1) << "used up, never wrapped round";
  // The status of a failing callback comes straight back from the seeding.
  source.max_locator_id = failing_max;
  EXPECT_EQ(SM_seed_from_instance(h, &source), -51);
  // The instance context's callbacks reach the segment.
  ASSERT_EQ(SM_pinfo_add(h, getpid()), 0);
  void* entry = nullptr;
  ASSERT_EQ(SM_frame_own_process(h, &entry), 0);
  EXPECT_EQ(static_cast<SM_PINFO*>(entry)->pid, getpid());
  EXPECT_EQ(SM_frame_process_by_id(h, 1, &entry), -1);
  ASSERT_EQ(SM_layer_set_fid_start(h, 4, nullptr, nullptr), 0);
  EXPECT_EQ(SM_frame_fid_range(h, 4, 10), 1);
  EXPECT_EQ(SM_frame_fid_range(h, 4, 10), 11);
  SM_layer_touch(h, 4);
  EXPECT_EQ(SM_frame_layer_time(h, 4), SM_layer_get_time_last_modified(h, 4));
  REGISTRATION r = make_registration("gis", "eve", "trees", 0);
  ASSERT_EQ(SM_shared_registration_set(h, 2, &r), 0);
  ASSERT_EQ(SM_frame_registration_by_id(h, 2, &r), 0);
  EXPECT_STREQ(r.table_name, "TREES");
}

TEST(FrameJoin, RegistrationTextIsConvertedWithTheFramesCodePage) {
  Master master("codepage");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  SM_FRAME_HOOKS hooks{};
  hooks.conversion_wanted = always;
  hooks.to_client = swap_e;
  hooks.to_native = swap_e;
  SM_set_frame_hooks(&hooks);
  REGISTRATION r = make_registration("gis", "eve", "trees", 0);
  // Both statuses are kept and checked only after the hooks are taken off. An ASSERT that failed
  // here would leave the test at once, with the hooks still set for the tests that follow.
  const int set = SM_shared_registration_set(h, 1, &r);
  REGISTRATION found{};
  const int find = SM_registration_find(h, "gis", "eve", "trees", &found);
  SM_set_frame_hooks(nullptr);
  ASSERT_EQ(set, 0);
  ASSERT_EQ(find, 0);
  // Stored natively as "TR33S" (converted, then upper-cased), given back in the client's page.
  EXPECT_STREQ(found.table_name, "TReeS");
  // "eve" becomes "3v3", is stored as "3V3" and comes back as "eVe": the upper-casing no longer
  // reaches letters that were converted to digits. The description is not upper-cased, so it
  // returns unchanged.
  EXPECT_STREQ(found.owner, "eVe");
  EXPECT_STREQ(found.description, "roads of eve");
  // With the hooks off the search is for "TREES", which does not match the stored "TR33S".
  EXPECT_EQ(SM_registration_find(h, "gis", "eve", "trees", &found), -220);  // without conversion
}
