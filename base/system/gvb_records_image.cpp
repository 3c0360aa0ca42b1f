// Native record images, field by field at their fixed offsets (see gvb_records_image.h).
#include "gvb_records_image.h"

#include <string.h>

#include <bit>

#include "gvb_status.h"

namespace {

// Writes fields at offsets of an image whose bytes start zeroed.
class Image {
 public:
  Image(unsigned char* bytes, size_t size) : p_(bytes) { memset(bytes, 0, size); }
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p_[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  void i32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void i16(size_t at, int16_t v) {
    p_[at] = static_cast<unsigned char>(v);
    p_[at + 1] = static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8);
  }
  void f64(size_t at, double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    u32(at, static_cast<uint32_t>(bits));
    u32(at + 4, static_cast<uint32_t>(bits >> 32));
  }
  // The string up to its terminator (at most width - 1 characters); the rest stays zero.
  void chars(size_t at, const char* field, size_t width) {
    memcpy(p_ + at, field, strnlen(field, width - 1));
  }
  template <size_t N>
  void chars(size_t at, const char (&field)[N]) {
    chars(at, field, N);
  }
  void pointer(size_t at, const void* set) { u32(at, set ? 1 : 0); }
  void envelope(size_t at, const GV_ENVELOPE& e) {
    f64(at, e.minx);
    f64(at + 8, e.miny);
    f64(at + 16, e.maxx);
    f64(at + 24, e.maxy);
  }

 private:
  unsigned char* p_;
};

class View {
 public:
  explicit View(const unsigned char* bytes) : p_(bytes) {}
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[at + i];
    return v;
  }
  int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
  int16_t i16(size_t at) const { return static_cast<int16_t>(p_[at] | (p_[at + 1] << 8)); }
  double f64(size_t at) const {
    uint64_t bits = u32(at) | (static_cast<uint64_t>(u32(at + 4)) << 32);
    return std::bit_cast<double>(bits);
  }
  // Always terminated, whatever the peer put into the field.
  void chars(size_t at, char* field, size_t width) const {
    memcpy(field, p_ + at, width - 1);
    field[width - 1] = '\0';
  }
  template <size_t N>
  void chars(size_t at, char (&field)[N]) const {
    chars(at, field, N);
  }
  bool pointer(size_t at) const { return u32(at) != 0; }
  GV_ENVELOPE envelope(size_t at) const { return {f64(at), f64(at + 8), f64(at + 16), f64(at + 24)}; }

 private:
  const unsigned char* p_;
};

constexpr int kNull = GVB_INVALID_POINTER;

template <typename Rec, typename Fill>
int write_image(const Rec* rec, unsigned char* image, size_t size, Fill fill) {
  if (rec == nullptr || image == nullptr) return kNull;
  Image out(image, size);
  fill(out, *rec);
  return 0;
}

template <typename Rec, typename Take>
int read_image(const unsigned char* image, Rec* rec, Take take) {
  if (rec == nullptr || image == nullptr) return kNull;
  return take(View(image), *rec);
}

void put_registration(Image& o, size_t at, const REGISTRATION& r) {
  o.i32(at + 0, r.tag);
  o.i32(at + 4, r.registration_id);
  o.chars(at + 8, r.database_name);
  o.chars(at + 40, r.owner);
  o.chars(at + 72, r.table_name);
  o.chars(at + 232, r.rowid_column);
  o.chars(at + 264, r.description);
  o.i32(at + 328, r.object_flags);
  o.u32(at + 332, r.registration_date);
  o.i32(at + 336, r.privileges);
  o.chars(at + 340, r.config_keyword);
  o.u32(at + 372, r.minimum_id);
  o.chars(at + 376, r.imv_view_name);
}

void take_registration(const View& v, size_t at, REGISTRATION& r) {
  r.tag = v.i32(at + 0);
  r.registration_id = v.i32(at + 4);
  v.chars(at + 8, r.database_name);
  v.chars(at + 40, r.owner);
  v.chars(at + 72, r.table_name);
  v.chars(at + 232, r.rowid_column);
  v.chars(at + 264, r.description);
  r.object_flags = v.i32(at + 328);
  r.registration_date = v.u32(at + 332);
  r.privileges = v.i32(at + 336);
  v.chars(at + 340, r.config_keyword);
  r.minimum_id = v.u32(at + 372);
  v.chars(at + 376, r.imv_view_name);
}

void put_grid(Image& o, size_t at, const GV_GRID_STATS& g) {
  const int32_t values[13] = {g.index_records, g.features, g.max_features_per_cell, g.grid_cells,
                              g.features_in_one_cell, g.group_counts[0], g.group_counts[1],
                              g.group_counts[2], g.group_counts[3], g.group_counts[4],
                              g.group_counts[5], g.group_counts[6], g.group_counts[7]};
  for (int i = 0; i < 13; ++i) o.i32(at + 4 * i, values[i]);
}

void take_grid(const View& v, size_t at, GV_GRID_STATS& g) {
  int32_t* values[13] = {&g.index_records, &g.features, &g.max_features_per_cell, &g.grid_cells,
                         &g.features_in_one_cell, &g.group_counts[0], &g.group_counts[1],
                         &g.group_counts[2], &g.group_counts[3], &g.group_counts[4],
                         &g.group_counts[5], &g.group_counts[6], &g.group_counts[7]};
  for (int i = 0; i < 13; ++i) *values[i] = v.i32(at + 4 * i);
}

// The three numbers of a release and its protocol release; the description between them.
void take_release_numbers(const View& v, RELEASE& r, size_t protocol_at) {
  r.major = v.i32(0);
  r.minor = v.i32(4);
  r.bug = v.i32(8);
  r.protocol_release = v.i32(protocol_at);
}

}  // namespace

extern "C" {

int GVB_image_write_feature(const GmShape* shape, unsigned char* image) {
  return write_image(shape, image, GVB_IMAGE_FEATURE_SIZE, [](Image& o, const GmShape& s) {
    o.u32(0, s.tag);
    o.i32(4, s.header);
    o.i32(8, s.fid);
    o.i32(12, s.numofpts);
    o.i16(16, s.entity);
    o.i32(20, s.envelope.minx);
    o.i32(24, s.envelope.miny);
    o.i32(28, s.envelope.maxx);
    o.i32(32, s.envelope.maxy);
    o.i32(36, s.calc_flags);
    o.i32(40, s.header_spare[0]);
    o.i32(44, s.header_spare[1]);
    o.i32(48, s.header_spare[2]);
    o.f64(56, s.area);
    o.f64(64, s.length);
    o.pointer(72, s.pts);
    o.pointer(76, s.z);
    o.pointer(80, s.m);
    o.i32(84, s.capacity);
    o.u32(88, s.flags);
    o.pointer(92, s.coordref);
  });
}

int GVB_image_read_feature(const unsigned char* image, GmShape* shape) {
  return read_image(image, shape, [](const View& v, GmShape& s) {
    s.header = v.i32(4);
    s.fid = v.i32(8);
    s.numofpts = v.i32(12);
    s.entity = v.i16(16);
    s.envelope = {v.i32(20), v.i32(24), v.i32(28), v.i32(32)};
    s.calc_flags = v.i32(36);
    s.header_spare[0] = v.i32(40);
    s.header_spare[1] = v.i32(44);
    s.header_spare[2] = v.i32(48);
    s.area = v.f64(56);
    s.length = v.f64(64);
    if (s.numofpts == 0) return 0;  // no points, so nothing follows
    return (v.pointer(76) ? GVB_IMAGE_FOLLOWS_Z : 0) | (v.pointer(80) ? GVB_IMAGE_FOLLOWS_MEASURES : 0);
  });
}

int GVB_image_write_point3d(const POINT3D* point, unsigned char* image) {
  return write_image(point, image, GVB_IMAGE_POINT3D_SIZE, [](Image& o, const POINT3D& p) {
    o.i32(0, p.x);
    o.i32(4, p.y);
    o.i32(8, p.z);
  });
}

int GVB_image_read_point3d(const unsigned char* image, POINT3D* point) {
  return read_image(image, point, [](const View& v, POINT3D& p) {
    p = {v.i32(0), v.i32(4), v.i32(8)};
    return 0;
  });
}

int GVB_image_write_envelope(const GmEnvelope* envelope, unsigned char* image) {
  return write_image(envelope, image, GVB_IMAGE_ENVELOPE_SIZE, [](Image& o, const GmEnvelope& e) {
    o.i32(0, e.minx);
    o.i32(4, e.miny);
    o.i32(8, e.maxx);
    o.i32(12, e.maxy);
  });
}

int GVB_image_read_envelope(const unsigned char* image, GmEnvelope* envelope) {
  return read_image(image, envelope, [](const View& v, GmEnvelope& e) {
    e = {v.i32(0), v.i32(4), v.i32(8), v.i32(12)};
    return 0;
  });
}

int GVB_image_write_date(const GV_DATE* date, unsigned char* image) {
  return write_image(date, image, GVB_IMAGE_DATE_SIZE, [](Image& o, const GV_DATE& d) {
    const int32_t values[9] = {d.tm_sec, d.tm_min, d.tm_hour, d.tm_mday, d.tm_mon,
                               d.tm_year, d.tm_wday, d.tm_yday, d.tm_isdst};
    for (int i = 0; i < 9; ++i) o.i32(4 * i, values[i]);
  });
}

int GVB_image_read_date(const unsigned char* image, GV_DATE* date) {
  return read_image(image, date, [](const View& v, GV_DATE& d) {
    d = {v.i32(0), v.i32(4), v.i32(8), v.i32(12), v.i32(16), v.i32(20), v.i32(24), v.i32(28), v.i32(32)};
    return 0;
  });
}

int GVB_image_write_release(const RELEASE* release, unsigned char* image) {
  return write_image(release, image, GVB_IMAGE_RELEASE_SIZE, [](Image& o, const RELEASE& r) {
    o.i32(0, r.major);
    o.i32(4, r.minor);
    o.i32(8, r.bug);
    o.chars(12, r.desc);
    o.i32(108, r.protocol_release);
  });
}

int GVB_image_read_release(const unsigned char* image, RELEASE* release) {
  return read_image(image, release, [](const View& v, RELEASE& r) {
    take_release_numbers(v, r, 108);
    v.chars(12, r.desc);
    return 0;
  });
}

int GVB_image_read_release_old(const unsigned char* image, RELEASE* release) {
  return read_image(image, release, [](const View& v, RELEASE& r) {
    take_release_numbers(v, r, 76);
    memset(r.desc, 0, sizeof r.desc);
    v.chars(12, r.desc, GVB_RELEASE_DESC_OLD_SIZE + 1);  // 64 characters and a terminator
    return 0;
  });
}

int GVB_image_write_layer(const LAYER* layer, unsigned char* image, int old_form) {
  size_t size = old_form ? GVB_IMAGE_LAYER_OLD_SIZE : GVB_IMAGE_LAYER_SIZE;
  return write_image(layer, image, size, [old_form](Image& o, const LAYER& l) {
    o.i32(0, l.tag);
    o.i32(4, l.layer_id);
    o.envelope(8, l.extent);
    o.chars(40, l.description);
    o.f64(104, l.grid_size1);
    o.f64(112, l.grid_size2);
    o.f64(120, l.grid_size3);
    o.i32(128, l.layer_config);
    o.chars(132, l.database_name);
    o.chars(164, l.owner);
    o.chars(196, l.table_name);
    o.chars(356, l.spatial_column);
    o.i32(388, l.creation_date);
    o.i32(392, l.privileges);
    o.chars(396, l.config_keyword);
    o.i32(428, l.optimal_array_size);
    o.i32(432, l.stats_date);
    o.u32(436, l.minimum_id);
    o.pointer(440, l.coordref);
    if (!old_form) {
      o.i32(444, l.layer_mask);
      o.i32(448, l.base_layer_id);
    }
  });
}

int GVB_image_read_layer(const unsigned char* image, LAYER* layer, int old_form) {
  return read_image(image, layer, [old_form](const View& v, LAYER& l) {
    l.layer_id = v.i32(4);
    l.extent = v.envelope(8);
    v.chars(40, l.description);
    l.grid_size1 = v.f64(104);
    l.grid_size2 = v.f64(112);
    l.grid_size3 = v.f64(120);
    l.layer_config = v.i32(128);
    v.chars(132, l.database_name);
    v.chars(164, l.owner);
    v.chars(196, l.table_name);
    v.chars(356, l.spatial_column);
    l.creation_date = v.i32(388);
    l.privileges = v.i32(392);
    v.chars(396, l.config_keyword);
    l.optimal_array_size = v.i32(428);
    l.stats_date = v.i32(432);
    l.minimum_id = v.u32(436);
    l.layer_mask = old_form ? 0 : v.i32(444);
    l.base_layer_id = old_form ? 0 : v.i32(448);
    return 0;
  });
}

int GVB_image_write_coordref(const GmCoordRef* reference, unsigned char* image, int old_form) {
  size_t size = old_form ? GVB_IMAGE_COORDREF_OLD_SIZE : GVB_IMAGE_COORDREF_SIZE;
  return write_image(reference, image, size, [old_form](Image& o, const GmCoordRef& c) {
    o.u32(0, c.tag);
    o.i32(4, c.id);
    const double values[13] = {c.falsex, c.falsey, c.xyunits, c.xyhalfsu, c.xyround,
                               c.zoffset, c.zunits, c.zhalfsu, c.zround,
                               c.moffset, c.munits, c.mhalfsu, c.mround};
    for (int i = 0; i < 13; ++i) o.f64(8 + 8 * i, values[i]);
    o.i32(112, c.srtext_size);
    o.pointer(116, c.srtext && c.srtext[0] ? c.srtext : nullptr);
    if (!old_form) o.i32(120, c.srid);
  });
}

int GVB_image_read_coordref(const unsigned char* image, GmCoordRef* reference, int old_form) {
  return read_image(image, reference, [old_form](const View& v, GmCoordRef& c) {
    c.id = v.i32(4);
    double* values[13] = {&c.falsex, &c.falsey, &c.xyunits, &c.xyhalfsu, &c.xyround,
                          &c.zoffset, &c.zunits, &c.zhalfsu, &c.zround,
                          &c.moffset, &c.munits, &c.mhalfsu, &c.mround};
    for (int i = 0; i < 13; ++i) *values[i] = v.f64(8 + 8 * i);
    c.srid = old_form ? 0 : v.i32(120);
    return v.pointer(116) ? GVB_IMAGE_FOLLOWS_DESCRIPTION : 0;
  });
}

int GVB_image_write_s_index_stats(const S_INDEX_STATS* stats, unsigned char* image) {
  return write_image(stats, image, GVB_IMAGE_S_INDEX_STATS_SIZE, [](Image& o, const S_INDEX_STATS& s) {
    o.chars(0, s.table_name);
    o.chars(226, s.spatial_column);
    o.i32(260, s.num_levels);
    for (int level = 0; level < GVB_GRID_LEVELS; ++level) put_grid(o, 264 + 52 * level, s.grid[level]);
  });
}

int GVB_image_read_s_index_stats(const unsigned char* image, S_INDEX_STATS* stats) {
  return read_image(image, stats, [](const View& v, S_INDEX_STATS& s) {
    v.chars(0, s.table_name);
    v.chars(226, s.spatial_column);
    s.num_levels = v.i32(260);
    for (int level = 0; level < GVB_GRID_LEVELS; ++level) take_grid(v, 264 + 52 * level, s.grid[level]);
    return 0;
  });
}

int GVB_image_write_layer_stats(const LAYER_STATS* stats, unsigned char* image) {
  return write_image(stats, image, GVB_IMAGE_LAYER_STATS_SIZE, [](Image& o, const LAYER_STATS& s) {
    const int32_t counts[11] = {s.layer_id, s.nil_shapes, s.points, s.multipoints, s.lines, s.multilines,
                                s.simple_lines, s.multi_simple_lines, s.areas, s.multiareas, s.total_features};
    for (int i = 0; i < 11; ++i) o.i32(4 * i, counts[i]);
    o.envelope(48, s.extent);
    const int32_t ids[5] = {s.last_modified, s.min_feature_id, s.max_feature_id, s.min_points, s.max_points};
    for (int i = 0; i < 5; ++i) o.i32(80 + 4 * i, ids[i]);
    const double measures[7] = {s.min_area, s.max_area, s.min_length, s.max_length,
                                s.avg_points, s.avg_area, s.avg_length};
    for (int i = 0; i < 7; ++i) o.f64(104 + 8 * i, measures[i]);
  });
}

int GVB_image_read_layer_stats(const unsigned char* image, LAYER_STATS* stats) {
  return read_image(image, stats, [](const View& v, LAYER_STATS& s) {
    int32_t* counts[11] = {&s.layer_id, &s.nil_shapes, &s.points, &s.multipoints, &s.lines, &s.multilines,
                           &s.simple_lines, &s.multi_simple_lines, &s.areas, &s.multiareas, &s.total_features};
    for (int i = 0; i < 11; ++i) *counts[i] = v.i32(4 * i);
    s.extent = v.envelope(48);
    int32_t* ids[5] = {&s.last_modified, &s.min_feature_id, &s.max_feature_id, &s.min_points, &s.max_points};
    for (int i = 0; i < 5; ++i) *ids[i] = v.i32(80 + 4 * i);
    double* measures[7] = {&s.min_area, &s.max_area, &s.min_length, &s.max_length,
                           &s.avg_points, &s.avg_area, &s.avg_length};
    for (int i = 0; i < 7; ++i) *measures[i] = v.f64(104 + 8 * i);
    return 0;
  });
}

int GVB_image_write_layer_locks(const GV_LAYER_LOCKS* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_LAYER_LOCKS_SIZE, [](Image& o, const GV_LAYER_LOCKS& l) {
    o.chars(0, l.user_name);
    o.i32(36, l.lock_type);
    o.envelope(40, l.area);
  });
}

int GVB_image_read_layer_locks(const unsigned char* image, GV_LAYER_LOCKS* lock) {
  return read_image(image, lock, [](const View& v, GV_LAYER_LOCKS& l) {
    v.chars(0, l.user_name);
    l.lock_type = v.i32(36);
    l.area = v.envelope(40);
    return 0;
  });
}

int GVB_image_write_registration(const REGISTRATION* reg, unsigned char* image) {
  return write_image(reg, image, GVB_IMAGE_REGISTRATION_SIZE,
                     [](Image& o, const REGISTRATION& r) { put_registration(o, 0, r); });
}

int GVB_image_read_registration(const unsigned char* image, REGISTRATION* reg) {
  return read_image(image, reg, [](const View& v, REGISTRATION& r) {
    take_registration(v, 0, r);
    return 0;
  });
}

int GVB_image_write_metadata(const METADATA* md, unsigned char* image) {
  return write_image(md, image, GVB_IMAGE_METADATA_SIZE, [](Image& o, const METADATA& m) {
    o.i32(0, m.tag);
    o.i32(4, m.record_id);
    o.chars(8, m.object_name);
    o.chars(168, m.object_owner);
    o.i32(200, m.object_type);
    o.chars(204, m.class_name);
    o.chars(236, m.property);
    o.chars(268, m.prop_value);
    o.chars(523, m.description);
    o.u32(588, m.creation_date);
  });
}

int GVB_image_read_metadata(const unsigned char* image, METADATA* md) {
  return read_image(image, md, [](const View& v, METADATA& m) {
    m.record_id = v.i32(4);
    v.chars(8, m.object_name);
    v.chars(168, m.object_owner);
    m.object_type = v.i32(200);
    v.chars(204, m.class_name);
    v.chars(236, m.property);
    v.chars(268, m.prop_value);
    v.chars(523, m.description);
    m.creation_date = v.u32(588);
    return 0;
  });
}

int GVB_image_write_rastercolumn(const RASTERCOLUMN* rc, unsigned char* image) {
  return write_image(rc, image, GVB_IMAGE_RASTERCOLUMN_SIZE, [](Image& o, const RASTERCOLUMN& r) {
    o.i32(0, r.tag);
    o.i32(4, r.rastercolumn_id);
    o.chars(8, r.description);
    o.chars(72, r.database_name);
    o.chars(104, r.owner);
    o.chars(136, r.table_name);
    o.chars(296, r.raster_column);
    o.i32(328, r.creation_date);
    o.i32(332, r.privileges);
    o.chars(336, r.config_keyword);
    o.u32(368, r.minimum_id);
    o.i32(372, r.srid);
    o.i32(376, r.rastercolumn_mask);
    o.pointer(380, r.coordref);
  });
}

int GVB_image_read_rastercolumn(const unsigned char* image, RASTERCOLUMN* rc) {
  return read_image(image, rc, [](const View& v, RASTERCOLUMN& r) {
    r.rastercolumn_id = v.i32(4);
    v.chars(8, r.description);
    v.chars(72, r.database_name);
    v.chars(104, r.owner);
    v.chars(136, r.table_name);
    v.chars(296, r.raster_column);
    r.creation_date = v.i32(328);
    r.privileges = v.i32(332);
    v.chars(336, r.config_keyword);
    r.minimum_id = v.u32(368);
    r.srid = v.i32(372);
    r.rastercolumn_mask = v.i32(376);
    return v.pointer(380) ? GVB_IMAGE_FOLLOWS_COORDREF : 0;
  });
}

int GVB_image_write_rasterband(const RASTERBAND* band, unsigned char* image) {
  return write_image(band, image, GVB_IMAGE_RASTERBAND_SIZE, [](Image& o, const RASTERBAND& b) {
    o.i32(0, b.tag);
    const int32_t head[10] = {b.rasterband_id, b.band_number, b.creation_date, b.last_modified, b.band_flags,
                              b.band_types, b.band_width, b.band_height, b.block_width, b.block_height};
    for (int i = 0; i < 10; ++i) o.i32(4 + 4 * i, head[i]);
    o.f64(48, b.block_origin_x);
    o.f64(56, b.block_origin_y);
    o.i32(64, b.raster_id);
    o.i32(68, b.rastercolumn_id);
    o.envelope(72, b.extent);
    o.chars(104, b.band_name);
    o.pointer(168, b.stats);
    o.pointer(172, b.colormap);
    o.i32(176, b.image_word);
    o.i32(180, b.loaded_mask);
  });
}

int GVB_image_read_rasterband(const unsigned char* image, RASTERBAND* band) {
  return read_image(image, band, [](const View& v, RASTERBAND& b) {
    int32_t* head[10] = {&b.rasterband_id, &b.band_number, &b.creation_date, &b.last_modified, &b.band_flags,
                         &b.band_types, &b.band_width, &b.band_height, &b.block_width, &b.block_height};
    for (int i = 0; i < 10; ++i) *head[i] = v.i32(4 + 4 * i);
    b.block_origin_x = v.f64(48);
    b.block_origin_y = v.f64(56);
    b.raster_id = v.i32(64);
    b.rastercolumn_id = v.i32(68);
    b.extent = v.envelope(72);
    v.chars(104, b.band_name);
    b.stats = nullptr;
    b.colormap = nullptr;
    b.image_word = v.i32(176);
    b.loaded_mask = 0;
    return 0;
  });
}

int GVB_image_write_raster(const RASTER* raster, unsigned char* image) {
  return write_image(raster, image, GVB_IMAGE_RASTER_SIZE, [](Image& o, const RASTER& r) {
    o.i32(0, r.tag);
    o.i32(4, r.raster_id);
    o.i32(8, r.rastercolumn_id);
    o.chars(12, r.description);
  });
}

int GVB_image_read_raster(const unsigned char* image, RASTER* raster) {
  return read_image(image, raster, [](const View& v, RASTER& r) {
    r.raster_id = v.i32(4);
    r.rastercolumn_id = v.i32(8);
    v.chars(12, r.description);
    return 0;
  });
}

int GVB_image_write_rasterattr(const RASTERATTR* attr, unsigned char* image) {
  return write_image(attr, image, GVB_IMAGE_RASTERATTR_SIZE, [](Image& o, const RASTERATTR& a) {
    o.i32(4, a.access_mode);
    o.i32(8, a.mosaic_mode);
    o.i32(12, a.raster_id);
    const int32_t sizes[8] = {a.tile_width, a.tile_height, a.image_width, a.image_height,
                              a.band_count, a.pixel_type, a.compression_type, a.pyramid_level};
    for (int i = 0; i < 8; ++i) o.i32(36 + 4 * i, sizes[i]);
    o.i32(68, a.pyramid_second);
    o.i32(72, a.delete_area);
    o.i32(76, a.pyramid_set);
    o.i32(80, a.colormap_length);
    o.i32(88, a.pyramid_interpolation);
    o.envelope(112, a.extent);
  });
}

int GVB_image_read_rasterattr(const unsigned char* image, RASTERATTR* attr) {
  return read_image(image, attr, [](const View& v, RASTERATTR& a) {
    a.access_mode = v.i32(4);
    a.mosaic_mode = v.i32(8);
    a.raster_id = v.i32(12);
    int32_t* sizes[8] = {&a.tile_width, &a.tile_height, &a.image_width, &a.image_height,
                         &a.band_count, &a.pixel_type, &a.compression_type, &a.pyramid_level};
    for (int i = 0; i < 8; ++i) *sizes[i] = v.i32(36 + 4 * i);
    a.pyramid_second = v.i32(68);
    a.delete_area = v.i32(72);
    a.pyramid_set = v.i32(76);
    a.colormap_length = v.i32(80);
    a.pyramid_interpolation = v.i32(88);
    a.extent = v.envelope(112);
    return 0;
  });
}

int GVB_image_write_state(const STATE* state, unsigned char* image) {
  return write_image(state, image, GVB_IMAGE_STATE_SIZE, [](Image& o, const STATE& s) {
    o.i32(0, s.tag);
    o.i32(4, s.state_id);
    o.chars(8, s.owner);
    o.u32(40, s.creation_time);
    o.u32(44, s.closing_time);
    o.i32(48, s.lineage_length);
    o.pointer(52, s.lineage);
  });
}

int GVB_image_read_state(const unsigned char* image, STATE* state) {
  return read_image(image, state, [](const View& v, STATE& s) {
    s.tag = v.i32(0);
    s.state_id = v.i32(4);
    v.chars(8, s.owner);
    s.creation_time = v.u32(40);
    s.closing_time = v.u32(44);
    s.lineage_length = v.i32(48);
    s.lineage = nullptr;
    return v.pointer(52) ? GVB_IMAGE_FOLLOWS_LINEAGE : 0;
  });
}

int GVB_image_write_version(const VERSION* version, unsigned char* image) {
  return write_image(version, image, GVB_IMAGE_VERSION_SIZE, [](Image& o, const VERSION& x) {
    o.i32(0, x.tag);
    o.chars(4, x.version_name);
    o.chars(68, x.version_owner);
    o.i32(100, x.version_id);
    o.u32(104, x.access);
    o.i32(108, x.state_id);
    o.chars(112, x.description);
    o.chars(176, x.parent_name);
    o.chars(240, x.parent_owner);
    o.i32(272, x.parent_version_id);
    o.u32(276, x.creation_time);
  });
}

int GVB_image_read_version(const unsigned char* image, VERSION* version) {
  return read_image(image, version, [](const View& v, VERSION& x) {
    x.tag = v.i32(0);
    v.chars(4, x.version_name);
    v.chars(68, x.version_owner);
    x.version_id = v.i32(100);
    x.access = v.u32(104);
    x.state_id = v.i32(108);
    v.chars(112, x.description);
    v.chars(176, x.parent_name);
    v.chars(240, x.parent_owner);
    x.parent_version_id = v.i32(272);
    x.creation_time = v.u32(276);
    return 0;
  });
}

int GVB_image_write_logfile(const LOGFILE* logfile, unsigned char* image) {
  return write_image(logfile, image, GVB_IMAGE_LOGFILE_SIZE, [](Image& o, const LOGFILE& l) {
    o.i32(0, l.tag);
    o.chars(4, l.logfile_name);
    o.chars(230, l.target_table);
    o.chars(456, l.target_column);
    o.i32(488, l.logfile_registration_id);
    o.i32(492, l.logfile_id);
    o.i32(496, l.logfile_data_id);
    o.i32(500, l.flags);
    o.u32(504, l.session_tag);
    o.i32(508, l.target_registration_id);
    put_registration(o, 512, l.registration);
  });
}

int GVB_image_read_logfile(const unsigned char* image, LOGFILE* logfile) {
  return read_image(image, logfile, [](const View& v, LOGFILE& l) {
    l.tag = v.i32(0);
    v.chars(4, l.logfile_name);
    v.chars(230, l.target_table);
    v.chars(456, l.target_column);
    l.logfile_registration_id = v.i32(488);
    l.logfile_id = v.i32(492);
    l.logfile_data_id = v.i32(496);
    l.flags = v.i32(500);
    l.session_tag = v.u32(504);
    l.target_registration_id = v.i32(508);
    take_registration(v, 512, l.registration);
    return 0;
  });
}

int GVB_image_write_table_lock(const GV_TABLE_LOCK* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_TABLE_LOCK_SIZE, [](Image& o, const GV_TABLE_LOCK& l) {
    o.chars(0, l.user_name);
    o.i32(36, l.lock_type);
  });
}

int GVB_image_read_table_lock(const unsigned char* image, GV_TABLE_LOCK* lock) {
  return read_image(image, lock, [](const View& v, GV_TABLE_LOCK& l) {
    v.chars(0, l.user_name);
    l.lock_type = v.i32(36);
    return 0;
  });
}

int GVB_image_write_version_lock(const GV_VERSION_LOCK* lock, unsigned char* image) {
  static_assert(sizeof(GV_VERSION_LOCK) == sizeof(GV_TABLE_LOCK));
  GV_TABLE_LOCK same{};
  if (lock) {
    memcpy(same.user_name, lock->user_name, sizeof same.user_name);
    same.lock_type = lock->lock_type;
  }
  return GVB_image_write_table_lock(lock ? &same : nullptr, image);
}

int GVB_image_read_version_lock(const unsigned char* image, GV_VERSION_LOCK* lock) {
  GV_TABLE_LOCK same{};
  int rc = GVB_image_read_table_lock(image, lock ? &same : nullptr);
  if (rc >= 0) {
    memcpy(lock->user_name, same.user_name, sizeof lock->user_name);
    lock->lock_type = same.lock_type;
  }
  return rc;
}

int GVB_image_write_object_lock(const GV_OBJECT_LOCK* lock, unsigned char* image) {
  return write_image(lock, image, GVB_IMAGE_OBJECT_LOCK_SIZE, [](Image& o, const GV_OBJECT_LOCK& l) {
    o.i32(0, l.tag);
    o.i32(4, l.pid);
    o.chars(8, l.owner);
    o.i32(40, l.object_id);
    o.i32(44, l.object_type);
    o.i32(48, l.application_id);
    o.i16(52, l.lock_mode);
  });
}

int GVB_image_read_object_lock(const unsigned char* image, GV_OBJECT_LOCK* lock) {
  return read_image(image, lock, [](const View& v, GV_OBJECT_LOCK& l) {
    l.tag = v.i32(0);
    l.pid = v.i32(4);
    v.chars(8, l.owner);
    l.object_id = v.i32(40);
    l.object_type = v.i32(44);
    l.application_id = v.i32(48);
    l.lock_mode = v.i16(52);
    return 0;
  });
}

int GVB_image_write_spatialref(const GV_SPATIALREF* sr, unsigned char* image) {
  return write_image(sr, image, GVB_IMAGE_SPATIALREF_SIZE, [](Image& o, const GV_SPATIALREF& s) {
    o.i32(0, s.tag);
    o.i32(4, s.srid);
    o.chars(8, s.description);
    o.chars(72, s.auth_name);
    o.i32(328, s.auth_srid);
    o.pointer(332, s.coordref);
  });
}

int GVB_image_read_spatialref(const unsigned char* image, GV_SPATIALREF* sr) {
  return read_image(image, sr, [](const View& v, GV_SPATIALREF& s) {
    s.srid = v.i32(4);
    v.chars(8, s.description);
    v.chars(72, s.auth_name);
    s.auth_srid = v.i32(328);
    return 0;
  });
}

int GVB_image_write_column_def(const column_def* column, unsigned char* image, int old_form) {
  size_t size = old_form ? GVB_IMAGE_COLUMN_DEF_OLD_SIZE : GVB_IMAGE_COLUMN_DEF_SIZE;
  return write_image(column, image, size, [old_form](Image& o, const column_def& c) {
    o.chars(0, c.name);
    o.i32(32, c.column_type);
    o.i32(36, c.size);
    o.i16(40, c.decimal_digits);
    o.i32(44, c.nullable);
    if (!old_form) o.i16(48, c.rowid_type);
  });
}

int GVB_image_read_column_def(const unsigned char* image, column_def* column, int old_form) {
  return read_image(image, column, [old_form](const View& v, column_def& c) {
    v.chars(0, c.name);
    c.column_type = v.i32(32);
    c.size = v.i32(36);
    c.decimal_digits = v.i16(40);
    c.nullable = v.i32(44);
    c.rowid_type = old_form ? 3 : v.i16(48);
    return 0;
  });
}

int GVB_image_write_filter(const GVS_SEARCH_FILTER* filter, unsigned char* image, int old_form) {
  size_t size = old_form ? GVB_IMAGE_FILTER_OLD_SIZE : GVB_IMAGE_FILTER_SIZE;
  return write_image(filter, image, size, [old_form](Image& o, const GVS_SEARCH_FILTER& f) {
    o.chars(0, f.table);
    o.chars(226, f.column);
    o.i32(260, f.filter_type);
    if (f.filter_type == GV_SHAPE_FILTER) {
      o.pointer(264, f.shape);
    } else {
      o.i32(264, f.fid);
      o.chars(268, f.id_table);
    }
    o.i32(496, f.method);
    o.i32(500, f.truth);
    if (!old_form) o.pointer(508, f.method == SM_CBM ? f.relation_text : nullptr);
  });
}

int GVB_image_read_filter(const unsigned char* image, GVS_SEARCH_FILTER* filter, int old_form) {
  return read_image(image, filter, [old_form](const View& v, GVS_SEARCH_FILTER& f) {
    v.chars(0, f.table);
    v.chars(226, f.column);
    f.filter_type = v.i32(260);
    int follows = 0;
    if (f.filter_type == GV_SHAPE_FILTER) {
      follows |= v.pointer(264) ? GVB_IMAGE_FOLLOWS_SHAPE : 0;
    } else {
      f.fid = v.i32(264);
      v.chars(268, f.id_table);
    }
    f.method = v.i32(496);
    f.truth = v.i32(500);
    if (!old_form && f.method == SM_CBM && v.pointer(508)) follows |= GVB_IMAGE_FOLLOWS_TEXT;
    return follows;
  });
}

int GVB_image_write_input_desc(const GV_INPUT_DESC* entry, unsigned char* image) {
  return write_image(entry, image, GVB_IMAGE_INPUT_DESC_SIZE, [](Image& o, const GV_INPUT_DESC& e) {
    o.i32(0, e.type);
    o.i32(4, e.width);
  });
}

int GVB_image_read_input_desc(const unsigned char* image, GV_INPUT_DESC* entry) {
  return read_image(image, entry, [](const View& v, GV_INPUT_DESC& e) {
    e = {v.i32(0), v.i32(4)};
    return 0;
  });
}

}  // extern "C"
