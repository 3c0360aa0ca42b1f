// What every catalogue procedure shares: reading IN values from the parameter area, the
// blank check of required names, the msgCode of a failed statement, and handing back the
// OUT values and the SQLCA. Nothing here runs SQL.
#ifndef PROCEDURE_FRAME_H
#define PROCEDURE_FRAME_H

#include "dari/dari_sqlda.h"

#include <cstddef>
#include <cstdint>

// msgCodes the procedures recognise themselves: the system's error code less 20,000.
constexpr int32_t kMsgNoPermission = -20025;
constexpr int32_t kMsgRowMissing = -20020;
constexpr int32_t kMsgTableMissing = -20037;  // gvb_trunc_dbtune's alone

// The release that gvb_release_proc answers.
constexpr int32_t kProcedureRelease = 11;

// The OUT pair that ends the parameters of most procedures: msgCode INTEGER and
// reserved VARCHAR(1024), the message.
#define MSG_CODE_AND_MESSAGE {"msgcode", DARI_OUT, DARI_INTEGER, 4}, {"reserved", DARI_OUT, DARI_VARCHAR, 1024}

template <size_t N>
constexpr dari_signature procedure_signature(const char* name, const dari_param (&params)[N],
                                             dari_report report = DARI_REPORT_MSGCODE) {
  return {name, params, static_cast<int>(N), report};
}

// How a procedure treats a statement that found no row (SQLCODE 100).
enum class MissingRow {
  kFails,     // -20020
  kReported,  // msgCode is the SQLCODE, 100
  kAccepted,  // success
};

struct ProcedureFrame {
  int32_t msg_code;
  char message[1025];
  dari_sqlca sqlca;
};

// Step 1 of every procedure: msgCode 0, empty message, cleared SQLCA.
void frame_begin(ProcedureFrame* frame);

// Copies an IN string: nothing without destination; empty without source, with a negative
// indicator or a length below 1; else at most length bytes (up to a NUL), terminated at
// `length`, with the trailing blanks from length-1 downwards removed.
void trim_copy(char* destination, const char* source, int16_t length, const int16_t* indicator);

// Reads IN string `position` into a host buffer: a VARCHAR cut to its declared length, a
// CHAR or C string of its declared length, both cut to the buffer on a character boundary.
// With host_indicator (a nullable host variable) the entry's indicator goes there, or -1
// when the entry has none.
void read_string(const dari_sqlda* sqlda, int position, char* destination, int32_t destination_size,
                 int16_t* host_indicator = nullptr);
int32_t read_integer(const dari_sqlda* sqlda, int position, int16_t* host_indicator = nullptr);
double read_float(const dari_sqlda* sqlda, int position, int16_t* host_indicator = nullptr);

// The check of a required name: empty, or beginning with a blank.
bool fails_blank_check(const char* text);

// The standard mapping of a failed statement's diagnostics to msgCode.
int32_t standard_msg_code(const char* sqlstate, int32_t sqlcode, MissingRow missing_row);

// OUT values: an INTEGER (indicator 4) and a VARCHAR (2-byte length, the text cut to the
// declared length, the length in the indicator).
void write_integer(dari_sqlda* sqlda, int position, int32_t value);
void write_varchar(dari_sqlda* sqlda, int position, const char* text);

// Steps 6 and 7: marks the IN entries as not returned, writes msgCode and the message at
// msg_code_position and the one after, copies the SQLCA to the caller. Returns 1.
int32_t frame_end(ProcedureFrame* frame, dari_sqlda* sqlda, int in_count, int msg_code_position,
                  dari_sqlca* caller_sqlca);

// The frame's end for a procedure that reports only through its SQLCA: the IN entries
// marked as not returned, the SQLCA copied to the caller. Returns 1.
int32_t frame_end_sqlca(ProcedureFrame* frame, dari_sqlda* sqlda, int in_count, dari_sqlca* caller_sqlca);

// The text part of the split of a version name at its last ".": the owner before it (a
// database qualifier before another "." dropped, enclosing single quotes removed) and the
// name after it (quotes kept). Without a "." the owner is empty, the name the whole text, and
// the answer false (the caller's id is then the owner).
bool split_qualified_text(const char* qualified, char* owner, size_t owner_size, char* name, size_t name_size);

#endif
