// unpack: decompresses one .xz stream from standard input to standard output.
//
// A filter with fixed memory: two 4096-byte buffers in static storage and one
// decoder whose dictionary is sized from each block's header, never beyond
// 64 MiB. Failures are reported on standard error as
// "<argv[0]>: <message>" with exit status 1.
//
// Only one stream is decoded. Once the Stream Footer has been verified no
// further read is made: whatever follows it on standard input is ignored
// (up to 4095 bytes of it may already have come in with the last piece).
//
// Blocks that declare their sizes (as multi-threaded encoders write them)
// are decoded on every CPU of the process's affinity mask by the parallel
// layer when it is built in; its results are the serial decoder's, byte for
// byte, and with one CPU it is the serial decoder.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "unpack_decoder.h"
#ifdef UNPACK_USE_PARALLEL
#include "unpack_parallel.h"
#endif

namespace {

#ifdef UNPACK_USE_PARALLEL
using Decoder = unpack::ParallelDecoder;

// Where the stream starts in standard input, when that is a regular file:
// the decoder may then look ahead with pread, which moves nothing.
off_t stream_start = -1;

bool peek_standard_input(void*, uint64_t offset, uint8_t* byte) {
  return pread(STDIN_FILENO, byte, 1, stream_start + static_cast<off_t>(offset)) == 1;
}

Decoder* create_decoder(uint32_t cap) {
  unpack::ParallelOptions options = {};
  options.dictionary_cap = cap;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    stream_start = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (stream_start >= 0) options.peek_input = peek_standard_input;
  }
  return Decoder::create(options);
}
#else
using Decoder = unpack::StreamDecoder;

Decoder* create_decoder(uint32_t cap) {
  return Decoder::create(unpack::DictionaryMode::Dynamic, cap);
}
#endif

constexpr size_t buffer_size = 4096;
constexpr uint32_t dictionary_cap = 64u << 20;  // 67108864

const char usage_text[] =
    "Uncompress a .xz file from stdin to stdout.\n"
    "Arguments other than `--help' are ignored.\n";
static_assert(sizeof usage_text - 1 == 87, "the usage text is 87 bytes");

const char message_out_of_memory[] = "Memory allocation failed\n";
const char message_memory_limit[] = "Memory usage limit reached\n";
const char message_not_xz[] = "Not a .xz file\n";
const char message_unsupported_options[] = "Unsupported options in the .xz headers\n";
const char message_corrupt[] = "File is corrupt\n";
const char message_bug[] = "Bug!\n";
const char message_write_error[] = "Write error\n";
const char message_unsupported_check[] = "Unsupported check; not verifying file integrity\n";

// Static storage: no allocation for the buffers, and the 8 KiB stay off the
// stack.
uint8_t input_buffer[buffer_size];
uint8_t output_buffer[buffer_size];

// Standard output's own buffer, also static: sixteen output buffers leave in
// one write call instead of sixteen. Standard input keeps the library's
// buffer: no more than 4096 bytes may be read ahead of the decoder.
constexpr size_t stdout_buffer_size = 64 * 1024;
char stdout_buffer[stdout_buffer_size];

// Three writes, results ignored: there is nowhere left to report a failure
// of standard error.
void print_message(const char* program_name, const char* message) {
  std::fputs(program_name, stderr);
  std::fputs(": ", stderr);
  std::fputs(message, stderr);
}

// The message for a status that ends decoding; null for StreamEnd.
const char* status_message(unpack::DecodeStatus status) {
  switch (status) {
    case unpack::DecodeStatus::StreamEnd:
      return nullptr;
    case unpack::DecodeStatus::OutOfMemory:
      return message_out_of_memory;
    case unpack::DecodeStatus::MemoryLimitExceeded:
      return message_memory_limit;
    case unpack::DecodeStatus::BadFormat:
      return message_not_xz;
    case unpack::DecodeStatus::UnsupportedOptions:
      return message_unsupported_options;
    case unpack::DecodeStatus::CorruptData:
    case unpack::DecodeStatus::NoProgress:
      return message_corrupt;
    case unpack::DecodeStatus::BadBuffers:
      break;  // the program's own buffers broke the decoder's rules
    case unpack::DecodeStatus::ReadError:
      break;  // the random-access reader's alone; no stream decoder returns it
    case unpack::DecodeStatus::Truncated:
      break;  // only after finish, which unpack never calls
    case unpack::DecodeStatus::Cancelled:
    case unpack::DecodeStatus::WriteError:
      break;  // the checkpoint layer's alone; no stream decoder returns them
    case unpack::DecodeStatus::Ok:
    case unpack::DecodeStatus::UnsupportedCheck:
      break;  // never end the loop; listed so that a new status is noticed
  }
  return message_bug;  // also every value the program does not know
}

// Reads the next piece of standard input into `buffer`: `size` bytes, fewer
// only at the end of input or on a read error, which the decoder then sees
// alike, as input that ends. Standard input may have been left non-blocking
// by whoever started the program: "no byte ready yet" (EAGAIN) is then not
// the end, and neither is a read interrupted by a signal (EINTR); wait until
// input is ready and read on.
size_t read_input(uint8_t* buffer, size_t size) {
  size_t filled = 0;
  for (;;) {
    errno = 0;
    filled += std::fread(buffer + filled, 1, size - filled, stdin);
    if (filled == size || !std::ferror(stdin)) return filled;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return filled;
    std::clearerr(stdin);
    if (error == EINTR) continue;
    pollfd ready = {fileno(stdin), POLLIN, 0};
    int n;
    while ((n = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
    }
    if (n < 0) return filled;  // cannot wait: as a read error
  }
}

// A write fails when it returns a count other than the one asked for; a
// write of 0 bytes returns 0 and so never fails.
bool write_output(size_t count) {
  return std::fwrite(output_buffer, 1, count, stdout) == count;
}

// Destroys the decoder first, then reports: the message is the last thing
// the program does.
int fail(Decoder* decoder, const char* program_name, const char* message) {
  Decoder::destroy(decoder);
  print_message(program_name, message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // An empty argument vector is possible (execve with argv = {NULL}); the
  // program's own name stands in for the missing entry.
  const char* program_name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "unpack";

  // Only the exact first argument counts: "--helpx", "--hel" or a later
  // "--help" do not.
  // The usage text is output like any other: when it cannot be written or
  // standard output cannot be closed, that is a write error.
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    const size_t usage_size = sizeof usage_text - 1;
    if (std::fwrite(usage_text, 1, usage_size, stdout) != usage_size || std::fclose(stdout) != 0) {
      return fail(nullptr, program_name, message_write_error);
    }
    return 0;
  }

  // Before any output; if it fails, stdout keeps its default buffer.
  std::setvbuf(stdout, stdout_buffer, _IOFBF, stdout_buffer_size);

  Decoder* decoder = create_decoder(dictionary_cap);
  if (decoder == nullptr) return fail(nullptr, program_name, message_out_of_memory);

  unpack::DecodeBuffers buffers = {input_buffer, 0, 0, output_buffer, 0, buffer_size};
  unpack::DecodeStatus status;
  for (;;) {
    // Refill only once everything handed over has been consumed: the
    // decoder keeps whatever it needs from earlier bytes.
    if (buffers.input_pos == buffers.input_size) {
      buffers.input_size = read_input(input_buffer, buffer_size);
      buffers.input_pos = 0;
    }

    status = decoder->run(buffers);

    // A full output buffer leaves whatever the status; a failed write ends
    // the program without closing standard output.
    if (buffers.output_pos == buffer_size) {
      if (!write_output(buffer_size)) return fail(decoder, program_name, message_write_error);
      buffers.output_pos = 0;
    }

    if (status == unpack::DecodeStatus::Ok) continue;
    if (status == unpack::DecodeStatus::UnsupportedCheck) {
      // Decoding goes on unverified; the decoder reports this once per
      // stream, right after the Stream Header.
      print_message(program_name, message_unsupported_check);
      continue;
    }
    break;
  }

  // Everything decoded before a failure still reaches standard output. A
  // failed write or close replaces the status's message and its exit status.
  if (!write_output(buffers.output_pos)) return fail(decoder, program_name, message_write_error);
  if (std::fclose(stdout) != 0) return fail(decoder, program_name, message_write_error);

  const char* message = status_message(status);
  if (message != nullptr) return fail(decoder, program_name, message);
  Decoder::destroy(decoder);
  return 0;
}
