// The log-file info record handed to clients as an opaque handle, and its accessors.
#ifndef LOGFILE_H
#define LOGFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GVB_INVALID_LOGINFO_POINTER (-249) /* "The GV_LOGINFO pointer was not initialized" */

#define LOGINFO_NAME_SIZE 226
#define LOGINFO_TARGET_NAME_SIZE 226
#define LOGINFO_SECOND_NAME_SIZE 32
#define LOGINFO_REGISTRATION_SIZE 536

/* Flag bits. */
#define LOGINFO_PERSISTENT 1
#define LOGINFO_TARGET_ONE_NAME 2
#define LOGINFO_TARGET_TWO_NAMES 4

typedef struct loginfo {
  char tag[4]; /* "LoG" while valid, "gOl" once freed */
  char name[LOGINFO_NAME_SIZE];
  char target_name[LOGINFO_TARGET_NAME_SIZE];
  char second_name[LOGINFO_SECOND_NAME_SIZE];
  int32_t registration_id; /* the catalogue code's fields, copied with the rest */
  int32_t id;
  int32_t data_id;
  int32_t flags;
  uint32_t session_tag;
  int32_t target_registration_id;
  unsigned char registration[LOGINFO_REGISTRATION_SIZE];
} loginfo;

int GVS_loginfo_create(loginfo** record);
void GVS_loginfo_free(loginfo* record);
int GVS_loginfo_duplicate(const loginfo* source, loginfo* target);
int GVS_loginfo_get_id(const loginfo* record, int32_t* id);
/* name must hold LOGINFO_NAME_SIZE bytes. */
int GVS_loginfo_get_name(const loginfo* record, char* name);
/* kind 2 for a target of two names, else 1; name and second name must hold their field sizes. */
int GVS_loginfo_get_target_object(const loginfo* record, int32_t* kind, char* name, char* second_name);
/* 1 persistent, 2 not. */
int GVS_loginfo_get_persistence(const loginfo* record, int32_t* persistence);
/* Names longer than their field are refused with -66. */
int GVS_loginfo_set_name(loginfo* record, const char* name);
int GVS_loginfo_set_target_object(loginfo* record, int32_t kind, const char* name, const char* second_name);
int GVS_loginfo_set_persistence(loginfo* record, int32_t persistence);

#ifdef __cplusplus
}
#endif

#endif
