// Reversible, time-salted scrambling of short strings (passwords) for the listener
// handshake and the instance store.
//
// This is obfuscation, not protection: the key is built in and the same on every host, so
// anyone holding a scrambled string can recover the plain one. Peers must speak it; do not
// rely on it to keep a secret.
#ifndef GVS_SCRAMBLE_H
#define GVS_SCRAMBLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scrambles a string of L characters into L + 10 bytes without zero bytes, plus a
   terminator; the buffer must hold L + 11 bytes. Returns L + 10, or 0 with an empty output
   for an empty string, or -65 for a null argument. */
int GVS_string_mem2net(const char* plain, char* scrambled);

/* Unscrambles into plain (which must hold the scrambled length - 9 bytes) and stores the
   time at which it was scrambled (0 when the stamp does not read as hexadecimal). Returns
   the plain length L, 0 with an empty output for an empty input, -66 for an input shorter
   than 11 bytes (no scrambled string; the output is then empty and the time 0), or -65 for
   a null argument. */
int GVS_string_net2mem(const char* scrambled, char* plain, int32_t* time_stamp);

#ifdef __cplusplus
}

namespace gvb {
// The scrambling at a given time (seconds), for tests that need fixed bytes.
int scramble_at(const char* plain, char* scrambled, uint32_t now);
}  // namespace gvb
#endif

#endif
