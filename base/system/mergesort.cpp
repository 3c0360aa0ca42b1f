/*
 * Sorts records that may exceed the run memory. GVS_MergeSort fills a buffer from the reader,
 * sorts it with qsort, and either hands it straight to the writer or appends it as a run to the
 * first temporary file. MergeSort::merge then merges groups of runs from one file into the other,
 * swapping the two after each pass, until one pass can take all the runs left and sends its
 * records to the writer. Runs carry no marks in the file: their places follow from the run length
 * alone, so every run but the last must be full.
 */
#include "system/mergesort.h"

#include "system/gvb_status.h"
#include "os/os_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Closes its descriptor on every return path; with the file's name already removed, this also
// releases the disk space.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// malloc(0) may return null, which would look like a lack of memory; sorting zero records comes
// here with 0 bytes.
Block allocate(size_t bytes) { return Block(static_cast<char*>(std::malloc(bytes > 0 ? bytes : 1))); }

// Continues after partial writes and interruptions. The explicit offset makes the descriptor's own
// file position irrelevant.
bool write_all(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("WRITE");
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool read_all(int fd, char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file counts as a failure too, since the merge asks just for bytes that an
    // earlier step wrote.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

class MergeSort {
 public:
  MergeSort(GVS_sort_compare compare, size_t record_size, int64_t count, size_t merge_memory, int fan_in)
      : compare_(compare), size_(record_size), count_(count), merge_memory_(merge_memory), fan_in_(fan_in) {}

  // Fills the run buffer with up to wanted records, asking the reader until it is full: a
  // short answer must not end a run early, or the runs would not lie where the merge looks.
  static int fill(char* buffer, size_t size, int64_t wanted, void* argument, GVS_sort_reader reader) {
    int64_t have = 0;
    while (have < wanted) {
      const int asked = static_cast<int>(wanted - have);
      const int got = reader(argument, buffer + have * size, asked);
      // An answer above the number asked for would carry the count past the end of the run.
      if (got <= 0 || got > asked) return MERGESORT_READ_FAILURE;
      have += got;
    }
    return 0;
  }

  // Merges the runs of length run_length that the input file holds until one run is left,
  // which goes to the writer.
  int merge(int input, int output, int64_t run_length, void* writer_argument, GVS_sort_writer writer) {
    for (;;) {
      // Rounds up to count a short last run. With 1000 records in runs of 30 there are 34 runs; a
      // fan-in of 10 merges them in 4 groups into runs of 300, and the next pass finds 4 runs and
      // is the final one.
      const int64_t runs = (count_ + run_length - 1) / run_length;
      const int width = static_cast<int>(std::min<int64_t>(fan_in_, runs));
      const bool final_pass = fan_in_ >= runs;
      // The merge memory is shared by the input buffers and one output buffer. With 65536 bytes, 3
      // runs and records of 100 bytes, each gets 65536 / 4 / 100 = 163 records. The minimum of one
      // record holds even if that exceeds the memory given.
      const size_t buffer_records = std::max<size_t>(1, merge_memory_ / static_cast<size_t>(width + 1) / size_);
      const size_t buffer_bytes = buffer_records * size_;
      Block out = allocate(buffer_bytes);
      std::vector<Block> in;
      for (int i = 0; i < width; ++i) in.push_back(allocate(buffer_bytes));
      if (!out || std::any_of(in.begin(), in.end(), [](const Block& b) { return !b; })) return MERGESORT_NO_MEMORY;
      // The output file may still hold the runs of an earlier pass, and writing starts again at
      // offset 0.
      if (!final_pass && ftruncate(output, 0) != 0) return MERGESORT_FILE_FAILURE;

      Sink sink{out.get(), buffer_records, 0, final_pass ? -1 : output, 0, writer_argument, writer, size_};
      // One sink serves all groups of a pass, so the merged runs lie back to back, where the next
      // pass computes their starts.
      for (int64_t first = 0; first < runs; first += fan_in_) {
        const int group = static_cast<int>(std::min<int64_t>(fan_in_, runs - first));
        if (const int status = merge_group(input, first, group, run_length, in, buffer_records, sink)) return status;
      }
      if (!sink.flush()) return MERGESORT_FILE_FAILURE;
      if (final_pass) return 0;
      // The last merged run may be shorter than this; merge_group limits it by the record count.
      run_length *= fan_in_;
      std::swap(input, output);
    }
  }

 private:
  // Where merged records go: the output file or, on the final pass, the writer.
  struct Sink {
    char* buffer;
    size_t capacity;
    size_t used;
    int fd;
    off_t offset;
    void* writer_argument;
    GVS_sort_writer writer;
    size_t size;

    bool flush() {
      if (used == 0) return true;
      bool good;
      if (fd >= 0) {
        good = write_all(fd, buffer, used * size, offset);
        offset += static_cast<off_t>(used * size);
      } else {
        good = writer(writer_argument, buffer, static_cast<int>(used)) >= 0;
      }
      used = 0;
      return good;
    }

    // Flushes as soon as the buffer is full, so there is room for a record on entry. The record is
    // copied, which lets the caller refill the input buffer it came from.
    bool put(const char* record) {
      std::memcpy(buffer + used * size, record, size);
      return ++used < capacity || flush();
    }
  };

  struct Run {
    char* buffer;
    size_t in_buffer;   // records left in the buffer
    int64_t on_disk;    // records of the run not yet read
    off_t offset;       // file offset of the next piece
    // The next record to merge, inside buffer; meaningful while in_buffer is above 0.
    char* current;
  };

  // Overwrites the run's buffer from its start, so it may be called just when the records in it
  // are used up.
  bool refill(int input, Run& run, size_t buffer_records) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(run.on_disk, static_cast<int64_t>(buffer_records)));
    if (!read_all(input, run.buffer, take * size_, run.offset)) return false;
    run.offset += static_cast<off_t>(take * size_);
    run.on_disk -= static_cast<int64_t>(take);
    run.in_buffer = take;
    run.current = run.buffer;
    return true;
  }

  int merge_group(int input, int64_t first, int group, int64_t run_length, std::vector<Block>& buffers,
                  size_t buffer_records, Sink& sink) {
    std::vector<Run> runs(static_cast<size_t>(group));
    for (int r = 0; r < group; ++r) {
      const int64_t start = (first + r) * run_length;
      Run& run = runs[static_cast<size_t>(r)];
      // The last run may be short: of 1000 records in runs of 30, run 33 starts at record 990 and
      // holds 10.
      run = Run{buffers[static_cast<size_t>(r)].get(), 0, std::min(run_length, count_ - start),
                static_cast<off_t>(start * static_cast<int64_t>(size_)), nullptr};
      if (!refill(input, run, buffer_records)) return MERGESORT_FILE_FAILURE;
    }
    for (;;) {
      Run* smallest = nullptr;
      for (Run& run : runs) {  // the first run in file order wins between equal records
        // A run is refilled as soon as its buffer empties, so an empty buffer here means that the
        // run is finished.
        if (run.in_buffer == 0) continue;
        if (smallest == nullptr || compare_(run.current, smallest->current) < 0) smallest = &run;
      }
      if (smallest == nullptr) return 0;
      if (!sink.put(smallest->current)) return MERGESORT_FILE_FAILURE;
      smallest->current += size_;
      if (--smallest->in_buffer == 0 && smallest->on_disk > 0 && !refill(input, *smallest, buffer_records))
        return MERGESORT_FILE_FAILURE;
    }
  }

  GVS_sort_compare compare_;
  size_t size_;
  int64_t count_;
  size_t merge_memory_;
  int fan_in_;
};

}  // namespace

extern "C" int GVS_MergeSort(GVS_sort_compare compare, const char* temp_directory, void* reader_argument,
                             GVS_sort_reader reader, void* writer_argument, GVS_sort_writer writer, int record_size,
                             int record_count, int run_memory, int merge_memory, int fan_in) {
  if (compare == nullptr || reader == nullptr || writer == nullptr) return GVB_INVALID_POINTER;
  if (record_size <= 0 || record_count < 0) return GVB_INVALID_PARAM_VALUE;
  // A fan-in below 2 could never reduce the runs to one.
  fan_in = std::clamp(fan_in, 2, MERGESORT_MAX_FAN_IN);
  const size_t size = static_cast<size_t>(record_size);
  // Run memory smaller than one record, or not positive, gives runs of a single record; 4096 bytes
  // with records of 100 give runs of 40.
  int64_t run_length = std::max<int64_t>(1, run_memory > 0 ? run_memory / record_size : 0);

  Fd first, second;
  const bool use_files = run_length < record_count;
  if (use_files) {
    first.fd = OS_file_create_anonymous_temp(temp_directory, "SORT");
    second.fd = first.fd < 0 ? -1 : OS_file_create_anonymous_temp(temp_directory, "SORT");
    if (second.fd < 0) return MERGESORT_FILE_FAILURE;
  } else {
    run_length = record_count;
  }

  Block buffer = allocate(static_cast<size_t>(run_length) * size);
  if (!buffer) return MERGESORT_NO_MEMORY;
  off_t offset = 0;
  for (int64_t done = 0; done < record_count;) {
    const int64_t wanted = std::min<int64_t>(run_length, record_count - done);
    if (const int status = MergeSort::fill(buffer.get(), size, wanted, reader_argument, reader)) return status;
    // qsort promises no order between equal records, so their input order within a run may change;
    // the merge keeps order just between runs.
    std::qsort(buffer.get(), static_cast<size_t>(wanted), size, compare);
    if (use_files) {
      if (!write_all(first.fd, buffer.get(), static_cast<size_t>(wanted) * size, offset)) return MERGESORT_FILE_FAILURE;
      offset += static_cast<off_t>(wanted * record_size);
    } else {
      // Without files the run length equals the record count, so the writer gets the whole result
      // in one call and its failure code is returned unchanged.
      const int status = writer(writer_argument, buffer.get(), static_cast<int>(wanted));
      if (status < 0) return status;
    }
    done += wanted;
  }
  // Frees the run buffer before the merge allocates its own, so the two are not held together.
  buffer.reset();
  if (!use_files) return 0;
  MergeSort sort(compare, size, record_count, merge_memory > 0 ? static_cast<size_t>(merge_memory) : 0, fan_in);
  return sort.merge(first.fd, second.fd, run_length, writer_argument, writer);
}
