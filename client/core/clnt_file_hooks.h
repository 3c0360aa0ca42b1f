// Streams bound to export files: the stream code asks the administration calls, which bind a
// stream to a file, through these entries. They are weak here, so the core stands without
// them (a stream is then never bound to a file).
#ifndef GVB_CLNT_FILE_HOOKS_H
#define GVB_CLNT_FILE_HOOKS_H

#include "core/clnt_stream.h"

extern "C" {
__attribute__((weak)) int GVS_stream_is_external_file(GV_STREAM* stream);
__attribute__((weak)) int GVS_stream_execute_init_file_query(GV_STREAM* stream);
__attribute__((weak)) int GVS_stream_read_row_from_file(GV_STREAM* stream);
__attribute__((weak)) int GVS_stream_write_row_to_file(GV_STREAM* stream);
}

namespace gvb_client {

inline bool bound_to_file(GV_STREAM* s) {
  return s->file_binding && GVS_stream_is_external_file && GVS_stream_is_external_file(s) == 1;
}

}  // namespace gvb_client

#endif
