// Native record images, field by field at their fixed offsets (see gvb_records_image.h).
//
// Each record has one field list, `fields(io, record)`, that serves both directions: a Writer
// stores the record's fields into the image and a Reader loads them back. The list also says
// what does not travel as a plain field: the words local to each side (sent, kept by the
// reader), the pointer slots (sent as 1 or 0, announcing data to follow), and the values a
// reader sets itself for words its image form lacks.
#include "system/gvb_records_image.h"

#include <string.h>

#include <bit>
#include <concepts>
#include <type_traits>

#include "system/gvb_status.h"

namespace {

// Images are little-endian: a word is copied as it stands on such a host, swapped on another.
template <class T>
T little_endian(T v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  // The callers in this file pass 4- and 8-byte words only. A 2-byte type would fall through to
  // the 64-bit swap, which is why the i16 methods put their two bytes together by hand.
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  return __builtin_bswap64(v);
}

// Stores fields at offsets of an image whose bytes start zeroed.
class Writer {
 public:
  // The writer neither owns the bytes nor checks bounds. write_image zeroes the whole image before
  // it makes a writer, and the offsets in each field list must stay within that size.
  explicit Writer(unsigned char* bytes) : p_(bytes) {}
  Writer shifted(size_t at) const { return Writer(p_ + at); }

  void u32(size_t at, uint32_t v) {
    v = little_endian(v);
    // Copied with memcpy because neither the image nor the offset has to be aligned for a word.
    memcpy(p_ + at, &v, 4);
  }
  void i32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void i16(size_t at, int16_t v) {
    // Low byte first on every host, so no swap is needed: -2 is 0xFFFE and is stored as FE FF.
    p_[at] = static_cast<unsigned char>(v);
    p_[at + 1] = static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8);
  }
  void f64(size_t at, double v) {
    // The bit pattern travels unchanged, so no value is rounded or converted on the way.
    const uint64_t bits = little_endian(std::bit_cast<uint64_t>(v));
    memcpy(p_ + at, &bits, 8);
  }
  // The string up to its terminator (at most N - 1 characters); the rest stays zero. On a
  // little-endian host it goes a word at a time, the word with the terminator cut after it.
  template <size_t N>
  void chars(size_t at, const char (&field)[N]) {
    // The last byte of the field is left alone and so stays zero, which guarantees a terminator in
    // the image even when the source field has none.
    constexpr size_t most = N - 1;
    unsigned char* to = p_ + at;
    // The word loop below needs the first character in the lowest byte of the word, which holds
    // only on a little-endian host.
    if constexpr (std::endian::native != std::endian::little) {
      memcpy(to, field, strnlen(field, most));
      return;
    }
    size_t i = 0;
    // The bound keeps each 8-byte load inside the first N - 1 characters. For N = 32 it takes the
    // words at 0, 8 and 16, and the byte loop takes characters 24 to 30.
    for (; i + 8 <= most; i += 8) {
      uint64_t word;
      memcpy(&word, field + i, 8);
      // Sets the top bit of each zero byte. A borrow can also mark a byte above a real zero, but
      // never one below the first, so only the lowest mark may be relied on.
      const uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
      if (zero != 0) {  // the lowest marked byte is the first zero
        // For "abc" and its terminator the lowest mark is bit 31, and 31 / 8 gives 3 characters
        // kept; the mask is then ~0 >> 40, or 0xFFFFFF.
        const int kept = __builtin_ctzll(zero) / 8;
        // Whatever lies behind the terminator in the source field is cleared here, so old memory
        // contents are not sent. The test for 0 avoids a shift by 64, which is undefined.
        word &= kept == 0 ? 0 : ~0ull >> (64 - 8 * kept);
        memcpy(to + i, &word, 8);
        return;
      }
      memcpy(to + i, &word, 8);
    }
    // At most seven characters are left over here. For N = 33 the words cover all 32 characters
    // and this loop does nothing.
    for (; i < most && field[i] != '\0'; ++i) to[i] = static_cast<unsigned char>(field[i]);
  }
  // A name that may fill its whole field, with no terminator then.
  template <size_t N>
  void full_chars(size_t at, const char (&field)[N]) {
    // The limit is N and not N - 1, so a 32-character name in a 32-byte field keeps its last
    // character. The matching reader must be full_chars too, since chars would replace that
    // character by a terminator.
    memcpy(p_ + at, field, strnlen(field, N));
  }
  // A word local to each side: sent as it is, the reader keeps its own.
  void local_i32(size_t at, int32_t v) { i32(at, v); }
  void local_u32(size_t at, uint32_t v) { u32(at, v); }
  template <size_t N>
  void local_chars(size_t at, const char (&field)[N]) {
    chars(at, field);
  }
  // A pointer means nothing to the peer: its slot carries 1 when it is set.
  void pointer(size_t at, const void* set, int /*announces*/ = 0) { u32(at, set ? 1 : 0); }
  // A text pointer counts as set only when the text is not empty.
  void text(size_t at, const char* text, int /*announces*/) { u32(at, text && text[0] ? 1 : 0); }
  // A word the image form lacks: nothing is sent.
  template <class Field, class Value>
  void reader_sets(const Field&, Value) {}

 private:
  // Borrowed from the caller; shifted copies point into the same image.
  unsigned char* p_;
};

// Loads fields from an image and gathers the bits of the data it announces to follow.
class Reader {
 public:
  // A reader has no length to check against: the caller must supply an image of the full size for
  // the form being read.
  explicit Reader(const unsigned char* bytes) : p_(bytes) {}
  // The copy starts with its own follows at 0; bits gathered in it do not come back to this
  // reader.
  Reader shifted(size_t at) const { return Reader(p_ + at); }

  // Only pointer() sets bits here, directly or through text(), and read_image returns them to the
  // caller.
  int follows = 0;  // GVB_IMAGE_FOLLOWS_ bits

  void u32(size_t at, uint32_t& field) const { field = word(at); }
  void i32(size_t at, int32_t& field) const { field = static_cast<int32_t>(word(at)); }
  void i16(size_t at, int16_t& field) const {
    // The bytes are joined as an int and then narrowed, which restores the sign: FE FF becomes
    // 0xFFFE and then -2.
    field = static_cast<int16_t>(p_[at] | (p_[at + 1] << 8));
  }
  void f64(size_t at, double& field) const {
    uint64_t bits;
    memcpy(&bits, p_ + at, 8);
    field = std::bit_cast<double>(little_endian(bits));
  }
  // Always terminated, whatever the peer put into the field.
  void chars(size_t at, char* field, size_t width) const {
    // Copies the bytes after a terminator as well; they do no harm to the string, but two equal
    // strings may differ in the bytes behind it.
    memcpy(field, p_ + at, width - 1);
    field[width - 1] = '\0';
  }
  // Takes the width from the array itself. The form with an explicit width serves an image field
  // that is narrower than the record's field.
  template <size_t N>
  void chars(size_t at, char (&field)[N]) const {
    chars(at, field, N);
  }
  // A name that may fill its whole field: all of it, bytes after a terminator zeroed.
  template <size_t N>
  void full_chars(size_t at, char (&field)[N]) const {
    // The search stops at N, so a name without a terminator does not run into the next field of
    // the image.
    const size_t length = strnlen(reinterpret_cast<const char*>(p_ + at), N);
    memcpy(field, p_ + at, length);
    memset(field + length, 0, N - length);
  }
  // The local_ methods do nothing on reading, so these fields keep what the record held before the
  // call. A record fresh from the stack must have them set by the caller.
  template <class Field>
  void local_i32(size_t, const Field&) const {}
  template <class Field>
  void local_u32(size_t, const Field&) const {}
  template <class Field>
  void local_chars(size_t, const Field&) const {}
  // The reader's own pointer stays; a set slot announces what follows.
  template <class Field>
  void pointer(size_t at, const Field&, int announces = 0) {
    // Any value other than 0 counts as set. With announces at 0 the slot is not looked at, so it
    // has no effect on the record or on the result.
    if (announces != 0 && word(at) != 0) follows |= announces;
  }
  template <class Field>
  void text(size_t at, const Field& field, int announces) {
    // The sender has already turned an empty text into 0, so on this side a text slot is an
    // ordinary pointer slot.
    pointer(at, field, announces);
  }
  // The writer's version is empty and takes the field as const, which lets the same field list
  // compile for a const record.
  template <class Field, class Value>
  void reader_sets(Field& field, Value value) const {
    field = value;
  }

 private:
  uint32_t word(size_t at) const {
    uint32_t v;
    // Goes through memcpy for the same reason as the writer: the offset may not be aligned in
    // memory.
    memcpy(&v, p_ + at, 4);
    return little_endian(v);
  }

  const unsigned char* p_;
};

// A record, written (const) or read.
template <class R, class Record>
concept RecordOf = std::same_as<std::remove_const_t<R>, Record>;

// Consecutive fields of one kind from `at` on.
template <class IO, class... Field>
void i32s(IO& io, size_t at, Field&... fields) {
  ((io.i32(at, fields), at += 4), ...);
}
// The comma fold runs from left to right, so the order of the arguments is the layout. Four
// doubles from 72 land at 72, 80, 88 and 96; a field put in between moves all those after it.
template <class IO, class... Field>
void f64s(IO& io, size_t at, Field&... fields) {
  ((io.f64(at, fields), at += 8), ...);
}

// A record inside a record, from `at` on.
template <class IO, class R>
void nested(IO& io, size_t at, R& record) {
  // The part is a separate reader whose follows bits are dropped. That is fine for the envelopes,
  // grid statistics and registration nested here, as they announce nothing; a record that
  // announces data would lose its bits.
  IO part = io.shifted(at);
  // The overload is chosen when the template is instantiated. It is found although it is declared
  // further down, because Writer and Reader live in the same unnamed namespace.
  fields(part, record);
}

// The constraint accepts the record both as const, for writing, and as non-const, for reading, and
// it keeps the overloads for the different records apart.
template <class IO, RecordOf<GmEnvelope> R>
void fields(IO& io, R& e) {
  i32s(io, 0, e.minx, e.miny, e.maxx, e.maxy);
}

// Unlike GmEnvelope, which takes 16 bytes of 32-bit integers, this envelope takes 32 bytes of
// doubles.
template <class IO, RecordOf<GV_ENVELOPE> R>
void fields(IO& io, R& e) {
  f64s(io, 0, e.minx, e.miny, e.maxx, e.maxy);
}

template <class IO, RecordOf<GmShape> R>
void fields(IO& io, R& s) {
  io.local_u32(0, s.tag);
  io.i32(4, s.header);
  io.i32(8, s.fid);
  // Must come before the pointer slots: on reading, the point count loaded here decides whether
  // the z and measure slots may announce anything.
  io.i32(12, s.numofpts);
  // Two bytes only; 18 and 19 stay zero so that the envelope starts at 20.
  io.i16(16, s.entity);
  nested(io, 20, s.envelope);
  io.i32(36, s.calc_flags);
  io.i32(40, s.header_spare[0]);
  io.i32(44, s.header_spare[1]);
  io.i32(48, s.header_spare[2]);
  // The header words end at 52, and the doubles start at the next multiple of 8, which leaves 52
  // to 55 zero.
  io.f64(56, s.area);
  io.f64(64, s.length);
  const bool points = s.numofpts != 0;  // no points, so nothing follows
  // Sent as a flag but given no follows bit, so a reader learns about the points from numofpts and
  // not from this slot. The coordref slot at 92 is passed over in the same way.
  io.pointer(72, s.pts);
  io.pointer(76, s.z, points ? GVB_IMAGE_FOLLOWS_Z : 0);
  io.pointer(80, s.m, points ? GVB_IMAGE_FOLLOWS_MEASURES : 0);
  io.local_i32(84, s.capacity);
  io.local_u32(88, s.flags);
  io.pointer(92, s.coordref);
}

template <class IO, RecordOf<POINT3D> R>
void fields(IO& io, R& p) {
  i32s(io, 0, p.x, p.y, p.z);
}

template <class IO, RecordOf<GV_DATE> R>
void fields(IO& io, R& d) {
  // Nine 32-bit words, 36 bytes, in the member order of the C library's struct tm.
  i32s(io, 0, d.tm_sec, d.tm_min, d.tm_hour, d.tm_mday, d.tm_mon, d.tm_year, d.tm_wday, d.tm_yday,
       d.tm_isdst);
}

// The three numbers of a release and its protocol release; the description between them.
template <class IO, RecordOf<RELEASE> R>
void release_numbers(IO& io, R& r, size_t protocol_at) {
  // Kept apart from the description because the protocol release moves with its width: 12 + 96
  // gives 108 in the current form, and 12 + 64 gives 76 in the old one.
  i32s(io, 0, r.major, r.minor, r.bug);
  io.i32(protocol_at, r.protocol_release);
}

template <class IO, RecordOf<RELEASE> R>
void fields(IO& io, R& r) {
  release_numbers(io, r, 108);
  io.chars(12, r.desc);
}

template <class IO, RecordOf<LAYER> R>
void fields(IO& io, R& l, bool old_form) {
  io.local_i32(0, l.tag);
  io.i32(4, l.layer_id);
  nested(io, 8, l.extent);
  io.chars(40, l.description);
  io.f64(104, l.grid_size1);
  io.f64(112, l.grid_size2);
  io.f64(120, l.grid_size3);
  io.i32(128, l.layer_config);
  io.chars(132, l.database_name);
  io.chars(164, l.owner);
  io.chars(196, l.table_name);
  io.chars(356, l.spatial_column);
  io.i32(388, l.creation_date);
  io.i32(392, l.privileges);
  io.chars(396, l.config_keyword);
  io.i32(428, l.optimal_array_size);
  io.i32(432, l.stats_date);
  io.u32(436, l.minimum_id);
  // The slot is written but yields no follows bit, and the record's own coordref stays as it was.
  // The caller has to know by other means whether a reference comes after the layer.
  io.pointer(440, l.coordref);
  // The old image ends at 444, right after the coordref slot. Reading the two words below from it
  // would run past its end, so the reader sets them to 0.
  if (old_form) {
    io.reader_sets(l.layer_mask, 0);
    io.reader_sets(l.base_layer_id, 0);
  } else {
    io.i32(444, l.layer_mask);
    io.i32(448, l.base_layer_id);
  }
}

template <class IO, RecordOf<GmCoordRef> R>
void fields(IO& io, R& c, bool old_form) {
  io.local_u32(0, c.tag);
  io.i32(4, c.id);
  // Thirteen doubles in a row, from 8 up to 112, where srtext_size follows without a gap.
  f64s(io, 8, c.falsex, c.falsey, c.xyunits, c.xyhalfsu, c.xyround, c.zoffset, c.zunits, c.zhalfsu,
       c.zround, c.moffset, c.munits, c.mhalfsu, c.mround);
  io.local_i32(112, c.srtext_size);
  // Reading leaves srtext and srtext_size as the record had them and only reports that a
  // description follows, so the caller must fetch the text and store it.
  io.text(116, c.srtext, GVB_IMAGE_FOLLOWS_DESCRIPTION);
  if (old_form) {
    io.reader_sets(c.srid, 0);
  } else {
    io.i32(120, c.srid);
  }
}

template <class IO, RecordOf<GV_GRID_STATS> R>
void fields(IO& io, R& g) {
  i32s(io, 0, g.index_records, g.features, g.max_features_per_cell, g.grid_cells,
       g.features_in_one_cell);
  // The eight counts run from 20 to 52, and 52 is the step between the levels in S_INDEX_STATS;
  // the two numbers must change together.
  for (int i = 0; i < 8; ++i) io.i32(20 + 4 * i, g.group_counts[i]);
}

template <class IO, RecordOf<S_INDEX_STATS> R>
void fields(IO& io, R& s) {
  io.chars(0, s.table_name);
  io.chars(226, s.spatial_column);
  // The two names end at 226 + 32 = 258, so 258 and 259 stay zero in front of this word.
  io.i32(260, s.num_levels);
  // Runs over all levels whatever num_levels says, so the image keeps one size; the levels lie at
  // 264, 316 and 368.
  for (int level = 0; level < GVB_GRID_LEVELS; ++level) nested(io, 264 + 52 * level, s.grid[level]);
}

template <class IO, RecordOf<LAYER_STATS> R>
void fields(IO& io, R& s) {
  i32s(io, 0, s.layer_id, s.nil_shapes, s.points, s.multipoints, s.lines, s.multilines, s.simple_lines,
       s.multi_simple_lines, s.areas, s.multiareas, s.total_features);
  // Eleven words end at 44 and the doubles of the extent start at 48. The same happens after the
  // five words from 80, which end at 100 while the doubles start at 104.
  nested(io, 48, s.extent);
  i32s(io, 80, s.last_modified, s.min_feature_id, s.max_feature_id, s.min_points, s.max_points);
  f64s(io, 104, s.min_area, s.max_area, s.min_length, s.max_length, s.avg_points, s.avg_area,
       s.avg_length);
}

template <class IO, RecordOf<GV_LAYER_LOCKS> R>
void fields(IO& io, R& l) {
  io.chars(0, l.user_name);
  io.i32(36, l.lock_type);
  nested(io, 40, l.area);
}

template <class IO, RecordOf<REGISTRATION> R>
void fields(IO& io, R& r) {
  // Written with i32 and not local_i32, so reading replaces the record's tag by the sender's.
  io.i32(0, r.tag);
  io.i32(4, r.registration_id);
  io.chars(8, r.database_name);
  io.chars(40, r.owner);
  io.chars(72, r.table_name);
  io.chars(232, r.rowid_column);
  io.chars(264, r.description);
  io.i32(328, r.object_flags);
  io.u32(332, r.registration_date);
  io.i32(336, r.privileges);
  io.chars(340, r.config_keyword);
  io.u32(372, r.minimum_id);
  io.chars(376, r.imv_view_name);
}

template <class IO, RecordOf<METADATA> R>
void fields(IO& io, R& m) {
  io.local_i32(0, m.tag);
  io.i32(4, m.record_id);
  io.chars(8, m.object_name);
  io.chars(168, m.object_owner);
  io.i32(200, m.object_type);
  io.chars(204, m.class_name);
  io.chars(236, m.property);
  io.chars(268, m.prop_value);
  // The odd offset comes from the 255-byte prop_value: 268 + 255 = 523. With 65 bytes the
  // description ends at 588, on a word boundary again.
  io.chars(523, m.description);
  io.u32(588, m.creation_date);
}

template <class IO, RecordOf<RASTERCOLUMN> R>
void fields(IO& io, R& r) {
  io.local_i32(0, r.tag);
  io.i32(4, r.rastercolumn_id);
  io.chars(8, r.description);
  io.chars(72, r.database_name);
  io.chars(104, r.owner);
  io.chars(136, r.table_name);
  io.chars(296, r.raster_column);
  io.i32(328, r.creation_date);
  io.i32(332, r.privileges);
  io.chars(336, r.config_keyword);
  io.u32(368, r.minimum_id);
  io.i32(372, r.srid);
  io.i32(376, r.rastercolumn_mask);
  // Here, unlike in LAYER, a set slot is reported as a follows bit. The coordref pointer in the
  // record is left alone and does not yet refer to the data that follows.
  io.pointer(380, r.coordref, GVB_IMAGE_FOLLOWS_COORDREF);
}

template <class IO, RecordOf<RASTERBAND> R>
void fields(IO& io, R& b) {
  io.local_i32(0, b.tag);
  // Ten words from 4 end at 44, so 44 to 47 stay zero before the doubles at 48.
  i32s(io, 4, b.rasterband_id, b.band_number, b.creation_date, b.last_modified, b.band_flags,
       b.band_types, b.band_width, b.band_height, b.block_width, b.block_height);
  io.f64(48, b.block_origin_x);
  io.f64(56, b.block_origin_y);
  io.i32(64, b.raster_id);
  io.i32(68, b.rastercolumn_id);
  nested(io, 72, b.extent);
  io.chars(104, b.band_name);
  // Both slots tell only that the sender had these parts; without a follows bit the reader expects
  // no data for them.
  io.pointer(168, b.stats);
  io.pointer(172, b.colormap);
  io.i32(176, b.image_word);
  io.local_i32(180, b.loaded_mask);
  // A decoded band starts without statistics, colour map or loaded parts.
  io.reader_sets(b.stats, nullptr);
  // The old pointers are overwritten and not freed. A caller that reads into a band already in use
  // must deal with its statistics and colour map first.
  io.reader_sets(b.colormap, nullptr);
  io.reader_sets(b.loaded_mask, 0);
}

template <class IO, RecordOf<RASTER> R>
void fields(IO& io, R& r) {
  io.local_i32(0, r.tag);
  io.i32(4, r.raster_id);
  io.i32(8, r.rastercolumn_id);
  io.chars(12, r.description);
}

// The gaps are the raster client's own words: sent as zero, never read.
template <class IO, RecordOf<RASTERATTR> R>
void fields(IO& io, R& a) {
  io.i32(4, a.access_mode);
  io.i32(8, a.mosaic_mode);
  io.i32(12, a.raster_id);
  // Eight words from 36 to 68. The bytes from 16 to 35 before them belong to the gaps.
  i32s(io, 36, a.tile_width, a.tile_height, a.image_width, a.image_height, a.band_count, a.pixel_type,
       a.compression_type, a.pyramid_level);
  io.i32(68, a.pyramid_second);
  // The image order differs from the struct here: delete_area lies between the two pyramid words,
  // so the fields cannot be copied as one block.
  io.i32(72, a.delete_area);
  io.i32(76, a.pyramid_set);
  io.i32(80, a.colormap_length);
  io.i32(88, a.pyramid_interpolation);
  nested(io, 112, a.extent);
}

template <class IO, RecordOf<STATE> R>
void fields(IO& io, R& s) {
  io.i32(0, s.tag);
  io.i32(4, s.state_id);
  io.chars(8, s.owner);
  io.u32(40, s.creation_time);
  io.u32(44, s.closing_time);
  io.i32(48, s.lineage_length);
  // The bit depends on the slot alone, not on lineage_length. On reading, the next line clears the
  // pointer, so the returned bit is the only sign that a lineage block must still be read.
  io.pointer(52, s.lineage, GVB_IMAGE_FOLLOWS_LINEAGE);
  io.reader_sets(s.lineage, nullptr);
}

template <class IO, RecordOf<VERSION> R>
void fields(IO& io, R& x) {
  // The tag travels here, as in STATE and LOGFILE. The record has no pointer slots, so a
  // successful read returns 0.
  io.i32(0, x.tag);
  io.chars(4, x.version_name);
  io.chars(68, x.version_owner);
  io.i32(100, x.version_id);
  io.u32(104, x.access);
  io.i32(108, x.state_id);
  io.chars(112, x.description);
  io.chars(176, x.parent_name);
  io.chars(240, x.parent_owner);
  io.i32(272, x.parent_version_id);
  io.u32(276, x.creation_time);
}

template <class IO, RecordOf<LOGFILE> R>
void fields(IO& io, R& l) {
  io.i32(0, l.tag);
  io.chars(4, l.logfile_name);
  io.chars(230, l.target_table);
  io.chars(456, l.target_column);
  io.i32(488, l.logfile_registration_id);
  io.i32(492, l.logfile_id);
  io.i32(496, l.logfile_data_id);
  io.i32(500, l.flags);
  io.u32(504, l.session_tag);
  io.i32(508, l.target_registration_id);
  // The complete registration image, its tag included, is embedded from 512 on, so a change to the
  // registration layout changes this image as well.
  nested(io, 512, l.registration);
}

template <class IO, RecordOf<GV_TABLE_LOCK> R>
void fields(IO& io, R& l) {
  io.chars(0, l.user_name);
  io.i32(36, l.lock_type);
}

template <class IO, RecordOf<GV_OBJECT_LOCK> R>
void fields(IO& io, R& l) {
  io.i32(0, l.tag);
  io.i32(4, l.pid);
  io.chars(8, l.owner);
  io.i32(40, l.object_id);
  io.i32(44, l.object_type);
  io.i32(48, l.application_id);
  // A 2-byte field in a 4-byte place; 54 and 55 stay zero if the image extends over them.
  io.i16(52, l.lock_mode);
}

template <class IO, RecordOf<GV_SPATIALREF> R>
void fields(IO& io, R& s) {
  io.local_i32(0, s.tag);
  io.i32(4, s.srid);
  io.chars(8, s.description);
  io.chars(72, s.auth_name);
  io.i32(328, s.auth_srid);
  // Sent as a flag only. Reading keeps the record's own coordref and reports nothing to follow.
  io.pointer(332, s.coordref);
}

template <class IO, RecordOf<column_def> R>
void fields(IO& io, R& c, bool old_form) {
  // A column name may use all 32 bytes and then has no terminator, so code that uses it after
  // reading must limit the length itself.
  io.full_chars(0, c.name);
  io.i32(32, c.column_type);
  io.i32(36, c.size);
  io.i16(40, c.decimal_digits);
  io.i32(44, c.nullable);
  if (old_form) {
    // The old image has no word for the row-id type, and the value must be set or the record would
    // keep whatever it held before.
    io.reader_sets(c.rowid_type, 3);  // not a row-id column
  } else {
    io.i16(48, c.rowid_type);
  }
}

template <class IO, RecordOf<GVS_SEARCH_FILTER> R>
void fields(IO& io, R& f, bool old_form) {
  io.chars(0, f.table);
  io.chars(226, f.column);
  // Has to be loaded before the branches below, which use it to decide how the bytes from 264 on
  // are to be read.
  io.i32(260, f.filter_type);
  // The kind says which member of the shape-or-id slot travels: an unknown kind sends neither.
  if (f.filter_type == GV_SHAPE_FILTER) {
    // Shares offset 264 with the id below: the same four bytes are a 1-or-0 flag for a shape
    // filter and the feature id itself for an id filter.
    io.pointer(264, f.shape, GVB_IMAGE_FOLLOWS_SHAPE);
  } else if (f.filter_type == GV_ID_FILTER) {
    io.i32(264, f.fid);
    io.chars(268, f.id_table);
  }
  // Loaded before the text slot is considered, since the test for that slot reads f.method in both
  // directions.
  io.i32(496, f.method);
  io.i32(500, f.truth);
  // Only the current form has the text slot, and only method 16 sets it: the compiled relation
  // text travels, never the caller's. An empty text is announced as none, since none is sent.
  if (!old_form && f.method == SM_CBM) io.text(508, f.compiled_relation, GVB_IMAGE_FOLLOWS_TEXT);
}

template <class IO, RecordOf<GV_INPUT_DESC> R>
void fields(IO& io, R& e) {
  io.i32(0, e.type);
  io.i32(4, e.width);
}

template <class IO, RecordOf<GV_LOCATORINFO> R>
void fields(IO& io, R& l) {
  // Handled as local, so the reader keeps its own tag. GV_RASCONSTRAINT differs: its tag is an
  // ordinary field and is replaced.
  io.local_chars(0, l.tag);
  io.i32(4, l.id);
  io.chars(8, l.name);
  io.chars(40, l.owner);
  io.chars(72, l.category);
  io.i32(104, l.type);
  io.chars(108, l.description);
  // The count must be loaded before the next line derives the follows bit from it; a count of 0 or
  // less announces no entries even if the slot is set.
  io.i32(172, l.num_properties);
  const int entries = l.num_properties > 0 ? GVB_IMAGE_FOLLOWS_ENTRIES : 0;
  io.pointer(176, l.property_names, entries);
  // Only the names slot announces the entries; this one is sent but has no say in it.
  io.pointer(180, l.property_values);
  // After a read both arrays are null while num_properties may be above 0. The caller must attach
  // the entries before anything loops over that count. Earlier arrays are not freed.
  io.reader_sets(l.property_names, nullptr);
  io.reader_sets(l.property_values, nullptr);
}

template <class IO, RecordOf<GV_RASCONSTRAINT> R>
void fields(IO& io, R& c) {
  io.chars(0, c.tag);
  io.i32(4, c.level);
  io.i32(8, c.num_bands);
  // The bit needs both a positive num_bands and a set slot, and so num_bands has to be loaded
  // first.
  io.pointer(12, c.bands, c.num_bands > 0 ? GVB_IMAGE_FOLLOWS_BANDS : 0);
  io.i32(16, c.envelope_flag);
  i32s(io, 20, c.min_column, c.min_row, c.max_column, c.max_row);
  io.i32(36, c.interleave);
  // Leaves num_bands as sent with no array behind it until the caller has read the bands.
  io.reader_sets(c.bands, nullptr);
}

// Must stay below 0: read functions return follows bits on success, and
// GVB_image_read_version_lock takes every result from 0 up as success.
constexpr int kNull = GVB_INVALID_POINTER;

// Form is either empty or a single bool for the old form, handed on to the field list. The size
// given must belong to the same form, because it is the only measure of how much is cleared.
template <class Record, class... Form>
int write_image(const Record* rec, unsigned char* image, size_t size, Form... form) {
  if (rec == nullptr || image == nullptr) return kNull;
  // The field lists rely on this: gaps, string tails and slots they skip are not written later, so
  // without it they would carry the buffer's old bytes.
  memset(image, 0, size);
  Writer out(image);
  fields(out, *rec, form...);
  return 0;
}

template <class Record, class... Form>
int read_image(const unsigned char* image, Record* rec, Form... form) {
  // Checked before anything is touched, so on this error the record is unchanged. On success only
  // the fields that travel or are set by the reader change; the record is not cleared first.
  if (rec == nullptr || image == nullptr) return kNull;
  Reader in(image);
  fields(in, *rec, form...);
  // 0 means that the record is complete as it stands. Otherwise the bits tell the caller which
  // further data to read.
  return in.follows;
}

}  // namespace

extern "C" {

int GVB_image_write_feature(const GmShape* shape, unsigned char* image) {
  return write_image(shape, image, GVB_IMAGE_FEATURE_SIZE);
}

// The result can hold the bits for z and measures, both only for a shape with points; the pointers
// in the shape are not changed.
int GVB_image_read_feature(const unsigned char* image, GmShape* shape) {
  return read_image(image, shape);
}

int GVB_image_write_point3d(const POINT3D* point, unsigned char* image) {
  return write_image(point, image, GVB_IMAGE_POINT3D_SIZE);
}

int GVB_image_read_point3d(const unsigned char* image, POINT3D* point) {
  return read_image(image, point);
}

int GVB_image_write_envelope(const GmEnvelope* envelope, unsigned char* image) {
  return write_image(envelope, image, GVB_IMAGE_ENVELOPE_SIZE);
}

int GVB_image_read_envelope(const unsigned char* image, GmEnvelope* envelope) {
  return read_image(image, envelope);
}

int GVB_image_write_date(const GV_DATE* date, unsigned char* image) {
  return write_image(date, image, GVB_IMAGE_DATE_SIZE);
}

int GVB_image_read_date(const unsigned char* image, GV_DATE* date) {
  return read_image(image, date);
}

int GVB_image_write_release(const RELEASE* release, unsigned char* image) {
  return write_image(release, image, GVB_IMAGE_RELEASE_SIZE);
}

int GVB_image_read_release(const unsigned char* image, RELEASE* release) {
  return read_image(image, release);
}

// Reads the narrower image of releases with a 64-byte description. The field list is not used,
// because its offsets fit only the 96-byte one.
int GVB_image_read_release_old(const unsigned char* image, RELEASE* release) {
  if (release == nullptr || image == nullptr) return kNull;
  Reader in(image);
  release_numbers(in, *release, 76);
  // The old description fills at most 65 of the 96 bytes, so the remainder is cleared first.
  memset(release->desc, 0, sizeof release->desc);
  // The width has to be given: the array's own 96 would copy on into the protocol release at 76
  // and beyond. With 65, the bytes 12 to 75 are copied and desc[64] becomes the terminator.
  in.chars(12, release->desc, GVB_RELEASE_DESC_OLD_SIZE + 1);  // 64 characters and a terminator
  return 0;
}

// Any value of old_form other than 0 selects the old form. The reader must be called with the same
// choice, since the image itself does not tell which form it has.
int GVB_image_write_layer(const LAYER* layer, unsigned char* image, int old_form) {
  return write_image(layer, image, old_form ? GVB_IMAGE_LAYER_OLD_SIZE : GVB_IMAGE_LAYER_SIZE,
                     old_form != 0);
}

int GVB_image_read_layer(const unsigned char* image, LAYER* layer, int old_form) {
  return read_image(image, layer, old_form != 0);
}

int GVB_image_write_coordref(const GmCoordRef* reference, unsigned char* image, int old_form) {
  return write_image(reference, image,
                     old_form ? GVB_IMAGE_COORDREF_OLD_SIZE : GVB_IMAGE_COORDREF_SIZE, old_form != 0);
}

int GVB_image_read_coordref(const unsigned char* image, GmCoordRef* reference, int old_form) {
  return read_image(image, reference, old_form != 0);
}

int GVB_image_write_s_index_stats(const S_INDEX_STATS* stats, unsigned char* image) {
  return write_image(stats, image, GVB_IMAGE_S_INDEX_STATS_SIZE);
}

int GVB_image_read_s_index_stats(const unsigned char* image, S_INDEX_STATS* stats) {
  return read_image(image, stats);
}

int GVB_image_write_layer_stats(const LAYER_STATS* stats, unsigned char* image) {
  return write_image(stats, image, GVB_IMAGE_LAYER_STATS_SIZE);
}

int GVB_image_read_layer_stats(const unsigned char* image, LAYER_STATS* stats) {
  return read_image(image, stats);
}

int GVB_image_write_layer_locks(const GV_LAYER_LOCKS* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_LAYER_LOCKS_SIZE);
}

int GVB_image_read_layer_locks(const unsigned char* image, GV_LAYER_LOCKS* lock) {
  return read_image(image, lock);
}

int GVB_image_write_registration(const REGISTRATION* reg, unsigned char* image) {
  return write_image(reg, image, GVB_IMAGE_REGISTRATION_SIZE);
}

int GVB_image_read_registration(const unsigned char* image, REGISTRATION* reg) {
  return read_image(image, reg);
}

int GVB_image_write_metadata(const METADATA* md, unsigned char* image) {
  return write_image(md, image, GVB_IMAGE_METADATA_SIZE);
}

int GVB_image_read_metadata(const unsigned char* image, METADATA* md) {
  return read_image(image, md);
}

int GVB_image_write_rastercolumn(const RASTERCOLUMN* rc, unsigned char* image) {
  return write_image(rc, image, GVB_IMAGE_RASTERCOLUMN_SIZE);
}

int GVB_image_read_rastercolumn(const unsigned char* image, RASTERCOLUMN* rc) {
  return read_image(image, rc);
}

int GVB_image_write_rasterband(const RASTERBAND* band, unsigned char* image) {
  return write_image(band, image, GVB_IMAGE_RASTERBAND_SIZE);
}

int GVB_image_read_rasterband(const unsigned char* image, RASTERBAND* band) {
  return read_image(image, band);
}

int GVB_image_write_raster(const RASTER* raster, unsigned char* image) {
  return write_image(raster, image, GVB_IMAGE_RASTER_SIZE);
}

int GVB_image_read_raster(const unsigned char* image, RASTER* raster) {
  return read_image(image, raster);
}

int GVB_image_write_rasterattr(const RASTERATTR* attr, unsigned char* image) {
  return write_image(attr, image, GVB_IMAGE_RASTERATTR_SIZE);
}

// The result is 0 even when a colour map comes after the record; colormap_length is what tells the
// caller.
int GVB_image_read_rasterattr(const unsigned char* image, RASTERATTR* attr) {
  return read_image(image, attr);
}

int GVB_image_write_state(const STATE* state, unsigned char* image) {
  return write_image(state, image, GVB_IMAGE_STATE_SIZE);
}

// Since the lineage pointer is null after each read, a caller reading a list must remember the
// result for each state until the lineage blocks arrive.
int GVB_image_read_state(const unsigned char* image, STATE* state) {
  return read_image(image, state);
}

int GVB_image_write_version(const VERSION* version, unsigned char* image) {
  return write_image(version, image, GVB_IMAGE_VERSION_SIZE);
}

int GVB_image_read_version(const unsigned char* image, VERSION* version) {
  return read_image(image, version);
}

int GVB_image_write_logfile(const LOGFILE* logfile, unsigned char* image) {
  return write_image(logfile, image, GVB_IMAGE_LOGFILE_SIZE);
}

int GVB_image_read_logfile(const unsigned char* image, LOGFILE* logfile) {
  return read_image(image, logfile);
}

int GVB_image_write_table_lock(const GV_TABLE_LOCK* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_TABLE_LOCK_SIZE);
}

int GVB_image_read_table_lock(const unsigned char* image, GV_TABLE_LOCK* lock) {
  return read_image(image, lock);
}

int GVB_image_write_version_lock(const GV_VERSION_LOCK* lock, unsigned char* image) {
  // The version lock borrows the table lock's image. The check catches a change in size only, not
  // a reordering, and so the fields are copied one by one below.
  static_assert(sizeof(GV_VERSION_LOCK) == sizeof(GV_TABLE_LOCK));
  GV_TABLE_LOCK same{};
  if (lock) {
    memcpy(same.user_name, lock->user_name, sizeof same.user_name);
    same.lock_type = lock->lock_type;
  }
  // A null lock is passed on as null, so the caller gets the usual error and not an image of an
  // empty lock.
  return GVB_image_write_table_lock(lock ? &same : nullptr, image);
}

int GVB_image_read_version_lock(const unsigned char* image, GV_VERSION_LOCK* lock) {
  GV_TABLE_LOCK same{};
  // Passing null for a null lock makes the read fail, and the copy below, which dereferences lock,
  // is then skipped. A failed read leaves the caller's lock unchanged.
  int rc = GVB_image_read_table_lock(image, lock ? &same : nullptr);
  if (rc >= 0) {
    memcpy(lock->user_name, same.user_name, sizeof lock->user_name);
    lock->lock_type = same.lock_type;
  }
  return rc;
}

int GVB_image_write_object_lock(const GV_OBJECT_LOCK* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_OBJECT_LOCK_SIZE);
}

int GVB_image_read_object_lock(const unsigned char* image, GV_OBJECT_LOCK* lock) {
  return read_image(image, lock);
}

int GVB_image_write_spatialref(const GV_SPATIALREF* sr, unsigned char* image) {
  return write_image(sr, image, GVB_IMAGE_SPATIALREF_SIZE);
}

int GVB_image_read_spatialref(const unsigned char* image, GV_SPATIALREF* sr) {
  return read_image(image, sr);
}

int GVB_image_write_column_def(const column_def* column, unsigned char* image, int old_form) {
  return write_image(column, image,
                     old_form ? GVB_IMAGE_COLUMN_DEF_OLD_SIZE : GVB_IMAGE_COLUMN_DEF_SIZE, old_form != 0);
}

int GVB_image_read_column_def(const unsigned char* image, column_def* column, int old_form) {
  return read_image(image, column, old_form != 0);
}

int GVB_image_write_filter(const GVS_SEARCH_FILTER* filter, unsigned char* image, int old_form) {
  return write_image(filter, image, old_form ? GVB_IMAGE_FILTER_OLD_SIZE : GVB_IMAGE_FILTER_SIZE,
                     old_form != 0);
}

// The result can announce a shape and a relation text at once, as the two tests are independent.
// For an unknown filter kind the shape and id members keep their earlier contents.
int GVB_image_read_filter(const unsigned char* image, GVS_SEARCH_FILTER* filter, int old_form) {
  return read_image(image, filter, old_form != 0);
}

int GVB_image_write_input_desc(const GV_INPUT_DESC* entry, unsigned char* image) {
  return write_image(entry, image, GVB_IMAGE_INPUT_DESC_SIZE);
}

int GVB_image_read_input_desc(const unsigned char* image, GV_INPUT_DESC* entry) {
  return read_image(image, entry);
}

int GVB_image_write_locator(const GV_LOCATORINFO* locator, unsigned char* image) {
  return write_image(locator, image, GVB_IMAGE_LOCATOR_SIZE);
}

int GVB_image_read_locator(const unsigned char* image, GV_LOCATORINFO* locator) {
  return read_image(image, locator);
}

int GVB_image_write_rasconstraint(const GV_RASCONSTRAINT* constraint, unsigned char* image) {
  return write_image(constraint, image, GVB_IMAGE_RASCONSTRAINT_SIZE);
}

int GVB_image_read_rasconstraint(const unsigned char* image, GV_RASCONSTRAINT* constraint) {
  return read_image(image, constraint);
}

}  // extern "C"
