// A small key store that stands in for the machine registry: keys are folders under a root
// folder (default: ~/.gvb_registry), each key's values live in one file "values" of mode 0600.
// Key paths use '\' between their parts, as the system writes them.
#ifndef OS_REGISTRY_H
#define OS_REGISTRY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value types. */
#define OS_REG_SZ 1
#define OS_REG_EXPAND_SZ 2
#define OS_REG_BINARY 3
#define OS_REG_DWORD 4

/* Results besides 0 and errno values. */
#define OS_REG_MORE_DATA 234     /* the value is larger than the caller's buffer */
#define OS_REG_NO_MORE_ITEMS 259 /* enumeration reached its end */
#define OS_REG_BAD_NAME 123      /* a key or value name that cannot be stored */

/* Sets the root folder of the store (null: back to the default under $HOME). */
void OS_reg_set_root(const char* root);
/* The root folder in use. */
const char* OS_reg_root(void);

/* Creates the key and every missing key above it: 0 or an error number. */
int OS_reg_create_key(const char* key);
/* 0 when the key exists, ENOENT when it does not, or another error number. */
int OS_reg_open_key(const char* key);
/* Deletes a key that has no subkeys (ENOTEMPTY otherwise): 0 or an error number. */
int OS_reg_delete_key(const char* key);

/* Stores a value (replacing one of the same name): 0 or an error number. */
int OS_reg_set_value(const char* key, const char* name, int type, const void* data, size_t size);
/* Reads a value. On entry *size is the buffer's capacity; on return the value's size. A value
   larger than the buffer gives OS_REG_MORE_DATA and leaves the buffer untouched; a missing value
   or key gives ENOENT. type may be null. */
int OS_reg_get_value(const char* key, const char* name, int* type, void* buffer, size_t* size);
/* Deletes a value: 0, ENOENT when it does not exist, or an error number. */
int OS_reg_delete_value(const char* key, const char* name);

/* Subkey number index (in name order) into name (capacity bytes): 0, OS_REG_NO_MORE_ITEMS past
   the last one, OS_REG_MORE_DATA when the name does not fit, or an error number. */
int OS_reg_enum_key(const char* key, int index, char* name, size_t capacity);
/* Number of subkeys of the key: 0 or an error number. */
int OS_reg_subkey_count(const char* key, int* count);

#ifdef __cplusplus
}
#endif

#endif
