// decode_file INPUT.xz OUTPUT
//
// Streams one .xz file into another through two small buffers: a decoder in
// Dynamic mode, fed and drained over many run calls. Memory stays bounded
// whatever the file's size: the buffers, about 30 KiB of decoder state and a
// dictionary of at most dictionary_cap bytes.
#include <cstdio>

#include "unpack_decoder.h"

namespace {

// Writes out[0 .. count); false when the write fails.
bool drain(std::FILE* out, const uint8_t* data, size_t count) {
  return std::fwrite(data, 1, count, out) == count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.xz OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    std::fclose(in);
    return 1;
  }

  // The dictionary is allocated when a Block Header announces its size; a
  // stream that asks for more than 64 MiB is refused with
  // MemoryLimitExceeded instead of taking the memory.
  unpack::StreamDecoder* decoder =
      unpack::StreamDecoder::create(unpack::DictionaryMode::Dynamic, 64u << 20);
  if (decoder == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", argv[0]);
    std::fclose(in);
    std::fclose(out);
    return 1;
  }

  static uint8_t input[16384];
  static uint8_t output[16384];
  unpack::DecodeBuffers buffers = {input, 0, 0, output, 0, sizeof output};
  unpack::DecodeStatus status;
  bool write_failed = false;
  for (;;) {
    // Refill only once the decoder has taken every byte: it keeps what it
    // needs of earlier input in its own state.
    if (buffers.input_pos == buffers.input_size) {
      buffers.input_size = std::fread(input, 1, sizeof input, in);
      buffers.input_pos = 0;
    }
    status = decoder->run(buffers);
    if (buffers.output_pos == buffers.output_size) {
      write_failed = !drain(out, output, buffers.output_pos);
      buffers.output_pos = 0;
      if (write_failed) break;
    }
    if (status == unpack::DecodeStatus::Ok) continue;
    if (status == unpack::DecodeStatus::UnsupportedCheck) {
      std::fprintf(stderr, "%s: %s: warning: %s\n", argv[0], argv[1], unpack::status_string(status));
      continue;
    }
    break;  // StreamEnd or an error: both are final for this stream
  }
  // At the end of the input the decoder sees calls with nothing to read: the
  // first returns Ok, the second NoProgress, so a truncated file ends the
  // loop instead of spinning (here, input that ends early is the one cause
  // of NoProgress: every call offers output space).
  if (!write_failed) write_failed = !drain(out, output, buffers.output_pos);
  if (std::fclose(out) != 0) write_failed = true;
  std::fclose(in);
  unpack::StreamDecoder::destroy(decoder);

  if (write_failed) {
    std::fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
    return 1;
  }
  if (status == unpack::DecodeStatus::NoProgress) {
    std::fprintf(stderr, "%s: %s: the file ends before the stream does\n", argv[0], argv[1]);
    return 1;
  }
  if (status != unpack::DecodeStatus::StreamEnd) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack::status_string(status));
    return 1;
  }
  return 0;
}
