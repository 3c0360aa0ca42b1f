// The request dispatch table: one entry per request code, filled from the request families'
// tables (one file per family). An entry names its handler, or, for a request whose worker is
// not built yet, the arguments that its generic handler reads before it answers.
#ifndef GVB_TENDR_REQUESTS_H
#define GVB_TENDR_REQUESTS_H

#include <cstddef>
#include <span>

#include "tendr/tendr_server.h"

#define TENDR_REQUEST_COUNT 218
#define TENDR_NOT_SUPPORTED (-1008)
#define TENDR_NO_SUCH_STREAM (-107)
#define TENDR_EXTENT_NOT_STORED (-1010)

using request_handler = int (*)(server_handle* server);

// The arguments of a request, in order, one letter each (spaces are ignored):
//   l long, u ulong, h short, f float, d double, S string, D dynamic string, T date,
//   C construct, Q query info, F filter array, K column definitions, X index definitions,
//   R raster constraint, y LAYER with its coordinate reference, g LOGFILE, r REGISTRATION,
//   o object lock, v VERSION, t STATE, c raster column, b raster band (with its colour map when
//   its flags hold 0x2000), a raster, k locator, p spatial reference, m metadata;
//   "<count letter>*<item letter>" reads a count and then that many items ("l*I" a count and an
//   id array of that many ids); "#" first: the request names a stream, whose id is the first
//   long; "O" a string that follows only when the long before it is 1 or 3; "V" the view
//   columns and tables of a view definition; "A" the alter mask and optional parts of a band;
//   "P" a plug-in's input descriptions and their values (numbers, texts and dates).
struct request_entry {
  int code;
  request_handler handler;  // null: the worker is not built; the arguments are read and -1008 answered
  const char* arguments;
};

// The families' tables.
std::span<const request_entry> connection_requests();
std::span<const request_entry> stream_requests();
std::span<const request_entry> stream_write_requests();
std::span<const request_entry> layer_requests();
std::span<const request_entry> logfile_requests();
std::span<const request_entry> registration_requests();
std::span<const request_entry> version_requests();
std::span<const request_entry> raster_requests();
std::span<const request_entry> definition_requests();
std::span<const request_entry> table_requests();

// The entry of a request code, null outside 0..217.
const request_entry* request_table_entry(int code);

// Answers one request: its handler, or the generic one of a request whose worker is not built.
void request_handle(server_handle* server, const request_entry& entry);

// Reads every argument that the letters name and drops them: 0, -10 when a read fails, -12
// when an argument list cannot be held (the rest is still read).
int read_arguments(server_handle* server, const char* arguments, int32_t* stream_id);

#endif
