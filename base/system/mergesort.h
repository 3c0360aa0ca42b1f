// Sorting of fixed-size records that a caller's reader delivers: in memory when they fit the
// run memory, else through sorted runs in two temporary files merged with a fan-in of up to 10;
// the caller's writer receives the records in order.
#ifndef MERGESORT_H
#define MERGESORT_H

#ifdef __cplusplus
extern "C" {
#endif

#define MERGESORT_FILE_FAILURE (-1)   /* a temporary file failed, or the writer during the merge */
#define MERGESORT_NO_MEMORY (-2)
#define MERGESORT_READ_FAILURE (-3)   /* the reader failed or ran dry before the count */
#define MERGESORT_MAX_FAN_IN 10

/* Greater than 0 when the first record sorts after the second (as for qsort). */
typedef int (*GVS_sort_compare)(const void* first, const void* second);
/* Places up to max_count records into buffer: their number; 0 or less is a failure. */
typedef int (*GVS_sort_reader)(void* argument, void* buffer, int max_count);
/* Takes count records: 0 or more, negative on failure. */
typedef int (*GVS_sort_writer)(void* argument, void* buffer, int count);

/* Sorts record_count records of record_size bytes. Temporary files go to temp_directory (null or
   empty: /tmp); they are created exclusively with mode 0600 and their names removed at once, so
   nothing is left behind on any path. Equal records keep the order of their runs. 0, or one of
   the codes above, -65 for a missing function, -66 for a size or count below what can be
   sorted, or the writer's negative result when everything fits in memory. */
int GVS_MergeSort(GVS_sort_compare compare, const char* temp_directory, void* reader_argument,
                  GVS_sort_reader reader, void* writer_argument, GVS_sort_writer writer, int record_size,
                  int record_count, int run_memory, int merge_memory, int fan_in);

#ifdef __cplusplus
}
#endif

#endif
