// Transfer blocks of the stream-row and raster-tile buffers: small blocks from the heap, blocks
// of 4096 bytes or more as whole pages from the operating system. Both are zero-filled.
#ifndef GVS_BUFFER_H
#define GVS_BUFFER_H

#ifdef __cplusplus
extern "C" {
#endif

#define GVS_BUFFER_PAGE_THRESHOLD 4096

/* A zero-filled block of size bytes; null for a size of 0 or less or when memory runs out. */
void* GVS_buffer_alloc(int size);
/* Frees a block; the size must be the one it was allocated with. 0, -65 for a null block, -66
   for a size of 0 or less, -1 when the pages cannot be released. */
int GVS_buffer_free(void* block, int size);

#ifdef __cplusplus
}

/* Gives a transfer buffer its block on first use: 0, or -999 after writing
   "<what>: errno = <n>" to standard error when the block cannot be had. */
int gvs_ensure_block(unsigned char** block, int size, const char* what);
#endif

#endif
