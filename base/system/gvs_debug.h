// Debug output, shown only while GVBVERBOSE is set (read on every call).
#ifndef GVS_DEBUG_H
#define GVS_DEBUG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the message to the stream and flushes it when GVBVERBOSE is set: 0, or -1 when
   printing or flushing fails. Prints nothing and answers 0 otherwise. */
int GVS_print_debug(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* The banner of an administration tool: release, the build text from its word "Build" on,
   and the tool name. 0, or -1 when printing fails. */
int GVS_print_banner(FILE* stream, const char* build_text, const char* tool_name);

#ifdef __cplusplus
}
#endif

#endif
