// Channel life and the dispatch of every request code and typed value to the transport of the
// channel's kind, with the intercept log's entries around it.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "system/ch_transport.h"
#include "system/gvb_status.h"
#include "os/os_socket.h"
#include "system/so_socket.h"
#include "system/ch_dispatch.h"

namespace native = gvb::native;
using native::Mover;
using namespace gvb::channel;

namespace {

// Indexed by the channel's kind, so the order of the texts must follow the kind numbers from
// CH_SOCKET to CH_SHARED_MEMORY. The range check in CH_create keeps the index inside the table.
const char* const kind_texts[] = {"\tCommunication type SOCKET", "\tCommunication type XDR",
                                  "\tCommunication type COORDINATED MEMORY", "\tCommunication type SHARED MEMORY"};
const char* const dash_line = "--------------------------------------------------------------------------";

// Leaves ch->intercept null when there is no hook, when the hook fails or when it yields no file,
// and the channel then works without a log. CH_create calls this before it decides on
// plain_socket_io, which depends on the result.
void open_intercept(chanlsys* ch) {
  if (!ch_intercept || !ch_intercept->open) return;
  char path[1024] = "";
  FILE* file = nullptr;
  uint16_t flags = 0;
  // A hook that fails may still have opened the file, so it is closed here before the path is
  // reported. The path starts out as an empty string, which keeps the message printable when the
  // hook never filled it.
  if (ch_intercept->open(&file, &flags, path, sizeof path) != 0) {
    if (file && ch_intercept->close) ch_intercept->close(&file);
    std::printf("ERROR OPENING INTERCEPT FILE %s. ABORT INTERCEPTION !\n", path);
    std::fflush(stdout);
    return;
  }
  // Success without a file means that no log is wanted, so nothing is printed.
  if (!file) return;
  ch->intercept = file;
  ch->intercept_flags = flags;
  if (ch_intercept->line) {
    // The log starts with four lines, the second of which names the channel's kind.
    for (const char* text : {"Additional Information:", kind_texts[ch->kind], dash_line, " "})
      ch_intercept->line(file, text, "");
  }
}

// A memory kind's transport that carries whole messages gets the socket kind's buffers over
// it: values collect until the channel flushes, fills its buffer or reads.
bool buffer_memory_kind(chanlsys* ch) {
  // True also when there is nothing to buffer: a transport lacking one of these entries keeps
  // handing over each value on its own through native_mover. False means that the buffers could
  // not be made.
  const ch_memory_transport_ops* ops = memory_ops(ch);
  void* transport = memory_transport(ch);
  if (!ops || !ops->read_some || !ops->write || !ops->data_waiting || !transport) return true;
  // Moving the write position back to the start drops what was collected, so that destroying the
  // old buffers has nothing left to send through the old transport.
  if (ch->socket_io) ch->socket_io->write_position = ch->socket_io->write_buffer;  // its transport may be gone
  SO_destroy(ch->socket_io);
  ch->socket_io = SO_create_memory(transport, ops->write, ops->read_some, ops->data_waiting,
                                   CH_MEMORY_WRITE_BUFFER_SIZE, CH_MEMORY_READ_BUFFER_SIZE);
  if (!ch->socket_io) return false;
  // The inline number path writes no log entries, so it is opened only for a channel that has no
  // intercept file.
  if (!ch->intercept) ch->plain_socket_io = ch->socket_io;
  return true;
}

}  // namespace

// The two sides of one value: the native encoder and the XDR table's entry (-1 while absent).
#define NATIVE_OP(op, ...) [&](const Mover& m) { return native::op(m, __VA_ARGS__); }
// A missing table entry becomes a channel failure instead of a call through a null pointer. The
// lambda captures by reference, so it must run before the calling operation returns, as it does
// inside run.
#define XDR_OP(op, ...) \
  [&](const ch_xdr_transport_ops& x, void* s) { return x.op ? x.op(s, __VA_ARGS__) : GVB_CHANNEL_FAILURE; }
// Builds the log's view of a value only when called. read_value calls it after a successful read,
// so results such as *length or *count are looked at once they have been filled in.
#define SHOWN(kind, data, count, flag) [&] { return ch_value{kind, data, count, flag}; }

extern "C" {

// Makes a channel with its transport, log and buffers, or returns null with everything made so far
// released. A shared-memory channel starts without a transport, and its reads and writes fail
// until CH_reset_shared_chanl_io attaches one.
chanlsys* CH_create(int32_t kind, int32_t gvb30_protocol, int* socket) {
  if (kind < CH_SOCKET || kind > CH_SHARED_MEMORY) return nullptr;
  // The zeroed record matters: later code tells by null pointers which transport, buffers and log
  // a channel has.
  auto* ch = static_cast<chanlsys*>(std::calloc(1, sizeof(chanlsys)));
  if (!ch) return nullptr;
  ch->kind = kind;
  ch->gvb30_protocol = gvb30_protocol;
  bool made = true;
  switch (kind) {
    case CH_SOCKET:
      // Without a socket pointer the channel is not made. The assignment inside the condition also
      // stores the transport, so a null result counts as failure.
      made = socket && (ch->socket_io = SO_create(socket, CH_WRITE_BUFFER_SIZE, CH_READ_BUFFER_SIZE));
      break;
    case CH_XDR:
      made = socket && ch_xdr_ops && ch_xdr_ops->create &&
             (ch->xdr_io = ch_xdr_ops->create(socket, CH_WRITE_BUFFER_SIZE, CH_READ_BUFFER_SIZE));
      break;
    case CH_COORDINATED_MEMORY:
      made = ch_cmem_ops && ch_cmem_ops->create && (ch->cmem_io = ch_cmem_ops->create());
      break;
    default:  // shared memory: the caller attaches the transport later
      break;
  }
  // The only transport this kind could have had was not created, and no log is open yet, so
  // freeing the record is enough.
  if (!made) {
    std::free(ch);
    return nullptr;
  }
  open_intercept(ch);
  // Must come after open_intercept: with a log open, numbers have to take the longer path through
  // write_value and read_value to be recorded.
  if (kind == CH_SOCKET && !ch->intercept) ch->plain_socket_io = ch->socket_io;
  // At this point the transport and perhaps a log exist, so a failure goes through CH_destroy and
  // not through a plain free.
  if (kind == CH_COORDINATED_MEMORY && !buffer_memory_kind(ch)) {
    CH_destroy(ch);
    return nullptr;
  }
  return ch;
}

void CH_destroy(chanlsys* ch) {
  if (!ch) return;
  switch (ch->kind) {
    case CH_SOCKET: SO_destroy(ch->socket_io); break;
    case CH_XDR:
      if (ch->xdr_io && ch_xdr_ops && ch_xdr_ops->destroy) ch_xdr_ops->destroy(ch->xdr_io, 1);
      break;
    case CH_COORDINATED_MEMORY:
    case CH_SHARED_MEMORY:
      // The order matters: the buffers send through the memory transport, so they must go before
      // the transport is destroyed on the next line.
      SO_destroy(ch->socket_io);  // what is still collected goes to the peer first
      if (memory_transport(ch) && memory_ops(ch) && memory_ops(ch)->destroy) memory_ops(ch)->destroy(memory_transport(ch));
      break;
  }
  // The hook gets the address of the field in the channel, so the log has to be closed before the
  // record is freed.
  if (ch->intercept && ch_intercept && ch_intercept->close) ch_intercept->close(&ch->intercept);
  std::free(ch);
}

// Sends what the channel has collected. An unbuffered memory channel reports success, even one
// that has no transport yet, since it never holds anything back.
int CH_flush(chanlsys* ch) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  switch (ch->kind) {
    case CH_SOCKET: return SO_flush(ch->socket_io);
    case CH_XDR: return ch_xdr_ops && ch_xdr_ops->flush && ch->xdr_io ? ch_xdr_ops->flush(ch->xdr_io) : GVB_CHANNEL_FAILURE;
    default: return ch->socket_io ? SO_flush(ch->socket_io) : 0;  // else each value went on its own
  }
}

int CH_data_waiting(chanlsys* ch) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  switch (ch->kind) {
    case CH_SOCKET: return SO_data_waiting(ch->socket_io);
    case CH_XDR:
      return ch_xdr_ops && ch_xdr_ops->data_waiting && ch->xdr_io ? ch_xdr_ops->data_waiting(ch->xdr_io)
                                                                   : GVB_CHANNEL_FAILURE;
    default: {
      // Buffered channels are asked through their buffers: read_some may already have moved bytes
      // out of the transport, where a direct question would miss them.
      if (ch->socket_io) return SO_data_waiting(ch->socket_io);
      const ch_memory_transport_ops* ops = memory_ops(ch);
      void* transport = memory_transport(ch);
      return ops && ops->data_waiting && transport ? ops->data_waiting(transport) : GVB_CHANNEL_FAILURE;
    }
  }
}

// A null channel counts as not XDR and gives 0.
int CH_is_xdr_type(const chanlsys* ch) { return ch && ch->kind == CH_XDR ? 1 : 0; }

int CH_check_gvb30_protocol(const chanlsys* ch) { return ch ? ch->gvb30_protocol : 0; }

// The channel owns the transport from here on, so only a kind-3 channel takes one.
int CH_reset_shared_chanl_io(shm_transport* transport, chanlsys* ch, int32_t peer_pid) {
  // A refusal here leaves the transport with the caller, because the channel has not stored it.
  if (!transport || !ch || ch->kind != CH_SHARED_MEMORY) return GVB_CHANNEL_FAILURE;
  // From here on CH_destroy disposes of the transport, even if a later step in this function
  // fails, so the caller must not release it after such a failure.
  ch->shm_io = transport;
  if (!ch_shm_ops || !ch_shm_ops->open_peer) return GVB_CHANNEL_FAILURE;
  // The buffers are set up before the peer is opened, so a failure to make them ends the call
  // without touching the peer.
  if (!buffer_memory_kind(ch)) return GVB_CHANNEL_FAILURE;
  return ch_shm_ops->open_peer(transport, peer_pid) == 0 ? 0 : GVB_CHANNEL_FAILURE;
}

// Does nothing unless both channels have a coordinated-memory end. With the operations of
// ch_cmem.cpp, an unpaired end has no peer and its reads and writes return 0, so pairing must come
// before the first value crosses.
void CH_CMEM_readjust_chanlsys(chanlsys* a, chanlsys* b) {
  if (a && b && a->cmem_io && b->cmem_io && ch_cmem_ops && ch_cmem_ops->pair) ch_cmem_ops->pair(a->cmem_io, b->cmem_io);
}

// Works on the bare socket, past the buffers and log of any channel. A count of 0 may come with a
// null buffer; a negative count fails.
int32_t CH_readn(int socket, void* buffer, int32_t count) {
  if (count < 0 || (count > 0 && !buffer)) return GVB_CHANNEL_FAILURE;
  return SO_recv_bytes(socket, buffer, count, count);
}

// Repeats the send until everything is out, since one call may take only a part: of 10 bytes, 6
// and then 4 give 10. If a send takes nothing, the short count is returned; an error gives
// GVB_CHANNEL_FAILURE even after some bytes went out.
int32_t CH_writen(int socket, const void* bytes, int32_t count) {
  if (count < 0 || (count > 0 && !bytes)) return GVB_CHANNEL_FAILURE;
  const auto* from = static_cast<const unsigned char*>(bytes);
  int32_t sent = 0;
  while (sent < count) {
    const int32_t n = OS_socket_send(socket, from + sent, count - sent);
    if (n < 0) return GVB_CHANNEL_FAILURE;
    if (n == 0) break;
    sent += n;
  }
  return sent;
}

// The log shows the current code; the release 3.0 number goes on the wire.
int CH_write_command(chanlsys* ch, int32_t code) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  log_command(ch, CH_INTERCEPT_COMMANDS | CH_INTERCEPT_WRITES, "W", code);
  if (ch->gvb30_protocol) {
    // The code is used as an index into the map below, so it has to be checked first. The log
    // entry is already written by then.
    if (code < 0 || code >= CH_COMMAND_COUNT) {
      std::fprintf(stderr, "CH_write_command: unrecognized command code %d!\n", code);
      return GVB_CHANNEL_FAILURE;
    }
    // For example, code 20 goes out as 19 and code 33 as 34. A request without an old number is
    // refused before anything is sent.
    code = CH_gvb30_command_map[code];
    if (code == CH_GVB30_UNSUPPORTED) return GVB_PROTOCOL_UNSUPPORTED;
  }
  // Calls run directly and not write_value, which would log the number a second time as an
  // ordinary value.
  return run(ch, NATIVE_OP(write_long, code), XDR_OP(write_long, code));
}

// The number is handed on and logged as it arrived; it is not mapped back on a channel with
// gvb30_protocol set. A failed read leaves no log entry.
int CH_read_command(chanlsys* ch, int32_t* code) {
  if (!valid(ch) || !code) return GVB_CHANNEL_FAILURE;
  const int status = run(ch, NATIVE_OP(read_long, code), XDR_OP(read_long, code));
  if (status == 0) log_command(ch, CH_INTERCEPT_COMMANDS | CH_INTERCEPT_READS, "R", *code);
  return status;
}

}  // extern "C"

// The five numbers differ only in their type and their intercept kind. Their inline part
// (chanlsys.h) copies a number that fits a socket channel's buffers; this is the rest.
#define CH_NUMBER_PAIR(name, type, kind)                                                          \
  int gvb::channel::write_##name##_full(chanlsys* ch, type value) {                               \
    if (plain_socket(ch)) return SO_write_##name(ch->socket_io, value);                           \
    return write_value(ch, {kind, &value, 1, 0}, NATIVE_OP(write_##name, value), XDR_OP(write_##name, value)); \
  }                                                                                               \
  int gvb::channel::read_##name##_full(chanlsys* ch, type* value) {                               \
    if (plain_socket(ch)) return SO_read_##name(ch->socket_io, value);                            \
    return read_value(ch, NATIVE_OP(read_##name, value), XDR_OP(read_##name, value), SHOWN(kind, value, 1, 0)); \
  }
// Each line below defines one write and one read function. On a plain socket channel they call the
// socket operation directly; otherwise they go through the logged dispatch.
CH_NUMBER_PAIR(long, int32_t, CH_VALUE_LONG)
CH_NUMBER_PAIR(ulong, uint32_t, CH_VALUE_ULONG)
CH_NUMBER_PAIR(short, int16_t, CH_VALUE_SHORT)
CH_NUMBER_PAIR(float, float, CH_VALUE_FLOAT)
CH_NUMBER_PAIR(lfloat, double, CH_VALUE_LFLOAT)
#undef CH_NUMBER_PAIR

// The exported symbols of the inline numbers: taking their addresses emits them here.
[[gnu::used]] static const void* const exported_numbers[] = {
    reinterpret_cast<const void*>(&CH_write_long),   reinterpret_cast<const void*>(&CH_read_long),
    reinterpret_cast<const void*>(&CH_write_ulong),  reinterpret_cast<const void*>(&CH_read_ulong),
    reinterpret_cast<const void*>(&CH_write_short),  reinterpret_cast<const void*>(&CH_read_short),
    reinterpret_cast<const void*>(&CH_write_float),  reinterpret_cast<const void*>(&CH_read_float),
    reinterpret_cast<const void*>(&CH_write_lfloat), reinterpret_cast<const void*>(&CH_read_lfloat)};

extern "C" {

int CH_write_string(chanlsys* ch, const char* text) {
  return write_value(ch, {CH_VALUE_STRING, text, 1, 0}, NATIVE_OP(write_string, text), XDR_OP(write_string, text));
}
// The log entry is built from the buffer after the read, so it shows the text that arrived.
int CH_read_string(chanlsys* ch, char* buffer, int32_t capacity) {
  return read_value(ch, NATIVE_OP(read_string, buffer, capacity), XDR_OP(read_string, buffer, capacity),
                    SHOWN(CH_VALUE_STRING, buffer, 1, 0));
}
// Native transports use the same encoder as for an ordinary string; XDR has an entry of its own,
// and the log records a different value kind.
int CH_write_dynamic_string(chanlsys* ch, const char* text) {
  return write_value(ch, {CH_VALUE_DYNAMIC_STRING, text, 1, 0}, NATIVE_OP(write_string, text),
                     XDR_OP(write_dynamic_string, text));
}
// *text is followed for the log only after a successful read, so the caller need not set it
// beforehand.
int CH_read_dynamic_string(chanlsys* ch, char** text) {
  return read_value(ch, NATIVE_OP(read_dynamic_string, text), XDR_OP(read_dynamic_string, text),
                    SHOWN(CH_VALUE_DYNAMIC_STRING, *text, 1, 0));
}
int CH_write_date(chanlsys* ch, const GV_DATE* date) {
  return write_value(ch, {CH_VALUE_DATE, date, 1, 0}, NATIVE_OP(write_date, date), XDR_OP(write_date, date));
}
int CH_read_date(chanlsys* ch, GV_DATE* date) {
  return read_value(ch, NATIVE_OP(read_date, date), XDR_OP(read_date, date), SHOWN(CH_VALUE_DATE, date, 1, 0));
}
int CH_write_block(chanlsys* ch, const void* bytes, int32_t length) {
  return write_value(ch, {CH_VALUE_BLOCK, bytes, length, 0}, NATIVE_OP(write_block, bytes, length),
                     XDR_OP(write_block, bytes, length));
}
// The caller must know the length in advance: it is passed in and no count comes back, unlike
// CH_read_blob_seg.
int CH_read_block(chanlsys* ch, void* buffer, int32_t length) {
  return read_value(ch, NATIVE_OP(read_block, buffer, length), XDR_OP(read_block, buffer, length),
                    SHOWN(CH_VALUE_BLOCK, buffer, length, 0));
}
int CH_write_blob_seg(chanlsys* ch, const void* bytes, int32_t length, int32_t last) {
  return write_value(ch, {CH_VALUE_BLOB_SEG, bytes, length, last}, NATIVE_OP(write_blob_seg, bytes, length, last),
                     XDR_OP(write_blob_seg, bytes, length, last));
}
// The segment's size and its last mark come back through length and last. Both are read again for
// the log entry, so neither may be null when reads are logged.
int CH_read_blob_seg(chanlsys* ch, void* buffer, int32_t capacity, int32_t* length, int32_t* last) {
  return read_value(ch, NATIVE_OP(read_blob_seg, buffer, capacity, length, last),
                    XDR_OP(read_blob_seg, buffer, capacity, length, last),
                    SHOWN(CH_VALUE_BLOB_SEG, buffer, *length, *last));
}
// Native transports send nothing for the end of a blob.
int CH_write_blob_end(chanlsys* ch, int32_t total_length, int32_t end_of_message) {
  // The native side succeeds without touching the mover, but the call is still logged and still
  // fails on a channel that has no transport.
  return write_value(ch, {CH_VALUE_BLOB_END, nullptr, total_length, end_of_message}, [](const Mover&) { return 0; },
                     XDR_OP(write_blob_end, total_length, end_of_message));
}
// The total and the end mark are passed by value, so the log shows what the caller gave and not
// anything received.
int CH_read_blob_end(chanlsys* ch, int32_t total_length, int32_t end_of_message) {
  return read_value(ch, [](const Mover&) { return 0; }, XDR_OP(read_blob_end, total_length, end_of_message),
                    SHOWN(CH_VALUE_BLOB_END, nullptr, total_length, end_of_message));
}
int CH_write_fid_array(chanlsys* ch, const int32_t* fids, int32_t count) {
  return write_value(ch, {CH_VALUE_FID_ARRAY, fids, count, 0}, NATIVE_OP(write_fid_array, fids, count),
                     XDR_OP(write_fid_array, fids, count));
}
// As with a block, the count is the caller's; the short array further down gets its count from the
// read instead.
int CH_read_fid_array(chanlsys* ch, int32_t* fids, int32_t count) {
  return read_value(ch, NATIVE_OP(read_fid_array, fids, count), XDR_OP(read_fid_array, fids, count),
                    SHOWN(CH_VALUE_FID_ARRAY, fids, count, 0));
}
int CH_write_lfloat_array(chanlsys* ch, const double* values, int32_t count) {
  return write_value(ch, {CH_VALUE_LFLOAT_ARRAY, values, count, 0}, NATIVE_OP(write_lfloat_array, values, count),
                     XDR_OP(write_lfloat_array, values, count));
}
int CH_read_lfloat_array(chanlsys* ch, double* values, int32_t count) {
  return read_value(ch, NATIVE_OP(read_lfloat_array, values, count), XDR_OP(read_lfloat_array, values, count),
                    SHOWN(CH_VALUE_LFLOAT_ARRAY, values, count, 0));
}
int CH_write_short_array(chanlsys* ch, int16_t count, const int16_t* values) {
  return write_value(ch, {CH_VALUE_SHORT_ARRAY, values, count, 0}, NATIVE_OP(write_short_array, count, values),
                     XDR_OP(write_short_array, count, values));
}
// The count is a result here and capacity states the room in values. The log entry uses the count
// that was read.
int CH_read_short_array(chanlsys* ch, int16_t* count, int16_t* values, int32_t capacity) {
  return read_value(ch, NATIVE_OP(read_short_array, count, values, capacity),
                    XDR_OP(read_short_array, count, values, capacity), SHOWN(CH_VALUE_SHORT_ARRAY, values, *count, 0));
}
int CH_write_input_desc(chanlsys* ch, int16_t count, const GV_INPUT_DESC* entries) {
  return write_value(ch, {CH_VALUE_INPUT_DESC, entries, count, 0}, NATIVE_OP(write_input_desc, count, entries),
                     XDR_OP(write_input_desc, count, entries));
}
int CH_read_input_desc(chanlsys* ch, int16_t* count, GV_INPUT_DESC** entries) {
  return read_value(ch, NATIVE_OP(read_input_desc, count, entries), XDR_OP(read_input_desc, count, entries),
                    SHOWN(CH_VALUE_INPUT_DESC, *entries, *count, 0));
}

// A plain socket channel skips the mover and the log, in the same way as the numbers do.
int CH_write_compressed_feature(chanlsys* ch, const GmShape* shape) {
  if (plain_socket(ch)) return SO_write_compressed_feature(ch->socket_io, shape);
  return write_value(ch, {CH_VALUE_COMPRESSED_FEATURE, shape, 1, 0}, NATIVE_OP(write_compressed_feature, shape),
                     XDR_OP(write_compressed_feature, shape));
}
int CH_read_compressed_feature(chanlsys* ch, GmShape* shape) {
  if (plain_socket(ch)) return SO_read_compressed_feature(ch->socket_io, shape);
  return read_value(ch, NATIVE_OP(read_compressed_feature, shape), XDR_OP(read_compressed_feature, shape),
                    SHOWN(CH_VALUE_COMPRESSED_FEATURE, shape, 1, 0));
}

}  // extern "C"
