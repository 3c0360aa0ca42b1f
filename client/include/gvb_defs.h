/* The client's calls for the server's definitions: metadata of tables, spatial references and
   locators. Records are the library's (create, duplicate, free and the accessors); every call
   returns 0 or a negative status. */
#ifndef GVB_DEFS_H
#define GVB_DEFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declared here too when this header comes alone. */
#ifndef GVB81_H
typedef struct GV_CONNECTION GV_CONNECTION;
#endif
#ifndef GVB_SHAPE_H
/* The guard keeps this typedef from being repeated once the shape header is in, since C before C11
   rejects a second typedef of the same name even when both agree. */
typedef struct GmCoordRef GV_COORDREF;
#endif
/* The struct stays incomplete here, so callers can hold only pointers to it. They get a record
   from GV_metadatainfo_create and reach its fields through the accessors. */
typedef struct METADATA GV_METADATAINFO;
/* Unlike the records around it, this struct has its full layout in gvb81.h, which defines it
   before including this header. That is why callers can declare column definitions by value, as
   road.c does. */
typedef struct column_def GV_COLUMN_DEF;
typedef struct GV_STREAM GV_STREAM;
typedef struct GV_SPATIALREF GV_SPATIALREFINFO;
typedef struct GV_LOCATORINFO GV_LOCATORINFO;

/* ---- metadata ---- */
#define GV_METADATA_OBJECT_TABLE 1

/* The array holds pointers because the record type is opaque: for a count of 2, records[0] and
   records[1] each point to a record made beforehand. */
int GV_table_metadata_add(GV_CONNECTION* connection, const char* table, int32_t count, GV_METADATAINFO** records);
int GV_table_metadata_alter(GV_CONNECTION* connection, const char* table, int32_t count, GV_METADATAINFO** records);
/* Rows are picked by the ids that GV_metadatainfo_get_id reads. There is no setter for an id, so
   it has to come from a fetched record. */
int GV_table_metadata_delete(GV_CONNECTION* connection, const char* table, int32_t count, const int32_t* ids);
int GV_table_metadata_delete_where(GV_CONNECTION* connection, const char* table, const char* condition);
/* The call hands back the list's address and its length through the last two arguments. Keep both,
   because the matching free call needs the count, and it takes the count first and the list
   second. */
int GV_table_metadata_get_info_list(GV_CONNECTION* connection, const char* table, GV_METADATAINFO*** list,
                                    int32_t* count);
/* Takes a single pointer, so it fills a record the caller has already created and must still free. */
int GV_metadata_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_METADATAINFO* record);
int GV_metadata_get_info_list(GV_CONNECTION* connection, const char* condition, GV_METADATAINFO*** list,
                              int32_t* count);
void GV_table_metadata_free_info_list(int32_t count, GV_METADATAINFO** list);
void GV_metadata_free_info_list(int32_t count, GV_METADATAINFO** list);
int GV_metadatainfo_create(GV_METADATAINFO** record);
void GV_metadatainfo_free(GV_METADATAINFO* record);
/* The target is passed by plain pointer and so cannot be allocated here: create it first, then
   duplicate into it. */
int GV_metadatainfo_duplicate(const GV_METADATAINFO* source, GV_METADATAINFO* target);
int GV_metadatainfo_get_id(const GV_METADATAINFO* record, int32_t* id);
int GV_metadatainfo_get_object_type(const GV_METADATAINFO* record, int32_t* type);
/* No buffer size is passed, here or in the other text getters, so the caller's buffer must already
   be large enough for the text and its terminator. */
int GV_metadatainfo_get_object_name(const GV_METADATAINFO* record, char* name);
int GV_metadatainfo_get_object_owner(const GV_METADATAINFO* record, char* owner);
int GV_metadatainfo_get_classname(const GV_METADATAINFO* record, char* classname);
int GV_metadatainfo_get_property(const GV_METADATAINFO* record, char* property);
int GV_metadatainfo_get_value(const GV_METADATAINFO* record, char* value);
int GV_metadatainfo_get_description(const GV_METADATAINFO* record, char* description);
/* Id, owner and date have getters but no setters. GV_DATE has the fields of struct tm, where
   months count from 0 and years from 1900, so March 2024 is tm_mon 2 and tm_year 124. */
int GV_metadatainfo_get_date(const GV_METADATAINFO* record, GV_DATE* date);
int GV_metadatainfo_set_object_name(GV_METADATAINFO* record, const char* name);
int GV_metadatainfo_set_object_type(GV_METADATAINFO* record, int32_t type);
int GV_metadatainfo_set_classname(GV_METADATAINFO* record, const char* classname);
int GV_metadatainfo_set_property(GV_METADATAINFO* record, const char* property);
int GV_metadatainfo_set_value(GV_METADATAINFO* record, const char* value);
int GV_metadatainfo_set_description(GV_METADATAINFO* record, const char* description);

/* ---- spatial references ---- */
int GV_spatialref_create(GV_CONNECTION* connection, GV_SPATIALREFINFO* record);
/* The record is not const, so do not rely on it being unchanged after the call. */
int GV_spatialref_alter(GV_CONNECTION* connection, GV_SPATIALREFINFO* record);
int GV_spatialref_delete(GV_CONNECTION* connection, int32_t srid);
int GV_spatialref_get_info(GV_CONNECTION* connection, int32_t srid, GV_SPATIALREFINFO* record);
int GV_spatialref_get_info_list(GV_CONNECTION* connection, GV_SPATIALREFINFO*** list, int32_t* count);
void GV_spatialref_free_info_list(int32_t count, GV_SPATIALREFINFO** list);
int GV_spatialrefinfo_create(GV_SPATIALREFINFO** record);
void GV_spatialrefinfo_free(GV_SPATIALREFINFO* record);
int GV_spatialrefinfo_duplicate(const GV_SPATIALREFINFO* source, GV_SPATIALREFINFO* target);
/* This is the number that delete and get_info take. It can only be read, while auth_srid is a
   separate value with its own setter, so the two must not be swapped. */
int GV_spatialrefinfo_get_srid(const GV_SPATIALREFINFO* record, int32_t* srid);
int GV_spatialrefinfo_get_auth_srid(const GV_SPATIALREFINFO* record, int32_t* auth_srid);
int GV_spatialrefinfo_get_description(const GV_SPATIALREFINFO* record, char* description);
int GV_spatialrefinfo_get_auth_name(const GV_SPATIALREFINFO* record, char* auth_name);
/* Fills a reference the caller made with GV_coordref_create, which the caller still has to free. */
int GV_spatialrefinfo_get_coordref(const GV_SPATIALREFINFO* record, GV_COORDREF* coordref);
int GV_spatialrefinfo_set_description(GV_SPATIALREFINFO* record, const char* description);
int GV_spatialrefinfo_set_auth_name(GV_SPATIALREFINFO* record, const char* auth_name);
int GV_spatialrefinfo_set_auth_srid(GV_SPATIALREFINFO* record, int32_t auth_srid);
int GV_spatialrefinfo_set_coordref(GV_SPATIALREFINFO* record, const GV_COORDREF* coordref);

/* ---- locators ---- */
#define GV_LOCATOR_TYPE_TEMPLATE 0
/* The types start at 0, so a zero type means template and cannot serve as a mark for "not set". */
#define GV_LOCATOR_TYPE_VALIDATED 1
#define GV_LOCATOR_TYPE_DEFINED 2

int GV_locator_create(GV_CONNECTION* connection, GV_LOCATORINFO* record);
int GV_locator_alter(GV_CONNECTION* connection, GV_LOCATORINFO* record);
/* Deletion goes by name, although a lookup can use either name or id. With only an id at hand,
   fetch the record and read its name first. */
int GV_locator_delete(GV_CONNECTION* connection, const char* name);
int GV_locator_get_info(GV_CONNECTION* connection, const char* name, GV_LOCATORINFO* record);
int GV_locator_get_info_by_id(GV_CONNECTION* connection, int32_t id, GV_LOCATORINFO* record);
int GV_locator_get_info_list(GV_CONNECTION* connection, const char* condition, GV_LOCATORINFO*** list,
                             int32_t* count);
void GV_locator_free_info_list(int32_t count, GV_LOCATORINFO** list);
/* Through the stream plug-in "dovive" of the server's ssa folder: the columns that locating
   with the locator yields (freed with GV_locator_free_descriptions), and a locate query run on
   the caller's stream (its rows then fetched). */
int GV_locator_describe_output(GV_CONNECTION* connection, GV_LOCATORINFO* record, int16_t* count,
                               GV_COLUMN_DEF** definitions);
/* Takes no count, unlike the list frees, because the definitions are one array of plain structs
   and not an array of pointers to records. */
void GV_locator_free_descriptions(GV_COLUMN_DEF* definitions);
/* No connection is passed because the stream was already created on one. */
int GV_stream_locate_table(GV_STREAM* stream, const char* first, const char* second, GV_LOCATORINFO* record);
int GV_locatorinfo_create(GV_LOCATORINFO** record);
void GV_locatorinfo_free(GV_LOCATORINFO* record);
int GV_locatorinfo_duplicate(const GV_LOCATORINFO* source, GV_LOCATORINFO* target);
int GV_locatorinfo_get_id(const GV_LOCATORINFO* record, int32_t* id);
int GV_locatorinfo_get_type(const GV_LOCATORINFO* record, int32_t* type);
int GV_locatorinfo_get_name(const GV_LOCATORINFO* record, char* name);
int GV_locatorinfo_get_owner(const GV_LOCATORINFO* record, char* owner);
int GV_locatorinfo_get_category(const GV_LOCATORINFO* record, char* category);
int GV_locatorinfo_get_description(const GV_LOCATORINFO* record, char* description);
/* Names and values are parallel arrays under one count: names[i] belongs to values[i]. Both go
   back together, with that count, to GV_locatorinfo_free_property_values. */
int GV_locatorinfo_get_property_values(const GV_LOCATORINFO* record, int32_t* count, char*** names, char*** values);
void GV_locatorinfo_free_property_values(int32_t count, char** names, char** values);
int GV_locatorinfo_set_name(GV_LOCATORINFO* record, const char* name);
int GV_locatorinfo_set_category(GV_LOCATORINFO* record, const char* category);
int GV_locatorinfo_set_description(GV_LOCATORINFO* record, const char* description);
int GV_locatorinfo_set_type(GV_LOCATORINFO* record, int32_t type);
/* Both arrays need at least count entries in matching order; a count of 2 uses indexes 0 and 1 of
   each. */
int GV_locatorinfo_set_property_values(GV_LOCATORINFO* record, int32_t count, char** names, char** values);

#ifdef __cplusplus
}
#endif

#endif
