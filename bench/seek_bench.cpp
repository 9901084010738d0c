// unpack_seek_bench: in-process timings of the random-access reader
// (unpack_seek.h), each round paired with the decoder it is measured
// against, A then B: the medians of both and of the round-by-round ratios
// A/B are printed (pairing keeps a ratio meaningful on a noisy machine).
// The file is read with pread from the page cache by both sides; decoded
// bytes are thrown away.
//
//   unpack_seek_bench list FILE [ROUNDS]
//       A: open (the walk over footers, Indexes and Stream Headers), and
//       open plus every block's header (a listing); B: a serial decode of
//       the whole file.
//   unpack_seek_bench block FILE BLOCK LENGTH [ROUNDS]
//       A: a fresh reader on one thread, LENGTH bytes from the middle of
//       block BLOCK (numbered from 1); B: a serial decode of the whole file.
//   unpack_seek_bench random FILE LENGTH [ROUNDS] [SEED]
//       The same at a random offset per round.
//   unpack_seek_bench sequential FILE PIECE THREADS BUDGET [ROUNDS]
//       A: the whole file through a reader in PIECE-byte reads, with THREADS
//       threads (0: every CPU) and BUDGET bytes (0: the default); B: the
//       streaming decoder (THREADS 1) or the block-parallel decoder with the
//       same threads and its default budget, in PIECE-byte output pieces.
//   unpack_seek_bench tar FILE THREADS [ROUNDS]
//       A: a tar listing by seeking, as Python's tarfile makes it over a
//       buffered reader: the 512-byte header of every member read (in a
//       buffer's 8 KiB), then a seek forward over its data to the next; B:
//       the whole file read in 1 MiB pieces. Both through a reader with the
//       default budget and THREADS threads (0: every CPU).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "unpack_decoder.h"
#include "unpack_parallel.h"
#include "unpack_seek.h"

namespace {

using unpack::DecodeStatus;

int file_fd = -1;
uint64_t file_size = 0;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "unpack_seek_bench: %s\n", what);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

unpack::SeekReader* open_reader(uint32_t threads, uint64_t budget) {
  unpack::SeekOptions o = {};
  o.threads = threads;
  o.memory_budget = budget;
  unpack::SeekReader* r = nullptr;
  if (unpack::SeekReader::open_fd(file_fd, o, &r) != DecodeStatus::Ok) fail("the file does not open");
  return r;
}

// A streaming decode of the whole file (one stream) with `run`, input read
// with pread in 128 KiB pieces, output in `piece`-byte pieces thrown away.
template <typename Decoder>
uint64_t stream_decode(Decoder* d, size_t piece) {
  static std::vector<uint8_t> in(128 << 10);
  std::vector<uint8_t> out(piece);
  unpack::DecodeBuffers b = {in.data(), 0, 0, out.data(), 0, piece};
  uint64_t at = 0;
  uint64_t produced = 0;
  for (;;) {
    if (b.input_pos == b.input_size) {
      const ssize_t n = pread(file_fd, in.data(), in.size(), static_cast<off_t>(at));
      if (n < 0) fail("pread");
      at += static_cast<uint64_t>(n);
      b.input_pos = 0;
      b.input_size = static_cast<size_t>(n);
    }
    const DecodeStatus s = d->run(b);
    produced += b.output_pos;
    b.output_pos = 0;
    if (s == DecodeStatus::StreamEnd) return produced;
    if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) fail("the streaming decode failed");
  }
}

double serial_decode() {
  const double t0 = now();
  unpack::StreamDecoder* d = unpack::StreamDecoder::create(unpack::DictionaryMode::Dynamic, 64u << 20);
  stream_decode(d, 1 << 20);
  unpack::StreamDecoder::destroy(d);
  return now() - t0;
}

double parallel_decode(uint32_t threads, size_t piece) {
  const double t0 = now();
  unpack::ParallelOptions o = {};
  o.threads = threads;
  unpack::ParallelDecoder* d = unpack::ParallelDecoder::create(o);
  stream_decode(d, piece);
  unpack::ParallelDecoder::destroy(d);
  return now() - t0;
}

double read_range(uint64_t offset, uint64_t length, uint32_t threads, uint64_t budget) {
  std::vector<uint8_t> buffer(length);
  const double t0 = now();
  unpack::SeekReader* r = open_reader(threads, budget);
  size_t done = 0;
  if (r->read(offset, buffer.data(), length, done) != DecodeStatus::Ok || done != length) fail("the read failed");
  unpack::SeekReader::close(r);
  return now() - t0;
}

void report(const char* a_name, const std::vector<double>& a, const char* b_name, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i] / b[i]);
  std::printf("%s: median %.4f s (min %.4f, max %.4f)\n", a_name, median(a), *std::min_element(a.begin(), a.end()),
              *std::max_element(a.begin(), a.end()));
  std::printf("%s: median %.4f s (min %.4f, max %.4f)\n", b_name, median(b), *std::min_element(b.begin(), b.end()),
              *std::max_element(b.begin(), b.end()));
  std::printf("ratio %s / %s: median %.4f (min %.4f, max %.4f), %zu rounds\n", a_name, b_name, median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratios.size());
}

uint64_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: unpack_seek_bench list|block|random|sequential|tar FILE ... (see bench/seek_bench.cpp)\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  file_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file_fd < 0 || fstat(file_fd, &st) != 0) fail("cannot open the file");
  file_size = static_cast<uint64_t>(st.st_size);
  auto rounds_at = [&](int i, int fallback) { return argc > i ? static_cast<int>(number(argv[i])) : fallback; };

  if (mode == "list") {
    const int rounds = rounds_at(3, 5);
    std::vector<double> open_times, list_times, decode_times;
    uint64_t blocks = 0;
    for (int i = 0; i < rounds; ++i) {
      double t0 = now();
      unpack::SeekReader* r = open_reader(1, 0);
      open_times.push_back(now() - t0);
      unpack::SeekReader::close(r);
      t0 = now();
      r = open_reader(1, 0);
      blocks = r->block_count();
      for (uint64_t k = 0; k < blocks; ++k) {
        unpack::SeekBlockHeader h;
        if (r->block_header(k, h) != DecodeStatus::Ok) fail("a block header does not read");
      }
      unpack::SeekReader::close(r);
      list_times.push_back(now() - t0);
      decode_times.push_back(serial_decode());
    }
    std::printf("%llu blocks\n", static_cast<unsigned long long>(blocks));
    report("open", open_times, "serial decode", decode_times);
    report("listing", list_times, "serial decode", decode_times);
  } else if (mode == "block" || mode == "random") {
    const bool random = mode == "random";
    const uint64_t block = random ? 0 : number(argv[3]);
    const uint64_t length = number(argv[random ? 3 : 4]);
    const int rounds = rounds_at(random ? 4 : 5, 5);
    uint64_t seed = argc > 5 && random ? number(argv[5]) : 1;
    unpack::SeekReader* r = open_reader(1, 0);
    const uint64_t size = r->size();
    unpack::SeekBlock b = {};
    if (!random && (block == 0 || !r->block(block - 1, b))) fail("no such block");
    unpack::SeekReader::close(r);
    if (length > size) fail("the length is larger than the file");
    std::vector<double> reads, decodes;
    for (int i = 0; i < rounds; ++i) {
      uint64_t offset = b.uncompressed_offset + (b.uncompressed_size > length ? (b.uncompressed_size - length) / 2 : 0);
      if (random) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        offset = (seed >> 11) % (size - length + 1);
      }
      reads.push_back(read_range(offset, length, 1, 0));
      decodes.push_back(serial_decode());
    }
    report("range, one thread", reads, "serial decode", decodes);
  } else if (mode == "sequential") {
    if (argc < 6) fail("sequential FILE PIECE THREADS BUDGET [ROUNDS]");
    const size_t piece = static_cast<size_t>(number(argv[3]));
    const uint32_t threads = static_cast<uint32_t>(number(argv[4]));
    const uint64_t budget = number(argv[5]);
    const int rounds = rounds_at(6, 5);
    std::vector<double> reader_times, decoder_times;
    std::vector<uint8_t> buffer(piece);
    for (int i = 0; i < rounds; ++i) {
      const double t0 = now();
      unpack::SeekReader* r = open_reader(threads, budget);
      uint64_t offset = 0;
      for (;;) {
        size_t done = 0;
        if (r->read(offset, buffer.data(), piece, done) != DecodeStatus::Ok) fail("a read failed");
        offset += done;
        if (done < piece) break;
      }
      unpack::SeekReader::close(r);
      reader_times.push_back(now() - t0);
      decoder_times.push_back(threads == 1 ? serial_decode() : parallel_decode(threads, piece));
    }
    report("reader, sequential", reader_times, threads == 1 ? "streaming decoder" : "parallel decoder",
           decoder_times);
  } else if (mode == "tar") {
    if (argc < 4) fail("tar FILE THREADS [ROUNDS]");
    const uint32_t threads = static_cast<uint32_t>(number(argv[3]));
    const int rounds = rounds_at(4, 5);
    std::vector<double> listing_times, whole_times;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t members = 0;
    for (int i = 0; i < rounds; ++i) {
      double t0 = now();
      unpack::SeekReader* r = open_reader(threads, 0);
      members = 0;
      // The buffered reader's 8 KiB: a header inside them costs no read.
      uint64_t buffered_at = 0;
      size_t buffered = 0;
      for (uint64_t at = 0;;) {
        if (at < buffered_at || at + 512 > buffered_at + buffered) {
          if (r->read(at, buffer.data(), 8192, buffered) != DecodeStatus::Ok) fail("a read failed");
          buffered_at = at;
          if (buffered < 512) break;
        }
        const uint8_t* header = buffer.data() + (at - buffered_at);
        if (header[0] == 0) break;  // the end of the archive
        // The member's size: octal digits at offset 124 of its header.
        uint64_t size = 0;
        for (int k = 124; k < 136 && header[k] >= '0' && header[k] <= '7'; ++k) size = size * 8 + (header[k] - '0');
        at += 512 + (size + 511) / 512 * 512;
        ++members;
      }
      unpack::SeekReader::close(r);
      listing_times.push_back(now() - t0);
      t0 = now();
      r = open_reader(threads, 0);
      for (uint64_t at = 0;;) {
        size_t done = 0;
        if (r->read(at, buffer.data(), buffer.size(), done) != DecodeStatus::Ok) fail("a read failed");
        at += done;
        if (done < buffer.size()) break;
      }
      unpack::SeekReader::close(r);
      whole_times.push_back(now() - t0);
    }
    std::printf("%llu members\n", static_cast<unsigned long long>(members));
    report("tar listing by seeking", listing_times, "whole read", whole_times);
  } else {
    fail("unknown mode");
  }
  close(file_fd);
  return 0;
}
