// Entry points of the spatial module: each is declared to the server by platform/gse's SQL
// script (db2gse.sql) under the name it has here.
#ifndef GSE_MODULE_H
#define GSE_MODULE_H

#define GSE_FUNCTION(name)   \
  PG_FUNCTION_INFO_V1(name); \
  PGDLLEXPORT Datum name(PG_FUNCTION_ARGS)

#endif
