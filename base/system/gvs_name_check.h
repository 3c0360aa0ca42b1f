// Object-name checks and in-place case and white-space changes of strings.
#ifndef GVS_NAME_CHECK_H
#define GVS_NAME_CHECK_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the name is valid for its kind, -1 otherwise. Kind 1: 1 to 32 characters, letters,
   digits, '_', '-' and bytes with the high bit set; any other kind: 1 to 14 of the same without
   the high-bit bytes. */
int GVS_name_check(const char* name, int kind);
/* Upper-case / lower-case in place; return the string. */
char* GVS_UpperCase(char* text);
char* GVS_LowerCase(char* text);
/* Removes trailing, then leading blanks, line feeds and tabs in place; null for null. */
char* GVS_RemoveSpaces(char* text);

#ifdef __cplusplus
}
#endif

#endif
