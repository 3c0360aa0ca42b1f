// The client's environment variables, default home, instance strings, DBMS ids, the console
// password prompt and spatial-index parameter strings.
#ifndef GVB_CLNT_ENV_H
#define GVB_CLNT_ENV_H

#include <stdint.h>

#include <string>
#include <vector>

#include "include/gvb81.h"

#define GV_ENV_VALUE_SIZE 33
#define GV_URL_DATABASE_SIZE 516
#define GV_DIRECT_REST_LIMIT 510
#define GV_SERVER_REST_LIMIT 512

extern "C" {
char* GVS_clntgetchar(const char* name);
int GVS_copy_env_var(char* buffer, const char* name);
int GVS_alloc_and_copy_env_var(char** pointer, const char* name);
int GVS_copy_env_var_from_list(char* buffer, const char* name, int count, char** list);
int get_default_home(char* buffer);
/* keyword, server and instance hold GV_NAME_SIZE bytes, database GV_URL_DATABASE_SIZE; the
   settings are one allocation each in a new array (free each, then the array). */
int GVS_parse_url_string(const char* text, char* keyword, char* server, char* instance, char* database,
                         int* setting_count, char*** settings, int* local, int put_into_environment);
int GVS_get_dbms_id(GV_CONNECTION* connection, int* id);
int GVS_dbms_id_of_text(const char* release_text);
int GVS_get_password(char* buffer, int size);
int GVS_parse_spatial_index_parameters(void* unused, const char* text, int* kind, double* first, double* second,
                                       double* third);
}

namespace gvb_client {

// An instance string taken apart. direct: the first part is a DBMS keyword that connects
// without a listener.
struct InstanceString {
  std::string keyword, server, instance, database;
  std::vector<std::string> settings;
  bool direct = false;
};

// The connection's twin of GVS_parse_url_string: more keywords are direct, the database is
// never quoted, the direct form has room for 20 settings. 0, -66 or -269; settings that hold
// "=" go into the environment.
int parse_direct_connect_instance(const char* text, InstanceString* out);

}  // namespace gvb_client

#endif
