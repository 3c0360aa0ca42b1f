// A hash table of fixed-size records kept in a file and cached page by page: open addressing,
// optional duplicate keys, optional persistence.
#ifndef GVB_HASHFILE_H
#define GVB_HASHFILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Mode flags of htopen. */
#define HT_OPEN_EXISTING 2
#define HT_DUPLICATES 4
#define HT_PERSISTENT 8
#define HT_REPLACE 16

/* Operations of htsearch. */
#define HT_INSERT 0
#define HT_EXISTS 1
#define HT_FIND 2
#define HT_FETCH 3
#define HT_FIND_NEXT 4
#define HT_FIND_OR_INSERT 5

#define HT_HEADER_SIZE 184

typedef struct HTABLE HTABLE;

HTABLE* htopen(const char* path, int mode, int key_length, int record_size, int expected_records);
int htsearch(HTABLE* table, void* record, int operation);
int htclose(HTABLE* table);
int htsetcache(int cache_slots, int page_size);
int prime(int n);

#ifdef __cplusplus
}
#endif

#endif
