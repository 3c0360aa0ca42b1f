// The same traffic over three channel kinds in one run: the native socket transport over
// loopback TCP (the reference), coordinated memory between two threads, and shared memory
// between two processes. Three workloads: request-answer round trips (a request code, a long
// and a string, answered by a long), blocks of 100,000 bytes, and a stream of single integers.
// The three channels are set up together and run their rounds in turn, the order of the kinds
// turning each round (GVB_BENCH_TURNS rounds, default 3); every answer, block and integer is
// checked by its receiver (a block's bytes against the pattern sent), and any failure or
// mismatch fails the run. Prints the median seconds' rates per kind; the last line is the
// socket's time over shared memory's time for the round trips and blocks together (higher:
// shared memory is faster). GVB_BENCH_PLANT_MISMATCH=1 changes a byte of one block sent over
// shared memory, to show that a mismatch fails the run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_compare.h"
#include "system/chanlsys.h"
#include "os/os_socket.h"
#include "system/shm_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t round_trips = 20000;
constexpr int32_t block_count = 2000;
constexpr int32_t block_size = 100000;
constexpr int32_t stream_count = 200000;
constexpr int32_t patterns = 7;

// The bytes of block i: one of a few patterns, so that a block put in the wrong place, cut
// short or changed shows.
const std::vector<unsigned char>& pattern(int32_t i) {
  static const std::vector<std::vector<unsigned char>> all = [] {
    std::vector<std::vector<unsigned char>> made(patterns, std::vector<unsigned char>(block_size));
    for (int32_t p = 0; p < patterns; ++p)
      for (int32_t j = 0; j < block_size; ++j)
        made[static_cast<size_t>(p)][static_cast<size_t>(j)] = static_cast<unsigned char>(j * 131 + p * 17 + (j >> 8));
    return made;
  }();
  return all[static_cast<size_t>(i % patterns)];
}

// The server's side of every workload, in the order the client runs them, `rounds` times. The
// blocks and the stream are acknowledged by the count of those that differed from what was
// sent (0: all arrived intact), so that a mismatch is told and never leaves the client waiting.
bool serve(chanlsys* ch, int rounds) {
  std::vector<unsigned char> block(block_size);
  char text[64];
  for (int round = 0; round < rounds; ++round) {
    for (int32_t i = 0; i < round_trips; ++i) {
      int32_t code = 0, value = 0;
      if (CH_read_command(ch, &code) != 0 || CH_read_long(ch, &value) != 0 ||
          CH_read_string(ch, text, sizeof text) != 0 || CH_write_long(ch, value + 1) != 0 || CH_flush(ch) != 0)
        return false;
    }
    int32_t differed = 0;
    for (int32_t i = 0; i < block_count; ++i) {
      if (CH_read_block(ch, block.data(), block_size) != 0) return false;
      if (std::memcmp(block.data(), pattern(i).data(), block_size) != 0) ++differed;
    }
    if (CH_write_long(ch, differed) != 0 || CH_flush(ch) != 0) return false;
    differed = 0;
    int32_t value = 0;
    for (int32_t i = 0; i < stream_count; ++i) {
      if (CH_read_long(ch, &value) != 0) return false;
      if (value != i) ++differed;
    }
    if (CH_write_long(ch, differed) != 0 || CH_flush(ch) != 0) return false;
  }
  return true;
}

// The seconds of each round of each workload.
struct Times {
  std::vector<double> round_trips, blocks, stream;
};

template <class F>
double seconds(F&& work, bool* ok) {
  const auto start = Clock::now();
  *ok = work() && *ok;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A kind's client end, its server and what its rounds measured.
struct Kind {
  explicit Kind(const char* kind) : name(kind) {}
  const char* name;
  chanlsys* client = nullptr;
  Times times;
  bool ok = true;
  bool plant = false;  // one block's byte changed before it is sent
};

// One round of the client's side on the kind; a wrong answer or acknowledgement fails the run.
void drive_round(Kind& k, benchcmp::Verdict* verdict) {
  chanlsys* ch = k.client;
  k.times.round_trips.push_back(seconds([&] {
    for (int32_t i = 0; i < round_trips; ++i) {
      int32_t answer = 0;
      if (CH_write_command(ch, CH_CMD_GetServerTime) != 0 || CH_write_long(ch, i) != 0 ||
          CH_write_string(ch, "ALICE.ROADS") != 0 || CH_flush(ch) != 0 || CH_read_long(ch, &answer) != 0)
        return false;
      if (answer != i + 1) verdict->compare(std::string(k.name) + " round trip answer", answer, i + 1);
    }
    return true;
  }, &k.ok));
  std::vector<unsigned char> changed;
  if (k.plant) {
    changed = pattern(3);
    changed[block_size / 2] ^= 1;
  }
  int32_t differed = -1;
  k.times.blocks.push_back(seconds([&] {
    for (int32_t i = 0; i < block_count; ++i) {
      const unsigned char* bytes = k.plant && i == 3 ? changed.data() : pattern(i).data();
      if (CH_write_block(ch, bytes, block_size) != 0) return false;
    }
    return CH_flush(ch) == 0 && CH_read_long(ch, &differed) == 0;
  }, &k.ok));
  verdict->compare(std::string(k.name) + " blocks that differed", differed, 0);
  differed = -1;
  k.times.stream.push_back(seconds([&] {
    for (int32_t i = 0; i < stream_count; ++i)
      if (CH_write_long(ch, i) != 0) return false;
    return CH_flush(ch) == 0 && CH_read_long(ch, &differed) == 0;
  }, &k.ok));
  verdict->compare(std::string(k.name) + " integers that differed", differed, 0);
}

void print_kind(const char* kind, const Times& t) {
  std::printf("%s_round_trips_per_second: %.0f\n", kind, round_trips / benchcmp::median(t.round_trips));
  std::printf("%s_block_mb_per_second: %.1f\n", kind,
              double(block_count) * block_size / benchcmp::median(t.blocks) / 1e6);
  std::printf("%s_stream_longs_per_second: %.0f\n", kind, stream_count / benchcmp::median(t.stream));
}

}  // namespace

int main() {
  benchcmp::Verdict verdict("bench_local_channels");
  const int rounds = benchcmp::turns(3);
  std::printf("rounds: %d\n", rounds);
  Kind socket{"socket"}, cmem{"coordinated_memory"}, shm{"shared_memory"};
  shm.plant = benchcmp::plant_mismatch();

  // Shared memory first: its server is a process forked before any other thread runs.
  char name[64];
  SHM_make_channel_name(name, sizeof name);
  shm_transport* transport = nullptr;
  if (SHM_client_init(&transport, name) != 0) {
    std::fprintf(stderr, "bench_local_channels: shared memory\n");
    return 1;
  }
  const pid_t client_pid = getpid();
  const pid_t server_pid = fork();
  if (server_pid < 0) return 1;
  if (server_pid == 0) {
    shm_transport* mine = nullptr;
    chanlsys* ch = CH_create(CH_SHARED_MEMORY, 0, nullptr);
    const bool ok = SHM_server_init(&mine, name) == 0 && ch && CH_reset_shared_chanl_io(mine, ch, client_pid) == 0 &&
                    serve(ch, rounds);
    CH_destroy(ch);
    _exit(ok ? 0 : 1);
  }
  shm.client = CH_create(CH_SHARED_MEMORY, 0, nullptr);
  shm.ok = shm.client && CH_reset_shared_chanl_io(transport, shm.client, server_pid) == 0;

  uint16_t port = 0;
  const int listener = OS_tcp_listen("127.0.0.1", 0, &port);
  int server_socket = -1;
  std::thread accept([&] { server_socket = OS_tcp_accept(listener); });
  int client_socket = listener < 0 ? -1 : OS_tcp_connect("127.0.0.1", port);
  accept.join();
  OS_socket_close(listener);
  socket.client = CH_create(CH_SOCKET, 0, &client_socket);
  chanlsys* socket_server = CH_create(CH_SOCKET, 0, &server_socket);

  cmem.client = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  chanlsys* cmem_server = CH_create(CH_COORDINATED_MEMORY, 0, nullptr);
  if (cmem.client && cmem_server) CH_CMEM_readjust_chanlsys(cmem_server, cmem.client);

  bool socket_served = false, cmem_served = false;
  std::thread socket_peer, cmem_peer;
  const bool set_up = shm.ok && socket.client && socket_server && cmem.client && cmem_server;
  if (set_up) {
    socket_peer = std::thread([&] { socket_served = serve(socket_server, rounds); });
    cmem_peer = std::thread([&] { cmem_served = serve(cmem_server, rounds); });
    Kind* kinds[3] = {&socket, &cmem, &shm};
    for (int round = 0; round < rounds; ++round)
      for (size_t k = 0; k < 3; ++k) {
        Kind& kind = *kinds[benchcmp::side_at(round, k, 3)];
        if (kind.ok) drive_round(kind, &verdict);
        if (kind.ok || !kind.client) continue;
        // A failed kind runs no more rounds: its server's wait is ended.
        CH_destroy(std::exchange(kind.client, nullptr));
        if (&kind == &socket) shutdown(client_socket, SHUT_RDWR);
      }
    socket_peer.join();
    cmem_peer.join();
  } else {
    kill(server_pid, SIGKILL);
  }
  CH_destroy(shm.client);
  int status = 0;
  waitpid(server_pid, &status, 0);
  CH_destroy(socket.client);
  CH_destroy(socket_server);
  CH_destroy(cmem.client);
  CH_destroy(cmem_server);
  OS_socket_close(client_socket);
  OS_socket_close(server_socket);
  const bool served[3] = {socket_served, cmem_served, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  const Kind* kinds[3] = {&socket, &cmem, &shm};
  for (int k = 0; k < 3; ++k)
    if (!set_up || !kinds[k]->ok || !served[k]) verdict.failure(std::string(kinds[k]->name) + " transfer", -1);
  if (const int failed = verdict.finish()) return failed;

  print_kind("socket", socket.times);
  print_kind("coordinated_memory", cmem.times);
  print_kind("shared_memory", shm.times);
  const auto ratio = [&](const Times& ours, std::vector<double> Times::*part) {
    return benchcmp::median(socket.times.*part) / benchcmp::median(ours.*part);
  };
  std::printf("coordinated_memory_round_trip_ratio: %.3f\n", ratio(cmem.times, &Times::round_trips));
  std::printf("coordinated_memory_block_ratio: %.3f\n", ratio(cmem.times, &Times::blocks));
  std::printf("coordinated_memory_stream_ratio: %.3f\n", ratio(cmem.times, &Times::stream));
  std::printf("shared_memory_round_trip_ratio: %.3f\n", ratio(shm.times, &Times::round_trips));
  std::printf("shared_memory_block_ratio: %.3f\n", ratio(shm.times, &Times::blocks));
  std::printf("shared_memory_stream_ratio: %.3f\n", ratio(shm.times, &Times::stream));
  std::printf("ratio: %.3f\n", (benchcmp::median(socket.times.round_trips) + benchcmp::median(socket.times.blocks)) /
                                   (benchcmp::median(shm.times.round_trips) + benchcmp::median(shm.times.blocks)));
  return 0;
}
