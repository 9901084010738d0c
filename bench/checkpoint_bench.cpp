// checkpoint_bench: the checkpoint layer's figures, for bench/RESULTS.md.
//
//   checkpoint_bench build FILE.xz [--budget PERCENT | --every BYTES] [--out INDEX]
//       Builds the index in memory and prints its size against the .xz
//       file's, its checkpoints and the pass's wall and CPU seconds.
//   checkpoint_bench file FILE.xz INDEX [--budget PERCENT | --every BYTES]
//       build_checkpoint_file as a program would call it (the .xz read with
//       pread, the index written through a rename): a whole process to
//       time against a plain decode (unpack_drive < FILE.xz > /dev/null).
//   checkpoint_bench decode FILE.xz [--rounds N]
//       A plain serial decode of the file from memory (Dynamic mode, 1 MiB
//       pieces of output), the baseline of the build's cost: median wall
//       seconds. build takes --rounds too.
//   checkpoint_bench sweep FILE.xz INDEX N
//       1 MiB reads at N offsets spread evenly over the file, a fresh reader
//       each: their mean and largest wall seconds (blocks without
//       checkpoints are left out).
//   checkpoint_bench read FILE.xz INDEX OFFSET LENGTH [--rounds N]
//       Reads LENGTH decoded bytes at OFFSET through the index (a fresh
//       reader each round) and prints the median wall seconds, where
//       decoding started and the CRC32 of the bytes (compare with the same
//       bytes of a streaming decode: unpack < FILE.xz | tail -c +OFFSET+1 |
//       head -c LENGTH | gzip -c | tail -c 8).
//
// Exit status 0 on success, 1 with the status on stderr.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checkpoint/index_format.h"
#include "checkpoint/index_reader.h"
#include "checkpoint/stretch_decoder.h"
#include "container/checks.h"
#include "container/file_walk.h"
#include "unpack_checkpoint.h"

namespace {

using unpack::DecodeStatus;

bool read_file(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

bool read_memory(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto& file = *static_cast<const std::vector<uint8_t>*>(context);
  if (offset > file.size() || length > file.size() - offset) return false;
  std::memcpy(buffer, file.data() + offset, length);
  return true;
}

double wall_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double cpu_now() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

int fail(const char* what, DecodeStatus s) {
  std::fprintf(stderr, "checkpoint_bench: %s: %s\n", what, unpack::status_string(s));
  return 1;
}

int rounds_of(int argc, char** argv, int otherwise) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) return std::atoi(argv[i + 1]);
  }
  return otherwise;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int decode(int argc, char** argv) {
  std::vector<uint8_t> xz;
  if (!read_file(argv[2], xz)) return fail(argv[2], DecodeStatus::ReadError);
  std::vector<uint8_t> out(size_t{1} << 20);
  std::vector<double> times;
  for (int round = rounds_of(argc, argv, 5); round > 0; --round) {
    unpack::StreamDecoder* d = unpack::StreamDecoder::create(unpack::DictionaryMode::Dynamic, 64u << 20);
    const double w0 = wall_now();
    unpack::DecodeBuffers b = {xz.data(), 0, xz.size(), out.data(), 0, out.size()};
    DecodeStatus s;
    do {
      b.output_pos = 0;
      s = d->run(b);
    } while (s == DecodeStatus::Ok || s == DecodeStatus::UnsupportedCheck);
    times.push_back(wall_now() - w0);
    unpack::StreamDecoder::destroy(d);
    if (s != DecodeStatus::StreamEnd) return fail("decode", s);
  }
  std::printf("decode: median %.4f s of %zu rounds\n", median(times), times.size());
  return 0;
}

int file(int argc, char** argv) {
  if (argc < 4) return fail("file", DecodeStatus::BadBuffers);
  unpack::CheckpointOptions options = {};
  for (int i = 4; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--budget") == 0) options.budget_percent = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--every") == 0) options.every = std::strtoull(argv[i + 1], nullptr, 10);
  }
  unpack::CheckpointReport r = {};
  const DecodeStatus s = unpack::build_checkpoint_file(argv[2], argv[3], options, nullptr, nullptr, &r);
  if (s != DecodeStatus::Ok) return fail("file", s);
  std::printf("index %llu bytes, %llu checkpoints\n", static_cast<unsigned long long>(r.index_size),
              static_cast<unsigned long long>(r.checkpoints));
  return 0;
}

int build(int argc, char** argv) {
  std::vector<uint8_t> xz;
  if (!read_file(argv[2], xz)) return fail(argv[2], DecodeStatus::ReadError);
  unpack::CheckpointOptions options = {};
  const char* out_path = nullptr;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--budget") == 0) options.budget_percent = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--every") == 0) options.every = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--out") == 0) out_path = argv[i + 1];
  }
  uint8_t* index = nullptr;
  size_t size = 0;
  unpack::CheckpointReport r = {};
  std::vector<double> walls, cpus;
  for (int round = rounds_of(argc, argv, 1); round > 0; --round) {
    unpack::free_checkpoint_index(index);
    const double w0 = wall_now(), c0 = cpu_now();
    const DecodeStatus s = unpack::build_checkpoint_index(read_memory, &xz, xz.size(), options, nullptr,
                                                          nullptr, &index, &size, &r);
    walls.push_back(wall_now() - w0);
    cpus.push_back(cpu_now() - c0);
    if (s != DecodeStatus::Ok) return fail("build", s);
  }
  std::printf("index %zu bytes, %.2f %% of %llu; %llu checkpoints in %llu of %llu blocks; "
              "largest stretch %.1f MiB; history %.1f KiB; %.3f s wall, %.3f s CPU\n",
              size, 100.0 * size / xz.size(), static_cast<unsigned long long>(xz.size()),
              static_cast<unsigned long long>(r.checkpoints),
              static_cast<unsigned long long>(r.blocks_with_checkpoints),
              static_cast<unsigned long long>(r.blocks), r.largest_stretch / 1048576.0,
              r.history_bytes / 1024.0, median(walls), median(cpus));
  // Where the checkpoints are: block number and offset in MiB.
  {
    const uint32_t records = unpack::get32(index + 60), checkpoints = unpack::get32(index + 64);
    size_t at = unpack::index_header_size;
    std::vector<uint64_t> block_of;
    for (uint32_t k = 0; k < records; ++k) {
      block_of.push_back(unpack::get64(index + at));
      at += unpack::block_record_size + 4 * size_t{unpack::get32(index + at + 64)};
    }
    std::printf("checkpoints (block: MiB (stored KiB)):");
    for (uint32_t k = 0; k < checkpoints; ++k, at += unpack::checkpoint_record_size) {
      std::printf(" %llu:%.1f(%uK)", static_cast<unsigned long long>(block_of[unpack::get32(index + at + 56)]),
                  unpack::get64(index + at) / 1048576.0, unpack::get32(index + at + 40) >> 10);
    }
    std::printf("\n");
  }
  if (out_path != nullptr) {
    FILE* f = std::fopen(out_path, "wb");
    if (f == nullptr || std::fwrite(index, 1, size, f) != size || std::fclose(f) != 0) {
      return fail(out_path, DecodeStatus::WriteError);
    }
  }
  unpack::free_checkpoint_index(index);
  return 0;
}

int read(int argc, char** argv);

// 1 MiB reads at n offsets spread evenly over the file (the first at 1/2n):
// each read's seconds, their mean and their largest.
int sweep(int argc, char** argv) {
  if (argc < 5) return fail("sweep", DecodeStatus::BadBuffers);
  std::vector<uint8_t> xz, bytes;
  if (!read_file(argv[2], xz)) return fail(argv[2], DecodeStatus::ReadError);
  if (!read_file(argv[3], bytes)) return fail(argv[3], DecodeStatus::ReadError);
  const int n = std::atoi(argv[4]);
  unpack::FileLayout layout = {};
  DecodeStatus s = layout.walk(read_memory, &xz, xz.size());
  if (s != DecodeStatus::Ok) return fail("walk", s);
  unpack::CheckpointIndex* index = nullptr;
  if (unpack::CheckpointIndex::open(bytes.data(), bytes.size(), layout, &index) != unpack::IndexVerdict::Usable) {
    return fail("index", DecodeStatus::CorruptData);
  }
  const size_t length = size_t{1} << 20;
  std::vector<uint8_t> out(length);
  double total = 0, largest = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t offset = (layout.decoded_size - length) * (2 * i + 1) / (2 * n);
    const uint64_t b = layout.find_block(offset);
    const unpack::IndexedBlock* entry = index->find_block(b);
    if (entry == nullptr) continue;
    unpack::StretchDecoder* d = unpack::StretchDecoder::create(0);
    size_t done = 0;
    const double w0 = wall_now();
    s = d->read(*index, static_cast<uint32_t>(entry - index->blocks), read_memory, &xz,
                offset - layout.blocks[b].uncompressed_offset, out.data(),
                static_cast<size_t>(std::min<uint64_t>(length, layout.blocks[b].uncompressed_offset +
                                                                   layout.blocks[b].uncompressed_size - offset)),
                done);
    const double t = wall_now() - w0;
    unpack::StretchDecoder::destroy(d);
    if (s != DecodeStatus::Ok) return fail("read", s);
    total += t;
    largest = std::max(largest, t);
  }
  std::printf("sweep: %d reads of 1 MiB, mean %.4f s, largest %.4f s\n", n, total / n, largest);
  unpack::CheckpointIndex::close(index);
  layout.release();
  return 0;
}

int read(int argc, char** argv) {
  if (argc < 6) return fail("read", DecodeStatus::BadBuffers);
  std::vector<uint8_t> xz, bytes;
  if (!read_file(argv[2], xz)) return fail(argv[2], DecodeStatus::ReadError);
  if (!read_file(argv[3], bytes)) return fail(argv[3], DecodeStatus::ReadError);
  const uint64_t offset = std::strtoull(argv[4], nullptr, 10);
  const size_t length = std::strtoull(argv[5], nullptr, 10);
  int rounds = 5;
  for (int i = 6; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  unpack::FileLayout layout = {};
  DecodeStatus s = layout.walk(read_memory, &xz, xz.size());
  if (s != DecodeStatus::Ok) return fail("walk", s);
  unpack::CheckpointIndex* index = nullptr;
  if (unpack::CheckpointIndex::open(bytes.data(), bytes.size(), layout, &index) != unpack::IndexVerdict::Usable) {
    return fail("index", DecodeStatus::CorruptData);
  }
  const uint64_t b = layout.find_block(offset);
  if (b == layout.block_count) return fail("offset", DecodeStatus::BadBuffers);
  const unpack::IndexedBlock* entry = index->find_block(b);
  if (entry == nullptr) return fail("no checkpoints in that block", DecodeStatus::BadBuffers);
  const uint32_t record = static_cast<uint32_t>(entry - index->blocks);
  const uint64_t from = offset - layout.blocks[b].uncompressed_offset;
  std::vector<uint8_t> out(length);
  std::vector<double> times;
  int64_t started = 0;
  (void)rounds_of;
  uint32_t crc = 0;
  for (int round = 0; round < rounds; ++round) {
    unpack::StretchDecoder* d = unpack::StretchDecoder::create(0);
    size_t done = 0;
    const double w0 = wall_now();
    s = d->read(*index, record, read_memory, &xz, from, out.data(), length, done);
    times.push_back(wall_now() - w0);
    started = d->last_start();
    unpack::StretchDecoder::destroy(d);
    if (s != DecodeStatus::Ok) return fail("read", s);
    crc = unpack::crc32_compute(out.data(), length, 0);
  }
  const uint64_t start_offset = started < int64_t{entry->first_checkpoint} ? 0 : index->checkpoints[started].output_offset;
  std::printf("read %zu bytes at %llu: median %.4f s of %d rounds; decoding began at block offset %llu "
              "(checkpoint %lld); CRC32 %08x\n",
              length, static_cast<unsigned long long>(offset), median(times), rounds,
              static_cast<unsigned long long>(start_offset), static_cast<long long>(started), crc);
  unpack::CheckpointIndex::close(index);
  layout.release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "build") == 0) return build(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "decode") == 0) return decode(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "file") == 0) return file(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "sweep") == 0) return sweep(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return read(argc, argv);
  std::fprintf(stderr,
               "usage: checkpoint_bench build FILE.xz [--budget PERCENT | --every BYTES] [--out INDEX] [--rounds N]\n"
               "       checkpoint_bench decode FILE.xz [--rounds N]\n"
               "       checkpoint_bench file FILE.xz INDEX [--budget PERCENT | --every BYTES]\n"
               "       checkpoint_bench sweep FILE.xz INDEX N\n"
               "       checkpoint_bench read FILE.xz INDEX OFFSET LENGTH [--rounds N]\n");
  return 1;
}
