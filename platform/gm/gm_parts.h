// Walking a shape's points: parts between separator points, and the rings of an area part.
// Header-only, so that every gm81 source (and the fuzz build of gm81.cpp) shares one reading.
#ifndef GM_PARTS_H
#define GM_PARTS_H

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "gm/gm81.h"

namespace gm {

// One stretch of points [begin, end) of a shape: a part, or a ring of an area part.
struct Range {
  int32_t begin = 0;
  int32_t end = 0;
  int32_t size() const { return end - begin; }
};

inline bool is_separator(const GmPoint& p) { return p.x == GM_PART_SEPARATOR && p.y == GM_PART_SEPARATOR; }

// The shape's arrays hold its points: the record may come from outside, so check before use.
inline bool points_ok(const GmShape* s) {
  if (s->numofpts < 0) return false;
  if (s->numofpts == 0) return true;
  return s->pts != nullptr && s->numofpts <= s->capacity;
}

inline std::span<const GmPoint> points_of(const GmShape* s) {
  return {s->pts, static_cast<size_t>(s->pts ? s->numofpts : 0)};
}

template <class F>
void for_each_part(const GmShape* s, F&& f) {
  const auto pts = points_of(s);
  int32_t begin = 0;
  for (int32_t i = 0; i <= static_cast<int32_t>(pts.size()); ++i) {
    if (i == static_cast<int32_t>(pts.size()) || is_separator(pts[i])) {
      if (i > begin) f(Range{begin, i});
      begin = i + 1;
    }
  }
}

inline bool same_point(const GmPoint& a, const GmPoint& b) { return a.x == b.x && a.y == b.y; }

// Just past the run of points equal to p[i] that begins at i.
inline int32_t run_end(const GmPoint* p, int32_t i, int32_t end) {
  while (i + 1 < end && same_point(p[i + 1], p[i])) ++i;
  return i + 1;
}

// Where the ring that begins at `begin` ends: just past the first later run of its first point
// after which `rest_ok` accepts the rest of the part; the part's end when there is none. The
// ring's own leading run is no such run.
template <class RestOk>
int32_t ring_end(const GmPoint* p, int32_t begin, int32_t end, RestOk&& rest_ok) {
  for (int32_t i = run_end(p, begin, end); i < end;) {
    const int32_t next = run_end(p, i, end);
    if (same_point(p[i], p[begin]) && rest_ok(next)) return next;
    i = next;
  }
  return end;
}

// Rings of an area part follow each other without separators; a ring ends at a later point
// equal to its first. Repeated points stay in their ring: a first point repeated at once starts
// no new ring, a doubled closing point still closes the ring before it. When the first point
// comes back more than once, the ring ends at the earliest return after which the rest of the
// part still reads as closed rings, so a ring passing through its own first point stays one
// ring (and is refused as self-intersecting, not cut into pieces that do not close).
template <class F>
void for_each_ring(const GmShape* s, Range part, F&& f) {
  const GmPoint* p = s->pts;
  auto walk = [&](auto&& rest_ok) {
    for (int32_t begin = part.begin; begin < part.end;) {
      const int32_t end = ring_end(p, begin, part.end, rest_ok);
      f(Range{begin, end});
      begin = end;
    }
  };
  // Mostly the earliest returns close every ring.
  bool all_closed = true;
  for (int32_t begin = part.begin; begin < part.end && all_closed;) {
    all_closed = false;
    begin = ring_end(p, begin, part.end, [&](int32_t) { return all_closed = true; });
  }
  if (all_closed) return walk([](int32_t) { return true; });
  // Else find, from the part's end backwards, the run starts from which the rest reads as
  // closed rings, and end each ring where the rest does.
  std::vector<char> closes(static_cast<size_t>(part.size()) + 1, 0);
  auto closes_at = [&](int32_t i) -> char& { return closes[static_cast<size_t>(i - part.begin)]; };
  closes_at(part.end) = 1;
  std::vector<int32_t> starts;
  for (int32_t i = part.begin; i < part.end; i = run_end(p, i, part.end)) starts.push_back(i);
  std::unordered_map<uint64_t, char> returns_close;  // per point: a later run of it ends a ring
  for (auto i = starts.rbegin(); i != starts.rend(); ++i) {
    char& later = returns_close[(uint64_t{static_cast<uint32_t>(p[*i].x)} << 32) | static_cast<uint32_t>(p[*i].y)];
    closes_at(*i) = later;
    if (closes_at(run_end(p, *i, part.end))) later = 1;
  }
  // Without such a reading the part is broken anyway: the earliest returns show where.
  if (!closes_at(part.begin)) return walk([](int32_t) { return true; });
  walk([&](int32_t next) { return closes_at(next) != 0; });
}

// A ring is closed when its last point equals its first.
inline bool ring_closed(const GmShape* s, Range r) {
  return r.size() >= 2 && s->pts[r.begin].x == s->pts[r.end - 1].x && s->pts[r.begin].y == s->pts[r.end - 1].y;
}

}  // namespace gm

#endif
