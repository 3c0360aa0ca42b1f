// The coordinated-memory transport: moves the native bytes of a kind-2 channel between two
// threads of one process. A writer lends its own bytes and waits; the reader copies them
// straight from the writer's memory. Each end describes what it writes; the other end reads.
#ifndef CH_CMEM_H
#define CH_CMEM_H

#include <stdint.h>

#include <atomic>

#include "os/os_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The two events sit on cache lines of their own: the other thread looks at them while this
   one works on the lent bytes. A record lives until its own channel and its peer have both let
   go of it, so that a peer still waiting on it when it is destroyed wakes to a failure. */
typedef struct cmem_transport {
  const unsigned char* lent_data; /* next lent byte not yet taken, or null */
  int32_t lent_length;            /* lent bytes not yet taken */
  OS_sync_mutex mutex;            /* guards lent_data and lent_length */
  struct cmem_transport* peer;
  std::atomic<int32_t> holders;   /* its channel, and the peer once paired */
  std::atomic<int32_t> closed;    /* set by CMEM_destroy: every later use by the peer fails */
  alignas(64) OS_sync_event ok_to_write; /* set: this end may lend */
  alignas(64) OS_sync_event ok_to_read;  /* set: this end has lent bytes */
} cmem_transport;

/* A new end (nothing lent, may lend), or null. */
cmem_transport* CMEM_create(void);
/* Each end becomes the other's peer; returns a. */
cmem_transport* CMEM_readjust(cmem_transport* a, cmem_transport* b);
/* Lends size bytes and returns once the peer has taken from them: size, or 0 on failure (and
   for size 0, which lends nothing; without a peer; or when the peer was destroyed before taking
   them). The bytes must stay untouched until the call returns. */
int32_t CMEM_write(cmem_transport* end, const void* source, int32_t size);
/* Copies size bytes of the peer's lent bytes: size, or 0 when fewer were lent (those few are
   copied and the lent bytes are emptied) or on failure (also once the peer is destroyed). */
int32_t CMEM_read(cmem_transport* end, void* destination, int32_t size);
/* Copies at most capacity of the peer's lent bytes and leaves the rest lent (the peer's write
   returns once all are taken): the count, or 0 on failure. */
int32_t CMEM_read_some(cmem_transport* end, void* destination, int32_t capacity);
/* As CMEM_read, but the bytes are dropped instead of copied: releases the peer's writer. */
int32_t CMEM_discard(cmem_transport* end, int32_t size);
/* 1 while the peer has lent bytes not yet taken, else 0. */
int CMEM_data_waiting(cmem_transport* end);
/* Closes this end: the peer's waiting and later reads and writes fail. The record is freed once
   the peer is destroyed too (at once when there is none). */
void CMEM_destroy(cmem_transport* end);

#ifdef __cplusplus
}
#endif

#endif
