// Export files: points with two attributes (an integer and a double) written to a file through
// an insert stream bound to it and read back through a bound query stream, against the same
// values written and read through the standard-I/O XDR stream directly, in the same run: turns
// in alternating order (GVB_BENCH_TURNS, default 3), medians, and every turn's rows as our stream
// reads them back (id, double, the point's system coordinates) against the reference's. The
// calls need a connection in the process: a direct one to an instance made for the run.
#include <rpc/xdr.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cli_common.h"
#include "bench_compare.h"
#include "bench_instance_catalogue.h"
#include "bench_layer_load.h"
#include "system/gvb_records.h"
#include <gvb81.h>

namespace {

using Clock = std::chrono::steady_clock;

void check(int rc, const char* what) {
  if (rc != 0) benchinstance::fail(what, rc);
}

const char* kNames[] = {"ID", "VALUE", "SHAPE"};

double x_of(int i) { return i % 1000 + 0.5; }
double y_of(int i) { return i / 1000 + 0.25; }

double write_ours(GV_CONNECTION* c, const std::string& file, int count, GV_COORDREF* ref) {
  GV_FILEINFO* info = nullptr;
  check(GV_fileinfo_create(&info), "file info");
  check(GV_fileinfo_set_name(info, file.c_str()), "name");
  check(GV_fileinfo_set_type(info, 1, "p"), "type");
  GV_LAYERINFO* layer = nullptr;
  check(GV_layerinfo_create(ref, &layer), "layer");
  check(GV_layerinfo_set_shape_types(layer, 2), "shape types");
  check(GV_fileinfo_set_layerinfo(info, layer), "file layer");
  column_def defs[3] = {};
  std::snprintf(defs[0].name, 32, "ID"), defs[0].column_type = 2;
  std::snprintf(defs[1].name, 32, "VALUE"), defs[1].column_type = 4;
  std::snprintf(defs[2].name, 32, "SHAPE"), defs[2].column_type = 8;
  const auto t = Clock::now();
  check(GV_file_create(info, 3, defs), "create");
  GV_STREAM* s = nullptr;
  check(GV_stream_create(c, &s), "stream");
  check(GV_stream_insert_into_file(s, info, 3, kNames), "bind");
  int32_t id = 0;
  double value = 0;
  GV_SHAPE* shape = nullptr;
  check(GV_shape_create(ref, &shape), "shape");
  int16_t present = 2;
  check(GV_stream_bind_input_column(s, 1, &id, &present), "bind id");
  check(GV_stream_bind_input_column(s, 2, &value, &present), "bind value");
  for (id = 1; id <= count; ++id) {
    value = id * 0.5;
    const GV_POINT p{x_of(id), y_of(id)};
    check(GV_shape_generate_point(1, &p, nullptr, nullptr, shape), "point");
    check(GV_stream_set_shape(s, 3, shape), "set shape");
    check(GV_stream_execute(s), "execute");
  }
  check(GV_file_close(info), "close");
  const double seconds = benchcli::seconds_since(t);
  check(GV_stream_free(s), "free");
  GV_shape_free(shape);
  GV_layerinfo_free(layer);
  GV_fileinfo_free(info);
  return seconds;
}

// A row read back as both readers hold it: the id, the double's bits and the point's system
// coordinates.
void add_row(benchcmp::Answer* a, int32_t id, double value, int32_t sx, int32_t sy) {
  a->add({static_cast<uint64_t>(id), benchcmp::Answer::bits(value), static_cast<uint64_t>(sx),
          static_cast<uint64_t>(sy)});
}

double read_ours(GV_CONNECTION* c, const std::string& file, int count, GV_COORDREF* ref, benchcmp::Answer* answer) {
  GV_FILEINFO* info = nullptr;
  check(GV_fileinfo_create(&info), "file info");
  check(GV_fileinfo_set_name(info, file.c_str()), "name");
  check(GV_fileinfo_set_type(info, 1, nullptr), "type");
  const auto t = Clock::now();
  check(GV_file_open(info), "open");
  GV_STREAM* s = nullptr;
  check(GV_stream_create(c, &s), "stream");
  check(GV_stream_query_from_file(s, info, 3, kNames), "bind");
  int32_t id = 0;
  double value = 0;
  int16_t id_ind = 0, value_ind = 0, shape_ind = 0;
  GV_SHAPE* shape = nullptr;
  check(GV_shape_create(ref, &shape), "shape");
  check(GV_stream_bind_output_column(s, 1, &id, &id_ind), "bind id");
  check(GV_stream_bind_output_column(s, 2, &value, &value_ind), "bind value");
  check(GV_stream_bind_output_column(s, 3, shape, &shape_ind), "bind shape");
  check(GV_stream_execute(s), "execute");
  int rows = 0, rc = 0;
  while ((rc = GV_stream_fetch(s)) == 0) {
    ++rows;
    add_row(answer, id, value, shape->pts[0].x, shape->pts[0].y);
  }
  check(rc == -4 && rows == count ? 0 : 1, "rows read");
  check(GV_file_close(info), "close");
  const double seconds = benchcli::seconds_since(t);
  check(GV_stream_free(s), "free");
  GV_shape_free(shape);
  GV_fileinfo_free(info);
  return seconds;
}

// A file for the reference's XDR stream. One thread: no lock per item and a 64 KB buffer, as the
// library's own files have.
FILE* open_xdr(const std::string& file, xdr_op op, XDR* x) {
  FILE* f = std::fopen(file.c_str(), op == XDR_ENCODE ? "wb" : "rb");
  if (!f) check(1, "xdr file");
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  std::setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  xdrstdio_create(x, f, op);
  return f;
}

// The same values straight through the standard-I/O XDR stream: per row the indicator bytes,
// the integer, the double and the point's two system coordinates.
double write_xdr(const std::string& file, int count, const GV_COORDREF* ref) {
  const auto t = Clock::now();
  XDR x;
  FILE* f = open_xdr(file, XDR_ENCODE, &x);
  char indicators[3] = {2, 2, 2};
  for (int32_t id = 1; id <= count; ++id) {
    double value = id * 0.5;
    int32_t sx = static_cast<int32_t>((x_of(id) - ref->falsex) * ref->xyunits + 0.5);
    int32_t sy = static_cast<int32_t>((y_of(id) - ref->falsey) * ref->xyunits + 0.5);
    if (!xdr_opaque(&x, indicators, 3) || !xdr_int32_t(&x, &id) || !xdr_double(&x, &value) || !xdr_int32_t(&x, &sx) ||
        !xdr_int32_t(&x, &sy))
      check(1, "xdr write");
  }
  xdr_destroy(&x);
  std::fclose(f);
  return benchcli::seconds_since(t);
}

double read_xdr(const std::string& file, int count, benchcmp::Answer* answer) {
  const auto t = Clock::now();
  XDR x;
  FILE* f = open_xdr(file, XDR_DECODE, &x);
  char indicators[3];
  int32_t id = 0, sx = 0, sy = 0;
  double value = 0;
  int rows = 0;
  while (xdr_opaque(&x, indicators, 3) && xdr_int32_t(&x, &id) && xdr_double(&x, &value) && xdr_int32_t(&x, &sx) &&
         xdr_int32_t(&x, &sy)) {
    ++rows;
    add_row(answer, id, value, sx, sy);
  }
  check(rows == count ? 0 : 1, "xdr rows");
  xdr_destroy(&x);
  std::fclose(f);
  return benchcli::seconds_since(t);
}

}  // namespace

int main() {
  benchcli::require_cluster("bench_export_file");
  const std::string n = benchcli::env("GVB_BENCH_EXPORT_POINTS");
  const int count = n.empty() ? 1000000 : std::atoi(n.c_str());
  benchinstance::DirectInstance run = benchinstance::make_direct_instance("bench_export", GVB_SERVER_LIBRARY);
  const std::string& database = run.database;
  const std::string& home = run.home;

  GV_ERROR error{};
  GV_CONNECTION* c = nullptr;
  check(GV_connection_create(nullptr, ("gvb:db2:" + database).c_str(), nullptr, "gvb",
                             benchcli::env("GVB_ADMIN_PASSWORD").c_str(), &error, &c),
        "direct connection");
  GV_COORDREF* ref = nullptr;
  check(GV_coordref_create(&ref), "reference");
  check(GV_coordref_set_xy(ref, 0, 0, 1000), "reference units");

  const std::string ours_file = home + "/points.gvx", xdr_file = home + "/points.xdr";
  // Turns in alternating order (in odd turns the reference writes and reads first); every
  // turn's rows read back by our stream against those the reference read.
  benchcmp::Verdict verdict("bench_export_file");
  const int turns = benchcmp::turns(3);
  std::vector<double> ours_write, ours_read, xdr_writes, xdr_reads;
  for (int turn = 0; turn < turns; ++turn) {
    std::filesystem::remove(ours_file);
    std::filesystem::remove(xdr_file);
    const bool ours_first = turn % 2 == 0;
    benchcmp::Answer ours, theirs;
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == ours_first) ours_write.push_back(write_ours(c, ours_file, count, ref));
      else xdr_writes.push_back(write_xdr(xdr_file, count, ref));
    }
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == ours_first) ours_read.push_back(read_ours(c, ours_file, count, ref, &ours));
      else xdr_reads.push_back(read_xdr(xdr_file, count, &theirs));
    }
    verdict.compare("rows read back, turn " + std::to_string(turn), ours, benchcmp::reference(theirs));
  }
  const double ow = benchcli::median(ours_write), xw = benchcli::median(xdr_writes);
  const double orr = benchcli::median(ours_read), xr = benchcli::median(xdr_reads);
  std::printf("points: %d\nfile_bytes: %lld\nxdr_bytes: %lld\n", count,
              static_cast<long long>(std::filesystem::file_size(ours_file)),
              static_cast<long long>(std::filesystem::file_size(xdr_file)));
  std::printf("write_seconds: %.3f\nxdr_write_seconds: %.3f\nwrite_ratio: %.3f\n", ow, xw, xw / ow);
  std::printf("read_seconds: %.3f\nxdr_read_seconds: %.3f\n", orr, xr);

  GV_coordref_free(ref);
  GV_connection_free(c);
  benchinstance::drop_direct_instance(run);
  if (const int status = verdict.finish()) return status;
  std::printf("ratio: %.3f\n", xr / orr);
  return 0;
}
