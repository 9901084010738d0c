// decode_buffer INPUT.xz OUTPUT
//
// Decodes a whole .xz stream held in memory with one run call in SingleCall
// mode: the output area doubles as the dictionary, so the decoder allocates
// no dictionary of its own. This is the mode for a caller that has the whole
// input at hand and knows, or can bound, the decompressed size, such as a
// firmware loader that decompresses an image straight into its final place.
//
// Here the size is not known in advance, so the program starts with a guess
// and doubles the output area each time the decoder reports NoProgress (the
// output area is too small); every SingleCall run starts the stream anew.
#include <cstdio>
#include <cstdlib>

#include "unpack_decoder.h"

namespace {

// Reads the whole file into a new malloc'd area; null on failure.
uint8_t* read_file(const char* path, size_t& size) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return nullptr;
  size_t capacity = 1 << 16;
  size = 0;
  auto* data = static_cast<uint8_t*>(std::malloc(capacity));
  while (data != nullptr) {
    size += std::fread(data + size, 1, capacity - size, in);
    if (size < capacity) break;
    capacity *= 2;
    auto* larger = static_cast<uint8_t*>(std::realloc(data, capacity));
    if (larger == nullptr) std::free(data);
    data = larger;
  }
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    std::free(data);
    return nullptr;
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.xz OUTPUT\n", argv[0]);
    return 2;
  }
  size_t input_size = 0;
  uint8_t* input = read_file(argv[1], input_size);
  if (input == nullptr) {
    std::perror(argv[1]);
    return 1;
  }

  // SingleCall ignores dictionary_cap: the window is the caller's output area.
  unpack::StreamDecoder* decoder =
      unpack::StreamDecoder::create(unpack::DictionaryMode::SingleCall, 0);

  const size_t output_limit = size_t{1} << 30;  // refuse to grow beyond 1 GiB
  size_t output_size = 4 * input_size + 4096;
  uint8_t* output = nullptr;
  unpack::DecodeStatus status = unpack::DecodeStatus::OutOfMemory;
  unpack::DecodeBuffers buffers = {};
  while (decoder != nullptr) {
    std::free(output);
    output = static_cast<uint8_t*>(std::malloc(output_size));
    if (output == nullptr) {
      status = unpack::DecodeStatus::OutOfMemory;
      break;
    }
    buffers = {input, 0, input_size, output, 0, output_size};
    status = decoder->run(buffers);
    // NoProgress: the stream goes on past the end of the output area. The
    // positions were put back, so the same call can simply be repeated with
    // a larger area.
    if (status != unpack::DecodeStatus::NoProgress || output_size > output_limit / 2) break;
    output_size *= 2;
  }
  unpack::StreamDecoder::destroy(decoder);
  std::free(input);

  int exit_status = 0;
  if (status == unpack::DecodeStatus::StreamEnd) {
    // input_pos stands just past the Stream Footer; output_pos is the
    // decompressed size.
    std::FILE* out = std::fopen(argv[2], "wb");
    bool written = out != nullptr &&
                   std::fwrite(output, 1, buffers.output_pos, out) == buffers.output_pos;
    if (out != nullptr && std::fclose(out) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
      exit_status = 1;
    }
  } else {
    // UnsupportedCheck comes back from every SingleCall run: such a stream
    // can only be decoded (unverified) in a multi-call mode.
    std::fprintf(stderr, "%s: %s: decoding failed: %s\n", argv[0], argv[1],
                 unpack::status_string(status));
    exit_status = 1;
  }
  std::free(output);
  return exit_status;
}
