/* A client program that takes every kind of lock through the listener and then goes the way the
   test asks, in the middle of a fetch or of a transaction.

     lock_holder <server> <instance> <database> <user> <password> <state> <fetch|transaction> <free|exit|wait>

   It prints "ready" once it holds its locks, then waits for a line on its standard input (or
   its kill): "free" frees the connection and stays alive until its input ends; "exit" leaves
   the program without freeing anything; "wait" lets the test kill the client or its server.
   Every wait is bounded: without a word within 60 s the program ends with 3. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gvb81.h>

enum { kExclusiveLayer = 1, kExclusiveTable = 2, kExclusiveObject = 1 };

static int failed(const char* what, int rc) {
  printf("failed %s %d\n", what, rc);
  fflush(stdout);
  return 2;
}

/* Waits for a line or the end of the input: 1 when one of them came, 0 when the time ran out. */
static int next_word(void) {
  struct pollfd in = {0, POLLIN, 0};
  if (poll(&in, 1, 60000) <= 0) return 0;
  char line[64];
  if (fgets(line, sizeof line, stdin) == NULL) return 1;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 9) return failed("usage", argc);
  const int32_t state = atoi(argv[6]);
  const char* moment = argv[7];
  const char* end = argv[8];
  GV_ERROR error;
  GV_CONNECTION* c = NULL;
  int rc = GV_connection_create(argv[1], argv[2], argv[3], argv[4], argv[5], &error, &c);
  if (rc != 0) return failed("connect", rc);

  /* A whole layer, an area of another layer, a table, a state and an object. */
  if ((rc = GV_layer_lock(c, "GVB.CITIES", "SHAPE", kExclusiveLayer)) != 0) return failed("layer", rc);
  const GV_ENVELOPE area = {10.0, 50.0, 10.1, 50.1};
  if ((rc = GV_layer_lock_area(c, "GVB.TOWNS", "SHAPE", kExclusiveLayer, &area)) != 0) return failed("area", rc);
  if ((rc = GV_table_lock(c, "GVB.CITIES", kExclusiveTable)) != 0) return failed("table", rc);
  if ((rc = GV_state_lock(c, state)) != 0) return failed("state", rc);
  GV_OBJECTLOCKINFO* object = NULL;
  if ((rc = GV_objectlockinfo_create(&object)) != 0) return failed("object info", rc);
  GV_objectlockinfo_set_object_id(object, 77);
  GV_objectlockinfo_set_object_type(object, 5);
  GV_objectlockinfo_set_application_id(object, 1);
  rc = GV_objectlock_lock(c, object, kExclusiveObject);
  GV_objectlockinfo_free(object); /* the server holds the lock, not the record */
  if (rc != 0) return failed("object", rc);

  GV_STREAM* s = NULL;
  if ((rc = GV_stream_create(c, &s)) != 0) return failed("stream", rc);
  if (strcmp(moment, "fetch") == 0) {
    /* One row of many taken: the rest waits in the server. */
    if ((rc = GV_stream_prepare_sql(s, "SELECT A.NAME, B.NAME FROM GVB.CITIES A, GVB.CITIES B")) != 0)
      return failed("prepare", rc);
    if ((rc = GV_stream_execute(s)) != 0) return failed("execute", rc);
    if ((rc = GV_stream_fetch(s)) != 0) return failed("fetch", rc);
  } else {
    /* A row changed and not committed. */
    if ((rc = GV_connection_start_transaction(c)) != 0) return failed("begin", rc);
    if ((rc = GV_stream_prepare_sql(s, "UPDATE GVB.CITIES SET POP = -1 WHERE GV_ROW_ID = 1")) != 0)
      return failed("prepare", rc);
    if ((rc = GV_stream_execute(s)) != 0) return failed("update", rc);
  }
  printf("ready\n");
  fflush(stdout);

  if (!next_word()) return 3;
  if (strcmp(end, "free") == 0) {
    GV_connection_free(c);
    printf("freed\n");
    fflush(stdout);
    return next_word() ? 0 : 3;
  }
  if (strcmp(end, "exit") == 0) exit(0);
  return next_word() ? 0 : 3;
}
