// unpack-files: decoding one input, every stream of it, to an output
// descriptor, with the library's block-parallel decoder; and the words for
// what went wrong, with the damaged block's number and the dictionary size
// a file needs where its index tells them.
#ifndef UNPACK_FILES_DECODE_H
#define UNPACK_FILES_DECODE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "progress.h"
#include "unpack_decoder.h"
#include "unpack_parallel.h"

namespace unpack_files {

// What the command line asked for, as the decoding needs it.
struct DecodeSettings {
  uint32_t threads;         // 0: one per CPU of the affinity mask
  uint32_t dictionary_cap;  // largest dictionary a block may ask for
  uint64_t memory_budget;   // blocks decoded ahead; 0: the library's default
  bool checkpoints;         // use FILE.ckpt beside an input that has one
  bool quiet;               // no warnings
};

struct Input {
  int fd;
  bool regular;   // a regular file: it can be read at any offset
  uint64_t size;  // of a regular file, from `start` on; 0 otherwise
  off_t start;    // offset of the first byte to decode (standard input may stand past 0)
  const char* name;  // as given; null for standard input
};

struct DecodeReport {
  // StreamEnd when every stream decoded and verified and the output was
  // written; else the decoder's status (Ok for a read or write failure).
  unpack::DecodeStatus status = unpack::DecodeStatus::Ok;
  int read_error = 0;   // errno of a failed read
  int write_error = 0;  // errno of a failed write
  bool unverified = false;  // a stream had a check type that is not verified
  uint64_t consumed = 0;    // input bytes the decoder took
  uint64_t produced = 0;    // output bytes
  bool warned = false;      // a checkpoint index beside the input was not used, or not everywhere
};

class Decoding {
 public:
  // Makes the decoder and its buffers: false when memory runs out.
  bool start(const DecodeSettings& settings);
  ~Decoding();
  // Decodes `input` to `output_fd` (-1: verify only, write nothing).
  // `progress` may be null.
  DecodeReport run(const Input& input, int output_fd, Progress* progress);

 private:
  bool run_indexed(const Input& input, int output_fd, Progress* progress, DecodeReport& r);
  unpack::ParallelDecoder* decoder_ = nullptr;
  uint8_t* input_buffer_ = nullptr;
  uint8_t* output_buffer_ = nullptr;
  DecodeSettings settings_{};
};

// The message for a failed decode (read and write errors aside) into
// `text`: the library's words, with "Unexpected end of input" for a cut
// file, trailing garbage named as such, the block of damaged data and the
// dictionary size a block needs beyond the limit where `input` can be read
// at any offset and its index is sound.
void describe_failure(const Input& input, const DecodeReport& report, const DecodeSettings& settings,
                      char* text, size_t size);

// A size as a person reads it: "64 MiB", "1.5 GiB", "100 KiB", "513 B".
void size_words(char* text, size_t size, uint64_t bytes);

}  // namespace unpack_files

#endif
