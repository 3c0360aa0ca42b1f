// The same traffic over three channel kinds in one run: the native socket transport over
// loopback TCP (the reference), coordinated memory between two threads, and shared memory
// between two processes. Three workloads: request-answer round trips (a request code, a long
// and a string, answered by a long), blocks of 100,000 bytes, and a stream of single integers.
// Prints seconds and rates per kind; the last line is the socket's time over shared memory's
// time for the round trips and blocks together (higher: shared memory is faster).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "system/chanlsys.h"
#include "os/os_socket.h"
#include "system/shm_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t round_trips = 20000;
constexpr int32_t block_count = 2000;
constexpr int32_t block_size = 100000;
constexpr int32_t stream_count = 200000;
constexpr int rounds = 3;

// The server's side of every workload, in the order the client runs them, rounds times.
bool serve(chanlsys* ch) {
  std::vector<unsigned char> block(block_size);
  char text[64];
  for (int round = 0; round < rounds; ++round) {
    for (int32_t i = 0; i < round_trips; ++i) {
      int32_t code = 0, value = 0;
      if (CH_read_command(ch, &code) != 0 || CH_read_long(ch, &value) != 0 ||
          CH_read_string(ch, text, sizeof text) != 0 || CH_write_long(ch, value + 1) != 0 || CH_flush(ch) != 0)
        return false;
    }
    for (int32_t i = 0; i < block_count; ++i)
      if (CH_read_block(ch, block.data(), block_size) != 0) return false;
    if (CH_write_long(ch, 0) != 0 || CH_flush(ch) != 0) return false;
    int32_t value = 0;
    for (int32_t i = 0; i < stream_count; ++i)
      if (CH_read_long(ch, &value) != 0 || value != i) return false;
    if (CH_write_long(ch, 0) != 0 || CH_flush(ch) != 0) return false;
  }
  return true;
}

struct Times {
  double round_trips = 1e30, blocks = 1e30, stream = 1e30;
};

template <class F>
double seconds(F&& work, bool* ok) {
  const auto start = Clock::now();
  *ok = *ok && work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The client's side: the best of the rounds for each workload.
Times drive(chanlsys* ch, bool* ok) {
  Times best;
  std::vector<unsigned char> block(block_size, 0x5A);
  for (int round = 0; round < rounds; ++round) {
    best.round_trips = std::min(best.round_trips, seconds([&] {
      for (int32_t i = 0; i < round_trips; ++i) {
        int32_t answer = 0;
        if (CH_write_command(ch, CH_CMD_GetServerTime) != 0 || CH_write_long(ch, i) != 0 ||
            CH_write_string(ch, "ALICE.ROADS") != 0 || CH_flush(ch) != 0 || CH_read_long(ch, &answer) != 0 ||
            answer != i + 1)
          return false;
      }
      return true;
    }, ok));
    best.blocks = std::min(best.blocks, seconds([&] {
      for (int32_t i = 0; i < block_count; ++i)
        if (CH_write_block(ch, block.data(), block_size) != 0) return false;
      int32_t ack = -1;
      return CH_flush(ch) == 0 && CH_read_long(ch, &ack) == 0 && ack == 0;
    }, ok));
    best.stream = std::min(best.stream, seconds([&] {
      for (int32_t i = 0; i < stream_count; ++i)
        if (CH_write_long(ch, i) != 0) return false;
      int32_t ack = -1;
      return CH_flush(ch) == 0 && CH_read_long(ch, &ack) == 0 && ack == 0;
    }, ok));
  }
  return best;
}

bool socket_kind(Times* t) {
  uint16_t port = 0;
  const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
  if (listener < 0) return false;
  int server_socket = -1;
  std::thread accept([&] { server_socket = OS_tcp_accept(listener); });
  int client_socket = OS_tcp_connect("127.0.0.1", port);
  accept.join();
  OS_socket_close(listener);
  chanlsys* client = CH_create(CH_SOCKET, 0, &client_socket);
  chanlsys* server = CH_create(CH_SOCKET, 0, &server_socket);
  bool ok = client && server, served = false;
  std::thread peer([&] { served = serve(server); });
  *t = drive(client, &ok);
  peer.join();
  CH_destroy(client);
  CH_destroy(server);
  OS_socket_close(client_socket);
  OS_socket_close(server_socket);
  return ok && served;
}

bool coordinated_memory_kind(Times* t) {
  chanlsys* client = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* server = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  if (!client || !server) return false;
  CH_CMEM_readjust_chanlsys(server, client);
  bool ok = true, served = false;
  std::thread peer([&] { served = serve(server); });
  *t = drive(client, &ok);
  peer.join();
  CH_destroy(client);
  CH_destroy(server);
  return ok && served;
}

bool shared_memory_kind(Times* t) {
  char name[64];
  SHM_make_channel_name(name, sizeof name);
  shm_transport* transport = nullptr;
  if (SHM_client_init(&transport, name) != 0) return false;
  const pid_t client_pid = getpid();
  const pid_t server_pid = fork();
  if (server_pid < 0) return false;
  if (server_pid == 0) {
    shm_transport* mine = nullptr;
    chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
    const bool ok = SHM_server_init(&mine, name) == 0 && ch && CH_reset_shared_chanl_io(mine, ch, client_pid) == 0 &&
                    serve(ch);
    CH_destroy(ch);
    _exit(ok ? 0 : 1);
  }
  chanlsys* client = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  bool ok = client && CH_reset_shared_chanl_io(transport, client, server_pid) == 0;
  if (ok) *t = drive(client, &ok);
  CH_destroy(client);
  int status = 0;
  waitpid(server_pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_kind(const char* kind, const Times& t) {
  std::printf("%s_round_trips_per_second: %.0f\n", kind, round_trips / t.round_trips);
  std::printf("%s_block_mb_per_second: %.1f\n", kind, double(block_count) * block_size / t.blocks / 1e6);
  std::printf("%s_stream_longs_per_second: %.0f\n", kind, stream_count / t.stream);
}

}  // namespace

int main() {
  Times socket, cmem, shm;
  if (!socket_kind(&socket) || !coordinated_memory_kind(&cmem) || !shared_memory_kind(&shm)) {
    std::fprintf(stderr, "a transfer failed\n");
    return 1;
  }
  print_kind("socket", socket);
  print_kind("coordinated_memory", cmem);
  print_kind("shared_memory", shm);
  const auto ratio = [&](const Times& ours, double Times::*part) { return socket.*part / ours.*part; };
  std::printf("coordinated_memory_round_trip_ratio: %.3f\n", ratio(cmem, &Times::round_trips));
  std::printf("coordinated_memory_block_ratio: %.3f\n", ratio(cmem, &Times::blocks));
  std::printf("coordinated_memory_stream_ratio: %.3f\n", ratio(cmem, &Times::stream));
  std::printf("shared_memory_round_trip_ratio: %.3f\n", ratio(shm, &Times::round_trips));
  std::printf("shared_memory_block_ratio: %.3f\n", ratio(shm, &Times::blocks));
  std::printf("shared_memory_stream_ratio: %.3f\n", ratio(shm, &Times::stream));
  std::printf("ratio: %.3f\n", (socket.round_trips + socket.blocks) / (shm.round_trips + shm.blocks));
  return 0;
}
