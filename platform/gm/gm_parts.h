// Walking a shape's points: parts between separator points, and the rings of an area part.
// Header-only, so that every gm81 source (and the fuzz build of gm81.cpp) shares one reading.
#ifndef GM_PARTS_H
#define GM_PARTS_H

#include <span>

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

// Rings of an area part: a ring ends at the first later point equal to its first point.
template <class F>
void for_each_ring(const GmShape* s, Range part, F&& f) {
  const GmPoint* p = s->pts;
  int32_t begin = part.begin;
  while (begin < part.end) {
    int32_t end = part.end;
    for (int32_t i = begin + 1; i < part.end; ++i) {
      if (p[i].x == p[begin].x && p[i].y == p[begin].y) {
        end = i + 1;
        break;
      }
    }
    f(Range{begin, end});
    begin = end;
  }
}

// A ring is closed when its last point equals its first.
inline bool ring_closed(const GmShape* s, Range r) {
  return r.size() >= 2 && s->pts[r.begin].x == s->pts[r.end - 1].x && s->pts[r.begin].y == s->pts[r.end - 1].y;
}

}  // namespace gm

#endif
