// The channel's record operations over the four channel kinds: every record pair round-trips
// field by field (lists with NULL and empty members, the longest strings each field allows),
// and a refused record (a count below zero or above the caller's capacity, a text longer than
// its field) leaves the stream in step, so the value after it arrives intact.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/ch_records.h"
#include "system/chanlsys.h"
#include "system/cfeature.h"
#include "system/gvb_records_image.h"
#include "system/gvb_status.h"
#include "system/shm_transport.h"
#include "system/xdr_query.h"

namespace {

// Travels directly behind the record in each exchange. A reader that takes too few or too many
// bytes leaves the stream at the wrong place, and the next long then differs from this number. It
// is not zero, so it cannot be mistaken for the zero that the receiving variable starts with.
constexpr int32_t kSentinel = 0x5EA1ED;

// ---- the two ends of a channel of one kind ----

struct Link {
  // Both ends belong to the Link and are destroyed with it. They stay null when creation fails,
  // which exchange() checks before it starts a writer.
  chanlsys* writer = nullptr;
  chanlsys* reader = nullptr;
  // Used by the socket and XDR kinds alone; -1 marks a descriptor that was not opened, so the
  // destructor skips it for the memory kinds.
  int fd[2] = {-1, -1};
  // Builds both ends in this one process, joined in the way the kind needs: a connected socket
  // pair, two coordinated memory channels introduced to each other, or a client and a server on
  // one shared memory name. The same old value goes to both ends, so writer and reader agree on
  // the record layout. A failed step is only recorded by EXPECT and does not stop the constructor.
  Link(int32_t kind, int32_t old) {
    if (kind == CH_SOCKET || kind == CH_XDR) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
      writer = CH_create(kind, old, &fd[0]);
      reader = CH_create(kind, old, &fd[1]);
    } else if (kind == CH_COORDINATED_MEMORY) {
      writer = CH_create(kind, old, nullptr);
      reader = CH_create(kind, old, nullptr);
      // The two channels were created without knowledge of each other; this call, which takes
      // both, has to come after both exist and before anything is written.
      CH_CMEM_readjust_chanlsys(writer, reader);
    } else {
      // Numbers the links of this process so that no two share a memory name: the first gets the
      // base name plus "_rec1", the next "_rec2". Links are built on the test's own thread, so the
      // plain counter needs no lock.
      static int serial = 0;
      char base[64];
      SHM_make_channel_name(base, sizeof base);
      const std::string name = std::string(base) + "_rec" + std::to_string(++serial);
      shm_transport* client = nullptr;
      shm_transport* server = nullptr;
      // Client and server open the same name, which is what joins them. The client's transport
      // then goes to the writer and the server's to the reader.
      EXPECT_EQ(SHM_client_init(&client, name.c_str()), 0);
      EXPECT_EQ(SHM_server_init(&server, name.c_str()), 0);
      writer = CH_create(kind, old, nullptr);
      reader = CH_create(kind, old, nullptr);
      EXPECT_EQ(CH_reset_shared_chanl_io(client, writer, getpid()), 0);
      EXPECT_EQ(CH_reset_shared_chanl_io(server, reader, getpid()), 0);
    }
  }
  // The channels go first and the descriptors last, because the socket and XDR channels were
  // created on those descriptors.
  ~Link() {
    CH_destroy(writer);
    CH_destroy(reader);
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// The kind number is the index, so the order of the names has to follow the values of the CH_
// constants. There is no range check: callers pass 0 to 3, as their loops do.
const char* kind_name(int32_t kind) {
  static const char* const names[] = {"socket", "XDR", "coordinated memory", "shared memory"};
  return names[kind];
}

using Writer = std::function<int(chanlsys*)>;
using Reader = std::function<std::string(chanlsys*)>;  // empty when everything arrived as sent

// The writer runs on a thread of its own (memory kinds hand over synchronously) and sends the
// sentinel after its record; the reader's check runs here, then the sentinel must follow.
std::string exchange(int32_t kind, const Writer& write, const Reader& read, int expected_write = 0, int32_t old = 0) {
  // Declared before the future on purpose. Locals are destroyed in reverse order, so the future,
  // whose destructor waits for the writer thread, goes before the channels that thread uses by
  // reference.
  Link link(kind, old);
  if (!link.writer || !link.reader) return "no channel";
  auto done = std::async(std::launch::async, [&] {
    const int rc = write(link.writer);
    // Sent even when the record's writer refused, since a refusal must leave the stream usable
    // too.
    const int sentinel = CH_write_long(link.writer, kSentinel);
    // The flush follows both values, so that nothing stays buffered on this side while the reader
    // waits for it.
    CH_flush(link.writer);
    // An empty string means success. A test that expects a refusal passes its code as
    // expected_write, and then an answer of 0 is the failure.
    return rc == expected_write && sentinel == 0 ? std::string() : "write answered " + std::to_string(rc);
  });
  // A failed check does not end the exchange: the sentinel is still read, so one message can tell
  // both, such as "failed: n == 3 | the value after the record did not arrive intact".
  std::string failure = read(link.reader);
  int32_t sentinel = 0;
  if (CH_read_long(link.reader, &sentinel) != 0 || sentinel != kSentinel)
    failure += " | the value after the record did not arrive intact";
  // Returning with the writer still blocked would hang in the future's destructor, so after 30
  // seconds the whole process ends. _Exit skips the normal shutdown, hence the explicit flush that
  // keeps the failure text.
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {  // a safety net
    ADD_FAILURE() << "the writer still waits";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // get() also rethrows here, on the test's thread, an exception that ended the writer.
  const std::string wrote = done.get();
  if (!wrote.empty()) failure += " | " + wrote;
  return failure;
}

// Returns from the enclosing function, so it fits only functions and lambdas that return
// std::string. Whatever follows a failed check is skipped; memory that a reader handed over must
// therefore have an owner, or be freed, before the next CHECK. The do-while form makes it one
// statement, so it can stand alone after an if.
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) return std::string("failed: ") + #cond;        \
  } while (0)

// ---- record values ----

template <size_t N>
void fill(char (&field)[N], char c) {  // the longest string the field holds
  // N is deduced from the array itself, so a pointer does not compile here. A field of 32 bytes
  // gets 31 characters and the terminator, which leaves no spare byte to hide a copy that is one
  // short.
  std::memset(field, c, N - 1);
  field[N - 1] = '\0';
}

// Every field that travels, compared through the record's one field list.
template <class Rec, int (*image)(const Rec*, unsigned char*), size_t size>
bool same_image(const Rec& a, const Rec& b) {
  // Both records are first written out as byte images, so padding between the fields does not take
  // part. The buffers start uninitialised: size must be exactly what the image function fills, or
  // leftover bytes would be compared. An image function that answers nonzero counts as a
  // difference.
  unsigned char x[size], y[size];
  return image(&a, x) == 0 && image(&b, y) == 0 && std::memcmp(x, y, size) == 0;
}
// Gives a plain function pointer, which can be called at once or handed over as the same argument
// of the round trips. The name is pasted into the image function's name, so point3d selects
// GVB_image_write_point3d.
#define SAME(Rec, name, SIZE) same_image<Rec, GVB_image_write_##name, SIZE>

// The images of the current forms, for SAME().
int GVB_image_write_coordref_current(const GmCoordRef* c, unsigned char* image) {
  // The template above wants a function of two parameters, while this image function takes a third
  // that selects the form. The wrapper fixes it at 0, and the two wrappers below do the same.
  return GVB_image_write_coordref(c, image, 0);
}
int GVB_image_write_layer_current(const LAYER* l, unsigned char* image) { return GVB_image_write_layer(l, image, 0); }
int GVB_image_write_column_def_current(const column_def* c, unsigned char* image) {
  return GVB_image_write_column_def(c, image, 0);
}

// Lets a unique_ptr give a reference back through the library's own free function, so a reference
// held this way is released even when a CHECK returns early.
struct RefDeleter {
  void operator()(GmCoordRef* c) const { GmCoordRefFree(c); }
};
using RefPtr = std::unique_ptr<GmCoordRef, RefDeleter>;

RefPtr coordref(int32_t seed, const char* text) {
  GmCoordRef* c = nullptr;
  EXPECT_EQ(GmCoordRefCreate(&c), 0);
  c->id = 4326;  // XDR does not carry it: every reference here has the same
  c->falsex = -180.5 + seed;
  c->falsey = -90.25;
  c->xyunits = 1000000;
  c->xyhalfsu = 0.0000005;
  c->xyround = 0.000001;
  c->zoffset = -100;
  c->zunits = 1000;
  c->moffset = 7;
  c->munits = 10;
  c->srid = 17 + seed;
  if (text) {
    // The reference gets a heap copy of its own, so the caller's string may go away. The size
    // counts the terminator: "abc" is stored with size 4.
    c->srtext = strdup(text);
    c->srtext_size = static_cast<int32_t>(std::strlen(text) + 1);
  }
  return RefPtr(c);
}

// A missing reference on either side is a difference, even when both are missing. The fixed fields
// are compared as images and the text separately, by content.
bool same_coordref(const GmCoordRef* a, const GmCoordRef* b) {
  if (!a || !b) return false;
  // A shallow copy, so that the size can be evened out without touching the record under test. It
  // shares the text pointer with b and must not be freed.
  GmCoordRef shown = *b;
  shown.srtext_size = a->srtext_size;  // each side's allocation
  if (!SAME(GmCoordRef, coordref_current, GVB_IMAGE_COORDREF_SIZE)(*a, shown)) return false;
  // No text and an empty text count as the same, since a reader may leave either one for a
  // reference without text.
  const char* ta = a->srtext && a->srtext[0] ? a->srtext : "";
  const char* tb = b->srtext && b->srtext[0] ? b->srtext : "";
  return std::strcmp(ta, tb) == 0;
}


// Fills each text field to its limit with a letter of its own, and most numbers differ from one
// another, so two fields read in the wrong order do not compare equal. The reference is borrowed,
// not copied: it has to outlive the layer.
LAYER layer_value(int32_t id, GmCoordRef* ref) {
  LAYER l{};
  l.tag = 0x11;
  l.layer_id = id;
  l.extent = {-1.5, -2.5, 1e6, 2e6};
  fill(l.description, 'd');
  l.grid_size1 = 100;
  l.grid_size2 = 300;
  l.grid_size3 = 900;
  l.layer_config = 0x10016;
  fill(l.database_name, 'b');
  fill(l.owner, 'o');
  fill(l.table_name, 't');
  fill(l.spatial_column, 's');
  l.creation_date = 1700000000;
  l.privileges = 6;
  fill(l.config_keyword, 'k');
  l.optimal_array_size = 250;
  l.stats_date = 1700000001;
  l.minimum_id = 12;
  l.coordref = ref;
  l.layer_mask = 3;
  // Differs from the layer's own id, so exchanging the two fields would show: layer 1 has base 2.
  l.base_layer_id = id + 1;
  return l;
}

// The value-initialisation first sets every field to zero, so a field not named here still has a
// defined value for the image. A log file record embeds the result as well.
REGISTRATION registration_value(int32_t id) {
  REGISTRATION r{};
  r.tag = 0x22;
  r.registration_id = id;
  fill(r.database_name, 'b');
  fill(r.owner, 'o');
  fill(r.table_name, 't');
  fill(r.rowid_column, 'r');
  fill(r.description, 'd');
  r.object_flags = 0x27;
  r.registration_date = 1700000002;
  r.privileges = 30;
  fill(r.config_keyword, 'k');
  r.minimum_id = 1;
  fill(r.imv_view_name, 'v');
  return r;
}

// Consists mostly of neighbouring texts; the distinct letters show when one of them lands in the
// next one's place.
METADATA metadata_value(int32_t id) {
  METADATA m{};
  m.tag = 0x33;
  m.record_id = id;
  fill(m.object_name, 'n');
  fill(m.object_owner, 'o');
  m.object_type = 2;
  fill(m.class_name, 'c');
  fill(m.property, 'p');
  fill(m.prop_value, 'v');
  fill(m.description, 'd');
  m.creation_date = 1700000003;
  return m;
}

RASTERBAND band_value(int32_t id) {
  RASTERBAND b{};
  b.tag = 0x44;
  b.rasterband_id = id;
  b.band_number = 2;
  b.creation_date = 1;
  b.last_modified = 2;
  // 0x8000 is 32768, one more than a signed 16-bit number holds; passing it through such a number
  // would turn it negative and fail the comparison.
  b.band_flags = 0x8000;
  // 8 << 16 is 524288, a value whose low 16 bits are all zero, so losing the upper half would
  // leave 0.
  b.band_types = 8 << 16;
  b.band_width = 300;
  b.band_height = 200;
  b.block_width = 128;
  b.block_height = 128;
  b.block_origin_x = -0.5;
  b.block_origin_y = 0.5;
  b.raster_id = 9;
  b.rastercolumn_id = 3;
  b.extent = {0, 0, 300, 200};
  fill(b.band_name, 'n');
  b.image_word = 0;  // a native word; XDR does not carry it
  return b;
}

// The version's name, owner, parent name and parent owner each get another letter, so a parent
// that arrives in the version's own fields is noticed.
VERSION version_value(int32_t id) {
  VERSION v{};
  v.tag = 0x55;
  fill(v.version_name, 'n');
  fill(v.version_owner, 'o');
  v.version_id = id;
  v.access = 1;
  v.state_id = 40;
  fill(v.description, 'd');
  fill(v.parent_name, 'p');
  fill(v.parent_owner, 'q');
  v.parent_version_id = 1;
  v.creation_time = 1700000004;
  return v;
}

LOGFILE logfile_value(int32_t id) {
  LOGFILE l{};
  l.tag = 0x66;
  fill(l.logfile_name, 'l');
  fill(l.target_table, 't');
  fill(l.target_column, 'c');
  l.logfile_registration_id = 4;
  l.logfile_id = id;
  l.logfile_data_id = 5;
  l.flags = 5;
  l.session_tag = 77;
  l.target_registration_id = 8;
  // Embedded by value, not by pointer. It brings a tag of its own, which is why keep_local() has a
  // second line.
  l.registration = registration_value(3);
  return l;
}

// A small record with one text between plain numbers. The numbers are all different, so a shift by
// one field changes the image.
GV_OBJECT_LOCK object_lock_value(int32_t id) {
  GV_OBJECT_LOCK l{};
  l.tag = 0x77;
  l.pid = 1234;
  fill(l.owner, 'o');
  l.object_id = id;
  l.object_type = 2;
  l.application_id = 999;
  l.lock_mode = 3;
  return l;
}

// Words that stay with each side, copied so that images compare what travels.
template <class Rec>
void keep_local(const Rec& sent, Rec& reader) {
  // The requires test lets records without a tag, such as POINT3D, use the same helper. The tag is
  // a number in some records and a character array in others, and memcpy with sizeof serves both.
  if constexpr (requires { reader.tag; }) std::memcpy(&reader.tag, &sent.tag, sizeof reader.tag);
  // Applies to the log file record, whose embedded registration has a tag that does not travel
  // either.
  if constexpr (requires { reader.registration.tag; }) reader.registration.tag = sent.registration.tag;
}

// A plain record and a list of plain records, each over every kind.
template <class Rec, class Same>
void plain_round_trip(const char* what, const Rec& value, int (*write)(chanlsys*, const Rec*),
                      int (*read)(chanlsys*, Rec*), Same same) {
  // Each kind gets a fresh link, and EXPECT lets the loop go on, so one run shows every kind that
  // fails.
  for (int32_t kind = 0; kind < 4; ++kind) {
    const std::string failure = exchange(
        kind, [&](chanlsys* c) { return write(c, &value); },
        [&](chanlsys* c) {
          // Starts as zeros, so a field the reader forgets to set differs from the sent value
          // wherever that value is not zero. The local words are copied before the read, for the
          // reader's record to be complete when it is compared.
          Rec got{};
          keep_local(value, got);
          CHECK(read(c, &got) == 0);
          CHECK(same(value, got));
          return std::string();
        });
    EXPECT_EQ(failure, "") << what << " over " << kind_name(kind);
  }
}

// Three records and the empty list; then a list longer than the reader's capacity and a negative
// count are refused, the stream staying in step.
template <class Rec, class Same>
void list_round_trip(const char* what, const std::vector<Rec>& values,
                     int (*write)(chanlsys*, const Rec*, int32_t), int (*read)(chanlsys*, Rec*, int32_t, int32_t*),
                     Same same, void (*release)(Rec&) = nullptr) {
  for (int32_t kind = 0; kind < 4; ++kind) {
    // The steps below need at least two values, because the third one reads into a buffer of one
    // slot fewer. An empty vector would make that size wrap around.
    const auto n = static_cast<int32_t>(values.size());
    std::string failure = exchange(
        kind, [&](chanlsys* c) { return write(c, values.data(), n); },
        [&](chanlsys* c) {
          // Two slots more than needed: for three records the capacity is 5, and the reader has to
          // report 3, the number sent, not the room it was given.
          std::vector<Rec> got(values.size() + 2);
          for (size_t i = 0; i < values.size(); ++i) keep_local(values[i], got[i]);
          // -1 is not a possible count, so it shows whether the reader set the variable.
          int32_t count = -1;
          const int rc = read(c, got.data(), static_cast<int32_t>(got.size()), &count);
          // Collected in a string instead of using CHECK, because the records may hold memory that
          // has to be released before the lambda returns.
          std::string result;
          if (rc != 0 || count != n) result = "list read " + std::to_string(rc) + " count " + std::to_string(count);
          for (int32_t i = 0; result.empty() && i < n; ++i)
            if (!same(values[i], got[i])) result = "record " + std::to_string(i) + " differs";
          // Runs for each record that was read, even when a comparison failed, but only after a
          // successful read, since count has no meaning after a refused one.
          for (int32_t i = 0; release && rc == 0 && i < count; ++i) release(got[i]);
          return result;
        });
    EXPECT_EQ(failure, "") << what << " list over " << kind_name(kind);

    // A list of zero records is an ordinary success: the count must change from -1 to 0, though
    // the reader offers room for one record.
    failure = exchange(
        kind, [&](chanlsys* c) { return write(c, values.data(), 0); },
        [&](chanlsys* c) {
          Rec got{};
          int32_t count = -1;
          CHECK(read(c, &got, 1, &count) == 0 && count == 0);
          return std::string();
        });
    EXPECT_EQ(failure, "") << what << " empty list over " << kind_name(kind);

    failure = exchange(
        kind, [&](chanlsys* c) { return write(c, values.data(), n); },
        [&](chanlsys* c) {
          // One slot too few, so three records meet a capacity of 2. The reader has to refuse,
          // leave count at -1 and still consume all three records; otherwise the sentinel check in
          // exchange() fails.
          std::vector<Rec> got(values.size() - 1);
          int32_t count = -1;
          CHECK(read(c, got.data(), static_cast<int32_t>(got.size()), &count) == GVB_CHANNEL_FAILURE);
          CHECK(count == -1);
          return std::string();
        });
    EXPECT_EQ(failure, "") << what << " list over the capacity over " << kind_name(kind);

    // Only the count is written, in place of a whole list. A reader that went on to look for
    // records would swallow the sentinel.
    failure = exchange(
        kind, [&](chanlsys* c) { return CH_write_long(c, -1); },
        [&](chanlsys* c) {
          Rec got{};
          int32_t count = -1;
          CHECK(read(c, &got, 1, &count) == GVB_CHANNEL_FAILURE);
          return std::string();
        });
    EXPECT_EQ(failure, "") << what << " negative count over " << kind_name(kind);
  }
}

}  // namespace

// Runs every record that needs no memory of its own through plain_round_trip(), and those with a
// list operation through list_round_trip() as well. The values sit at the limits of their types or
// differ from field to field, so lost signs, cut texts and swapped fields change the image.
TEST(ChannelRecords, PlainRecordsAndTheirListsRoundTripOverEveryKind) {
  const POINT3D point{-7, 8, INT32_MIN};
  plain_round_trip("POINT3D", point, CH_write_pt3d, CH_read_pt3d, SAME(POINT3D, point3d, GVB_IMAGE_POINT3D_SIZE));
  // Both ends of the 32-bit range, together with -1 and 0, show whether sign and width survive on
  // each kind.
  const GmEnvelope envelope{INT32_MIN, -1, 0, INT32_MAX};
  plain_round_trip("ENVELOPE", envelope, CH_write_envp, CH_read_envp,
                   SAME(GmEnvelope, envelope, GVB_IMAGE_ENVELOPE_SIZE));
  RELEASE release{8, 1, 1, {}, GVB_PROTOCOL_RELEASE};
  // The text cannot be given in the initialiser above, where its place is held by empty braces, so
  // it is filled afterwards.
  fill(release.desc, 'r');
  plain_round_trip("RELEASE", release, CH_write_release, CH_read_release,
                   SAME(RELEASE, release, GVB_IMAGE_RELEASE_SIZE));

  S_INDEX_STATS si{};
  fill(si.table_name, 't');
  fill(si.spatial_column, 'c');
  // Three levels are announced and exactly three grid entries are filled, so the count and the
  // filled entries agree.
  si.num_levels = 3;
  for (int l = 0; l < 3; ++l) {
    // The first and the last number depend on the level: level 0 runs from 1 to 8, level 2 starts
    // with 3 and ends with 10. Two levels arriving in exchanged places are therefore noticed.
    si.grid[l] = {1 + l, 2, 3, 4, 5, {1, 2, 3, 4, 5, 6, 7, 8 + l}};
  }
  plain_round_trip("S_INDEX_STATS", si, CH_write_gv_si_stats, CH_read_gv_si_stats,
                   SAME(S_INDEX_STATS, s_index_stats, GVB_IMAGE_S_INDEX_STATS_SIZE));
  LAYER_STATS ls{};
  ls.layer_id = 4;
  ls.total_features = 99;
  ls.extent = {1, 2, 3, 4};
  ls.avg_length = 2.5;
  ls.max_points = INT32_MAX;
  plain_round_trip("LAYER_STATS", ls, CH_write_gv_layer_stats, CH_read_gv_layer_stats,
                   SAME(LAYER_STATS, layer_stats, GVB_IMAGE_LAYER_STATS_SIZE));

  RASTER raster{0x12, 9, 3, {}};
  fill(raster.description, 'd');
  plain_round_trip("RASTER", raster, CH_write_raster, CH_read_raster, SAME(RASTER, raster, GVB_IMAGE_RASTER_SIZE));
  RASTERATTR attr{};
  // Clearing first leaves -1 in fields such as compression_type and pyramid_level that are not set
  // below, so negative values travel as well.
  GVS_rasterattr_clear(&attr);
  attr.access_mode = 1;
  attr.raster_id = 5;
  attr.tile_width = attr.tile_height = 128;
  attr.colormap_length = 12;
  attr.pyramid_interpolation = 2;
  plain_round_trip("raster attribute", attr, CH_write_rasterattr, CH_read_rasterattr,
                   SAME(RASTERATTR, rasterattr, GVB_IMAGE_RASTERATTR_SIZE));

  const auto same_reg = SAME(REGISTRATION, registration, GVB_IMAGE_REGISTRATION_SIZE);
  plain_round_trip("REGISTRATION", registration_value(7), CH_write_registration, CH_read_registration, same_reg);
  // A zeroed record stands between two full ones, so empty texts are followed by long ones and a
  // reader that loses its place spoils the third record. The record type is spelled out because it
  // cannot be deduced from a braced list.
  list_round_trip<REGISTRATION>("REGISTRATION", {registration_value(1), REGISTRATION{}, registration_value(3)},
                                CH_write_registration_list, CH_read_registration_list, same_reg);
  const auto same_md = SAME(METADATA, metadata, GVB_IMAGE_METADATA_SIZE);
  plain_round_trip("METADATA", metadata_value(7), CH_write_metadata, CH_read_metadata, same_md);
  list_round_trip<METADATA>("METADATA", {metadata_value(1), METADATA{}, metadata_value(3)}, CH_write_metadata_list,
                            CH_read_metadata_list, same_md);
  const auto same_band = SAME(RASTERBAND, rasterband, GVB_IMAGE_RASTERBAND_SIZE);
  plain_round_trip("RASTERBAND", band_value(7), CH_write_rasterband, CH_read_rasterband, same_band);
  list_round_trip<RASTERBAND>("RASTERBAND", {band_value(1), RASTERBAND{}, band_value(3)}, CH_write_rasterband_list,
                              CH_read_rasterband_list, same_band);
  const auto same_version = SAME(VERSION, version, GVB_IMAGE_VERSION_SIZE);
  plain_round_trip("VERSION", version_value(7), CH_write_version, CH_read_version, same_version);
  list_round_trip<VERSION>("VERSION", {version_value(1), VERSION{}, version_value(3)}, CH_write_version_list,
                           CH_read_version_list, same_version);
  const auto same_log = SAME(LOGFILE, logfile, GVB_IMAGE_LOGFILE_SIZE);
  plain_round_trip("LOGFILE", logfile_value(7), CH_write_logfile, CH_read_logfile, same_log);
  list_round_trip<LOGFILE>("LOGFILE", {logfile_value(1), LOGFILE{}, logfile_value(3)}, CH_write_logfile_list,
                           CH_read_logfile_list, same_log);
  const auto same_object = SAME(GV_OBJECT_LOCK, object_lock, GVB_IMAGE_OBJECT_LOCK_SIZE);
  plain_round_trip("object lock", object_lock_value(7), CH_write_object_lock, CH_read_object_lock, same_object);
  list_round_trip<GV_OBJECT_LOCK>("object lock", {object_lock_value(1), GV_OBJECT_LOCK{}, object_lock_value(3)},
                                  CH_write_object_lock_list, CH_read_object_lock_list, same_object);

  // The layer, table and version locks go through their list operations alone. The same full
  // record stands on both sides of a zeroed one.
  GV_LAYER_LOCKS layer_lock{};
  fill(layer_lock.user_name, 'u');
  layer_lock.lock_type = 2;
  layer_lock.area = {1, 2, 3, 4};
  list_round_trip<GV_LAYER_LOCKS>("layer lock", {layer_lock, GV_LAYER_LOCKS{}, layer_lock},
                                  CH_write_gv_layer_locks_list, CH_read_gv_layer_locks_list,
                                  SAME(GV_LAYER_LOCKS, layer_locks, GVB_IMAGE_LAYER_LOCKS_SIZE));
  GV_TABLE_LOCK table_lock{};
  fill(table_lock.user_name, 'u');
  table_lock.lock_type = 1;
  list_round_trip<GV_TABLE_LOCK>("table lock", {table_lock, GV_TABLE_LOCK{}, table_lock}, CH_write_gv_table_lock_list,
                                 CH_read_gv_table_lock_list, SAME(GV_TABLE_LOCK, table_lock, GVB_IMAGE_TABLE_LOCK_SIZE));
  GV_VERSION_LOCK version_lock{};
  fill(version_lock.user_name, 'u');
  version_lock.lock_type = 2;
  list_round_trip<GV_VERSION_LOCK>("version lock", {version_lock, GV_VERSION_LOCK{}, version_lock},
                                   CH_write_gv_version_lock_list, CH_read_gv_version_lock_list,
                                   SAME(GV_VERSION_LOCK, version_lock, GVB_IMAGE_VERSION_LOCK_SIZE));
}

namespace {

// Every kind, the check giving a failure text or nothing.
void over_every_kind(const char* what, const Writer& write, const Reader& read, int expected_write = 0,
                     int32_t old = 0) {
  // Calls write and read once for each kind, each time on a new link. The lambdas must therefore
  // be repeatable: they may not use up or change what they capture.
  for (int32_t kind = 0; kind < 4; ++kind)
    EXPECT_EQ(exchange(kind, write, read, expected_write, old), "") << what << " over " << kind_name(kind);
}

// Builds a lineage block: the length in bytes of the encoded ids, then the ids, each number in the
// variable-length form. The vector owns the bytes and the returned pointer refers into it, so it
// holds only until the vector changes or ends. The ids must fit the 256-byte work buffer.
unsigned char* lineage_of(std::vector<int32_t> ids, std::vector<unsigned char>& block) {
  unsigned char body[256];
  unsigned char* end = body;
  for (int32_t id : ids) end = GVS_encode_varLONG(id, end);
  // Room for the length while it is being encoded; how many bytes it takes is known only
  // afterwards, so the vector is then cut back to the bytes really used.
  block.resize(8);
  // The prefix counts bytes, not ids, so the ids have to be encoded first.
  unsigned char* after = GVS_encode_varLONG(static_cast<int32_t>(end - body), block.data());
  block.resize(static_cast<size_t>(after - block.data()));
  block.insert(block.end(), body, end);
  // Taken only now, because the insert above may have moved the vector's storage.
  return block.data();
}

// Owns two parallel arrays in which names[i] belongs to values[i]. Each array is released by one
// free(), without a loop over its strings.
struct Properties {
  char** names = nullptr;
  char** values = nullptr;
  Properties(std::vector<std::string> n, std::vector<std::string> v) {
    GVS_allocate_string_array(&names, static_cast<int32_t>(n.size()), GV_LOCATOR_PROPERTY_NAME_SIZE);
    GVS_allocate_string_array(&values, static_cast<int32_t>(v.size()), GV_LOCATOR_PROPERTY_VALUE_SIZE);
    // The loop follows the names, so there must be at least as many values. strcpy does not check
    // lengths: each text has to fit its slot with the terminator.
    for (size_t i = 0; i < n.size(); ++i) {
      std::strcpy(names[i], n[i].c_str());
      std::strcpy(values[i], v[i].c_str());
    }
  }
  ~Properties() {
    std::free(names);
    std::free(values);
  }
};

// Borrows the property arrays, so the result must not be released and p has to outlive it. Without
// p the count is ignored and the locator has no properties. The count may be smaller than what p
// holds; the rest is then not sent.
GV_LOCATORINFO locator_value(int32_t id, const Properties* p, int32_t count) {
  GV_LOCATORINFO l{};
  std::memcpy(l.tag, GV_LOCATOR_TAG, 4);
  l.id = id;
  fill(l.name, 'n');
  fill(l.owner, 'o');
  fill(l.category, 'c');
  l.type = 2;
  fill(l.description, 'd');
  l.num_properties = p ? count : 0;
  l.property_names = p ? p->names : nullptr;
  l.property_values = p ? p->values : nullptr;
  return l;
}

// Compares the fixed fields as images before touching the properties. The loop uses a's count to
// index both sides, so that comparison has to pass first.
bool same_locator(const GV_LOCATORINFO& a, const GV_LOCATORINFO& b) {
  if (!SAME(GV_LOCATORINFO, locator, GVB_IMAGE_LOCATOR_SIZE)(a, b)) return false;
  for (int32_t i = 0; i < a.num_properties; ++i)
    if (std::strcmp(a.property_names[i], b.property_names[i]) || std::strcmp(a.property_values[i], b.property_values[i]))
      return false;
  return true;
}

}  // namespace

// Covers the records that point to a coordinate reference and the different ways a reader gets
// one: given by the caller, made by the reader, or freed because none arrived. The references are
// compared with same_coordref(), while the records around them are compared as images with the
// pointers evened out where the image needs it.
TEST(ChannelRecords, RecordsWithCoordinateReferencesRoundTripOverEveryKind) {
  const std::string long_text(GM_DESCRIPTION_MAX - 1, 'w');  // the longest the geometry library keeps
  RefPtr ref = coordref(1, long_text.c_str());
  RefPtr bare = coordref(2, nullptr);
  over_every_kind(
      "COORDREF", [&](chanlsys* c) { return CH_write_coordref(c, ref.get()); },
      [&](chanlsys* c) {
        // The target already holds other numbers and another text, so the reader has to replace
        // what is there, not merely fill an empty reference.
        RefPtr got = coordref(9, "old text");
        CHECK(CH_read_coordref(c, got.get()) == 0);
        CHECK(same_coordref(ref.get(), got.get()));
        return std::string();
      });
  over_every_kind(
      "COORDREF without text", [&](chanlsys* c) { return CH_write_coordref(c, bare.get()); },
      [&](chanlsys* c) {
        RefPtr got = coordref(9, nullptr);
        CHECK(CH_read_coordref(c, got.get()) == 0);
        CHECK(same_coordref(bare.get(), got.get()));
        return std::string();
      });

  // The first and the third layer share one reference with the long text, and the one between has
  // none, so a text kept from the previous layer would show up in the second.
  const LAYER layers[] = {layer_value(1, ref.get()), layer_value(2, bare.get()), layer_value(3, ref.get())};
  const auto same_layer = SAME(LAYER, layer_current, GVB_IMAGE_LAYER_SIZE);
  over_every_kind(
      "LAYER", [&](chanlsys* c) { return CH_write_layer(c, &layers[0]); },
      [&](chanlsys* c) {
        // Owns the reference; the layer only borrows it for the read. Seed 5 differs from the
        // seeds that were sent.
        RefPtr mine = coordref(5, nullptr);
        LAYER got{};
        got.tag = layers[0].tag;
        got.coordref = mine.get();
        CHECK(CH_read_layer(c, &got) == 0);
        CHECK(got.coordref == mine.get());  // read into the layer's own reference
        // The pointers naturally differ between the two sides, so the sender's is put in before
        // the images are compared. What the reader stored is still reachable through mine and is
        // checked next.
        got.coordref = layers[0].coordref;
        CHECK(same_layer(layers[0], got));
        CHECK(same_coordref(ref.get(), mine.get()));
        return std::string();
      });
  over_every_kind(
      "LAYER list", [&](chanlsys* c) { return CH_write_layer_list(c, layers, 3); },
      [&](chanlsys* c) {
        std::vector<RefPtr> mine;
        LAYER got[4] = {};
        // Each of the four slots gets its own reference, although only three layers arrive, so the
        // whole announced capacity is usable.
        for (int i = 0; i < 4; ++i) {
          mine.push_back(coordref(5, nullptr));
          got[i].coordref = mine.back().get();
          got[i].tag = layers[0].tag;
        }
        int32_t n = 0;
        CHECK(CH_read_layer_list(c, got, 4, &n) == 0 && n == 3);
        for (int i = 0; i < 3; ++i) {
          // The reference has to be compared before the next statement overwrites the pointer to
          // it.
          CHECK(same_coordref(layers[i].coordref, got[i].coordref));
          got[i].coordref = layers[i].coordref;
          CHECK(same_layer(layers[i], got[i]));
        }
        return std::string();
      });
  over_every_kind(
      "LAYER list over the capacity", [&](chanlsys* c) { return CH_write_layer_list(c, layers, 3); },
      [&](chanlsys* c) {
        std::vector<RefPtr> mine;
        // Two slots for three layers. The reader must still take the third layer with its
        // reference text from the stream, or the sentinel would not be found.
        LAYER got[2] = {};
        for (auto& l : got) {
          mine.push_back(coordref(5, nullptr));
          l.coordref = mine.back().get();
        }
        int32_t n = -1;
        CHECK(CH_read_layer_list(c, got, 2, &n) == GVB_CHANNEL_FAILURE && n == -1);
        return std::string();
      });
  // The release 3.0 layout has no layer mask, base layer id or spatial reference id.
  over_every_kind(
      "old LAYER",
      [&](chanlsys* c) { return CH_write_layer(c, &layers[0]); },
      [&](chanlsys* c) {
        RefPtr mine = coordref(5, nullptr);
        LAYER got{};
        got.coordref = mine.get();
        got.tag = layers[0].tag;
        CHECK(CH_read_layer(c, &got) == 0);
        // The reader's srid was 22 before the call (17 plus seed 5), so zero shows that it was
        // reset and not simply left alone.
        CHECK(got.layer_mask == 0 && got.base_layer_id == 0 && mine->srid == 0);
        LAYER expected = layers[0];
        expected.layer_mask = expected.base_layer_id = 0;
        // The same pointer on both sides keeps the reference out of this comparison; its srid was
        // checked above.
        expected.coordref = got.coordref;
        CHECK(same_layer(expected, got));
        return std::string();
      },
      0, 1);

  GV_SPATIALREF sr{0x13, 26917, {}, {}, 26917, ref.get()};
  fill(sr.description, 'd');
  fill(sr.auth_name, 'a');
  const auto same_sr = SAME(GV_SPATIALREF, spatialref, GVB_IMAGE_SPATIALREF_SIZE);
  over_every_kind(
      "GV_SPATIALREF", [&](chanlsys* c) { return CH_write_spatialref(c, &sr); },
      [&](chanlsys* c) {
        GV_SPATIALREF got{};
        got.tag = sr.tag;
        // Ownership moves into the record, as the raw pointer says. After the read it is taken
        // back from the field as it then stands, whichever reference that is.
        got.coordref = coordref(9, nullptr).release();
        CHECK(CH_read_spatialref(c, &got) == 0);
        RefPtr made(got.coordref);
        CHECK(same_coordref(ref.get(), got.coordref));
        CHECK(same_sr(sr, got));
        return std::string();
      });
  const GV_SPATIALREF srs[] = {sr, GV_SPATIALREF{0x13, 1, {}, {}, 0, bare.get()}};
  over_every_kind(
      "GV_SPATIALREF list", [&](chanlsys* c) { return CH_write_spatialref_list(c, srs, 2); },
      [&](chanlsys* c) {
        GV_SPATIALREF got[3] = {};
        got[0].tag = got[1].tag = sr.tag;
        got[0].coordref = coordref(9, nullptr).release();  // the second gets one made by the reader
        int32_t n = 0;
        CHECK(CH_read_spatialref_list(c, got, 3, &n) == 0 && n == 2);
        // Both references are owned from here on, so a failed check below does not leak them.
        RefPtr a(got[0].coordref), b(got[1].coordref);
        b->id = bare->id;  // XDR does not carry it
        CHECK(same_coordref(ref.get(), a.get()) && same_coordref(bare.get(), b.get()));
        CHECK(same_sr(srs[0], got[0]) && same_sr(srs[1], got[1]));
        return std::string();
      });

  // Native kinds carry a raster column's reference and free the reader's own when none comes.
  RASTERCOLUMN rc{};
  rc.tag = 0x14;
  rc.rastercolumn_id = 3;
  fill(rc.description, 'd');
  fill(rc.database_name, 'b');
  fill(rc.owner, 'o');
  fill(rc.table_name, 't');
  fill(rc.raster_column, 'r');
  rc.srid = 26917;
  rc.rastercolumn_mask = 5;
  fill(rc.config_keyword, 'k');
  const auto same_rc = SAME(RASTERCOLUMN, rastercolumn, GVB_IMAGE_RASTERCOLUMN_SIZE);
  for (int32_t kind = 0; kind < 4; ++kind) {
    // Each kind runs two cases: this copy, which has a reference, sent as a single record, and the
    // plain rc without one, sent as a list.
    RASTERCOLUMN with = rc;
    with.coordref = ref.get();
    EXPECT_EQ(exchange(
                  kind, [&](chanlsys* c) { return CH_write_rastercolumn(c, &with); },
                  [&](chanlsys* c) {
                    RASTERCOLUMN got{};
                    got.tag = rc.tag;
                    got.coordref = coordref(4, nullptr).release();
                    CHECK(CH_read_rastercolumn(c, &got) == 0);
                    RefPtr keep(got.coordref);
                    // XDR does not carry the reference, so there the content is not compared; the
                    // other fields are checked on every kind.
                    if (kind != CH_XDR) CHECK(same_coordref(ref.get(), got.coordref));
                    got.coordref = with.coordref;
                    CHECK(same_rc(with, got));
                    return std::string();
                  }),
              "")
        << "RASTERCOLUMN over " << kind_name(kind);
    EXPECT_EQ(exchange(
                  kind, [&](chanlsys* c) { return CH_write_rastercolumn_list(c, &rc, 1); },
                  [&](chanlsys* c) {
                    RASTERCOLUMN got[1] = {};
                    got[0].tag = rc.tag;
                    // Over XDR nothing about a reference arrives, so the slot starts empty there.
                    // The check for null below can then be the same for all kinds.
                    if (kind != CH_XDR) got[0].coordref = coordref(4, nullptr).release();
                    int32_t n = 0;
                    CHECK(CH_read_rastercolumn_list(c, got, 1, &n) == 0 && n == 1);
                    CHECK(got[0].coordref == nullptr);  // freed: the column has none
                    CHECK(same_rc(rc, got[0]));
                    return std::string();
                  }),
              "")
        << "RASTERCOLUMN list over " << kind_name(kind);
  }
}

// Covers records with a variable part that the reader allocates: the lineage of a state and the
// property arrays of a locator. The pattern is to compare first, then free the reader's memory,
// and only then let CHECK return.
TEST(ChannelRecords, StatesAndLocatorsCarryTheirBlocksOverEveryKind) {
  std::vector<unsigned char> block;
  STATE states[3] = {};
  // States 0 and 2 share the lineage held by block, and state 1 has none, so the list also shows
  // that a null lineage stays null between two real ones.
  states[0] = STATE{0x21, 40, {}, 1700000000, 1700000100, 3, lineage_of({0, 12, 40}, block)};
  fill(states[0].owner, 'o');
  states[1] = STATE{0x21, 41, {}, 1, 0, 0, nullptr};
  states[2] = states[0];
  const auto same_state = SAME(STATE, state, GVB_IMAGE_STATE_SIZE);
  auto same_lineage = [&](const STATE& a, const STATE& b) {
    // Two missing lineages are equal, one missing is a difference. Otherwise block.size() bytes
    // are compared, which is right because every lineage sent in this test is that one block.
    if (!a.lineage || !b.lineage) return a.lineage == b.lineage;
    return std::memcmp(a.lineage, b.lineage, block.size()) == 0;
  };
  over_every_kind(
      "STATE", [&](chanlsys* c) { return CH_write_state(c, &states[0]); },
      [&](chanlsys* c) {
        STATE got{};
        got.tag = states[0].tag;
        CHECK(CH_read_state(c, &got) == 0);
        // The verdict is kept in a variable so that the reader's lineage can be freed before any
        // CHECK returns.
        const bool ok = same_lineage(states[0], got);
        std::free(got.lineage);
        got.lineage = states[0].lineage;
        CHECK(ok && same_state(states[0], got));
        return std::string();
      });
  list_round_trip<STATE>(
      "STATE", {states[0], states[1], states[2]}, CH_write_state_list, CH_read_state_list,
      [&](const STATE& a, const STATE& b) {
        STATE shown = b;
        // As with the single state, the pointers are made equal once the content is compared by
        // same_lineage(), so that the image sees only the other fields.
        shown.lineage = a.lineage;
        return same_lineage(a, b) && same_state(a, shown);
      },
      [](STATE& s) { std::free(s.lineage); });

  // The first property has an empty value, the second a name of 32 and a value of 255 characters.
  // The locators below announce at most two properties, so the third entry is not sent and its
  // arrival would be an error.
  const Properties props({"a", std::string(32, 'n'), ""}, {"", std::string(255, 'v'), "x"});
  const GV_LOCATORINFO locator = locator_value(7, &props, 2);
  over_every_kind(
      "locator", [&](chanlsys* c) { return CH_write_locator(c, &locator); },
      [&](chanlsys* c) {
        GV_LOCATORINFO got{};
        // Set by hand, because the single-record path does not go through keep_local().
        std::memcpy(got.tag, GV_LOCATOR_TAG, 4);
        CHECK(CH_read_locator(c, &got) == 0);
        const bool ok = same_locator(locator, got);
        GVS_locator_release(&got);
        CHECK(ok);
        return std::string();
      });
  list_round_trip<GV_LOCATORINFO>("locator",
                                  {locator_value(1, &props, 2), locator_value(2, nullptr, 0), locator_value(3, &props, 1)},
                                  CH_write_locator_list, CH_read_locator_list, same_locator,
                                  [](GV_LOCATORINFO& l) { GVS_locator_release(&l); });
}

namespace {

// Owns one block of fixed-size name slots, released by a single free(). With no names the pointer
// stays null, which the records use for "none". Each name must fit its slot with the terminator,
// as strcpy does not check.
struct Names {
  char** block = nullptr;
  Names(const std::vector<std::string>& names, int32_t slot) {
    if (!names.empty()) GVS_allocate_string_array(&block, static_cast<int32_t>(names.size()), slot);
    for (size_t i = 0; i < names.size(); ++i) std::strcpy(block[i], names[i].c_str());
  }
  ~Names() { std::free(block); }
};

// With n of 0 neither array is touched, so both may be null.
bool same_names(char* const* a, char* const* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (std::strcmp(a[i], b[i]) != 0) return false;
  return true;
}

bool same_text(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// The number of tables is compared first, which keeps the name loop from running past the shorter
// array.
bool same_construct(const GV_SQL_CONSTRUCT& a, const GV_SQL_CONSTRUCT& b) {
  return a.num_tables == b.num_tables && same_names(a.tables, b.tables, a.num_tables) &&
         same_text(a.where_clause, b.where_clause);
}

}  // namespace

// Sends the variable-length descriptions of a query and of table and column definitions. What is
// sent points to local texts and arrays that the test keeps; what is read is allocated by the
// reader and goes back through the matching release function before or despite a failed check.
TEST(ChannelRecords, QueriesConstraintsAndIndexesRoundTripOverEveryKind) {
  // Table names as long as every kind's reader takes (161 on XDR), an empty one, a long clause.
  const Names tables({std::string(XDR_CONSTRUCT_NAME_BOUND, 't'), "", "b alias"}, GV_SQL_TABLE_NAME_SIZE);
  // 5010 characters in all: the ten of the prefix and 5000 behind them.
  const std::string clause = "a = 1 AND " + std::string(5000, 'x');
  // The cast only satisfies the field's type. The construct borrows both the names and the clause,
  // so it is not passed to GVS_construct_release(), unlike the one that is read.
  GV_SQL_CONSTRUCT construct{3, tables.block, const_cast<char*>(clause.c_str())};
  for (int32_t old = 0; old < 2; ++old) {
    over_every_kind(
        "construct", [&](chanlsys* c) { return CH_write_construct(c, &construct); },
        [&](chanlsys* c) {
          GV_SQL_CONSTRUCT got{};
          CHECK(CH_read_construct(c, &got) == 0);
          const bool ok = same_construct(construct, got);
          GVS_construct_release(&got);
          CHECK(ok);
          return std::string();
        },
        0, old);
  }
  over_every_kind(
      "null construct", [&](chanlsys* c) { return CH_write_construct(c, nullptr); },
      [&](chanlsys* c) {
        // A null construct still travels as a record: the reader must succeed and deliver zero
        // tables and null pointers, not fail or wait.
        GV_SQL_CONSTRUCT got{};
        CHECK(CH_read_construct(c, &got) == 0);
        CHECK(got.num_tables == 0 && got.tables == nullptr && got.where_clause == nullptr);
        return std::string();
      });

  const Names columns({std::string(XDR_QUERY_COLUMN_BOUND, 'c'), "b"}, GV_QUERYINFO_COLUMN_SIZE);
  const Names hints({std::string(XDR_QUERY_HINT_BOUND, 'h')}, GV_QUERYINFO_HINT_SIZE);
  const Names query_tables({std::string(GV_SQL_TABLE_NAME_SIZE - 1, 'q')}, GV_SQL_TABLE_NAME_SIZE);
  GV_SQL_CONSTRUCT query_construct{1, query_tables.block, const_cast<char*>("x > 2")};
  GV_QUERYINFO info{};
  // The initialiser leaves the tag alone, so setting it before that call is enough; all other
  // fields have to be set after it.
  std::memcpy(info.tag, GV_QUERYINFO_TAG, 4);
  GVS_initialize_queryinfo(&info);
  info.num_columns = 2;
  info.columns = columns.block;
  // Points to a local construct, so info is not released either; only the description that was
  // read is.
  info.construct = &query_construct;
  info.query_type = 2;
  info.by_clause = const_cast<char*>(" ORDER BY a");
  info.num_hints = 1;
  info.hints = hints.block;
  info.logfile = const_cast<char*>("log_1");
  info.entity_type = 0x1f;
  auto same_info = [](const GV_QUERYINFO& a, const GV_QUERYINFO& b) {
    // When one side lacks a construct, the only accepted result is that the reader delivered one
    // with zero tables. A construct that was sent but did not arrive is a difference.
    const bool constructs = a.construct && b.construct ? same_construct(*a.construct, *b.construct)
                                                      : b.construct && b.construct->num_tables == 0;
    return a.num_columns == b.num_columns && same_names(a.columns, b.columns, a.num_columns) && constructs &&
           a.query_type == b.query_type && same_text(a.by_clause, b.by_clause) && a.num_hints == b.num_hints &&
           same_names(a.hints, b.hints, a.num_hints) && same_text(a.logfile, b.logfile) &&
           a.entity_type == b.entity_type;
  };
  GV_QUERYINFO bare{};
  // After this call the description has no columns, hints, texts or construct, which makes it the
  // smallest one to send.
  GVS_initialize_queryinfo(&bare);
  for (const GV_QUERYINFO* sent : {&info, &bare}) {
    over_every_kind(
        "query description", [&](chanlsys* c) { return CH_write_query_info(c, sent); },
        [&](chanlsys* c) {
          GV_QUERYINFO got{};
          CHECK(CH_read_query_info(c, &got) == 0);
          const bool ok = same_info(*sent, got);
          GVS_queryinfo_release(&got);
          CHECK(ok);
          return std::string();
        });
  }

  // Not in ascending order, so a reader or writer that sorted the bands would be noticed.
  int32_t bands[] = {3, 1, 2};
  GV_RASCONSTRAINT ranged{{'F', 't', 'R', 0}, 2, 3, bands, 1, 0, 1, 7, 9, 0};
  GV_RASCONSTRAINT all{{'F', 't', 'R', 0}, 0, GV_RASCONSTRAINT_ALL_BANDS, nullptr, 0, 0, 0, 0, 0, 2};
  for (const GV_RASCONSTRAINT* sent : {&ranged, &all}) {
    over_every_kind(
        "raster constraint", [&](chanlsys* c) { return CH_write_rasconstraint(c, sent); },
        [&](chanlsys* c) {
          GV_RASCONSTRAINT* got = nullptr;
          CHECK(CH_read_rasconstraint(c, &got) == 0 && got);
          // The reader allocated the constraint; giving it an owner at once lets the checks below
          // return at any point.
          std::unique_ptr<GV_RASCONSTRAINT, void (*)(GV_RASCONSTRAINT*)> owned(got, GVS_rasconstraint_free);
          // A shallow copy whose band pointer is replaced by the sender's, so the image compares
          // the plain fields. The real list is compared next, through got.
          GV_RASCONSTRAINT shown = *got;
          shown.bands = sent->bands;
          CHECK(SAME(GV_RASCONSTRAINT, rasconstraint, GVB_IMAGE_RASCONSTRAINT_SIZE)(*sent, shown));
          // A count above zero means three numbers, 12 bytes, have to match. Otherwise no list was
          // sent, and the reader must leave the pointer null, as the next check demands.
          CHECK(sent->num_bands <= 0 || std::memcmp(got->bands, sent->bands, sizeof bands) == 0);
          CHECK(sent->num_bands > 0 || got->bands == nullptr);
          return std::string();
        });
  }

  const Names index_columns({std::string(GV_INDEX_COLUMN_SIZE - 1, 'c'), "b"}, GV_INDEX_COLUMN_SIZE);
  int32_t ascending[] = {1, 0};
  // The second definition has no columns and null arrays, so the reader must also cope with an
  // empty one behind a full one.
  GV_INDEX_DEF defs[2] = {{2, index_columns.block, {}, 1, ascending}, {0, nullptr, {}, 0, nullptr}};
  fill(defs[0].name, 'i');
  over_every_kind(
      "index definitions", [&](chanlsys* c) { return CH_write_index_def(c, 2, defs); },
      [&](chanlsys* c) {
        int16_t n = 0;
        GV_INDEX_DEF* got = nullptr;
        CHECK(CH_read_index_def(c, &n, &got) == 0 && n == 2);
        std::string failure;
        for (int i = 0; i < 2 && failure.empty(); ++i) {
          const GV_INDEX_DEF &a = defs[i], &b = got[i];
          // Each ascending entry has 4 bytes, so two columns compare 8. With no columns that
          // comparison is skipped, because the pointers may be null.
          if (a.num_columns != b.num_columns || std::strcmp(a.name, b.name) || a.unique != b.unique ||
              !same_names(a.columns, b.columns, a.num_columns) ||
              (a.num_columns && std::memcmp(a.ascending, b.ascending, 4 * a.num_columns)))
            failure = "definition " + std::to_string(i) + " differs";
        }
        // Needs the count to release what belongs to each definition. It comes after the loop,
        // which reports through failure instead of returning.
        GVS_index_defs_free(n, got);
        return failure;
      });

  column_def cols[2] = {{{}, 5, 255, 0, 1, 3}, {{}, 2, 4, 0, 0, 1}};
  std::memset(cols[0].name, 'n', sizeof cols[0].name);  // a name of 32 characters has no terminator
  std::strcpy(cols[1].name, "id");
  for (int32_t old = 0; old < 2; ++old) {
    over_every_kind(
        "column definitions", [&](chanlsys* c) { return CH_write_column_def(c, 2, cols); },
        [&](chanlsys* c) {
          int16_t n = 0;
          column_def* got = nullptr;
          CHECK(CH_read_column_def(c, &n, &got) == 0 && n == 2);
          // The whole array is released by one free(), so a unique_ptr with std::free covers the
          // early returns.
          std::unique_ptr<column_def, void (*)(void*)> owned(got, std::free);
          for (int i = 0; i < 2; ++i) {
            column_def expected = cols[i];
            if (old) expected.rowid_type = 3;  // the release 3.0 form has no row-id kind
            // Either equality is enough. Identical bytes settle it directly; otherwise the images
            // decide, which ignore differences in padding.
            CHECK(std::memcmp(&expected, &got[i], sizeof expected) == 0 ||
                  SAME(column_def, column_def_current, GVB_IMAGE_COLUMN_DEF_SIZE)(expected, got[i]));
          }
          return std::string();
        },
        0, old);
  }
}

namespace {

// Lets a unique_ptr release a shape through the library, together with what the library keeps in
// it.
struct ShapeFree {
  void operator()(GmShape* s) const { GmShapeFree(s); }
};
using Shape = std::unique_ptr<GmShape, ShapeFree>;

// Builds a line whose values follow from the index: point 2 is (20, -2), with z 102 and measure
// -2. The z and measure arrays exist only on request.
Shape line(int32_t n, bool z, bool m) {
  GmShape* s = nullptr;
  EXPECT_EQ(GmShapeCreate(nullptr, &s), 0);
  EXPECT_EQ(GmsShapeAllocate(s, n, z, m), 0);
  for (int32_t i = 0; i < n; ++i) {
    s->pts[i] = GmPoint{i * 10, -i};
    if (z) s->z[i] = 100 + i;
    if (m) s->m[i] = -i;
  }
  // The allocation provides the arrays; the number of points in use, the entity and the envelope
  // are set by hand here.
  s->numofpts = n;
  s->entity = GM_LINE;
  s->fid = 42;
  // For three points this gives {0, -2, 20, 0}. For none it gives {0, 1, -10, 0}, which encloses
  // nothing but still has to arrive unchanged.
  s->envelope = {0, -(n - 1), (n - 1) * 10, 0};
  s->length = 12.5;
  return Shape(s);
}

// The first shape is what is expected and decides what is compared: z values or measures that only
// b has are ignored, while those that a has must be present in b.
std::string same_points(const GmShape& a, const GmShape& b) {
  CHECK(a.fid == b.fid && a.numofpts == b.numofpts && a.entity == b.entity && a.length == b.length);
  CHECK(std::memcmp(&a.envelope, &b.envelope, sizeof a.envelope) == 0);
  const size_t n = static_cast<size_t>(a.numofpts);
  // An empty shape may have no point array, so memcmp is called only when there are points.
  CHECK(n == 0 || std::memcmp(a.pts, b.pts, n * sizeof(GmPoint)) == 0);
  CHECK(!a.z || (b.z && std::memcmp(a.z, b.z, n * 4) == 0));
  CHECK(!a.m || (b.m && std::memcmp(a.m, b.m, n * 4) == 0));
  return "";
}

}  // namespace

// Checks both modes of the feature reader, chosen by its last argument: with 1 it makes room
// itself, with 0 it must manage with the arrays the caller brought. For the second mode the arrays
// differ from what was sent in kind or in size.
TEST(ChannelRecords, FeaturesTravelWithTheirPointsOverEveryKind) {
  const Shape full = line(1000, true, true);
  const Shape flat = line(3, false, false);
  const Shape empty = line(0, false, false);
  for (const GmShape* sent : {full.get(), flat.get(), empty.get()}) {
    over_every_kind(
        "feature read with allocation", [&](chanlsys* c) { return CH_writef(c, sent); },
        [&](chanlsys* c) {
          // Starts without points, z values or measures, so whatever arrives needs arrays that the
          // reader makes.
          Shape got = line(0, false, false);
          CHECK(CH_readf(c, got.get(), 1) == 0);
          return same_points(*sent, *got);
        });
  }
  // Into the caller's arrays: z values the caller has no array for are dropped, and a measure
  // array the sender lacks is cleared.
  over_every_kind(
      "feature into the caller's arrays", [&](chanlsys* c) { return CH_writef(c, full.get()); },
      [&](chanlsys* c) {
        Shape got = line(1000, false, true);
        // Both shapes come from line() and would have 0 here, so the 77 is what shows that the
        // measure was really written.
        got->m[0] = 77;
        CHECK(CH_readf(c, got.get(), 0) == 0);
        CHECK(got->z == nullptr);
        // The expected result is the sent shape without z values. The copy is shallow and only its
        // pointer is cleared, so full keeps its array.
        GmShape shown = *full;
        shown.z = nullptr;
        return same_points(shown, *got);
      });
  over_every_kind(
      "feature without measures into an array with measures", [&](chanlsys* c) { return CH_writef(c, flat.get()); },
      [&](chanlsys* c) {
        // Room for five points when three arrive. The measure at index 2 was -2 and has to become
        // 0, although the sender has no measures to send.
        Shape got = line(5, false, true);
        CHECK(CH_readf(c, got.get(), 0) == 0);
        CHECK(got->m[0] == 0 && got->m[2] == 0);
        return same_points(*flat, *got);
      });
  // More points than the caller's arrays hold: refused, and the points are dropped.
  over_every_kind(
      "feature larger than the caller's arrays", [&](chanlsys* c) { return CH_writef(c, full.get()); },
      [&](chanlsys* c) {
        // Ten places for 1000 points. The reader must take all the remaining points from the
        // stream before it answers, as the sentinel comes behind them.
        Shape got = line(10, false, false);
        CHECK(CH_readf(c, got.get(), 0) == GVB_CHANNEL_FAILURE);
        return std::string();
      });
}

// Sends four filters in one array: one by shape, and three by id that differ in method and
// relation text. The array comes back as memory of the reader's making, so the differences are
// collected in a string and everything is freed before the lambda returns.
TEST(ChannelRecords, FilterArraysCarryTextsShapesAndReferencesOverEveryKind) {
  RefPtr ref = coordref(0, "GEOGCS[\"x\"]");
  Shape shape = line(4, true, false);
  // From here the reference belongs to the shape, while the filter below only borrows the shape.
  shape->coordref = ref.release();
  GVS_SEARCH_FILTER filters[4] = {};
  fill(filters[0].table, 't');
  fill(filters[0].column, 'c');
  filters[0].filter_type = GV_SHAPE_FILTER;
  filters[0].shape = shape.get();
  filters[0].method = SM_AI;
  filters[0].truth = 1;
  std::strcpy(filters[1].table, "ids");
  filters[1].filter_type = GV_ID_FILTER;
  filters[1].fid = 17;
  fill(filters[1].id_table, 'i');
  filters[1].method = SM_CBM;
  // The compiled text travels (the longest a compiled text is), never the caller's.
  std::string text(255, 'r');
  char callers[] = "the caller's text";
  // A different text from the compiled one, so sending the wrong field makes the comparison of the
  // relation texts fail.
  filters[1].relation_text = callers;
  filters[1].compiled_relation = text.data();
  // A copy of the id filter whose method and texts are then changed. It stands between two filters
  // that do have a text, empty or not, so a text wrongly expected here would shift the rest.
  filters[2] = filters[1];
  filters[2].method = SM_ENVP;
  filters[2].relation_text = filters[2].compiled_relation = nullptr;
  // Method 16 with an empty text: what its record announces is what comes.
  char empty_text[] = "";
  filters[3] = filters[1];
  filters[3].compiled_relation = empty_text;
  for (int32_t old = 0; old < 2; ++old) {
    over_every_kind(
        "filter array",
        [&](chanlsys* c) { return CH_write_filter_array(c, 4, filters); },
        [&](chanlsys* c) {
          int16_t n = 0;
          GVS_SEARCH_FILTER* got = nullptr;
          CHECK(CH_read_filter_array(c, &n, &got) == 0 && n == 4);
          std::string failure;
          for (int i = 0; i < 4 && failure.empty(); ++i) {
            // The tests below form one chain, so each filter gives at most one message, and the
            // loop ends with the first difference.
            const GVS_SEARCH_FILTER &a = filters[i], &b = got[i];
            if (std::strcmp(a.table, b.table) || std::strcmp(a.column, b.column) || a.filter_type != b.filter_type ||
                a.method != b.method || a.truth != b.truth)
              failure = "filter " + std::to_string(i) + " differs";
            else if (a.filter_type == GV_ID_FILTER && (a.fid != b.fid || std::strcmp(a.id_table, b.id_table)))
              failure = "id filter " + std::to_string(i) + " differs";
            else if (!old && a.method == SM_CBM && !same_text(a.compiled_relation, b.relation_text))
              failure = "relation text differs";
            else if (a.filter_type == GV_SHAPE_FILTER) {
              failure = same_points(*a.shape, *b.shape);
              GmCoordRef expected = *a.shape->coordref;
              // The old layout has no spatial reference id, so the sent value, 17 for seed 0, is
              // expected to arrive as 0.
              if (old) expected.srid = 0;
              expected.id = b.shape->coordref->id;  // XDR does not carry it
              if (failure.empty() && !same_coordref(&expected, b.shape->coordref)) failure = "filter reference differs";
            }
          }
          // The shapes go before the array, since the pointers to them lie inside it. Only shape
          // filters have one to free.
          for (int i = 0; i < n; ++i)
            if (got[i].filter_type == GV_SHAPE_FILTER) GmShapeFree(got[i].shape);
          std::free(got);
          return failure;
        },
        0, old);
  }
}

// Texts longer than their field are refused by the native readers, which take the rest of the
// record so that the next value arrives intact (the XDR writers refuse them before sending).
TEST(ChannelRecords, AnOverlongTextRefusesTheRecordAndKeepsTheStreamInStep) {
  // As many characters as the slot has bytes, so the terminator no longer fits: one more than the
  // longest name allowed.
  const std::string too_long(GV_SQL_TABLE_NAME_SIZE, 't');
  // The second name is short and valid. It still has to be taken from the stream after the first
  // one is refused, and so does the where clause behind it.
  char* names[] = {const_cast<char*>(too_long.c_str()), const_cast<char*>("b")};
  GV_SQL_CONSTRUCT construct{2, names, const_cast<char*>("a = 1")};
  const std::string value(GV_LOCATOR_PROPERTY_VALUE_SIZE, 'v');
  char* pname[] = {const_cast<char*>("p")};
  char* pvalue[] = {const_cast<char*>(value.c_str())};
  GV_LOCATORINFO locator = locator_value(1, nullptr, 0);
  // The arrays are set by hand because the Properties helper copies into slots of fixed size,
  // which this value would overrun.
  locator.num_properties = 1;
  locator.property_names = pname;
  locator.property_values = pvalue;
  const std::string column(GV_INDEX_COLUMN_SIZE, 'c');
  char* cname[] = {const_cast<char*>(column.c_str())};
  int32_t asc[] = {1};
  GV_INDEX_DEF def{1, cname, "i", 0, asc};
  for (int32_t kind = 0; kind < 4; ++kind) {
    if (kind == CH_XDR) continue;  // below: the XDR writers refuse these before sending
    EXPECT_EQ(exchange(
                  kind, [&](chanlsys* c) { return CH_write_construct(c, &construct); },
                  [&](chanlsys* c) {
                    GV_SQL_CONSTRUCT got{};
                    CHECK(CH_read_construct(c, &got) == GVB_CHANNEL_FAILURE);
                    // A refused construct leaves nothing for the caller to release, so the
                    // pointers must be null.
                    CHECK(got.tables == nullptr && got.where_clause == nullptr);
                    return std::string();
                  }),
              "")
        << "construct over " << kind_name(kind);
    EXPECT_EQ(exchange(
                  kind, [&](chanlsys* c) { return CH_write_locator_list(c, &locator, 1); },
                  [&](chanlsys* c) {
                    GV_LOCATORINFO got{};
                    int32_t n = -1;
                    CHECK(CH_read_locator_list(c, &got, 1, &n) == GVB_CHANNEL_FAILURE);
                    // The overlong value comes after a valid name, so this also shows that the
                    // names read before it are not left with the caller.
                    CHECK(got.property_names == nullptr && got.property_values == nullptr);
                    return std::string();
                  }),
              "")
        << "locator over " << kind_name(kind);
    EXPECT_EQ(exchange(
                  kind, [&](chanlsys* c) { return CH_write_index_def(c, 1, &def); },
                  [&](chanlsys* c) {
                    int16_t n = -1;
                    GV_INDEX_DEF* got = nullptr;
                    CHECK(CH_read_index_def(c, &n, &got) == GVB_CHANNEL_FAILURE && got == nullptr);
                    return std::string();
                  }),
              "")
        << "index definitions over " << kind_name(kind);
  }
  // On XDR the construct's writer takes names up to 194 characters, its reader up to 161.
  EXPECT_EQ(exchange(
                CH_XDR, [&](chanlsys* c) { return CH_write_construct(c, &construct); },
                [](chanlsys* c) {
                  GV_SQL_CONSTRUCT got{};
                  CHECK(CH_read_construct(c, &got) == GVB_CHANNEL_FAILURE && got.tables == nullptr);
                  return std::string();
                }),
            "");
  for (const auto& write : std::vector<Writer>{[&](chanlsys* c) { return CH_write_locator(c, &locator); },
                                               [&](chanlsys* c) { return CH_write_index_def(c, 1, &def); }}) {
    // The writer is expected to refuse, and the reader takes nothing. The sentinel must then be
    // the first thing to arrive, which shows that no part of the record was sent.
    EXPECT_EQ(exchange(CH_XDR, write, [](chanlsys*) { return std::string(); }, GVB_CHANNEL_FAILURE), "");
  }
}

// Checks the helpers without a channel. The locator part builds up faults step by step and expects
// the code of the check that comes first, so the order of its statements matters. The initialisers
// run on memory filled with a pattern, where a field they skip would keep it.
TEST(QueryRecordHelpers, LocatorChecksAndRecordInitialisers) {
  // Arrays instead of literals, because the name is emptied further down by writing into it.
  char n0[] = "p", v0[] = "";
  char* names[] = {n0};
  char* values[] = {v0};
  GV_LOCATORINFO l = locator_value(1, nullptr, 0);
  EXPECT_EQ(GVS_verify_locator(nullptr), GVB_INVALID_POINTER);
  EXPECT_EQ(GVS_verify_locator(&l), 0);
  l.type = 3;
  EXPECT_EQ(GVS_verify_locator(&l), GVS_INVALID_LOCATOR_TYPE);
  // Type 0 is accepted, as type 2 was above, while 3 is refused.
  l.type = 0;
  l.num_properties = 1;
  l.property_names = names;
  l.property_values = values;
  EXPECT_EQ(GVS_verify_locator(&l), 0) << "an empty value is a value";
  n0[0] = '\0';
  EXPECT_EQ(GVS_verify_locator(&l), GVB_INVALID_PARAM_VALUE);
  values[0] = nullptr;
  EXPECT_EQ(GVS_verify_locator(&l), GVB_INVALID_PARAM_VALUE);
  // The faulty property is still there; getting the category's code shows that the category is
  // checked before the properties.
  l.category[0] = '\0';
  EXPECT_EQ(GVS_verify_locator(&l), GVS_INVALID_LOCATOR_CATEGORY);
  l.name[0] = '\0';
  EXPECT_EQ(GVS_verify_locator(&l), GVS_INVALID_LOCATOR_NAME) << "the name is checked first";

  GV_QUERYINFO q;
  // Every byte becomes nonzero, so the zeros and null pointers expected below can come only from
  // the initialiser. The tag is put in afterwards, since this would overwrite it.
  std::memset(&q, 0x5a, sizeof q);
  std::memcpy(q.tag, GV_QUERYINFO_TAG, 4);
  GVS_initialize_queryinfo(&q);
  EXPECT_STREQ(q.tag, GV_QUERYINFO_TAG) << "the tag stays";
  EXPECT_EQ(q.query_type, 4);
  EXPECT_TRUE(q.num_columns == 0 && !q.columns && !q.construct && !q.by_clause && q.num_hints == 0 && !q.hints &&
              !q.logfile && q.entity_type == 0);
  // Null must be accepted without effect; the test passes by getting past this line.
  GVS_initialize_queryinfo(nullptr);

  RASTERATTR attr;
  std::memset(&attr, 0x5a, sizeof attr);
  GVS_rasterattr_clear(&attr);
  EXPECT_EQ(attr.compression_type, -1);
  EXPECT_EQ(attr.pyramid_level, -1);
  EXPECT_EQ(attr.raster_id, 0);
  EXPECT_EQ(attr.colormap_length, 0);
  // The cleared extent is not all zeros: its minimum starts at 2147483647, the largest 32-bit
  // integer, and its maximum at 0.
  EXPECT_EQ(attr.extent.minx, 2147483647.0);
  EXPECT_EQ(attr.extent.maxy, 0.0);

  auto* c = static_cast<GV_RASCONSTRAINT*>(std::calloc(1, sizeof(GV_RASCONSTRAINT)));
  // Room for two 32-bit numbers. They stay unset, because only the release of the memory is
  // tested.
  c->bands = static_cast<int32_t*>(std::malloc(8));
  GVS_rasconstraint_free(c);  // the band list with the record (the sanitizers see a leak otherwise)
  GVS_rasconstraint_free(nullptr);
}

// Readers of 16-bit counted records and of counted names refuse a negative count and take
// nothing more, so the next value arrives intact.
TEST(ChannelRecords, NegativeCountsAreRefusedInStep) {
  // Each writer sends just a count, in the width its reader takes first: 16 bits for the first
  // three cases, a long for the construct and the query description. The sentinel comes right
  // behind it.
  const struct {
    const char* name;
    Writer write;
    Reader read;
  } cases[] = {
      {"column definitions", [](chanlsys* c) { return CH_write_short(c, -1); },
       [](chanlsys* c) {
         int16_t n = 0;
         column_def* got = nullptr;
         CHECK(CH_read_column_def(c, &n, &got) == GVB_CHANNEL_FAILURE && got == nullptr);
         return std::string();
       }},
      {"filter array", [](chanlsys* c) { return CH_write_short(c, -3); },
       [](chanlsys* c) {
         int16_t n = 0;
         GVS_SEARCH_FILTER* got = nullptr;
         CHECK(CH_read_filter_array(c, &n, &got) == GVB_CHANNEL_FAILURE && got == nullptr);
         return std::string();
       }},
      {"index definitions", [](chanlsys* c) { return CH_write_short(c, INT16_MIN); },
       [](chanlsys* c) {
         // The count sent here is -32768, the smallest 16-bit number, whose positive counterpart
         // does not fit 16 bits. It has to be refused like any other negative count.
         int16_t n = 0;
         GV_INDEX_DEF* got = nullptr;
         CHECK(CH_read_index_def(c, &n, &got) == GVB_CHANNEL_FAILURE && got == nullptr);
         return std::string();
       }},
      {"construct", [](chanlsys* c) { return CH_write_long(c, -5); },
       [](chanlsys* c) {
         GV_SQL_CONSTRUCT got{};
         CHECK(CH_read_construct(c, &got) == GVB_CHANNEL_FAILURE && got.tables == nullptr);
         return std::string();
       }},
      {"query description", [](chanlsys* c) { return CH_write_long(c, -1); },
       [](chanlsys* c) {
         GV_QUERYINFO got{};
         CHECK(CH_read_query_info(c, &got) == GVB_CHANNEL_FAILURE && got.columns == nullptr);
         return std::string();
       }},
  };
  // The expected write result stays at its default of 0, because sending the bare count succeeds;
  // the refusal is the reader's.
  for (const auto& k : cases) over_every_kind(k.name, k.write, k.read);
}
