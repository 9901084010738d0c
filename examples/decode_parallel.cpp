// decode_parallel INPUT.xz OUTPUT
//
// decode_file with the block-parallel decoder: the same loop, the same
// statuses and the same output, but blocks that declare their sizes (as
// multi-threaded encoders write them) are decoded on every CPU the process
// may use. Link unpack::parallel (or the shared library).
#include <cstdio>

#include "unpack_parallel.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT.xz OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = in ? std::fopen(argv[2], "wb") : nullptr;
  if (in == nullptr || out == nullptr) {
    std::perror(in ? argv[2] : argv[1]);
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  // Zeros: a worker per CPU in the affinity mask, a memory budget of a
  // quarter of physical memory, a 64 MiB dictionary cap.
  unpack::ParallelOptions options = {};
  unpack::ParallelDecoder* decoder = unpack::ParallelDecoder::create(options);
  if (decoder == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", argv[0]);
    std::fclose(in);
    std::fclose(out);
    return 1;
  }

  // Input pieces of any size; the decoder takes them ahead of the output
  // they yield, as far as its budget allows.
  static uint8_t input[65536];
  static uint8_t output[65536];
  unpack::DecodeBuffers buffers = {input, 0, 0, output, 0, sizeof output};
  unpack::DecodeStatus status;
  bool write_failed = false;
  do {
    if (buffers.input_pos == buffers.input_size) {
      buffers.input_size = std::fread(input, 1, sizeof input, in);
      buffers.input_pos = 0;
    }
    status = decoder->run(buffers);
    write_failed = std::fwrite(output, 1, buffers.output_pos, out) != buffers.output_pos;
    buffers.output_pos = 0;
  } while (!write_failed && (status == unpack::DecodeStatus::Ok ||
                             status == unpack::DecodeStatus::UnsupportedCheck));
  if (std::fclose(out) != 0) write_failed = true;
  std::fclose(in);
  unpack::ParallelDecoder::destroy(decoder);
  if (write_failed || status != unpack::DecodeStatus::StreamEnd) {
    std::fprintf(stderr, "%s: %s\n", argv[0],
                 write_failed ? "write error" : unpack::status_string(status));
    return 1;
  }
  return 0;
}
