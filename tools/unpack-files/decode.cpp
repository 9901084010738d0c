// unpack-files: the read, decode and write loop over one input, and the
// words for its failures.
//
// Every input goes through one ParallelDecoder (reset between inputs, so
// its worker threads serve them all) with every stream decoded and SHA-256
// verified, told when the input has ended so that a cut file is told apart
// from a damaged one. A regular file can be peeked at with pread, which
// keeps the decoder from reading a one-block file ahead.
//
// With more than one thread, a regular file with a checkpoint index beside
// it (FILE.ckpt, matching the file) is decoded through the random-access
// reader instead, which decodes the stretches between checkpoints on every
// thread (on one thread the loop is faster). Its unverified reads, in
// order and to the end, give the streaming decoder's bytes: every block is
// checked at its end, and a damaged one gives the bytes before the damage.
// An input that the reader cannot open (a cut file, trailing garbage) goes
// through the loop, which says what is wrong.
#include "decode.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkpoints.h"
#include "unpack_parallel.h"
#include "unpack_seek.h"

namespace unpack_files {

namespace {

using unpack::DecodeStatus;

constexpr size_t input_buffer_size = size_t{256} << 10;
constexpr size_t output_buffer_size = size_t{1} << 20;
constexpr uint32_t all_flags = unpack::flag_concatenated | unpack::flag_verify_sha256;
// The check type of SHA-256 in the Stream Flags.
constexpr uint32_t check_sha256_id = 10;

// The input the peek function reads; set for each regular input.
struct Peek {
  int fd;
  off_t start;
} peek;

bool peek_input(void*, uint64_t offset, uint8_t* byte) {
  return pread(peek.fd, byte, 1, peek.start + static_cast<off_t>(offset)) == 1;
}

// Reads up to `size` bytes; 0 at the end, -1 with errno on a failure. A
// descriptor left non-blocking by whoever started the program is waited on.
ssize_t read_some(int fd, uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// Writes all `size` bytes; false with errno on a failure.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size != 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready = {fd, POLLOUT, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The block whose decoded bytes hold file offset `at`, or the block count.
uint64_t block_at(const unpack::SeekReader& reader, uint64_t at) {
  uint64_t low = 0, high = reader.block_count();
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    unpack::SeekBlock b;
    reader.block(middle, b);
    if (b.uncompressed_offset + b.uncompressed_size <= at) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// The reader over the whole input, for the diagnosis of a failure: only a
// regular file read from its start has one.
unpack::SeekReader* open_reader(const Input& input, uint64_t budget) {
  if (!input.regular || input.start != 0) return nullptr;
  unpack::SeekOptions options = {};
  options.threads = 1;
  options.memory_budget = budget;
  options.dictionary_cap = ~uint32_t{0};  // headers are read whatever they ask for
  unpack::SeekReader* reader = nullptr;
  if (unpack::SeekReader::open_fd(input.fd, options, &reader) != DecodeStatus::Ok) return nullptr;
  return reader;
}

// The block that failed, numbered from 1 across the file as --list numbers
// it; 0 when it cannot be told. The decoder delivers every byte before the
// damaged block and stops inside it, or at its end when what follows its
// data (padding, check) is wrong: output that stops exactly at a block's
// end is that block's fault when it does not read back whole through the
// random-access reader (which verifies it), else the next block's, or the
// Index's after the last one. The reader does not verify SHA-256 checks
// yet: for such a stream an end-of-block stop tells no block.
uint64_t damaged_block(const Input& input, uint64_t produced) {
  unpack::SeekReader* reader = open_reader(input, uint64_t{64} << 20);
  if (reader == nullptr) return 0;
  const uint64_t count = reader->block_count();
  uint64_t k = block_at(*reader, produced);
  unpack::SeekBlock b;
  const bool at_boundary = k == count || (reader->block(k, b) && b.uncompressed_offset == produced);
  if (at_boundary && k > 0) {
    unpack::SeekBlock before;
    unpack::SeekStream stream;
    reader->block(k - 1, before);
    reader->stream(before.stream, stream);
    uint8_t last;
    size_t done = 0;
    if (stream.check == check_sha256_id) {
      k = count;  // cannot be told
    } else if (before.uncompressed_size != 0 && reader->read(produced - 1, &last, 1, done) != DecodeStatus::Ok) {
      k -= 1;
    }
  }
  const uint64_t number = k < count ? k + 1 : 0;
  unpack::SeekReader::close(reader);
  return number;
}

// The dictionary of the first block that asks for more than `cap`; 0 when
// it cannot be told.
uint64_t needed_dictionary(const Input& input, uint32_t cap) {
  unpack::SeekReader* reader = open_reader(input, 0);
  if (reader == nullptr) return 0;
  uint64_t needed = 0;
  for (uint64_t k = 0; k < reader->block_count() && needed == 0; ++k) {
    unpack::SeekBlockHeader h;
    if (reader->block_header(k, h) == DecodeStatus::Ok && h.dictionary_size > cap) needed = h.dictionary_size;
  }
  unpack::SeekReader::close(reader);
  return needed;
}

}  // namespace

void size_words(char* text, size_t size, uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  uint64_t whole = bytes;
  while (whole >= 1024 && whole % 1024 == 0 && unit < 6) {
    whole /= 1024;
    ++unit;
  }
  if (unit > 0 || bytes < 1024) {
    std::snprintf(text, size, "%" PRIu64 " %s", whole, units[unit]);
    return;
  }
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, size, "%.1f %s", value, units[unit]);
}

bool Decoding::start(const DecodeSettings& settings) {
  settings_ = settings;
  unpack::ParallelOptions options = {};
  options.threads = settings.threads;
  options.memory_budget = settings.memory_budget;
  options.dictionary_cap = settings.dictionary_cap;
  options.peek_input = peek_input;
  decoder_ = unpack::ParallelDecoder::create(options, all_flags);
  input_buffer_ = static_cast<uint8_t*>(std::malloc(input_buffer_size));
  output_buffer_ = static_cast<uint8_t*>(std::malloc(output_buffer_size));
  return decoder_ != nullptr && input_buffer_ != nullptr && output_buffer_ != nullptr;
}

Decoding::~Decoding() {
  unpack::ParallelDecoder::destroy(decoder_);
  std::free(input_buffer_);
  std::free(output_buffer_);
}

// Decodes through the index beside the input; false (nothing done) when
// there is none, or none that matches, or the reader cannot open the file,
// or one thread decodes.
bool Decoding::run_indexed(const Input& input, int output_fd, Progress* progress, DecodeReport& r) {
  const uint32_t threads = settings_.threads != 0 ? settings_.threads : unpack::available_cpus();
  if (!settings_.checkpoints || input.name == nullptr || !input.regular || input.start != 0 || threads < 2 ||
      !unpack_seek_tool::has_index_beside(input.name)) {
    return false;
  }
  unpack::SeekOptions options = {};
  options.threads = settings_.threads;
  options.memory_budget = settings_.memory_budget;
  options.dictionary_cap = settings_.dictionary_cap;
  unpack::SeekReader* reader = nullptr;
  if (unpack::SeekReader::open_fd(input.fd, options, &reader) != DecodeStatus::Ok) return false;
  const unpack_seek_tool::IndexBeside found =
      unpack_seek_tool::use_index_beside("unpack-files", input.name, *reader, settings_.quiet);
  r.warned = found == unpack_seek_tool::IndexBeside::NotUsed;
  if (found != unpack_seek_tool::IndexBeside::Used) {
    unpack::SeekReader::close(reader);
    return false;
  }
  // Read in order to the end, every block is checked as the streaming
  // decoder checks it.
  reader->set_verification(unpack::SeekVerification::Unverified);
  for (uint64_t i = 0; i < reader->stream_count(); ++i) {
    unpack::SeekStream s;
    reader->stream(i, s);
    if (s.check != 0 && s.check != 1 && s.check != 4 && s.check != check_sha256_id) r.unverified = true;
  }
  const uint64_t size = reader->size();
  DecodeStatus status = DecodeStatus::Ok;
  // At least one read, which reaches the end: the empty blocks there are
  // checked too.
  for (;;) {
    size_t done = 0;
    status = reader->read(r.produced, output_buffer_, output_buffer_size, done);
    if (output_fd >= 0 && !write_all(output_fd, output_buffer_, done)) {
      r.write_error = errno;
      break;
    }
    r.produced += done;
    // The compressed bytes behind the output, about.
    r.consumed = size == 0 ? input.size : static_cast<uint64_t>(static_cast<double>(input.size) * r.produced / size);
    if (progress != nullptr) progress->update(r.consumed, r.produced);
    if (status != DecodeStatus::Ok || done == 0 || r.produced >= size) break;
  }
  if (r.write_error == 0) {
    if (status == DecodeStatus::Ok) {
      r.status = DecodeStatus::StreamEnd;
      r.consumed = input.size;
    } else {
      r.status = status;
    }
  }
  if (unpack_seek_tool::warn_set_aside("unpack-files", input.name, *reader, settings_.quiet)) r.warned = true;
  unpack::SeekReader::close(reader);
  return true;
}

DecodeReport Decoding::run(const Input& input, int output_fd, Progress* progress) {
  DecodeReport r;
  if (run_indexed(input, output_fd, progress, r)) return r;
  decoder_->reset();
  // Peeking needs a file that can be read at any offset; a pipe answers
  // "cannot", which only means reading ahead regardless.
  peek.fd = input.regular ? input.fd : -1;
  peek.start = input.start;
  unpack::DecodeBuffers b = {input_buffer_, 0, 0, output_buffer_, 0, output_buffer_size};
  bool ended = false;
  DecodeStatus status;
  for (;;) {
    if (b.input_pos == b.input_size && !ended) {
      const ssize_t n = read_some(input.fd, input_buffer_, input_buffer_size);
      if (n < 0) {
        r.read_error = errno;
        break;
      }
      b.input_pos = 0;
      b.input_size = static_cast<size_t>(n);
      if (n == 0) {
        ended = true;
        decoder_->finish();
      }
    }
    const size_t input_before = b.input_pos;
    status = decoder_->run(b);
    r.consumed += b.input_pos - input_before;
    if (b.output_pos == output_buffer_size || status != DecodeStatus::Ok) {
      if (output_fd >= 0 && !write_all(output_fd, output_buffer_, b.output_pos)) {
        r.write_error = errno;
        break;
      }
      r.produced += b.output_pos;
      b.output_pos = 0;
    }
    if (progress != nullptr) progress->update(r.consumed, r.produced + b.output_pos);
    if (status == DecodeStatus::Ok) continue;
    if (status == DecodeStatus::UnsupportedCheck) {
      r.unverified = true;
      continue;
    }
    r.status = status;
    break;
  }
  return r;
}

void describe_failure(const Input& input, const DecodeReport& report, const DecodeSettings& settings,
                      char* text, size_t size) {
  switch (report.status) {
    case DecodeStatus::Truncated:
      std::snprintf(text, size, "Unexpected end of input");
      return;
    case DecodeStatus::BadFormat:
      // The first Stream Header is 12 bytes: what fails past them follows a
      // stream that decoded.
      std::snprintf(text, size, report.consumed > 12 ? "Trailing garbage after the last stream" : "Not a .xz file");
      return;
    case DecodeStatus::CorruptData:
    case DecodeStatus::NoProgress: {
      const uint64_t block = damaged_block(input, report.produced);
      if (block != 0) {
        std::snprintf(text, size, "File is corrupt (block %" PRIu64 ")", block);
      } else {
        std::snprintf(text, size, "File is corrupt");
      }
      return;
    }
    case DecodeStatus::MemoryLimitExceeded: {
      char limit[32], needed[32];
      size_words(limit, sizeof limit, settings.dictionary_cap);
      const uint64_t dictionary = needed_dictionary(input, settings.dictionary_cap);
      if (dictionary != 0) {
        size_words(needed, sizeof needed, dictionary);
        std::snprintf(text, size, "needs %s for its dictionary; the limit is %s (see --memlimit)", needed, limit);
      } else {
        std::snprintf(text, size, "needs more than %s for its dictionary (see --memlimit)", limit);
      }
      return;
    }
    default:
      std::snprintf(text, size, "%s", unpack::status_string(report.status));
      return;
  }
}

}  // namespace unpack_files
