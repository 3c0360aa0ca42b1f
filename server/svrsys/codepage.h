// Code pages of the server and its clients: the per-connection record that says whether text
// must be converted between them, the converters, and case conversion that never splits a
// multi-byte character. Table files live under $GVBHOME/locale/codepage.
#ifndef GVB_CODEPAGE_H
#define GVB_CODEPAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CODEPAGE_NO_HOME (-1007)   /* GVBHOME unset, or codepage.txt cannot be opened */
#define CODEPAGE_NO_TABLE (-1006)  /* a page table file cannot be opened or loaded */

/* Page ids: positions in the internal name list. */
#define CODEPAGE_BIG5 1
#define CODEPAGE_TW_EUC 2
#define CODEPAGE_ZH 3
#define CODEPAGE_SJIS 4
#define CODEPAGE_JPN_EUC 5
#define CODEPAGE_KO 6
#define CODEPAGE_88591 7
#define CODEPAGE_437 20
#define CODEPAGE_1252 40
#define CODEPAGE_TH 48

#define CODEPAGE_SINGLE_BYTE 1
#define CODEPAGE_MULTI_BYTE 2
#define CODEPAGE_FOUR_BYTE 4 /* tw_euc */

typedef void (*CODEPAGE_CONVERTER)(unsigned char* text, int length, const int32_t* table);

typedef struct CODEPAGE_RECORD {
  int32_t native_id;
  int32_t native_class;
  char native_name[12];
  int32_t client_id;
  int32_t client_class;
  char client_name[12];
  int32_t convert;                /* non-zero: text must be converted */
  int32_t to_native_table[128];   /* entry i: native byte for client byte 0x80+i */
  int32_t to_client_table[128];   /* entry i: client byte for native byte 0x80+i */
  CODEPAGE_CONVERTER to_client;
  CODEPAGE_CONVERTER to_native;
} CODEPAGE_RECORD;

void CODEPAGE_get(CODEPAGE_RECORD* record, int ansi);
int CODEPAGE_iomgrcpginit(const char* client_page, int column, CODEPAGE_RECORD* record);
int CODEPAGE_svrcpginit(const char* client_page, int native_id, int native_class, const char* native_name,
                        int column, CODEPAGE_RECORD* record);
void CODEPAGE_tocpg(char* text, int length, const CODEPAGE_RECORD* record);
void CODEPAGE_tonative(char* text, int length, const CODEPAGE_RECORD* record);
int CODEPAGE_isleadbyte(const CODEPAGE_RECORD* record, unsigned char byte, unsigned char next);
char* GVS_ToUpper(char* text, const CODEPAGE_RECORD* record);
char* GVS_ToLower(char* text, const CODEPAGE_RECORD* record);
char* GVS_CpgToUpper(char* text, int length, const CODEPAGE_RECORD* record);
char* GVS_CpgToLower(char* text, int length, const CODEPAGE_RECORD* record);

/* The class of a page id: 2 for ids 0 to 6 (4 for tw_euc), else single-byte. */
int codepage_class_of(int id);
/* Cases text in place by the rules of the page with this id and class; stops at the NUL or
   after length bytes (length below 0: at the NUL only). */
char* codepage_change_case(char* text, int length, int id, int page_class, int upper);

/* The converters (exposed for their own tests). The algorithmic ones write at most length-1
   bytes and a terminator. */
void sjis_to_eucjp(unsigned char* text, int length, const int32_t* table);
void eucjp_to_sjis(unsigned char* text, int length, const int32_t* table);
void big5_to_euctw(unsigned char* text, int length, const int32_t* table);
void euctw_to_big5(unsigned char* text, int length, const int32_t* table);

#ifdef __cplusplus
}
#endif

#endif
