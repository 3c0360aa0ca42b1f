/* A caller of the installed header that narrows a query of GVB.CITIES by one relation (method
   16) written as texts of different lengths: "intersects", the same padded to 256 characters, and
   the longest form the compile check takes (24 relations joined by or, whose compiled form has
   the 255 characters a compiled text may have, spread over thousands of characters), then one
   relation more than fits. Prints "all <rows>" for the query without a filter, then per text
   "<name> <length> <rows or status>".
   Arguments: the instance string, and for the listener road the server and the database (user
   and password from GVBUSER and GVBPASSWORD). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gvb81.h>

#include "client/core/cities_rows.h"

/* "intersects" or "t********" (which implies it), 24 of them joined by or: 16 names of 10
   characters, 8 patterns of 9 and 23 bars compile to 255 characters. */
static char* longest_text(size_t padding) {
  char* text = malloc(24 * 20 + padding + 1);
  size_t used;
  int i;
  if (!text) return NULL;
  text[0] = '\0';
  for (i = 0; i < 24; ++i) {
    strcat(text, i ? "  or  " : "   ");
    strcat(text, i % 3 == 2 ? "t********" : "intersects");
  }
  used = strlen(text);
  memset(text + used, ' ', padding);
  text[used + padding] = '\0';
  return text;
}

int main(int argc, char** argv) {
  GV_ERROR error;
  GV_CONNECTION* c = NULL;
  GV_COORDREF* reference = NULL;
  GV_SHAPE* window = NULL;
  const GV_ENVELOPE box = {10.0, 50.0, 10.12, 50.10};
  const char* server = argc > 3 ? argv[2] : NULL;
  char padded[257];
  char* longest = longest_text(4000);
  char* too_long = NULL;
  struct {
    const char* name;
    char* text;
  } texts[4];
  int i;
  if (argc < 2 || !longest) return 2;
  if (GV_connection_create(server, argv[1], server ? argv[3] : NULL, getenv("GVBUSER"), getenv("GVBPASSWORD"), &error,
                           &c) != 0) {
    fprintf(stderr, "connect: %d %s %s\n", error.error_code, error.error_text, error.dbms_text);
    return 1;
  }
  memset(padded, ' ', 256);
  memcpy(padded + 100, "intersects", 10);
  padded[256] = '\0';
  too_long = malloc(strlen(longest) + 3);
  if (!too_long) return 2;
  strcpy(too_long, "!!");  /* a double negation adds two characters to the compiled form */
  strcat(too_long, longest);
  texts[0].name = "short", texts[0].text = "intersects";
  texts[1].name = "padded", texts[1].text = padded;
  texts[2].name = "longest", texts[2].text = longest;
  texts[3].name = "too_long", texts[3].text = too_long;
  GV_coordref_create(&reference);
  GV_coordref_set_xy(reference, -180, -90, 1e6);
  GV_coordref_set_by_id(reference, 4326);
  GV_shape_create(reference, &window);
  GV_shape_generate_rectangle(&box, window);
  printf("all %ld\n", cities_rows(c, NULL));
  for (i = 0; i < 4; ++i) {
    GV_SEARCH_FILTER filter;
    cities_filter_by_name(&filter, GV_SHAPE_FILTER, SM_CBM);
    filter.shape = window;
    filter.relation_text = texts[i].text;
    printf("%s %lu %ld\n", texts[i].name, (unsigned long)strlen(texts[i].text), cities_rows(c, &filter));
  }
  GV_shape_free(window);
  GV_coordref_free(reference);
  GV_connection_free(c);
  free(longest);
  free(too_long);
  return 0;
}
