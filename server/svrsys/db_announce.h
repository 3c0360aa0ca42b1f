// Announcements between the connections of an instance (PostgreSQL's LISTEN and NOTIFY): a
// change that other servers keep in memory is announced with the transaction that makes it, and
// every server reads what reached it with the traffic it has anyway.
#ifndef GVB_DB_ANNOUNCE_H
#define GVB_DB_ANNOUNCE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registrations: the payload is the registration id that was added, changed or deleted. */
#define DB_REGISTRATIONS_CHANNEL "gvb_registrations"

/* Layers: the payload is the layer number whose definition was added, changed or deleted. */
#define DB_LAYERS_CHANNEL "gvb_layers"

/* The connection listens on the channel from now on (committed at once). 0, -51. */
int db_listen(const char* channel);
/* Announces the payload on the channel to every other connection that listens: when the
   connection's transaction commits, and not when it rolls back. 0, -51. */
int db_announce(const char* channel, const char* payload);
/* Hands each payload announced on the channel that has reached the connection to `each`, in the
   order they came (those of other channels are kept for their own taking). Sends nothing: no
   round trip. The
   database delivers announcements to a connection between its transactions. The number handed. */
int db_take_announcements(const char* channel, void (*each)(void* word, const char* payload), void* word);

#ifdef __cplusplus
}
#endif

#endif
