// Lock tables across two processes: a forked peer server takes locks on command while this
// process asks for conflicting ones.
#include "server/svrsys/shm/shm_test_support.h"

#include "svrsys/shm/sm_locks.h"

#include <vector>

using namespace shmtest;

namespace {

enum Op { kLockAdd, kLockModify, kLockDelete, kStateAdd, kTableAdd, kObjectAdd, kExit };

struct Command {
  int op;
  int a, b;
  SM_ENVELOPE e;
};

// A per-connection server in a process of its own, attached to the instance.
class Peer {
 public:
  explicit Peer(const std::string& instance) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      SM_HANDLE* h = nullptr;
      int rc = SM_server_open(nullptr, instance.c_str(), "", 0, nullptr, &h);
      (void)!write(from[1], &rc, sizeof rc);
      Command c;
      while (rc == 0 && read(to[0], &c, sizeof c) == sizeof c && c.op != kExit) {
        int result = -1000;
        SM_LOCK_REQUEST q{getpid(), c.a, 1, 999};
        switch (c.op) {
          case kLockAdd: result = SM_lock_add(h, c.a, c.b, &c.e); break;
          case kLockModify: result = SM_lock_modify(h, c.a, c.b, &c.e); break;
          case kLockDelete: result = SM_lock_delete(h, c.a); break;
          case kStateAdd: result = SM_state_lock_add(h, c.a, c.b); break;
          case kTableAdd: result = SM_table_lock_add(h, c.a, c.b); break;
          case kObjectAdd: result = SM_object_lock_add(h, &q, c.b); break;
        }
        (void)!write(from[1], &result, sizeof result);
      }
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    int rc = -1;
    if (read(from_, &rc, sizeof rc) == sizeof rc) attached_ = rc == 0;
  }
  ~Peer() {
    call({kExit, 0, 0, {}}, false);
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }
  bool attached() const { return attached_; }
  int pid() const { return pid_; }
  int call(Command c, bool answer = true) {
    int result = -1000;
    if (write(to_, &c, sizeof c) != sizeof c || !answer) return result;
    return read(from_, &result, sizeof result) == sizeof result ? result : -1000;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool attached_ = false;
};

struct AreaSeen {
  int pid, type;
  SM_ENVELOPE e;
};

std::vector<AreaSeen> area_locks_on(SM_HANDLE* h, int layer) {
  std::vector<AreaSeen> seen;
  SM_locks_find_on_layer(
      h, layer, 1,
      [](void* word, SM_AREA_LOCK* e) {
        static_cast<std::vector<AreaSeen>*>(word)->push_back({e->pid, e->lock_type, {e->minx, e->miny, e->maxx, e->maxy}});
        return 0;
      },
      &seen);
  return seen;
}

template <typename Entry>
std::vector<Entry> collect(int (*display)(SM_HANDLE*, int (*)(void*, Entry*)), SM_HANDLE* h) {
  static std::vector<Entry>* sink;
  std::vector<Entry> seen;
  sink = &seen;
  display(h, [](void*, Entry* e) {
    sink->push_back(*e);
    return 0;
  });
  return seen;
}

constexpr SM_ENVELOPE kBox{0, 0, 10, 10};

}  // namespace

TEST(AreaLocks, RequestsAgainstAnotherProcessesLock) {
  struct Case {
    const char* what;
    int held;
    SM_ENVELOPE held_box;
    int asked;
    SM_ENVELOPE asked_box;
    int expected;
  } cases[] = {
      {"overlapping shared areas", SM_SHARED_AREA, kBox, SM_SHARED_AREA, {5, 5, 15, 15}, 0},
      {"update area touching a shared area at an edge", SM_SHARED_AREA, kBox, SM_UPDATE_AREA, {10, 10, 20, 20}, -49},
      {"update area apart from a shared area", SM_SHARED_AREA, kBox, SM_UPDATE_AREA, {11, 11, 20, 20}, 0},
      {"shared area apart from an update area", SM_UPDATE_AREA, kBox, SM_SHARED_AREA, {11, 0, 20, 10}, 0},
      {"update area inside an update area", SM_UPDATE_AREA, kBox, SM_UPDATE_AREA, {2, 2, 3, 3}, -49},
      {"update layer over a shared layer", SM_SHARED_LAYER, kBox, SM_UPDATE_LAYER, kBox, -49},
      {"shared area under a shared layer", SM_SHARED_LAYER, kBox, SM_SHARED_AREA, kBox, 0},
      {"update area under a shared layer", SM_SHARED_LAYER, kBox, SM_UPDATE_AREA, {50, 50, 60, 60}, -49},
      {"shared layer under an update layer", SM_UPDATE_LAYER, kBox, SM_SHARED_LAYER, kBox, -49},
      {"shared layer over an auto area", SM_AUTO_AREA, kBox, SM_SHARED_LAYER, kBox, -49},
      {"shared area apart from an auto area", SM_AUTO_AREA, kBox, SM_SHARED_AREA, {20, 20, 30, 30}, 0},
      {"shared area over an auto area", SM_AUTO_AREA, kBox, SM_SHARED_AREA, {5, 5, 6, 6}, -49},
      {"auto area apart from a shared area", SM_SHARED_AREA, kBox, SM_AUTO_AREA, {20, 20, 30, 30}, 0},
      {"auto area over a shared area", SM_SHARED_AREA, kBox, SM_AUTO_AREA, {5, 5, 6, 6}, -49},
      {"auto area under an update layer", SM_UPDATE_LAYER, kBox, SM_AUTO_AREA, {50, 50, 60, 60}, -49},
      {"auto area beside an auto area", SM_AUTO_AREA, kBox, SM_AUTO_AREA, {11, 11, 12, 12}, 0},
  };
  for (const Case& c : cases) {
    Master master("area");
    ASSERT_EQ(master.rc(), 0);
    Peer peer(master.name());
    ASSERT_TRUE(peer.attached());
    ASSERT_EQ(peer.call({kLockAdd, 1, c.held, c.held_box}), 0) << c.what;
    EXPECT_EQ(SM_lock_add(master.handle(), 1, c.asked, &c.asked_box), c.expected) << c.what;
    EXPECT_EQ(area_locks_on(master.handle(), 1).size(), c.expected == 0 ? 2u : 1u) << c.what;
  }
}

// A buffered write's check of its row's envelope meets the locks of the layer as its automatic
// lock would: another process's explicit locks, and its own process's shared lock of the layer or
// of an area over the row, but not another writer's automatic lock; its own update lock of the
// layer, or of an area around the row, lets it in. It enters nothing, so writers never meet each
// other's checks, and a refusal names the entry that refused it.
TEST(AreaLocks, AWritesCheckMeetsTheLayersLocksAsItsAutoAreaWouldAndEntersNothing) {
  const struct Case {
    const char* what;
    bool own;
    int held;
    SM_ENVELOPE checked;
    int expected;
  } cases[] = {
      {"under another's shared layer", false, SM_SHARED_LAYER, {50, 50, 60, 60}, -49},
      {"under another's update layer", false, SM_UPDATE_LAYER, {50, 50, 60, 60}, -49},
      {"over another's shared area", false, SM_SHARED_AREA, {5, 5, 6, 6}, -49},
      {"apart from another's shared area", false, SM_SHARED_AREA, {20, 20, 30, 30}, 0},
      {"over another's update area at an edge", false, SM_UPDATE_AREA, {10, 10, 12, 12}, -49},
      {"apart from another's update area", false, SM_UPDATE_AREA, {11, 11, 30, 30}, 0},
      {"over another writer's auto area", false, SM_AUTO_AREA, {5, 5, 6, 6}, 0},
      {"under its own shared layer", true, SM_SHARED_LAYER, {50, 50, 60, 60}, -49},
      {"over its own shared area at an edge", true, SM_SHARED_AREA, {10, 10, 12, 12}, -49},
      {"apart from its own shared area", true, SM_SHARED_AREA, {11, 11, 30, 30}, 0},
      {"under its own update layer", true, SM_UPDATE_LAYER, {5, 5, 6, 6}, 0},
      {"inside its own update area", true, SM_UPDATE_AREA, {5, 5, 6, 6}, 0},
      {"across its own update area's edge", true, SM_UPDATE_AREA, {5, 5, 16, 16}, 0},
      {"over an area of its own writes", true, SM_AUTO_AREA, {5, 5, 6, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Master master("check");
    ASSERT_EQ(master.rc(), 0);
    Peer peer(master.name());
    ASSERT_TRUE(peer.attached());
    if (c.own)
      ASSERT_EQ(SM_lock_add(master.handle(), 1, c.held, &kBox), 0);
    else
      ASSERT_EQ(peer.call({kLockAdd, 1, c.held, kBox}), 0);
    SM_AREA_LOCK refused{};
    EXPECT_EQ(sm_autolock_check(master.handle(), 1, &c.checked, &refused), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(refused.pid, c.own ? static_cast<int>(getpid()) : peer.pid());
      EXPECT_EQ(refused.lock_type, c.held);
    }
    EXPECT_EQ(area_locks_on(master.handle(), 1).size(), 1u) << "nothing entered";
  }
}

TEST(AreaLocks, RequestsAgainstTheCallersOwnLock) {
  Master master("own");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  // Update Layer held: an Auto Area is granted without a new entry.
  ASSERT_EQ(SM_lock_add(h, 1, SM_UPDATE_LAYER, &kBox), 0);
  EXPECT_EQ(SM_autolock_add(h, 1, &kBox), 0);
  EXPECT_EQ(area_locks_on(h, 1).size(), 1u);
  // Update Area over the layer: an Auto Area inside adds nothing, one outside is added.
  const SM_ENVELOPE whole{0, 0, 100, 100}, in{10, 10, 20, 20}, out{200, 200, 300, 300};
  ASSERT_EQ(SM_lock_add(h, 2, SM_UPDATE_AREA, &whole), 0);
  EXPECT_EQ(SM_autolock_add(h, 2, &in), 0);
  EXPECT_EQ(area_locks_on(h, 2).size(), 1u);
  EXPECT_EQ(SM_autolock_add(h, 2, &out), 0);
  ASSERT_EQ(area_locks_on(h, 2).size(), 2u);
  EXPECT_EQ(area_locks_on(h, 2)[1].type, SM_AUTO_AREA);
  // A second add replaces the type and envelope of the process's lock.
  const SM_ENVELOPE small{1, 1, 5, 5};
  ASSERT_EQ(SM_lock_add(h, 3, SM_SHARED_AREA, &kBox), 0);
  ASSERT_EQ(SM_lock_add(h, 3, SM_UPDATE_AREA, &small), 0);
  auto seen = area_locks_on(h, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, SM_UPDATE_AREA);
  EXPECT_EQ(seen[0].e.maxx, 5);
  // Modify and delete need a lock; the auto delete leaves the ordinary lock.
  EXPECT_EQ(SM_lock_modify(h, 4, SM_SHARED_AREA, &kBox), -48);
  EXPECT_EQ(SM_lock_delete(h, 4), -48);
  EXPECT_EQ(SM_autolock_delete(h, 3), -48);
  EXPECT_EQ(area_locks_on(h, 3).size(), 1u);
  EXPECT_EQ(SM_lock_modify(h, 3, SM_SHARED_LAYER, &kBox), 0);
  EXPECT_EQ(area_locks_on(h, 3)[0].type, SM_SHARED_LAYER);
  EXPECT_EQ(SM_autolock_delete(h, 2), 0);
  EXPECT_EQ(SM_lock_delete(h, 2), 0);
  EXPECT_TRUE(area_locks_on(h, 2).empty());
  // Bad layer numbers and types.
  EXPECT_EQ(SM_lock_add(h, 0, SM_SHARED_AREA, &kBox), -66);
  EXPECT_EQ(SM_lock_add(h, 9, SM_SHARED_AREA, &kBox), -66);
  EXPECT_EQ(SM_lock_add(h, 1, 5, &kBox), -66);
}

// A write's Auto Area lock against its own process's locks: its shared lock of the layer, or of an
// area over the write (touching at an edge counts), refuses it as another's would, and the lock it
// held stays; its update lock of the layer, or of an area around the write, already covers it (0,
// no entry added); its update area across the write's edge, its shared area beside it and the
// area of another of its writes (one connection's streams) let it in with an entry of its own.
// Another process still meets the lock the process held. Each of its writes keeps an entry of its
// own, and the removal by envelope takes that write's entry, not another's.
TEST(AreaLocks, AWritesAutoAreaAgainstItsOwnProcesssLocks) {
  const struct {
    const char* what;
    int held;
    SM_ENVELOPE written;
    int expected;
    size_t entries;
  } cases[] = {
      {"its shared layer", SM_SHARED_LAYER, {50, 50, 60, 60}, -49, 1},
      {"its shared area over the write", SM_SHARED_AREA, {5, 5, 6, 6}, -49, 1},
      {"its shared area touching the write at an edge", SM_SHARED_AREA, {10, 10, 16, 16}, -49, 1},
      {"its shared area beside the write", SM_SHARED_AREA, {11, 11, 16, 16}, 0, 2},
      {"its update layer", SM_UPDATE_LAYER, {5, 5, 6, 6}, 0, 1},
      {"its update area around the write", SM_UPDATE_AREA, {5, 5, 6, 6}, 0, 1},
      {"its update area across the write's", SM_UPDATE_AREA, {5, 5, 16, 16}, 0, 2},
      {"the area of another of its writes", SM_AUTO_AREA, {5, 5, 6, 6}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Master master("ownauto");
    ASSERT_EQ(master.rc(), 0);
    SM_HANDLE* h = master.handle();
    ASSERT_EQ(SM_lock_add(h, 1, c.held, &kBox), 0);
    SM_AREA_LOCK refused{};
    EXPECT_EQ(sm_autolock_add_refused(h, 1, &c.written, &refused), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(refused.pid, static_cast<int>(getpid())) << "its own lock named";
      EXPECT_EQ(refused.lock_type, c.held);
    }
    const auto seen = area_locks_on(h, 1);
    ASSERT_EQ(seen.size(), c.entries);
    EXPECT_EQ(seen[0].type, c.held) << "the lock it held stays";
    Peer peer(master.name());
    ASSERT_TRUE(peer.attached());
    EXPECT_EQ(peer.call({kLockAdd, 1, SM_AUTO_AREA, {5, 5, 6, 6}}), -49);
  }

  // Refused by another process's lock and by its own: its own is named, as nobody else's leave
  // would let the write in.
  Master both("ownfirst");
  ASSERT_EQ(both.rc(), 0);
  Peer peer(both.name());
  ASSERT_TRUE(peer.attached());
  ASSERT_EQ(peer.call({kLockAdd, 1, SM_SHARED_AREA, kBox}), 0);
  ASSERT_EQ(SM_lock_add(both.handle(), 1, SM_SHARED_AREA, &kBox), 0);
  const SM_ENVELOPE written{5, 5, 6, 6};
  SM_AREA_LOCK refused{};
  EXPECT_EQ(sm_autolock_add_refused(both.handle(), 1, &written, &refused), -49);
  EXPECT_EQ(refused.pid, static_cast<int>(getpid()));
  refused = {};
  EXPECT_EQ(sm_autolock_check(both.handle(), 1, &written, &refused), -49);
  EXPECT_EQ(refused.pid, static_cast<int>(getpid()));

  Master master("ownwrites");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  const SM_ENVELOPE first{0, 0, 10, 10}, second{50, 50, 60, 60};
  ASSERT_EQ(SM_autolock_add(h, 1, &first), 0);
  ASSERT_EQ(SM_autolock_add(h, 1, &second), 0);
  EXPECT_EQ(sm_autolock_delete_area(h, 1, &second), 0);
  auto seen = area_locks_on(h, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].e.maxx, 10) << "the first write's area is still held";
  const SM_ENVELOPE unknown{1, 1, 2, 2};
  EXPECT_EQ(sm_autolock_delete_area(h, 1, &unknown), 0) << "an envelope held by none: the process's entry";
  EXPECT_TRUE(area_locks_on(h, 1).empty());
  EXPECT_EQ(sm_autolock_delete_area(h, 1, &first), -48);
}

TEST(AreaLocks, ARefusedAddGivesUpTheLockHeldOnTheLayer) {
  Master master("refused");
  ASSERT_EQ(master.rc(), 0);
  Peer peer(master.name());
  ASSERT_TRUE(peer.attached());
  ASSERT_EQ(peer.call({kLockAdd, 1, SM_SHARED_AREA, kBox}), 0);
  const SM_ENVELOPE mine{20, 20, 30, 30}, wider{5, 5, 25, 25};
  ASSERT_EQ(SM_lock_add(master.handle(), 1, SM_SHARED_AREA, &mine), 0);
  EXPECT_EQ(SM_lock_add(master.handle(), 1, SM_UPDATE_AREA, &wider), -49);
  auto seen = area_locks_on(master.handle(), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pid, peer.pid());
  // The peer's modify cannot reach a lock it does not hold.
  EXPECT_EQ(peer.call({kLockModify, 2, SM_SHARED_AREA, kBox}), -48);
  // Deleting a server's locks frees its entries for others.
  SM_locks_delete_user(master.handle(), peer.pid());
  EXPECT_TRUE(area_locks_on(master.handle(), 1).empty());
  EXPECT_EQ(SM_shared_info(master.handle(), 3), 0);
  EXPECT_EQ(SM_lock_add(master.handle(), 1, SM_UPDATE_LAYER, &kBox), 0);
}

// One holder takes at most half of the area-lock table, counted over every layer's chain (its
// entries behind another holder's and behind its own on one layer included); another holder
// still gets entries, and a freed entry counts no more.
TEST(AreaLocks, OneHolderTakesAtMostHalfOfTheTable) {
  Master master("share");  // 16 entries: a holder's share is 8
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  Peer peer(master.name());
  ASSERT_TRUE(peer.attached());
  ASSERT_EQ(peer.call({kLockAdd, 1, SM_SHARED_AREA, kBox}), 0);
  ASSERT_EQ(peer.call({kLockAdd, 2, SM_SHARED_AREA, kBox}), 0);
  const SM_ENVELOPE apart{50, 50, 60, 60}, further{80, 80, 90, 90};
  for (int layer = 1; layer <= 4; ++layer) {
    ASSERT_EQ(SM_lock_add(h, layer, SM_SHARED_AREA, &kBox), 0) << layer;
    ASSERT_EQ(SM_autolock_add(h, layer, &apart), 0) << layer;
  }
  EXPECT_EQ(area_locks_on(h, 1).size(), 3u);
  EXPECT_EQ(SM_lock_add(h, 5, SM_SHARED_AREA, &kBox), SM_LOCK_TABLE_FULL);
  EXPECT_EQ(peer.call({kLockAdd, 5, SM_SHARED_AREA, kBox}), 0);
  EXPECT_EQ(SM_autolock_add(h, 5, &further), SM_LOCK_TABLE_FULL);  // beside another's entry
  EXPECT_EQ(SM_autolock_delete(h, 4), 0);
  EXPECT_EQ(SM_lock_add(h, 5, SM_SHARED_AREA, &kBox), 0);
  EXPECT_EQ(SM_lock_add(h, 6, SM_SHARED_AREA, &kBox), SM_LOCK_TABLE_FULL);
}

TEST(StateLocks, TreeAndStateLocksAcrossTwoProcesses) {
  Master master("state");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  auto mine = [&] {
    std::vector<SM_STATE_LOCK> out;
    for (const auto& e : collect<SM_STATE_LOCK>(SM_state_locks_display_used, h))
      if (e.pid == getpid()) out.push_back(e);
    return out;
  };
  // Exclusive Tree held, Shared Tree asked: the entry is turned into Shared Tree.
  ASSERT_EQ(SM_state_lock_add(h, 0, SM_EXCLUSIVE_TREE), 0);
  EXPECT_EQ(SM_state_lock_add(h, 0, SM_SHARED_TREE), 0);
  ASSERT_EQ(mine().size(), 1u);
  EXPECT_EQ(mine()[0].lock_type, SM_SHARED_TREE);
  // Shared Tree alone, Exclusive Tree asked: upgraded.
  EXPECT_EQ(SM_state_lock_add(h, 0, SM_EXCLUSIVE_TREE), 0);
  ASSERT_EQ(mine().size(), 1u);
  EXPECT_EQ(mine()[0].lock_type, SM_EXCLUSIVE_TREE);
  Peer peer(master.name());
  ASSERT_TRUE(peer.attached());
  EXPECT_EQ(peer.call({kStateAdd, 0, SM_SHARED_TREE, {}}), -49);
  EXPECT_EQ(peer.call({kStateAdd, 5, SM_SHARED_STATE, {}}), -49);  // the tree is exclusively held
  EXPECT_EQ(SM_state_lock_add(h, 0, SM_SHARED_TREE), 0);
  // Shared State of the peer: an Exclusive State of another process is refused, the holder's own
  // request upgrades it.
  ASSERT_EQ(peer.call({kStateAdd, 5, SM_SHARED_STATE, {}}), 0);
  EXPECT_EQ(SM_state_lock_add(h, 6, SM_EXCLUSIVE_STATE), -49);  // against its own Shared Tree
  EXPECT_EQ(peer.call({kStateAdd, 5, SM_EXCLUSIVE_STATE, {}}), -49);
  ASSERT_EQ(SM_state_lock_delete(h, 0, 0), 0);
  EXPECT_EQ(SM_state_lock_add(h, 5, SM_EXCLUSIVE_STATE), -49);
  EXPECT_EQ(SM_state_lock_add(h, 6, SM_EXCLUSIVE_STATE), 0);
  EXPECT_EQ(peer.call({kStateAdd, 5, SM_EXCLUSIVE_STATE, {}}), 0);
  int peer_entries = 0;
  for (const auto& e : collect<SM_STATE_LOCK>(SM_state_locks_display_used, h))
    if (e.pid == peer.pid()) {
      ++peer_entries;
      EXPECT_EQ(e.lock_type, SM_EXCLUSIVE_STATE);
    }
  EXPECT_EQ(peer_entries, 1);
  EXPECT_EQ(peer.call({kStateAdd, 0, SM_EXCLUSIVE_TREE, {}}), -49);
  // Deleting with the automatic flag leaves an ordinary lock in place.
  ASSERT_EQ(SM_state_lock_add(h, 7, SM_SHARED_STATE), 0);
  EXPECT_EQ(SM_state_lock_delete(h, 7, 1), -48);
  EXPECT_EQ(SM_state_lock_delete(h, 7, 0), 0);
  EXPECT_EQ(SM_shared_info(h, 9), 2);  // Exclusive State 6, the peer's state 5
  EXPECT_EQ(SM_state_locks_delete_user(h, peer.pid()), 0);
  EXPECT_EQ(SM_shared_info(h, 9), 1);
  EXPECT_EQ(SM_state_lock_add(h, 1, 6), -66);
}

TEST(TableLocks, ConflictsAndATableFullOfLivingHolders) {
  Counts two;
  two.maxtablelocks = 2;
  Master master("table", two);
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  Peer peer(master.name());
  ASSERT_TRUE(peer.attached());
  ASSERT_EQ(peer.call({kTableAdd, 1, SM_EXCLUSIVE_TABLE, {}}), 0);
  EXPECT_EQ(SM_table_lock_add(h, 1, SM_SHARED_TABLE), -49);
  EXPECT_EQ(SM_table_lock_add(h, 2, SM_SHARED_TABLE), 0);
  EXPECT_EQ(SM_table_lock_add(h, 2, SM_SHARED_TABLE), 0);  // satisfied by its own entry
  EXPECT_EQ(peer.call({kTableAdd, 2, SM_SHARED_TABLE, {}}), -50);  // both entries in use
  EXPECT_EQ(SM_table_lock_add(h, 2, SM_EXCLUSIVE_TABLE), 0);       // its own entry upgraded
  EXPECT_EQ(peer.call({kTableAdd, 2, SM_SHARED_TABLE, {}}), -49);
  int found = 0;
  EXPECT_EQ(SM_locks_find_on_table(h, 2, 1, [](void* w, SM_TABLE_LOCK* e) { return ++*static_cast<int*>(w) + e->lock_type; },
                                   &found),
            1 + SM_EXCLUSIVE_TABLE);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(SM_table_lock_delete(h, 1), -48);
  EXPECT_EQ(SM_table_lock_delete(h, 2), 0);
  EXPECT_EQ(SM_shared_info(h, 13), 1);
}

TEST(ObjectLocks, SameObjectMeansIdTypeAndApplication) {
  Master master("object");
  ASSERT_EQ(master.rc(), 0);
  SM_HANDLE* h = master.handle();
  Peer peer(master.name());
  ASSERT_TRUE(peer.attached());
  ASSERT_EQ(peer.call({kObjectAdd, 40, SM_EXCLUSIVE_OBJECT, {}}), 0);  // object 40, type 1, application 999
  SM_LOCK_REQUEST same{getpid(), 40, 1, 999}, other_app{getpid(), 40, 1, 1};
  EXPECT_EQ(SM_object_lock_add(h, &same, SM_SHARED_OBJECT), -49);
  EXPECT_EQ(SM_object_lock_add(h, &same, SM_AUTO_SHARED_OBJECT), -49);
  EXPECT_EQ(SM_object_lock_add(h, &other_app, SM_EXCLUSIVE_OBJECT), 0);
  EXPECT_EQ(SM_object_lock_add(h, &other_app, SM_SHARED_OBJECT), 0);  // downgraded
  EXPECT_EQ(SM_object_lock_add(h, &other_app, SM_AUTO_SHARED_OBJECT), 0);
  EXPECT_EQ(SM_shared_info(h, 19), 3);
  struct Count {
    int n = 0;
  } count;
  SM_LOCK_REQUEST any_app{0, 40, 1, 0}, internal{0, 0, 0, 999};
  auto counter = [](void* w, SM_OBJECT_LOCK*) {
    ++static_cast<Count*>(w)->n;
    return 0;
  };
  SM_object_locks_find_by_example(h, &any_app, 1, counter, &count);
  EXPECT_EQ(count.n, 3);
  count.n = 0;
  SM_object_locks_find_by_example(h, &internal, 1, counter, &count);
  EXPECT_EQ(count.n, 1);
  // Delete compares pid, id and type; the automatic flag picks the auto entry.
  EXPECT_EQ(SM_object_lock_delete(h, &other_app, 1), 0);
  EXPECT_EQ(SM_object_lock_delete(h, &other_app, 1), -48);
  EXPECT_EQ(SM_object_lock_delete(h, &other_app, 0), 0);
  EXPECT_EQ(SM_object_locks_delete_user(h, peer.pid()), 0);
  EXPECT_EQ(SM_shared_info(h, 19), 0);
}

TEST(LockDisplay, TextsOfTheFourTables) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  SM_AREA_LOCK area{12, 3, SM_UPDATE_AREA, 1, 2, 3, 4, 5, 0};
  SM_lock_display(&area, out, 7, 1);
  SM_lock_display(&area, out, 0, 0);
  SM_STATE_LOCK state{12, 9, -2, SM_AUTO_SHARED_STATE};
  SM_state_lock_display(&state, out, 0, 0);
  SM_TABLE_LOCK table{12, 4, 1, SM_EXCLUSIVE_TABLE};
  SM_table_lock_display(&table, out, 0, 0);
  SM_OBJECT_LOCK object{12, 40, 1, 1001, -2, SM_AUTO_EXCLUSIVE_OBJECT};
  SM_object_lock_display(&object, out, 0, 0);
  fclose(out);
  EXPECT_EQ(std::string(text),
            "  7  S-ID:    12, Map Layer:   3, Lock Type: Update Area, Next: 5\n"
            "    Lock Area: minx: 1, miny: 2, maxx: 3, maxy: 4\n"
            "S-ID:    12, Map Layer:   3, Lock Type: Update Area\n"
            "S-ID:    12, State:   9, Lock Type: Auto Shared State\n"
            "GVB ID:    12, table:   4, Lock Type: Exclusive Table\n"
            "SID:    12, Object Id:  40, Object Type:   1 Application: [Mapvault]  Lock Type: Auto Exclusive Object\n");
  free(text);
}
