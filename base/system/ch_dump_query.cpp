// Readable dumps of SQL constructs, query descriptions, raster constraints, index definitions
// and locators (see ch_dump.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "system/ch_dump.h"

namespace {

// Returns a string of its own, so the buffer can stay on the stack and the result lives until the
// end of the calling statement. The buffer holds 1024 characters, two quotation marks, three dots
// and the terminator, 1030 bytes in all.
std::string quoted(const char* text) {
  char q[GVS_QUOTED_TEXT_SIZE];
  return GVS_quote_string(text, q);
}

template <size_t N>
std::string quoted(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a terminator is read no further
  // than its end. c_str() gives a pointer, which the template cannot take, so this call goes to
  // the overload above.
  return quoted(std::string(field, strnlen(field, N)).c_str());
}

// Names joined by the separator, the first without it; absent names print empty.
void joined(FILE* out, char* const* names, int32_t count, const char* separator) {
  // A null array writes nothing, whatever the count. An absent name still keeps its separator:
  // "a", null, "c" with ", " come out as "a, , c", so positions stay readable.
  for (int32_t i = 0; names && i < count; ++i)
    std::fprintf(out, "%s%s", i > 0 ? separator : "", names[i] ? names[i] : "");
}

const char* truth(int32_t flag) { return flag ? "TRUE" : "FALSE"; }

}  // namespace

extern "C" {

const char* GVS_locator_type_name(int32_t type) {
  static const char* const names[] = {"GV_LOCATOR_TEMPLATE", "GV_LOCATOR_VALIDATED", "GV_LOCATOR_DEFINED"};
  return type >= 0 && type <= 2 ? names[type] : "UNKNOWN";
}

void GVS_print_construct(FILE* out, const GV_SQL_CONSTRUCT* c, const char* indent) {
  if (!out || !c) return;
  const char* in = indent ? indent : "";
  std::fprintf(out, "%sSQL_Construct: [%d]\n", in, c->num_tables);
  std::fprintf(out, "%sTables:        ", in);
  // joined() writes no line end, so the newline follows separately, also when there are no names.
  joined(out, c->tables, c->num_tables, ", ");
  std::fputs("\n", out);
  std::fprintf(out, "%sWhereClause:   %s\n", in, quoted(c->where_clause).c_str());
}

void GVS_print_queryinfo(FILE* out, const GV_QUERYINFO* q, const char* indent) {
  if (!out || !q) return;
  const char* in = indent ? indent : "";
  std::fprintf(out, "%sNum Columns:   %d\n", in, q->num_columns);
  std::fprintf(out, "%sColumns:       ", in);
  joined(out, q->columns, q->num_columns, ", ");
  std::fputs("\n", out);
  // The construct keeps the indent of the query's own lines, and a null construct simply adds no
  // lines.
  GVS_print_construct(out, q->construct, in);
  std::fprintf(out, "%sQuery Type:    %d\n", in, q->query_type);
  std::fprintf(out, "%sByClause: %s\n", in, quoted(q->by_clause).c_str());
  std::fprintf(out, "%sNum Hints:     %d\n", in, q->num_hints);
  std::fprintf(out, "%sHints:         ", in);
  joined(out, q->hints, q->num_hints, ", ");
  std::fputs("\n", out);
  std::fprintf(out, "%sLogfile:       %s\n", in, quoted(q->logfile).c_str());
}

void GVS_print_rasconstraint(FILE* out, const GV_RASCONSTRAINT* c, const char* indent) {
  if (!out || !c) return;
  const char* in = indent ? indent : "";
  std::fprintf(out, "%sLevel of Detail:  %d\n", in, c->level);
  std::fprintf(out, "%sNumber of Bands:  %d\n", in, c->num_bands);
  // Only the first band carries the label; later ones stand below it behind blanks of the same
  // width. Without a band array the count above is still shown.
  for (int32_t i = 0; c->bands && i < c->num_bands; ++i)
    std::fprintf(out, i == 0 ? "%sBand Number:      %d\n" : "%s                  %d\n", in, c->bands[i]);
  std::fprintf(out, "%sMin Column:       %d\n", in, c->min_column);
  std::fprintf(out, "%sMin Row:          %d\n", in, c->min_row);
  std::fprintf(out, "%sMax Column:       %d\n", in, c->max_column);
  std::fprintf(out, "%sMax Row:          %d\n", in, c->max_row);
  std::fputs("\n", out);
}

// The count comes before the array here, unlike in the other list dumps of this file.
void GVS_print_index_defs(FILE* out, int32_t count, const GV_INDEX_DEF* defs, const char* indent) {
  if (!out || !defs || count <= 0) return;
  const char* in = indent ? indent : "";
  for (int32_t i = 0; i < count; ++i) {
    const GV_INDEX_DEF& d = defs[i];
    // The copy is bounded by the size of the field, because a name that fills it may have no
    // terminator.
    std::fprintf(out, "%sINDEX :%s\n", in, std::string(d.name, strnlen(d.name, sizeof d.name)).c_str());
    // Writing the indent twice sets the details below the INDEX line: with a tab, the name stands
    // one tab in and the details two. An empty indent leaves them all at the margin.
    std::fprintf(out, "%s%sColumns : ", in, in);
    joined(out, d.columns, d.num_columns, ",");
    std::fputs("\n", out);
    std::fprintf(out, "%s%sUnique: %s\n", in, in, truth(d.unique));
    std::fprintf(out, "%s%sAscending: ", in, in);
    // The flags run parallel to the columns, so num_columns bounds both: flags 1 and 0 print
    // "TRUE,FALSE". A null array leaves the line empty after its label.
    for (int32_t k = 0; d.ascending && k < d.num_columns; ++k)
      std::fprintf(out, k == 0 ? "%s" : ",%s", truth(d.ascending[k]));
    std::fputs("\n", out);
  }
}

void GVS_print_locators(FILE* out, const GV_LOCATORINFO* locators, int32_t count, const char* indent) {
  if (!out || !locators) return;
  const char* in = indent ? indent : "";
  for (int32_t i = 0; i < count; ++i) {
    const GV_LOCATORINFO& l = locators[i];
    // Each record already ends with a blank line, so two blank lines part one locator from the
    // next.
    if (i > 0) std::fputs("\n", out);
    std::fprintf(out, "%sLocator ID:        %d\n", in, l.id);
    std::fprintf(out, "%sName:              %s\n", in, quoted(l.name).c_str());
    std::fprintf(out, "%sOwner:             %s\n", in, quoted(l.owner).c_str());
    std::fprintf(out, "%sCategory           %s\n", in, quoted(l.category).c_str());
    std::fprintf(out, "%stype:              %s\n", in, GVS_locator_type_name(l.type));
    std::fprintf(out, "%sDescription:       %s\n", in, quoted(l.description).c_str());
    std::fprintf(out, "%snum_properties:    %d\n\n", in, l.num_properties);
    // Names and values are parallel arrays and are shown in pairs; if either array is null, only
    // the count above appears.
    for (int32_t k = 0; l.property_names && l.property_values && k < l.num_properties; ++k) {
      std::fprintf(out, "%sProperties:        %s\n", in, quoted(l.property_names[k]).c_str());
      std::fprintf(out, "%sValues:            %s\n\n", in, quoted(l.property_values[k]).c_str());
    }
  }
}

}  // extern "C"
