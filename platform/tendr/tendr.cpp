// tendr: runs one per-connection server in this process with the command line its parent
// gave; the server ends the process with its exit code.
#include "tendr/tendr.h"

namespace {

int tendr_main(int argc, char** argv) {
  TENDR_START_RECORD start{argc, argv, nullptr};
  S_tendr_main(&start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return tendr_main(argc, argv); }
