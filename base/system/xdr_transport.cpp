// The XDR transport over a socket: one record per value (see xdr_transport.h).
#include "system/xdr_transport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "system/anno.h"
#include "system/cfeature.h"
#include "system/ch_transport.h"
#include "gm/gm81.h"
#include "system/gvb_status.h"
#include "system/so_native.h"
#include "system/xdr_fields.h"
#include "system/xdr_framing.h"
#include "system/xdr_records.h"

using namespace gvb::xdr;

namespace {

// The stream comes first, so the XDR* handed out is the channel.
struct XdrChannel {
  // Must stay the first member: channel_of casts the XDR* that callers hold back to the channel,
  // which works only while both share one address.
  XDR xdr;
  // The channel's own copy of the descriptor. The record stream keeps the address of this field as
  // its handle, so the channel must not move in memory while the stream lives.
  int socket;
  // Set while a blob's segments are being appended to an open record, so that the next segment
  // continues that record instead of beginning another.
  bool blob_in_progress;
};

// Valid only for streams made by XDR_create. Any other XDR*, such as a memory stream, has no
// channel around it.
XdrChannel* channel_of(XDR* x) { return reinterpret_cast<XdrChannel*>(x); }

// The stream's input callback. It may return fewer bytes than asked for, and the record stream
// calls again for the rest. End of connection becomes -1, because a 0 would pass for a successful
// read of nothing.
int receive(void* handle, void* buffer, int length) {
  int socket = *static_cast<int*>(handle);
  for (;;) {
    ssize_t got = recv(socket, buffer, static_cast<size_t>(length), 0);
    if (got > 0) return static_cast<int>(got);
    // A signal that interrupts the wait is not a failure, so the call is repeated.
    if (got < 0 && errno == EINTR) continue;
    return -1;  // the peer closed the connection, or the socket failed
  }
}

// The stream's output callback. send may accept only part of the buffer, so the loop goes on from
// where it stopped: of 1000 bytes with 600 accepted, p moves on by 600 and 400 are left. The
// record stream counts a flush as done only when the full length comes back.
int send_all(void* handle, void* bytes, int length) {
  int socket = *static_cast<int*>(handle);
  auto* p = static_cast<const char*>(bytes);
  int left = length;
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the process.
    ssize_t sent = send(socket, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    p += sent;
    left -= static_cast<int>(sent);
  }
  return length;
}

// Moves bytes without the padding that xdr_opaque adds. Blob segments need this, since their
// padding is worked out once from the blob's total length in XDR_blob_end.
bool raw_bytes(XDR* x, char* bytes, u_int length) {
  if (length == 0) return true;
  return x->x_op == XDR_ENCODE ? XDR_PUTBYTES(x, bytes, length) : XDR_GETBYTES(x, bytes, length);
}

// A count of values that the reader takes only when it is within 0 .. most.
template <typename T, typename Item>
bool counted_values(XDR* x, T* values, int32_t& count, int32_t most, Item item) {
  // The count travels ahead of the values and is checked before the first one is stored, so a
  // received count above the caller's room writes nothing into the array.
  if (!i32(x, count) || count < 0 || count > most) return false;
  // An empty array may come with a null pointer; one that has values may not.
  if (count > 0 && values == nullptr) return false;
  for (int32_t i = 0; i < count; ++i)
    if (!item(x, values[i])) return false;
  return true;
}

// The annotation text of a compressed feature, present whenever its bytes announce an
// annotation; a shape without an annotation record sends an empty text and drops a received one.
bool anno_text(XDR* x, GmShape* shape) {
  char dropped[GVS_ANNO_TEXT_SIZE] = "";  // written as an empty text, or read and dropped
  char* text = shape->anno ? shape->anno->text : dropped;
  return fixed_string(x, text, GVS_ANNO_TEXT_SIZE, XDR_ANNO_TEXT_BOUND);
}

}  // namespace

namespace gvb::xdr {

// Puts the stream into writing with a fresh record. A record is not closed by the write that
// filled it, but here by the next one or by turn_to_reading, which is what lets blob segments
// share a record.
bool begin_record(XDR* x) {
  XdrChannel* c = channel_of(x);
  c->blob_in_progress = false;
  // A stream that was reading has no open outgoing record, so changing the direction is enough.
  if (x->x_op != XDR_ENCODE) {
    x->x_op = XDR_ENCODE;
    return true;
  }
  // FALSE closes the previous record without forcing it out, so several small records can leave in
  // one send.
  return xdrrec_endofrecord(x, FALSE);
}

// Closes the last written record and sends everything buffered before the first read. Without this
// a peer could wait for a request still in the buffer while this side waits for its answer. On a
// stream already reading it does nothing, so consecutive reads keep their place.
bool turn_to_reading(XDR* x) {
  if (x->x_op != XDR_ENCODE) return true;
  x->x_op = XDR_DECODE;
  return xdrrec_endofrecord(x, TRUE);
}

}  // namespace gvb::xdr

extern "C" {

// Returns a stream in reading direction, or null for a null socket pointer, a negative size or
// lack of memory. The result is to be released with XDR_destroy, which frees the channel but does
// not close the socket.
XDR* XDR_create(int* socket, int32_t send_size, int32_t receive_size) {
  if (socket == nullptr || send_size < 0 || receive_size < 0) return nullptr;
  // The zeroed memory matters: xdrrec_create returns nothing, and x_private staying null is how
  // its failure is recognised below.
  auto* c = static_cast<XdrChannel*>(calloc(1, sizeof(XdrChannel)));
  if (c == nullptr) return nullptr;
  c->socket = *socket;
  xdrrec_create(&c->xdr, static_cast<u_int>(send_size), static_cast<u_int>(receive_size), &c->socket,
                receive, send_all);
  if (c->xdr.x_private == nullptr) {  // the stream's buffers could not be allocated
    free(c);
    return nullptr;
  }
  c->xdr.x_op = XDR_DECODE;
  xdrrec_skiprecord(&c->xdr);  // ready for the first record; reads nothing yet
  return &c->xdr;
}

// The order is fixed: the flush needs the stream's buffers, xdr_destroy releases them, and the
// channel goes last because the XDR structure lies inside it. The outcome of the flush is not
// reported.
void XDR_destroy(XDR* x, int flush) {
  if (x == nullptr) return;
  if (flush) XDR_flush(x);
  xdr_destroy(x);
  free(channel_of(x));
}

// Sends what has been written and leaves the stream reading. The blob flag is cleared because the
// record that held the segments is closed here.
int XDR_flush(XDR* x) {
  if (x == nullptr) return GVB_CHANNEL_FAILURE;
  XdrChannel* c = channel_of(x);
  c->blob_in_progress = false;
  return status(turn_to_reading(x));
}

// Returns 1 when the socket is readable, 0 when it is not, without blocking. It asks the socket
// and not the stream's input buffer, and a connection closed by the peer also counts as readable.
int XDR_data_waiting(XDR* x) {
  if (x == nullptr) return GVB_CHANNEL_FAILURE;
  int socket = channel_of(x)->socket;
  // FD_SET with a descriptor outside 0 .. FD_SETSIZE - 1 would write beyond the set.
  if (socket < 0 || socket >= FD_SETSIZE) return GVB_CHANNEL_FAILURE;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval no_wait{0, 0};
  int ready = select(socket + 1, &readable, nullptr, nullptr, &no_wait);
  return ready < 0 ? GVB_CHANNEL_FAILURE : (ready > 0 ? 1 : 0);
}

// One segment in the stream's direction: length, last marker, then the bare bytes. When decoding,
// the buffer must have room for whatever length arrives, since no capacity is checked here;
// XDR_read_blob_seg does its own reading for that reason. A null length makes the call a
// successful no-op.
bool_t XDR_blob_seg(XDR* xdrs, char* bytes, int32_t* length, int32_t* last) {
  if (length == nullptr) return TRUE;
  if (last == nullptr || !i32(xdrs, *length) || !i32(xdrs, *last) || *length < 0) return FALSE;
  return raw_bytes(xdrs, bytes, static_cast<u_int>(*length));
}

// Pads the blob's bytes to a multiple of 4, counted over all its segments. Segments of 6 and 4
// bytes give a total of 10, so 2 zero bytes follow; a total of 8 needs none, which the outer % 4
// ensures by turning 4 into 0. When decoding, the same number of bytes is read and ignored.
bool_t XDR_blob_end(XDR* xdrs, int32_t total_length) {
  if (total_length < 0) return FALSE;
  char zeros[4] = {};
  return raw_bytes(xdrs, zeros, static_cast<u_int>((4 - total_length % 4) % 4));
}

// The single-value writers and readers hand write_record and read_item a small routine for the
// value. The same item routine serves both directions, so the two sides cannot differ in layout.
int XDR_write_long(XDR* x, int32_t v) { return write_record(x, [&](XDR* s) { return i32(s, v); }); }
// A null target is refused before the stream is touched, so no item is consumed; the readers below
// do the same.
int XDR_read_long(XDR* x, int32_t* v) {
  return v ? read_item(x, [&](XDR* s) { return i32(s, *v); }) : GVB_CHANNEL_FAILURE;
}
int XDR_write_ulong(XDR* x, uint32_t v) { return write_record(x, [&](XDR* s) { return u32(s, v); }); }
int XDR_read_ulong(XDR* x, uint32_t* v) {
  return v ? read_item(x, [&](XDR* s) { return u32(s, *v); }) : GVB_CHANNEL_FAILURE;
}
int XDR_write_short(XDR* x, int16_t v) { return write_record(x, [&](XDR* s) { return i16(s, v); }); }
int XDR_read_short(XDR* x, int16_t* v) {
  return v ? read_item(x, [&](XDR* s) { return i16(s, *v); }) : GVB_CHANNEL_FAILURE;
}
int XDR_write_float(XDR* x, float v) { return write_record(x, [&](XDR* s) { return xdr_float(s, &v); }); }
int XDR_read_float(XDR* x, float* v) {
  return v ? read_item(x, [&](XDR* s) { return xdr_float(s, v); }) : GVB_CHANNEL_FAILURE;
}
int XDR_write_lfloat(XDR* x, double v) { return write_record(x, [&](XDR* s) { return f64(s, v); }); }
int XDR_read_lfloat(XDR* x, double* v) {
  return v ? read_item(x, [&](XDR* s) { return f64(s, *v); }) : GVB_CHANNEL_FAILURE;
}

// A null text skips the length check and is left to pointer_string. strnlen looks at most one
// character past the bound, enough to tell an overlong text without scanning it to its end.
int XDR_write_string(XDR* x, const char* text) {
  // Refused before a record is begun, so nothing is left on the wire.
  if (text && strnlen(text, XDR_CHANNEL_STRING_BOUND + 1) > XDR_CHANNEL_STRING_BOUND) return GVB_CHANNEL_FAILURE;
  char* t = const_cast<char*>(text);  // encoding only reads it
  return write_record(x, [&](XDR* s) { return pointer_string(s, t, XDR_CHANNEL_STRING_BOUND); });
}

// The capacity must be at least 1 so that the terminator fits. The buffer is emptied beforehand
// and again if the item fails, so a half-decoded text is not left in it.
int XDR_read_string(XDR* x, char* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity < 1) return GVB_CHANNEL_FAILURE;
  buffer[0] = '\0';
  return read_item(x, [&](XDR* s) {
    if (fixed_string(s, buffer, static_cast<size_t>(capacity), XDR_CHANNEL_STRING_BOUND)) return true;
    buffer[0] = '\0';
    return false;
  });
}

// Sends a length that counts the terminator, then the string with its own length. "abc" goes out
// as 4 followed by a string of 3 characters, an empty text as 1 followed by a string of none, and
// a null text as 0 with nothing after it.
int XDR_write_dynamic_string(XDR* x, const char* text) {
  int32_t length = text ? static_cast<int32_t>(strlen(text)) + 1 : 0;
  char* t = const_cast<char*>(text);
  return write_record(x, [&](XDR* s) {
    return i32(s, length) && (length == 0 || xdr_string(s, &t, static_cast<u_int>(length)));
  });
}

// Reads what XDR_write_dynamic_string sends and hands over allocated memory that the caller
// releases with free. Null and empty texts both arrive as success with a null pointer.
int XDR_read_dynamic_string(XDR* x, char** text) {
  if (text == nullptr) return GVB_CHANNEL_FAILURE;
  *text = nullptr;
  // The routine given to read_record returns a status code instead of a bool, so a failure
  // reported by read_grown reaches the caller as it is and not as a plain channel failure.
  const int rc = read_record(x, [&](XDR* s) {
    int32_t length = 0;
    if (!i32(s, length) || length < 0) return GVB_CHANNEL_FAILURE;
    if (length == 0) return 0;
    // The string item: its own length, at most L, then the characters.
    u_int characters = 0;
    // The inner length may not exceed the announced one: after an announced 4, a string of 3 is
    // taken and one of 5 is refused before anything is allocated.
    if (!xdr_u_int(s, &characters) || characters > static_cast<u_int>(length)) return GVB_CHANNEL_FAILURE;
    int rc = 0;
    char* read = read_grown(s, characters, 0, &rc);
    if (read == nullptr) return rc;
    // An empty text is reported as null, so its allocation must be released here.
    if (read[0] == '\0') {
      free(read);
      return 0;
    }
    *text = read;
    return 0;
  });
  if (rc != 0) {  // a record that does not end fails the read: the text read from it goes
    free(*text);
    *text = nullptr;
  }
  return rc;
}

int XDR_write_date(XDR* x, const GV_DATE* date) {
  if (date == nullptr) return GVB_CHANNEL_FAILURE;
  // The XDR routine works in both directions and so takes a non-const date; the copy keeps the
  // caller's value out of its reach.
  GV_DATE copy = *date;
  return write_record(x, [&](XDR* s) { return xdr_GV_DATE(s, &copy); });
}

int XDR_read_date(XDR* x, GV_DATE* date) {
  if (date == nullptr) return GVB_CHANNEL_FAILURE;
  // Clears the whole structure first, so after a failed read the parts not yet decoded are zero
  // and not leftovers.
  memset(date, 0, sizeof *date);
  return read_item(x, [&](XDR* s) { return xdr_GV_DATE(s, date); });
}

// Sends the bytes padded to a multiple of 4 but no length, so the reader has to know it: 5 bytes
// take 8 on the wire. A null pointer is accepted only with length 0.
int XDR_write_block(XDR* x, const void* bytes, int32_t length) {
  if (length < 0 || (length > 0 && bytes == nullptr)) return GVB_CHANNEL_FAILURE;
  char* b = const_cast<char*>(static_cast<const char*>(bytes));
  return write_record(x, [&](XDR* s) { return xdr_opaque(s, b, static_cast<u_int>(length)); });
}

// The length must equal the one written. A different value would shift the position of everything
// that follows in the record.
int XDR_read_block(XDR* x, void* buffer, int32_t length) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return GVB_CHANNEL_FAILURE;
  return read_item(x, [&](XDR* s) { return xdr_opaque(s, static_cast<char*>(buffer), static_cast<u_int>(length)); });
}

// The first segment begins a record and later ones are appended to it. The blob is finished with
// XDR_write_blob_end, given the sum of the segment lengths.
int XDR_write_blob_seg(XDR* x, const void* bytes, int32_t length, int32_t last) {
  if (x == nullptr || length < 0 || (length > 0 && bytes == nullptr)) return GVB_CHANNEL_FAILURE;
  XdrChannel* c = channel_of(x);
  if (!c->blob_in_progress && !begin_record(x)) return GVB_CHANNEL_FAILURE;
  char* b = const_cast<char*>(static_cast<const char*>(bytes));
  if (!XDR_blob_seg(x, b, &length, &last)) return GVB_CHANNEL_FAILURE;
  // Set only after the segment was written, so a failed first segment does not count as a blob
  // under way.
  c->blob_in_progress = true;
  return 0;
}

// Checks the received length against the capacity before any byte is copied. On success the
// position stays inside the record, ready for the next segment or for XDR_read_blob_end. On
// failure length and last may already hold received values.
int XDR_read_blob_seg(XDR* x, void* buffer, int32_t capacity, int32_t* length, int32_t* last) {
  if (x == nullptr || length == nullptr || last == nullptr) return GVB_CHANNEL_FAILURE;
  if (!turn_to_reading(x)) return GVB_CHANNEL_FAILURE;
  bool ok = i32(x, *length) && i32(x, *last) && *length >= 0 && *length <= capacity &&
            (*length == 0 || buffer != nullptr) &&
            raw_bytes(x, static_cast<char*>(buffer), static_cast<u_int>(*length));
  if (ok) return 0;
  xdrrec_skiprecord(x);  // a refused blob is dropped whole; the next read starts after it
  return GVB_CHANNEL_FAILURE;
}

// Writes the padding for the whole blob. A blob without segments still gets a record of its own
// here. Without flush the record stays open and the flag set, until XDR_flush or begin_record ends
// both.
int XDR_write_blob_end(XDR* x, int32_t total_length, int32_t flush) {
  if (x == nullptr || total_length < 0) return GVB_CHANNEL_FAILURE;
  XdrChannel* c = channel_of(x);
  if (!c->blob_in_progress && !begin_record(x)) return GVB_CHANNEL_FAILURE;
  c->blob_in_progress = true;
  if (!XDR_blob_end(x, total_length)) return GVB_CHANNEL_FAILURE;
  return flush ? XDR_flush(x) : 0;
}

// The total must be the sum the writer used, or the wrong number of padding bytes is consumed.
// With skip set, the rest of the record is dropped and the stream stands before the next one.
int XDR_read_blob_end(XDR* x, int32_t total_length, int32_t skip) {
  if (x == nullptr || !turn_to_reading(x)) return GVB_CHANNEL_FAILURE;
  if (!XDR_blob_end(x, total_length)) return GVB_CHANNEL_FAILURE;
  return status(!skip || xdrrec_skiprecord(x));
}

int XDR_write_fid_array(XDR* x, const int32_t* fids, int32_t count) {
  if (count < 0 || count > XDR_FID_ARRAY_MAX) return GVB_CHANNEL_FAILURE;
  auto* values = const_cast<int32_t*>(fids);
  // When writing, count is both the value sent and its own limit, so the upper check in
  // counted_values cannot fail.
  return write_record(x, [&](XDR* s) { return counted_values(s, values, count, count, i32); });
}

// Here count is the room in fids, capped by XDR_FID_ARRAY_MAX. With room for 10, a received count
// of 12 is refused before any store, while 3 fills the first three places.
int XDR_read_fid_array(XDR* x, int32_t* fids, int32_t count) {
  int32_t most = count < XDR_FID_ARRAY_MAX ? count : XDR_FID_ARRAY_MAX;
  return read_item(x, [&](XDR* s) {
    int32_t received = 0;
    return counted_values(s, fids, received, most, i32);
  });
}

// Same layout as the fid array, but the count has no fixed maximum beyond what int32_t holds.
int XDR_write_lfloat_array(XDR* x, const double* values, int32_t count) {
  if (count < 0) return GVB_CHANNEL_FAILURE;
  auto* v = const_cast<double*>(values);
  return write_record(x, [&](XDR* s) { return counted_values(s, v, count, count, f64); });
}

// The caller's count is the only upper limit on what is accepted, so it must not exceed the room
// in values.
int XDR_read_lfloat_array(XDR* x, double* values, int32_t count) {
  return read_item(x, [&](XDR* s) {
    int32_t received = 0;
    return counted_values(s, values, received, count, f64);
  });
}

// The count itself travels as a short, so an array holds at most 32767 values. The index can be an
// int16_t because the loop ends when it reaches the count, before it could overflow.
int XDR_write_short_array(XDR* x, int16_t count, const int16_t* values) {
  if (count < 0 || (count > 0 && values == nullptr)) return GVB_CHANNEL_FAILURE;
  auto* v = const_cast<int16_t*>(values);
  return write_record(x, [&](XDR* s) {
    if (!i16(s, count)) return false;
    for (int16_t i = 0; i < count; ++i)
      if (!i16(s, v[i])) return false;
    return true;
  });
}

// The count is stored once it has passed the checks but before the values are read, so a failure
// among the values leaves it set and the array partly filled.
int XDR_read_short_array(XDR* x, int16_t* count, int16_t* values, int32_t capacity) {
  if (count == nullptr) return GVB_CHANNEL_FAILURE;
  return read_item(x, [&](XDR* s) {
    int16_t n = 0;
    // A count below zero is refused, as on the native kinds.
    if (!i16(s, n) || n < 0 || n > capacity || (n > 0 && values == nullptr)) return false;
    *count = n;
    for (int16_t i = 0; i < n; ++i)
      if (!i16(s, values[i])) return false;
    return true;
  });
}

int XDR_write_input_desc(XDR* x, int16_t count, const GV_INPUT_DESC* entries) {
  if (count < 0 || (count > 0 && entries == nullptr)) return GVB_CHANNEL_FAILURE;
  return write_record(x, [&](XDR* s) {
    if (!i16(s, count)) return false;
    for (int16_t i = 0; i < count; ++i) {
      // Copied because the item routines take their value by non-const reference, while the
      // entries belong to the caller and are const.
      GV_INPUT_DESC e = entries[i];
      if (!i32(s, e.type) || !i32(s, e.width)) return false;
    }
    return true;
  });
}

// Allocates the array and passes it to the caller, who releases it with free. An empty list
// succeeds with count 0 and a null pointer. On failure entries is null and count is left
// unchanged.
int XDR_read_input_desc(XDR* x, int16_t* count, GV_INPUT_DESC** entries) {
  if (count == nullptr || entries == nullptr) return GVB_CHANNEL_FAILURE;
  *entries = nullptr;
  GV_INPUT_DESC* read = nullptr;
  int16_t n = 0;
  const int rc = read_record(x, [&](XDR* s) {
    if (!i16(s, n) || n < 0) return GVB_CHANNEL_FAILURE;
    if (n == 0) return 0;
    // The count came as a non-negative short, so the allocation is limited to 32767 entries
    // whatever the peer sends.
    read = static_cast<GV_INPUT_DESC*>(calloc(static_cast<size_t>(n), sizeof(GV_INPUT_DESC)));
    if (read == nullptr) return GVB_READ_NO_MEMORY;
    for (int16_t i = 0; i < n; ++i)
      if (!i32(s, read[i].type) || !i32(s, read[i].width)) return GVB_CHANNEL_FAILURE;
    return 0;
  });
  // Handed out only once the record ended whole: a record cut short leaves nothing to free.
  if (rc != 0) {
    free(read);
    return rc;
  }
  *count = n;
  *entries = read;
  return 0;
}

// Sends fid, point count, entity, byte size and the compressed bytes, then the annotation text if
// the bytes call for one. The bytes must have been built already, as nothing is compressed here.
int XDR_write_compressed_feature(XDR* x, const GmShape* shape) {
  if (shape == nullptr) return GVB_CHANNEL_FAILURE;
  int32_t size = GVS_get_compressed_buffer_size(shape);
  // Comes before the look at byte 5 below, which needs an existing buffer with a whole header.
  if (size < GVS_COMP_HEADER_SIZE || shape->comp_buffer == nullptr) return GVB_CHANNEL_FAILURE;
  int32_t fid = shape->fid;
  int32_t points = shape->numofpts;
  int16_t entity = shape->entity;
  auto* bytes = reinterpret_cast<char*>(shape->comp_buffer);
  // The presence of a text is decided by the bytes themselves. The reader makes the same test on
  // what it received, so no separate marker is sent.
  bool with_text = (shape->comp_buffer[5] & GVS_CONTENT_ANNO) != 0;
  return write_record(x, [&](XDR* s) {
    return i32(s, fid) && i32(s, points) && i16(s, entity) && i32(s, size) &&
           xdr_opaque(s, bytes, static_cast<u_int>(size)) &&
           (!with_text || anno_text(s, const_cast<GmShape*>(shape)));
  });
}

// Decodes straight into the shape, so a failed read can leave fid, point count, entity or buffer
// changed. comp_buffer must be null or come from malloc, since it may be freed and replaced.
int XDR_read_compressed_feature(XDR* x, GmShape* shape) {
  if (shape == nullptr) return GVB_CHANNEL_FAILURE;
  return read_record(x, [&](XDR* s) {
    int32_t size = 0;
    if (!i32(s, shape->fid) || !i32(s, shape->numofpts) || !i16(s, shape->entity) || !i32(s, size) ||
        size < GVS_COMP_HEADER_SIZE)
      return GVB_CHANNEL_FAILURE;
    // Reuses a buffer that is large enough. With comp_size 200, a feature of 150 bytes is read in
    // place and comp_size stays 200, because it records the room and not the bytes used; one of
    // 300 bytes takes the other branch.
    if (shape->comp_buffer != nullptr && shape->comp_size >= size) {
      if (!xdr_opaque(s, reinterpret_cast<char*>(shape->comp_buffer), static_cast<u_int>(size)))
        return GVB_CHANNEL_FAILURE;
    } else {
      // A larger buffer grows with the bytes that arrive; the old one stays on failure.
      int rc = 0;
      char* grown = read_grown(s, static_cast<u_int>(size), 0, &rc);
      if (grown == nullptr) return rc;
      // Released only now that the new bytes have arrived complete; freeing a null buffer is
      // harmless.
      free(shape->comp_buffer);
      shape->comp_buffer = reinterpret_cast<unsigned char*>(grown);
      shape->comp_size = size;
    }
    // Taken only when its header announces exactly the bytes that arrived (so_native.h).
    const bool whole = gvb::native::whole_compressed_feature(shape->comp_buffer, size);
    if (shape->comp_buffer[5] & GVS_CONTENT_ANNO) {
      // The text is read even when the bytes were found not whole, so the items of the record are
      // consumed in order before the verdict is given.
      const int rc = status(anno_text(s, shape));
      // A failure of the text keeps its own code; otherwise the result depends on whether the
      // compressed bytes were whole.
      return rc != 0 || whole ? rc : GVB_CHANNEL_FAILURE;
    }
    // A shape used again may still hold the text of an earlier feature, which must not appear to
    // belong to this one.
    if (shape->anno) shape->anno->text[0] = '\0';
    return whole ? 0 : GVB_CHANNEL_FAILURE;
  });
}

}  // extern "C"

// The channel reaches this transport through its operation table (ch_hooks.cpp).
extern "C" const ch_xdr_transport_ops ch_xdr_transport_table = {
    [](int* socket, int32_t send_size, int32_t receive_size) -> void* {
      // The entries are matched to the table by position, so their order must follow the members
      // of ch_xdr_transport_ops. The channel keeps the stream as a void*, and every later entry
      // casts it back to the XDR* returned here.
      return XDR_create(socket, send_size, receive_size);
    },
    [](void* x, int flush) { XDR_destroy(static_cast<XDR*>(x), flush); },
    [](void* x) { return XDR_flush(static_cast<XDR*>(x)); },
    [](void* x) { return XDR_data_waiting(static_cast<XDR*>(x)); },
    [](void* x, int32_t v) { return XDR_write_long(static_cast<XDR*>(x), v); },
    [](void* x, int32_t* v) { return XDR_read_long(static_cast<XDR*>(x), v); },
    [](void* x, uint32_t v) { return XDR_write_ulong(static_cast<XDR*>(x), v); },
    [](void* x, uint32_t* v) { return XDR_read_ulong(static_cast<XDR*>(x), v); },
    [](void* x, int16_t v) { return XDR_write_short(static_cast<XDR*>(x), v); },
    [](void* x, int16_t* v) { return XDR_read_short(static_cast<XDR*>(x), v); },
    [](void* x, float v) { return XDR_write_float(static_cast<XDR*>(x), v); },
    [](void* x, float* v) { return XDR_read_float(static_cast<XDR*>(x), v); },
    [](void* x, double v) { return XDR_write_lfloat(static_cast<XDR*>(x), v); },
    [](void* x, double* v) { return XDR_read_lfloat(static_cast<XDR*>(x), v); },
    [](void* x, const char* t) { return XDR_write_string(static_cast<XDR*>(x), t); },
    [](void* x, char* b, int32_t c) { return XDR_read_string(static_cast<XDR*>(x), b, c); },
    [](void* x, const char* t) { return XDR_write_dynamic_string(static_cast<XDR*>(x), t); },
    [](void* x, char** t) { return XDR_read_dynamic_string(static_cast<XDR*>(x), t); },
    [](void* x, const GV_DATE* d) { return XDR_write_date(static_cast<XDR*>(x), d); },
    [](void* x, GV_DATE* d) { return XDR_read_date(static_cast<XDR*>(x), d); },
    [](void* x, const void* b, int32_t n) { return XDR_write_block(static_cast<XDR*>(x), b, n); },
    [](void* x, void* b, int32_t n) { return XDR_read_block(static_cast<XDR*>(x), b, n); },
    [](void* x, const void* b, int32_t n, int32_t last) {
      return XDR_write_blob_seg(static_cast<XDR*>(x), b, n, last);
    },
    [](void* x, void* b, int32_t c, int32_t* n, int32_t* last) {
      // The capacity comes before the two outputs, length and last; both are int32_t*, so swapping
      // them would compile unnoticed.
      return XDR_read_blob_seg(static_cast<XDR*>(x), b, c, n, last);
    },
    [](void* x, int32_t total, int32_t flush) { return XDR_write_blob_end(static_cast<XDR*>(x), total, flush); },
    [](void* x, int32_t total, int32_t skip) { return XDR_read_blob_end(static_cast<XDR*>(x), total, skip); },
    [](void* x, const int32_t* f, int32_t n) { return XDR_write_fid_array(static_cast<XDR*>(x), f, n); },
    [](void* x, int32_t* f, int32_t n) { return XDR_read_fid_array(static_cast<XDR*>(x), f, n); },
    [](void* x, const double* v, int32_t n) { return XDR_write_lfloat_array(static_cast<XDR*>(x), v, n); },
    [](void* x, double* v, int32_t n) { return XDR_read_lfloat_array(static_cast<XDR*>(x), v, n); },
    [](void* x, int16_t n, const int16_t* v) { return XDR_write_short_array(static_cast<XDR*>(x), n, v); },
    [](void* x, int16_t* n, int16_t* v, int32_t c) { return XDR_read_short_array(static_cast<XDR*>(x), n, v, c); },
    [](void* x, int16_t n, const GV_INPUT_DESC* e) { return XDR_write_input_desc(static_cast<XDR*>(x), n, e); },
    [](void* x, int16_t* n, GV_INPUT_DESC** e) { return XDR_read_input_desc(static_cast<XDR*>(x), n, e); },
    [](void* x, const GmShape* shape) { return XDR_write_compressed_feature(static_cast<XDR*>(x), shape); },
    [](void* x, GmShape* shape) { return XDR_read_compressed_feature(static_cast<XDR*>(x), shape); },
};
