// The ids a connection drew from the sources of users' objects (db_ids.h: the row ids of a
// registration, the feature ids of a layer) and has not handed out yet. A connection draws
// them in batches that start small and grow with use (one statement a batch, one run of ids,
// above what the object's tables hold as the source reads it), hands them out in
// runs of ids that follow each other, takes back the latest run it handed out while nothing
// came after it, and gives the unused rest of its last batch back to the source at its end
// while nobody drew after it: a connection that writes one row uses a handful of ids.
#ifndef GVB_TENDR_OBJ_ID_BATCHES_H
#define GVB_TENDR_OBJ_ID_BATCHES_H

#include <stdint.h>

struct server_handle;

/* The object's change stamp as read now (db_stamps.h): what the connection drew under another
   stamp is forgotten (a truncation, a raised minimum id, the object made again); so is a batch
   whose ids are void (db_ids_commit.h). Read it before the draw, so that a batch is never newer
   than its stamp. */
void id_batch_follow_stamp(server_handle* server, int kind, int32_t object, int64_t stamp);
/* Whether the connection's batch of the object followed its stamp in this request: a writer
   reads the object's stamp once a request, as a request reads every stamp. */
bool id_batch_followed(server_handle* server, int kind, int32_t object);
/* A new request (the request loop): stamps are followed again at the next take. */
void id_batches_request_begin(server_handle* server);
/* The generation of the oldest draw whose ids the connection's batch of the object holds
   (db_ids_commit.h). */
uint64_t id_batch_generation(server_handle* server, int kind, int32_t object);
/* Whether the ids the connection holds of the object are void: their source was set anew
   since they were drawn (a truncation, a raised minimum id, the object made again). */
bool id_batch_void(server_handle* server, int kind, int32_t object);
/* Whether the connection took the object's ids up under the stamp it follows (its first
   request of them made sure the object is there and its counters seeded). */
bool id_batch_ready(server_handle* server, int kind, int32_t object);
void id_batch_set_ready(server_handle* server, int kind, int32_t object);
/* Up to `wanted` ids in a row (1 to DB_OWNED_IDS_MOST), a batch drawn when none is left: 0
   with *first and *count (at least 1), or the draw's status (db_owned_ids_draw), its error
   record captured into the connection's. */
int id_batch_take(server_handle* server, int kind, int32_t object, int32_t wanted, int64_t* first, int32_t* count);
/* Takes back the run the connection's last take of the object handed out, while nothing was
   taken after it: 1 when taken back, else 0. */
int id_batch_put_back(server_handle* server, int kind, int32_t object, int64_t first, int32_t count);
/* Forgets what the connection drew of the object (it changed, was set anew or went). */
void id_batch_forget(server_handle* server, int kind, int32_t object);
/* Gives the unused rest of every batch's last draw back to its source (the connection's end,
   while its database connection is open). */
void id_batches_give_back(server_handle* server);
void id_batches_free(server_handle* server);

#endif
