// The dispatch of a channel operation to the transport of the channel's kind, with the
// intercept log's entries around it (C++ only, shared by the value and record operations).
#ifndef CH_DISPATCH_H
#define CH_DISPATCH_H

#include "system/ch_transport.h"
#include "system/gvb_status.h"
#include "system/so_socket.h"

namespace gvb::channel {

using gvb::native::Mover;

inline bool valid(const chanlsys* ch) { return ch && ch->kind >= CH_SOCKET && ch->kind <= CH_SHARED_MEMORY; }

inline const ch_memory_transport_ops* memory_ops(const chanlsys* ch) {
  return ch->kind == CH_COORDINATED_MEMORY ? ch_cmem_ops : ch_shm_ops;
}
inline void* memory_transport(const chanlsys* ch) {
  return ch->kind == CH_COORDINATED_MEMORY ? static_cast<void*>(ch->cmem_io) : static_cast<void*>(ch->shm_io);
}

// The byte mover of a native kind (0, 2, 3), or false while the channel has no transport. A
// memory kind whose transport carries whole messages goes through the socket kind's buffers
// over it (socket_io); one that does not hands each value over on its own.
inline bool native_mover(const chanlsys* ch, Mover* m) {
  if (ch->kind == CH_SOCKET || ch->socket_io) {
    *m = SO_mover(ch->socket_io);
    return ch->socket_io != nullptr;
  }
  const ch_memory_transport_ops* ops = memory_ops(ch);
  void* transport = memory_transport(ch);
  if (!ops || !ops->write || !ops->read || !transport) return false;
  *m = Mover{transport, ops->write, ops->read, nullptr, ops->discard, nullptr, true};
  return true;
}

inline bool logging(const chanlsys* ch, unsigned flags) {
  return ch->intercept && (ch->intercept_flags & flags) && ch_intercept;
}

inline void log_value(const chanlsys* ch, unsigned flag, const char* direction, const ch_value& value) {
  if (logging(ch, flag) && ch_intercept->value) ch_intercept->value(ch->intercept, direction, &value);
}

inline void log_command(const chanlsys* ch, unsigned flags, const char* direction, int32_t code) {
  if (logging(ch, flags) && ch_intercept->command) ch_intercept->command(ch->intercept, code, direction);
}

// kind: a CH_record_kind of ch_intercept.h.
inline void log_record(const chanlsys* ch, unsigned flag, const char* direction, int32_t kind, const void* records,
                       int32_t count) {
  if (logging(ch, flag) && ch_intercept_record) ch_intercept_record(ch->intercept, direction, kind, records, count);
}

template <class Native, class Xdr>
int run(chanlsys* ch, Native&& on_native, Xdr&& on_xdr) {
  if (ch->kind == CH_XDR) return ch_xdr_ops && ch->xdr_io ? on_xdr(*ch_xdr_ops, ch->xdr_io) : GVB_CHANNEL_FAILURE;
  if (ch->kind == CH_SOCKET || ch->socket_io)
    return ch->socket_io ? on_native(SO_mover(ch->socket_io)) : GVB_CHANNEL_FAILURE;
  Mover m;
  return native_mover(ch, &m) ? on_native(m) : GVB_CHANNEL_FAILURE;
}

// A write is logged before anything is sent.
template <class Native, class Xdr>
int write_value(chanlsys* ch, const ch_value& shown, Native&& on_native, Xdr&& on_xdr) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  log_value(ch, CH_INTERCEPT_WRITES, "W", shown);
  return run(ch, on_native, on_xdr);
}

// A read is logged only when it succeeded.
template <class Native, class Xdr, class Shown>
int read_value(chanlsys* ch, Native&& on_native, Xdr&& on_xdr, Shown&& shown) {
  if (!valid(ch)) return GVB_CHANNEL_FAILURE;
  const int status = run(ch, on_native, on_xdr);
  if (status == 0) log_value(ch, CH_INTERCEPT_READS, "R", shown());
  return status;
}

}  // namespace gvb::channel

#endif
