/*
 * Grants, changes and drops the locks that server processes hold in the shared segment on layers
 * and their areas, on states, on tables and on objects. Area locks hang in one chain per layer
 * slot; the other three kinds share templates that work on one used list and one free list each.
 * Adding and deleting run under the mutex of the table concerned: the request is judged against
 * the held entries in turn, and entries of ended processes that stand in its way are dropped
 * during the walk. A request that needs a new entry must also pass the user's share of the table
 * and find a free entry. Nothing is queued here: a refused caller gets SM_LOCK_CONFLICT or
 * SM_LOCK_TABLE_FULL and decides itself what to do next.
 */
#include "svrsys/shm/sm_internal.h"
#include "svrsys/shm/sm_locks.h"
#include "svrsys/shm/subprograms.h"

#include "system/gvb_status.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A holder counts as alive while the child-program manager knows it (every process counts as
// alive where no manager runs); this process itself is always alive.
bool holder_alive(int pid) { return pid == static_cast<int>(getpid()) || SubPrograms_ProgramAlive(pid) != 0; }

// One user may hold at most half of a lock table, so that one user never locks everyone else out.
int user_share(int table_size) { return table_size / 2 > 0 ? table_size / 2 : 1; }

// The server processes of the requester's user, known by their process entries; the requester
// alone when it has none.
class SameUser {
 public:
  // The requester goes in first and unconditionally, so has(pid) holds for it even when it has no
  // process entry or its user name is empty. Processes without a name are therefore never lumped
  // together as one user.
  SameUser(const SM_HANDLE* h, int32_t pid) {
    pids_.push_back(pid);
    const SM_PINFO* own = SM_pinfo_find(const_cast<SM_HANDLE*>(h), pid);
    if (own == nullptr || own->user_name[0] == '\0') return;
    for (int i = 0; i < h->header->connections; ++i) {
      const SM_PINFO& e = h->pinfo[i];
      // The requester is skipped because it is in the list already. The comparison ignores case
      // and is bounded by the field's size, so a name that fills the whole field is still compared
      // within it.
      if (e.pid != 0 && e.pid != pid && strncasecmp(e.user_name, own->user_name, sizeof e.user_name) == 0)
        pids_.push_back(e.pid);
    }
  }
  bool has(int32_t pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }

 private:
  std::vector<int32_t> pids_;
};

// Whether the requester's user already holds its share of the area-lock table. The entries in
// use are the layers' chains (a free entry is on the free list): walking them reads the layer
// slots and the held entries, not the whole table at every new entry.
bool area_share_used(const SM_HANDLE* h, int32_t pid) {
  // The set of the user's processes is built once, before the walk, so that the process entries
  // are not searched again for each held lock.
  const SameUser user(h, pid);
  int held = 0;
  for (int slot = 0; slot < h->header->layers; ++slot)
    for (int cur = sm_layer_head(h, slot); cur != 0; cur = h->area_locks[cur].next)
      if (h->area_locks[cur].pid != 0 && user.has(h->area_locks[cur].pid)) ++held;
  // Reaching the share refuses the next entry: with 100 locks in the table the share is 50, so a
  // user holding 49 gets one more and a user holding 50 gets none.
  return held >= user_share(h->header->locks);
}

// ---- area locks ----

enum Compat { kOk, kConflict, kOverlap, kSpecial };
// The row is the requested type and the column the held type, both in the order of area_type_name.
// For example, row 2 (Shared Area) against column 3 (Update Area) gives kOverlap, so the envelopes
// decide, while row 0 (Shared Layer) against column 3 gives kConflict wherever the area lies.
constexpr Compat kAreaTable[5][5] = {
    {kOk, kConflict, kOk, kConflict, kConflict},
    {kConflict, kConflict, kConflict, kConflict, kSpecial},
    {kOk, kConflict, kOk, kOverlap, kSpecial},
    {kConflict, kConflict, kOverlap, kOverlap, kSpecial},
    {kConflict, kSpecial, kSpecial, kSpecial, kSpecial}};

// Borders count as part of both areas: with the same y range, an envelope ending at maxx 10
// overlaps a lock that starts at minx 10, but not one that starts at 11.
bool overlap(const SM_ENVELOPE& a, const SM_AREA_LOCK& b) {
  return a.minx <= b.maxx && a.miny <= b.maxy && a.maxx >= b.minx && a.maxy >= b.miny;
}

// Borders are inclusive here too, so an envelope equal to the lock's area is inside it.
bool inside(const SM_ENVELOPE& e, const SM_AREA_LOCK& h) {
  return e.minx >= h.minx && e.miny >= h.miny && e.maxx <= h.maxx && e.maxy <= h.maxy;
}

const char* area_type_name(int type) {
  static const char* const names[] = {"Shared Layer", "Update Layer", "Shared Area", "Update Area", "Auto Area"};
  return type >= 0 && type < 5 ? names[type] : "Unknown";
}

// Layers are numbered from 1 and slots from 0, so callers pass layer - 1 on once this has accepted
// the layer. It must run first, since the slot is used as an index without a further check.
bool layer_ok(const SM_HANDLE* h, int layer) { return h != nullptr && layer >= 1 && layer <= h->header->layers; }

// Entry 0 is never handed out: its next field is the head of the free list, which lets 0 mean "end
// of chain" and "no entry" everywhere in the area table. The returned entry still carries its old
// free link, so the caller must set next itself.
int pop_area_entry(SM_HANDLE* h) {
  SM_AREA_LOCK* a = h->area_locks;
  const int i = a[0].next;
  if (i == 0) return 0;
  a[0].next = a[i].next;
  return i;
}

// Clearing the entry sets its pid to 0, which is how SM_locks_display_used tells free entries from
// held ones. The entry must be out of its layer's chain before this, because its link is
// overwritten.
void push_area_entry(SM_HANDLE* h, int i) {
  SM_AREA_LOCK* a = h->area_locks;
  std::memset(&a[i], 0, sizeof a[i]);
  a[i].next = a[0].next;
  a[0].next = static_cast<int16_t>(i);
}

// Unlinks entry cur whose predecessor is prev (0: the layer slot) and frees it.
void remove_area_entry(SM_HANDLE* h, int slot, int prev, int cur) {
  // The link has to be read before the entry is pushed on the free list, which replaces it.
  const int16_t next = h->area_locks[cur].next;
  if (prev == 0)
    sm_set_layer_head(h, slot, next);
  else
    h->area_locks[prev].next = next;
  push_area_entry(h, cur);
}

// The next field is left alone, so the same function serves a new entry, whose link the caller
// sets, and a change in place, where the entry must keep its position in the chain.
void fill_area_entry(SM_HANDLE* h, int i, int slot, int type, const SM_ENVELOPE& e) {
  SM_AREA_LOCK& x = h->area_locks[i];
  x.pid = h->pid;
  x.layer = sm_layer_number(h, slot);
  x.lock_type = type;
  x.minx = e.minx;
  x.miny = e.miny;
  x.maxx = e.maxx;
  x.maxy = e.maxy;
}

// What a write's Auto Area request for e meets in one live entry of the layer. The caller's own
// lock: its update lock of the layer, or of an area around e, covers the write already; its shared
// lock of the layer, or of an area over e, keeps its writes out as it keeps out everyone's; the
// areas of its other writes are its own (one connection's streams never keep each other out).
// Another process's lock of the layer keeps the write out, its area (a write's too) where it
// overlaps e.
enum class WriteMeets { kNothing, kConflict, kCovered };
WriteMeets write_meets(const SM_AREA_LOCK& held, int32_t P, const SM_ENVELOPE& e) {
  if (held.pid == P) {
    switch (held.lock_type) {
      case SM_SHARED_LAYER: return WriteMeets::kConflict;
      case SM_UPDATE_LAYER: return WriteMeets::kCovered;
      case SM_SHARED_AREA: return overlap(e, held) ? WriteMeets::kConflict : WriteMeets::kNothing;
      // Only full cover counts. With an update area of x 0 to 10 and the same y range, a write to
      // x 2 to 8 is covered, while one to x 8 to 12 is not and gets an automatic entry of its own.
      case SM_UPDATE_AREA: return inside(e, held) ? WriteMeets::kCovered : WriteMeets::kNothing;
      default: return WriteMeets::kNothing;
    }
  }
  switch (held.lock_type) {
    case SM_SHARED_LAYER:
    case SM_UPDATE_LAYER: return WriteMeets::kConflict;
    case SM_SHARED_AREA:
    case SM_UPDATE_AREA:
    case SM_AUTO_AREA: return overlap(e, held) ? WriteMeets::kConflict : WriteMeets::kNothing;
    default: return WriteMeets::kNothing;
  }
}

// The entry a refused write names: the first that refused it, unless one of the caller's own
// refuses it too (that one stays whoever lets go, so the write need not wait for anybody).
void note_refusal(const SM_AREA_LOCK& held, int32_t P, bool* conflict, SM_AREA_LOCK* refused) {
  // The entry is copied out rather than pointed to, because it can be freed and reused once the
  // mutex is released. The copy is made only on a conflict, so refused holds nothing meaningful
  // after a grant.
  if (refused != nullptr && (!*conflict || (held.pid == P && refused->pid != P))) *refused = held;
  *conflict = true;
}

// Judges request r against the slot's whole chain and then adds an entry, rewrites the caller's
// own, or refuses. The caller must hold the area mutex and have checked slot and r. An ordinary
// request replaces the caller's ordinary lock on the layer, so a process has at most one of those
// per layer; automatic requests add entries of their own. With modify set, no entry is ever added.
int area_lock_set(SM_HANDLE* h, int slot, int r, const SM_ENVELOPE& e, bool modify, SM_AREA_LOCK* refused) {
  SM_AREA_LOCK* a = h->area_locks;
  const int P = h->pid;
  // An empty chain cannot conflict, so only the share and the free list can stand in the way, and
  // a modify has nothing to change.
  if (sm_layer_head(h, slot) == 0) {
    if (modify) return SM_LOCK_NOT_FOUND;
    if (area_share_used(h, P)) return SM_LOCK_TABLE_FULL;
    const int i = pop_area_entry(h);
    if (i == 0) return SM_LOCK_TABLE_FULL;
    fill_area_entry(h, i, slot, r, e);
    a[i].next = 0;
    sm_set_layer_head(h, slot, static_cast<int16_t>(i));
    return 0;
  }
  int prev = 0, own = 0, own_prev = 0;
  bool conflict = false;
  // The walk goes on after a conflict: the caller's own entry may come later and is needed for the
  // outcome, and ended holders further on are still cleared away.
  for (int cur = sm_layer_head(h, slot); cur != 0;) {
    const SM_AREA_LOCK& held = a[cur];
    const int next = held.next;
    if (!holder_alive(held.pid)) {
      // prev stays as it is, since the removed entry's predecessor is now the predecessor of next.
      remove_area_entry(h, slot, prev, cur);
      cur = next;
      continue;
    }
    // The caller's ordinary lock is remembered instead of being judged, as it is about to be
    // replaced. Its predecessor stays valid for the rest of the walk, because entries before it
    // have already been passed and only later ones can still be removed.
    if (held.pid == P && r != SM_AUTO_AREA && held.lock_type != SM_AUTO_AREA) {
      own = cur;
      own_prev = prev;
    } else if (r == SM_AUTO_AREA) {
      switch (write_meets(held, P, e)) {
        case WriteMeets::kNothing: break;
        case WriteMeets::kCovered:
          // A covering lock grants the write only when nothing earlier in the chain has refused
          // it. Returning here uses up no entry, so there is also no automatic entry to delete
          // afterwards.
          if (!conflict) return 0;  // nothing is added
          break;
        case WriteMeets::kConflict: note_refusal(held, P, &conflict, refused); break;
      }
    } else if (!conflict && held.lock_type >= 0 && held.lock_type < 5) {
      switch (kAreaTable[r][held.lock_type]) {
        case kOk:
          break;
        case kConflict:
          conflict = true;
          break;
        case kOverlap:
          // Plain assignment is enough: this branch is entered only while conflict is still false,
          // so an earlier conflict cannot be reset.
          conflict = overlap(e, held);
          break;
        case kSpecial:
          if (held.pid != P) {
            // An ordinary request meets another process's automatic lock. If the request is for
            // the whole layer it conflicts regardless of the envelope; if it is for an area, only
            // an overlap refuses it.
            conflict = r <= SM_UPDATE_LAYER || held.lock_type <= SM_UPDATE_LAYER || overlap(e, held);
          } else {  // an ordinary request meeting the caller's own write
            // Only the message is written; conflict stays false, so this entry does not refuse the
            // request.
            std::fprintf(stderr, "INTERNAL LOCK CONFLICT ERROR\nINVALID LOCK REQUEST\n");
            std::fprintf(stderr, "PID %d, LAYER %d, LOCK_TYPE %d, ENVP (%d,%d,%d,%d)\n", P,
                         sm_layer_number(h, slot), r, e.minx, e.miny, e.maxx, e.maxy);
            SM_lock_display(&held, stderr, 0, 1);
          }
          break;
      }
    }
    // After the loop prev is the last surviving entry of the chain, or 0 when none survived; the
    // append at the end relies on this.
    prev = cur;
    cur = next;
  }
  if (conflict) {
    // A refused add also gives up the ordinary lock the caller already had on the layer, whereas a
    // refused modify keeps it. For example, a process holding Shared Area that fails to add Update
    // Layer is left with no ordinary lock there.
    if (!modify && own != 0) remove_area_entry(h, slot, own_prev, own);
    return SM_LOCK_CONFLICT;
  }
  if (own != 0) {
    // The replacement needs no new entry, so neither the user's share nor a full table can refuse
    // it.
    fill_area_entry(h, own, slot, r, e);
    return 0;
  }
  if (modify) return SM_LOCK_NOT_FOUND;
  // The share is counted after the walk, so entries of ended processes that the walk dropped from
  // this layer no longer count.
  if (area_share_used(h, P)) return SM_LOCK_TABLE_FULL;
  const int i = pop_area_entry(h);
  if (i == 0) return SM_LOCK_TABLE_FULL;
  fill_area_entry(h, i, slot, r, e);
  a[i].next = 0;
  // The new entry goes to the end of the chain, so area locks are met oldest entry first, unlike
  // in the other tables, where new entries go to the front.
  if (prev == 0)
    sm_set_layer_head(h, slot, static_cast<int16_t>(i));
  else
    a[prev].next = static_cast<int16_t>(i);
  return 0;
}

// The caller's entry on the layer of that type (any for -1) and, when given, that envelope.
int area_lock_remove(SM_HANDLE* h, int slot, int type, const SM_ENVELOPE* e = nullptr) {
  // Removes at most one entry, the first match in chain order. Entries of ended processes met
  // before it are dropped on the way; those behind it are not reached.
  int prev = 0;
  for (int cur = sm_layer_head(h, slot); cur != 0;) {
    const SM_AREA_LOCK& held = h->area_locks[cur];
    const int next = held.next;
    if (held.pid == h->pid && (type < 0 || held.lock_type == type) &&
        (!e || (held.minx == e->minx && held.miny == e->miny && held.maxx == e->maxx && held.maxy == e->maxy))) {
      remove_area_entry(h, slot, prev, cur);
      return 0;
    }
    if (!holder_alive(held.pid)) {
      remove_area_entry(h, slot, prev, cur);
    } else {
      prev = cur;
    }
    cur = next;
  }
  return SM_LOCK_NOT_FOUND;
}

// The common path of the adds and of modify. The type check also keeps the index into kAreaTable
// in range. A result of -1 can come from the release, after the chain has already been changed, so
// it does not prove that nothing was entered.
int locked_area_request(SM_HANDLE* h, int layer, int type, const SM_ENVELOPE* e, bool modify,
                        SM_AREA_LOCK* refused = nullptr) {
  if (!layer_ok(h, layer) || type < 0 || type > SM_AUTO_AREA || e == nullptr) return GVB_INVALID_PARAM_VALUE;
  SmMutexHold hold(h, SM_LOCK_AREA);
  if (!hold.ok()) return -1;
  const int rc = area_lock_set(h, layer - 1, type, *e, modify, refused);
  return hold.release() != 0 ? -1 : rc;
}

// Whether a write into e meets a lock on the layer as its automatic lock would (the caller's own
// locks included), other writers' automatic locks aside; nothing is entered.
bool meets_explicit_lock(const SM_HANDLE* h, int slot, const SM_ENVELOPE& e, SM_AREA_LOCK* refused) {
  // Unlike area_lock_set, this leaves the entries of ended processes in place and merely passes
  // over them. The caller must hold the area mutex.
  bool conflict = false;
  for (int cur = sm_layer_head(h, slot); cur != 0; cur = h->area_locks[cur].next) {
    const SM_AREA_LOCK& held = h->area_locks[cur];
    if ((held.pid != h->pid && held.lock_type == SM_AUTO_AREA) || !holder_alive(held.pid)) continue;
    switch (write_meets(held, h->pid, e)) {
      case WriteMeets::kNothing: break;
      case WriteMeets::kCovered:
        // As in area_lock_set, the caller's covering lock settles the matter only if no conflict
        // came before it in the chain, so the check and the later request agree on this point.
        if (!conflict) return false;
        break;
      case WriteMeets::kConflict: note_refusal(held, h->pid, &conflict, refused); break;
    }
  }
  return conflict;
}

int locked_area_remove(SM_HANDLE* h, int layer, int type, const SM_ENVELOPE* e = nullptr) {
  if (!layer_ok(h, layer)) return GVB_INVALID_PARAM_VALUE;
  SmMutexHold hold(h, SM_LOCK_AREA);
  if (!hold.ok()) return -1;
  // With an envelope, the entry with exactly those four values is tried first; if there is none,
  // the caller's first entry of the type goes. Without one, only the second search runs.
  int rc = e ? area_lock_remove(h, layer - 1, type, e) : SM_LOCK_NOT_FOUND;
  if (rc == SM_LOCK_NOT_FOUND) rc = area_lock_remove(h, layer - 1, type);
  return hold.release() != 0 ? -1 : rc;
}

// ---- state, table and object locks: lists threaded through fixed entries ----

struct Marks {
  // The verdict on one held entry. list_lock_add tests the members in this order: satisfied ends
  // the request with success, change picks the entry to be retyped, and conflict refuses it if the
  // holder is alive. With none set, the entry does not matter to the request.
  bool satisfied = false;
  bool change = false;
  bool conflict = false;
};

// Ties a lock table to its list heads, counter and mutex. The heads are pointers into the
// segment's header, so a ListTable can be passed by value and changes still reach the segment.
// Indexes start at 0 here, and a negative value ends a list, unlike in the area table.
template <typename Entry>
struct ListTable {
  Entry* entries;
  int32_t* head;
  int32_t* free_head;
  int32_t* in_use;
  int lock_number;
  int size;
  SM_HANDLE* handle;
};

// The mutex number must belong to the same table as the list heads, because the templates lock
// whatever number stands here.
ListTable<SM_STATE_LOCK> state_table(SM_HANDLE* h) {
  return {h->state_locks,         &h->header->state_head, &h->header->state_free, &h->header->state_in_use,
          SM_LOCK_STATE_LOCKS,    h->header->statelocks,  h};
}
ListTable<SM_TABLE_LOCK> table_table(SM_HANDLE* h) {
  return {h->table_locks,         &h->header->table_head, &h->header->table_free, &h->header->table_in_use,
          SM_LOCK_TABLE_LOCKS,    h->header->maxtablelocks, h};
}
ListTable<SM_OBJECT_LOCK> object_table(SM_HANDLE* h) {
  return {h->object_locks,        &h->header->object_head, &h->header->object_free, &h->header->object_in_use,
          SM_LOCK_OBJECT_LOCKS,   h->header->objectlocks,  h};
}

// Whether the user of the process already holds its share of the table.
template <typename Entry>
bool share_used(const ListTable<Entry>& t, int32_t pid) {
  // The whole used list is counted, so the table's mutex must be held; for a table of 9 entries
  // the share is 4.
  const SameUser user(t.handle, pid);
  int held = 0;
  for (int cur = *t.head; cur >= 0; cur = t.entries[cur].next)
    if (user.has(t.entries[cur].pid)) ++held;
  return held >= user_share(t.size);
}

// Moves an entry from the used list to the front of the free list; prev must be its direct
// predecessor, or negative when it is the head.
template <typename Entry>
void free_entry(ListTable<Entry>& t, int prev, int cur) {
  Entry& e = t.entries[cur];
  if (prev < 0)
    *t.head = e.next;
  else
    t.entries[prev].next = e.next;
  // Clearing wipes the link as well, so the entry has to be unlinked first and given its free link
  // afterwards. Callers walking the list must have saved next before the call.
  std::memset(&e, 0, sizeof e);
  e.next = static_cast<int16_t>(*t.free_head);
  *t.free_head = cur;
  --*t.in_use;
}

// Frees every entry whose holder has ended: the number freed.
template <typename Entry>
int purge_dead(ListTable<Entry>& t) {
  // Looks at all entries, where list_lock_add drops only those in its way. alloc_entry calls it
  // when the free list is empty, so the liveness checks on the whole list are made only when space
  // is needed.
  int freed = 0, prev = -1;
  for (int cur = *t.head; cur >= 0;) {
    const int next = t.entries[cur].next;
    if (!holder_alive(t.entries[cur].pid)) {
      free_entry(t, prev, cur);
      ++freed;
    } else {
      prev = cur;
    }
    cur = next;
  }
  return freed;
}

// A new entry at the front of the used list, or -1 when none can be had.
template <typename Entry>
int alloc_entry(ListTable<Entry>& t) {
  // When no entry is free, those of ended processes are reclaimed before the request is given up.
  if (*t.free_head < 0 && purge_dead(t) == 0) return -1;
  if (*t.free_head < 0) return -1;
  const int i = *t.free_head;
  Entry& e = t.entries[i];
  *t.free_head = e.next;
  ++*t.in_use;
  // The free link has been taken over just above, so clearing loses nothing; it leaves the fields
  // at zero for the caller's fill.
  std::memset(&e, 0, sizeof e);
  e.next = static_cast<int16_t>(*t.head);
  *t.head = i;
  return i;
}

// The walk shared by the three tables: marks(entry) judges one held entry against the request.
template <typename Entry, typename MarksFn, typename FillFn>
int list_lock_add(ListTable<Entry> t, int32_t pid, int request_type, bool shared_request, MarksFn marks, FillFn fill) {
  // The caller holds the table's mutex. The outcome is settled before anything is added: a
  // satisfied entry ends the walk with 0, a live conflict ends it with a refusal, and only a
  // request that passed the whole list without finding an entry to change gets a new one.
  int prev = -1, remembered = -1;
  for (int cur = *t.head; cur >= 0;) {
    Entry& held = t.entries[cur];
    const int next = held.next;
    const Marks m = marks(held);
    if (m.satisfied) return 0;
    if (m.change) {
      remembered = cur;
      // A shared request can stop at the caller's own entry, but an exclusive one has to look on,
      // since another holder may come later. If processes A and B both share table 7 and A asks
      // for it exclusively, A's entry gives change, B's gives conflict, and A is refused but keeps
      // its shared lock.
      if (shared_request) break;
    } else if (m.conflict) {
      // Liveness is asked only for entries that conflict, which spares the check for all others.
      // The entry of an ended process is freed and the walk continues with the same prev.
      if (holder_alive(held.pid)) return SM_LOCK_CONFLICT;
      free_entry(t, prev, cur);
      cur = next;
      continue;
    }
    prev = cur;
    cur = next;
  }
  if (remembered >= 0) {
    t.entries[remembered].lock_type = static_cast<int16_t>(request_type);
    return 0;
  }
  // The share applies only to new entries: a request that is already satisfied or changes an entry
  // in place has returned before this.
  if (share_used(t, pid)) return SM_LOCK_TABLE_FULL;
  const int i = alloc_entry(t);
  if (i < 0) return SM_LOCK_TABLE_FULL;
  fill(t.entries[i]);
  // The type is set here for all three tables, so the fill functions write only the holder and the
  // thing locked.
  t.entries[i].lock_type = static_cast<int16_t>(request_type);
  return 0;
}

template <typename Entry, typename Match>
int list_lock_delete(ListTable<Entry> t, Match match) {
  // Removes the first match only. Reading the link in the loop header is sound because the
  // function returns straight after freeing an entry.
  int prev = -1;
  for (int cur = *t.head; cur >= 0; cur = t.entries[cur].next) {
    if (match(t.entries[cur])) {
      free_entry(t, prev, cur);
      return 0;
    }
    prev = cur;
  }
  return SM_LOCK_NOT_FOUND;
}

// Takes the mutex itself, so it must not be called from inside a walk of the same table. The
// holder is not checked for being alive: all entries with that pid go.
template <typename Entry>
int list_delete_user(SM_HANDLE* h, ListTable<Entry> t, int pid) {
  SmMutexHold hold(h, t.lock_number);
  if (!hold.ok()) return -1;
  int prev = -1;
  for (int cur = *t.head; cur >= 0;) {
    const int next = t.entries[cur].next;
    if (t.entries[cur].pid == pid)
      free_entry(t, prev, cur);
    else
      prev = cur;
    cur = next;
  }
  return hold.release();
}

template <typename Entry, typename Fn, typename Print>
int list_display_used(SM_HANDLE* h, ListTable<Entry> t, Fn fn, const char* title, Print print) {
  // fn runs while the table's mutex is held, and its results are ignored; the return value is the
  // number of entries visited, or -1 when the mutex fails.
  return sm_under_mutex(h, t.lock_number, [&] {
    int count = 0;
    if (fn == nullptr) std::fprintf(stderr, "%s", title);
    for (int cur = *t.head; cur >= 0; cur = t.entries[cur].next) {
      ++count;
      if (fn != nullptr)
        fn(nullptr, &t.entries[cur]);
      else
        print(&t.entries[cur]);
    }
    return count;
  });
}

// Calls fn for every entry that match accepts, newest first; the last result.
template <typename Entry, typename Fn, typename Match>
int list_find(SM_HANDLE* h, ListTable<Entry> t, int take_mutex, Fn fn, void* word, Match match) {
  // The walk does not stop at a nonzero result, so a later match overwrites an earlier one; 0 also
  // stands for no match. With take_mutex 0 the caller must already hold the table's mutex, as the
  // list could otherwise change during the walk.
  auto walk = [&] {
    int result = 0;
    for (int cur = *t.head; cur >= 0; cur = t.entries[cur].next)
      if (match(t.entries[cur])) result = fn(word, &t.entries[cur]);
    return result;
  };
  return take_mutex ? sm_under_mutex(h, t.lock_number, walk) : walk();
}

// Judges request type r for state x by process P against one held state lock. The numbers are
// those of state_type_name: 0 and 1 are the tree, 2 and 3 a state, 4 and 5 a state locked
// automatically. Tree requests do not look at the state id, because they concern all states.
Marks state_marks(int r, const SM_STATE_LOCK& held, int P, int x) {
  const int h = held.lock_type;
  const bool mine = held.pid == P;
  const bool same = held.state_id == x;
  const bool own = mine && same;
  Marks m;
  auto sat_if = [&](bool c) { m.satisfied = c; };
  auto change_or_conflict = [&](bool change_cond, bool conflict_cond) {
    if (change_cond)
      m.change = true;
    else
      m.conflict = conflict_cond;
  };
  auto sat_or_conflict = [&](bool sat_cond, bool conflict_cond) {
    if (sat_cond)
      m.satisfied = true;
    else
      m.conflict = conflict_cond;
  };
  switch (r) {
    case 0:
      if (h == 0) sat_if(mine);
      if (h == 1) change_or_conflict(mine, true);
      // An exclusive lock on any single state keeps the shared tree out, even when the caller
      // itself holds it; shared state locks do not.
      if (h == 3 || h == 5) m.conflict = true;
      break;
    case 1:
      // The exclusive tree tolerates only the caller's own tree locks: its shared one is upgraded,
      // while a state lock of anyone, the caller included, refuses the request.
      if (h == 0) change_or_conflict(mine, true);
      else if (h == 1) sat_or_conflict(mine, true);
      else m.conflict = true;
      break;
    case 2:
      if (h == 1) m.conflict = true;
      if (h == 2) sat_if(own);
      // The caller's exclusive lock on the state is turned into a shared one. Another's refuses
      // only the same state: held on state 12, it blocks a request for 12 but not for 13.
      if (h == 3) change_or_conflict(own, same);
      if (h == 5) m.conflict = same;
      break;
    case 3:
      if (h == 0 || h == 1) m.conflict = true;
      if (h == 2) change_or_conflict(own, same);
      if (h == 3) sat_or_conflict(own, same);
      // Automatic locks on the same state refuse an explicit exclusive request even when they are
      // the caller's own; they are not converted into explicit ones.
      if (h == 4 || h == 5) m.conflict = same;
      break;
    case 4:
      if (h == 1) m.conflict = true;
      if (h == 3) m.conflict = same;
      if (h == 4) sat_if(own);
      if (h == 5) change_or_conflict(own, same);
      break;
    case 5:
      if (h == 0 || h == 1) m.conflict = true;
      // The caller's own shared lock does not stop its automatic exclusive one, so a process can
      // hold both on one state, as two entries; another process's shared lock on that state
      // refuses it.
      if (h == 2) m.conflict = same && !mine;
      if (h == 3) m.conflict = same;
      if (h == 4) change_or_conflict(own, same);
      if (h == 5) sat_or_conflict(own, same);
      break;
  }
  return m;
}

// Two different types on the same table always clash between processes, and equal types clash only
// when both are exclusive. The caller's own entry is retyped instead, so a process needs one entry
// per table.
Marks table_marks(int r, const SM_TABLE_LOCK& held, int P, int t) {
  const bool same = held.table_id == t;
  const bool own = same && held.pid == P;
  Marks m;
  if (r == held.lock_type) {
    if (own)
      m.satisfied = true;
    else
      m.conflict = same && r == SM_EXCLUSIVE_TABLE;
  } else if (held.lock_type == SM_SHARED_TABLE || held.lock_type == SM_EXCLUSIVE_TABLE) {
    if (own)
      m.change = true;
    else
      m.conflict = same;
  }
  return m;
}

// Equal ids are not enough: the object's type and the application must match as well, so object 5
// of one type and object 5 of another are locked independently.
bool same_object(const SM_OBJECT_LOCK& held, const SM_LOCK_REQUEST& q) {
  return held.object_id == q.object_id && held.object_type == q.object_type && held.application == q.application;
}

Marks object_marks(int r, const SM_OBJECT_LOCK& held, const SM_LOCK_REQUEST& q) {
  const int h = held.lock_type;
  const bool same = same_object(held, q);
  const bool own = same && held.pid == q.pid;
  Marks m;
  // A held type outside 0 to 2 yields empty marks and so never affects a request.
  if (h < 0 || h > 2) return m;
  // An automatic request is satisfied by the caller's own automatic or exclusive lock. Its own
  // shared lock neither satisfies nor refuses it, so a second entry is added; any lock of another
  // process on the object refuses it.
  if (r == 2) {
    if (h == 2) {
      if (own) m.satisfied = true;
      else m.conflict = same;
    } else if (h == 1 && own) {
      m.satisfied = true;
    } else {
      m.conflict = same && held.pid != q.pid;
    }
    return m;
  }
  // A held automatic lock refuses an explicit request for the same object even when it is the
  // caller's own.
  if (h == 2) {
    m.conflict = same;
  } else if (h == r) {
    if (own) m.satisfied = true;
    else m.conflict = same && r == SM_EXCLUSIVE_OBJECT;
  } else {
    if (own) m.change = true;
    else m.conflict = same;
  }
  return m;
}

const char* state_type_name(int type) {
  static const char* const names[] = {"Shared Tree", "Exclusive Tree", "Shared State", "Exclusive State",
                                      "Auto Shared State", "Auto Exclusive State"};
  return type >= 0 && type < 6 ? names[type] : "Unknown";
}
const char* table_type_name(int type) {
  return type == 1 ? "Shared Table" : type == 2 ? "Exclusive Table" : "Unknown";
}
const char* object_type_name(int type) {
  static const char* const names[] = {"Shared Object", "Exclusive Object", "Auto Shared Object", "Auto Exclusive Object"};
  return type >= 0 && type < 4 ? names[type] : "Unknown";
}
const char* application_name(int application) {
  return application == 1 ? "User" : application == 999 ? "OrbGvb Internal" : application == 1001 ? "Mapvault" : "Other";
}

// The frame shared by the displays: index, the entry's own text, then the next link.
void display_frame(FILE* out, int index, int detail, int next) {
  // The link is printed as an unsigned 16-bit value, so the -1 that ends a state, table or object
  // list shows as 65535, while an area chain ends in 0.
  if (detail)
    std::fprintf(out, ", Next: %u\n", static_cast<unsigned>(static_cast<uint16_t>(next)));
  else
    std::fprintf(out, "\n");
}

}  // namespace

extern "C" {

int SM_lock_add(SM_HANDLE* h, int layer, int type, const SM_ENVELOPE* e) {
  return locked_area_request(h, layer, type, e, false);
}
int SM_lock_modify(SM_HANDLE* h, int layer, int type, const SM_ENVELOPE* e) {
  return locked_area_request(h, layer, type, e, true);
}
int SM_autolock_add(SM_HANDLE* h, int layer, const SM_ENVELOPE* e) {
  return locked_area_request(h, layer, SM_AUTO_AREA, e, false);
}
// On SM_LOCK_CONFLICT, refused receives a copy of the entry that note_refusal chose, so the caller
// can tell whether one of its own locks or another process's is in the way.
int sm_autolock_add_refused(SM_HANDLE* h, int layer, const SM_ENVELOPE* e, SM_AREA_LOCK* refused) {
  return locked_area_request(h, layer, SM_AUTO_AREA, e, false, refused);
}
// The type -1 accepts every type, so the caller's first entry in the layer's chain goes, an
// automatic one included.
int SM_lock_delete(SM_HANDLE* h, int layer) { return locked_area_remove(h, layer, -1); }
int SM_autolock_delete(SM_HANDLE* h, int layer) { return locked_area_remove(h, layer, SM_AUTO_AREA); }
int sm_autolock_delete_area(SM_HANDLE* h, int layer, const SM_ENVELOPE* e) {
  return locked_area_remove(h, layer, SM_AUTO_AREA, e);
}
// The answer describes the moment at which the mutex was held; as no entry is made, another
// process may take a lock right afterwards. A write that needs the area kept must use an automatic
// lock.
int sm_autolock_check(SM_HANDLE* h, int layer, const SM_ENVELOPE* e, SM_AREA_LOCK* refused) {
  if (!layer_ok(h, layer) || e == nullptr) return GVB_INVALID_PARAM_VALUE;
  SmMutexHold hold(h, SM_LOCK_AREA);
  if (!hold.ok()) return -1;
  const bool met = meets_explicit_lock(h, layer - 1, *e, refused);
  return hold.release() != 0 ? -1 : met ? SM_LOCK_CONFLICT : 0;
}

// Only the given holder's entries go: the caller knows that this one has ended, and nothing of
// the others (a listener does not know the servers of one that died before it).
void SM_locks_delete_user(SM_HANDLE* h, int pid) {
  // There is no result: a null handle or a mutex that cannot be taken leaves the entries in place
  // without notice.
  if (h == nullptr) return;
  SmMutexHold hold(h, SM_LOCK_AREA);
  if (!hold.ok()) return;
  for (int slot = 0; slot < h->header->layers; ++slot) {
    int prev = 0;
    // prev starts again at 0 for each slot, since every layer has its own chain. All entries of
    // the process go, whatever their type.
    for (int cur = sm_layer_head(h, slot); cur != 0;) {
      const int next = h->area_locks[cur].next;
      if (h->area_locks[cur].pid == pid)
        remove_area_entry(h, slot, prev, cur);
      else
        prev = cur;
      cur = next;
    }
  }
  hold.release();
}

int SM_locks_find_on_layer(SM_HANDLE* h, int layer, int take_mutex, SM_AREA_LOCK_FN fn, void* word) {
  if (!layer_ok(h, layer) || fn == nullptr) return GVB_INVALID_PARAM_VALUE;
  // Stops at the first nonzero result of fn and returns it, unlike list_find, which visits all
  // matches. With take_mutex 0 the caller must hold the area mutex.
  auto walk = [&] {
    int result = 0;
    for (int cur = sm_layer_head(h, layer - 1); cur != 0; cur = h->area_locks[cur].next)
      if ((result = fn(word, &h->area_locks[cur])) != 0) break;
    return result;
  };
  return take_mutex ? sm_under_mutex(h, SM_LOCK_AREA, walk) : walk();
}

int SM_locks_display_used(SM_HANDLE* h, SM_AREA_LOCK_FN fn) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  int count = 0;
  if (fn == nullptr) std::fprintf(stderr, "LOCKS IN USE:\n");
  // Scans the array by index instead of following the chains, and relies on free entries having
  // pid 0.
  for (int i = 0; i < h->header->locks; ++i) {
    if (h->area_locks[i].pid == 0) continue;
    ++count;
    if (fn != nullptr)
      fn(nullptr, &h->area_locks[i]);
    else
      SM_lock_display(&h->area_locks[i], stderr, 0, 1);
  }
  return count;
}

void SM_lock_display(const SM_AREA_LOCK* e, FILE* out, int index, int detail) {
  if (e == nullptr || out == nullptr) return;
  if (index != 0) std::fprintf(out, "%3d  ", index);
  std::fprintf(out, "S-ID: %5d, Map Layer: %3d, Lock Type: %s", e->pid, e->layer, area_type_name(e->lock_type));
  display_frame(out, index, detail, e->next);
  // A lock on a whole layer stores an envelope too, but it plays no part in deciding conflicts
  // with it, so it is printed only for the area types.
  if (detail && e->lock_type >= SM_SHARED_AREA && e->lock_type <= SM_AUTO_AREA)
    std::fprintf(out, "    Lock Area: minx: %u, miny: %u, maxx: %u, maxy: %u\n", static_cast<unsigned>(e->minx),
                 static_cast<unsigned>(e->miny), static_cast<unsigned>(e->maxx), static_cast<unsigned>(e->maxy));
}

int SM_state_lock_add(SM_HANDLE* h, int state_id, int type) {
  if (h == nullptr || type < 0 || type > SM_AUTO_EXCLUSIVE_STATE) return GVB_INVALID_PARAM_VALUE;
  const int P = h->pid;
  return sm_under_mutex(h, SM_LOCK_STATE_LOCKS, [&] {
    // The flag marks the shared types, 0, 2 and 4, for which the walk may stop at the caller's own
    // entry. P is passed for the share count, which covers all processes of its user.
    return list_lock_add(
        state_table(h), P, type, type == 0 || type == 2 || type == 4,
        [&](const SM_STATE_LOCK& held) { return state_marks(type, held, P, state_id); },
        [&](SM_STATE_LOCK& e) {
          e.pid = P;
          e.state_id = state_id;
        });
  });
}

// Gives 1 only while another live process holds the exclusive tree; the caller's own lock does not
// count. A failed mutex gives -1 and a null handle an error code, so callers should compare with 1
// instead of testing for nonzero.
int SM_state_tree_held(SM_HANDLE* h) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  const int P = h->pid;
  return sm_under_mutex(h, SM_LOCK_STATE_LOCKS, [&] {
    const ListTable<SM_STATE_LOCK> t = state_table(h);
    for (int cur = *t.head; cur >= 0; cur = t.entries[cur].next) {
      const SM_STATE_LOCK& e = t.entries[cur];
      if (e.lock_type == SM_EXCLUSIVE_TREE && e.pid != P && holder_alive(e.pid)) return 1;
    }
    return 0;
  });
}

int SM_state_lock_delete(SM_HANDLE* h, int state_id, int automatic) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  const int P = h->pid;
  return sm_under_mutex(h, SM_LOCK_STATE_LOCKS, [&] {
    return list_lock_delete(state_table(h), [&](const SM_STATE_LOCK& e) {
      const bool is_auto = e.lock_type == SM_AUTO_SHARED_STATE || e.lock_type == SM_AUTO_EXCLUSIVE_STATE;
      // Only the value 1 selects automatic locks; any other selects explicit ones. A process
      // holding both kinds on a state thus drops one without losing the other.
      return e.pid == P && e.state_id == state_id && (automatic == 1 ? is_auto : !is_auto);
    });
  });
}

int SM_state_locks_delete_user(SM_HANDLE* h, int pid) {
  return h == nullptr ? GVB_INVALID_POINTER : list_delete_user(h, state_table(h), pid);
}

int SM_state_locks_display_used(SM_HANDLE* h, SM_STATE_LOCK_FN fn) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  return list_display_used(h, state_table(h), fn, "STATE LOCKS IN USE:\n",
                           [](const SM_STATE_LOCK* e) { SM_state_lock_display(e, stderr, 0, 1); });
}

void SM_state_lock_display(const SM_STATE_LOCK* e, FILE* out, int index, int detail) {
  if (e == nullptr || out == nullptr) return;
  if (index != 0) std::fprintf(out, "%3d  ", index);
  std::fprintf(out, "S-ID: %5d, State: %3d, Lock Type: %s", e->pid, e->state_id, state_type_name(e->lock_type));
  display_frame(out, index, detail, e->next);
}

int SM_table_lock_add(SM_HANDLE* h, int table_id, int type) {
  // Zero and other values are refused here, because table_marks and the display know only these
  // two types.
  if (h == nullptr || (type != SM_SHARED_TABLE && type != SM_EXCLUSIVE_TABLE)) return GVB_INVALID_PARAM_VALUE;
  const int P = h->pid;
  return sm_under_mutex(h, SM_LOCK_TABLE_LOCKS, [&] {
    return list_lock_add(
        table_table(h), P, type, type == SM_SHARED_TABLE,
        [&](const SM_TABLE_LOCK& held) { return table_marks(type, held, P, table_id); },
        [&](SM_TABLE_LOCK& e) {
          e.pid = P;
          e.table_id = table_id;
        });
  });
}

int SM_table_lock_delete(SM_HANDLE* h, int table_id) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  const int P = h->pid;
  return sm_under_mutex(h, SM_LOCK_TABLE_LOCKS, [&] {
    return list_lock_delete(table_table(h),
                            [&](const SM_TABLE_LOCK& e) { return e.pid == P && e.table_id == table_id; });
  });
}

int SM_table_locks_delete_user(SM_HANDLE* h, int pid) {
  return h == nullptr ? GVB_INVALID_POINTER : list_delete_user(h, table_table(h), pid);
}

int SM_table_locks_display_used(SM_HANDLE* h, SM_TABLE_LOCK_FN fn) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  return list_display_used(h, table_table(h), fn, "TABLE LOCKS IN USE:\n",
                           [](const SM_TABLE_LOCK* e) { SM_table_lock_display(e, stderr, 0, 1); });
}

void SM_table_lock_display(const SM_TABLE_LOCK* e, FILE* out, int index, int detail) {
  if (e == nullptr || out == nullptr) return;
  if (index != 0) std::fprintf(out, "%3d  ", index);
  std::fprintf(out, "GVB ID: %5d, table: %3d, Lock Type: %s", e->pid, e->table_id, table_type_name(e->lock_type));
  display_frame(out, index, detail, e->next);
}

int SM_locks_find_on_table(SM_HANDLE* h, int table_id, int take_mutex, SM_TABLE_LOCK_FN fn, void* word) {
  if (h == nullptr || fn == nullptr) return GVB_INVALID_POINTER;
  return list_find(h, table_table(h), take_mutex, fn, word,
                   [&](const SM_TABLE_LOCK& e) { return e.table_id == table_id; });
}

// The holder is the pid in the request, not the handle's, so the lock and the share count go to
// the process named there.
int SM_object_lock_add(SM_HANDLE* h, const SM_LOCK_REQUEST* q, int type) {
  if (h == nullptr || q == nullptr || type < 0 || type > SM_AUTO_SHARED_OBJECT) return GVB_INVALID_PARAM_VALUE;
  return sm_under_mutex(h, SM_LOCK_OBJECT_LOCKS, [&] {
    return list_lock_add(
        object_table(h), q->pid, type, type == SM_SHARED_OBJECT,
        [&](const SM_OBJECT_LOCK& held) { return object_marks(type, held, *q); },
        [&](SM_OBJECT_LOCK& e) {
          e.pid = q->pid;
          e.object_id = q->object_id;
          e.object_type = q->object_type;
          e.application = q->application;
        });
  });
}

int SM_object_lock_delete(SM_HANDLE* h, const SM_LOCK_REQUEST* q, int automatic) {
  if (h == nullptr || q == nullptr) return GVB_INVALID_POINTER;
  return sm_under_mutex(h, SM_LOCK_OBJECT_LOCKS, [&] {
    return list_lock_delete(object_table(h), [&](const SM_OBJECT_LOCK& e) {
      // The shared automatic type is the only automatic one that SM_object_lock_add accepts, so
      // testing for it separates the two kinds.
      const bool is_auto = e.lock_type == SM_AUTO_SHARED_OBJECT;
      return e.pid == q->pid && e.object_id == q->object_id && e.object_type == q->object_type &&
             (automatic == 1 ? is_auto : !is_auto);
    });
  });
}

int SM_object_locks_delete_user(SM_HANDLE* h, int pid) {
  return h == nullptr ? GVB_INVALID_POINTER : list_delete_user(h, object_table(h), pid);
}

int SM_object_locks_display_used(SM_HANDLE* h, SM_OBJECT_LOCK_FN fn) {
  if (h == nullptr) return GVB_INVALID_POINTER;
  return list_display_used(h, object_table(h), fn, "OBJECT LOCKS IN USE:\n",
                           [](const SM_OBJECT_LOCK* e) { SM_object_lock_display(e, stderr, 0, 1); });
}

void SM_object_lock_display(const SM_OBJECT_LOCK* e, FILE* out, int index, int detail) {
  if (e == nullptr || out == nullptr) return;
  if (index != 0) std::fprintf(out, "%3d  ", index);
  std::fprintf(out, "SID: %5d, Object Id: %3d, Object Type: %3d Application: [%s]  Lock Type: %s", e->pid,
               e->object_id, e->object_type, application_name(e->application), object_type_name(e->lock_type));
  display_frame(out, index, detail, e->next);
}

int SM_object_locks_find_by_example(SM_HANDLE* h, const SM_LOCK_REQUEST* x, int take_mutex, SM_OBJECT_LOCK_FN fn,
                                    void* word) {
  if (h == nullptr || x == nullptr || fn == nullptr) return GVB_INVALID_POINTER;
  return list_find(h, object_table(h), take_mutex, fn, word, [&](const SM_OBJECT_LOCK& e) {
    // A zero field in the example matches anything, so an example with all three at zero visits
    // every entry. The example's pid is not compared: locks of all holders are found.
    return (x->object_id == 0 || e.object_id == x->object_id) &&
           (x->object_type == 0 || e.object_type == x->object_type) &&
           (x->application == 0 || e.application == x->application);
  });
}

}  // extern "C"
