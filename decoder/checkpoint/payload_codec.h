// A checkpoint's payload as stored in the index: LZMA2 data (chunks and the
// end byte), so that the project's own decoder reads it. The decoded size
// is known from the checkpoint's record, and the dictionary the data
// declares is the smallest that holds it (payload_dictionary_properties).
#ifndef UNPACK_CHECKPOINT_PAYLOAD_CODEC_H
#define UNPACK_CHECKPOINT_PAYLOAD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "checkpoint/byte_buffer.h"
#include "unpack_decoder.h"

namespace unpack {

// The payloads' encoder: greedy parsing with one hash probe per position,
// the repeat at the latest distance tried first, and the library's LZMA
// symbol coder (decoder/encoder). Payloads are fragments of a window, and
// the indexing pass must keep pace with decoding: this gives up a tenth of
// the ratio of a lazy, chained search for a multiple of its speed.
class PayloadEncoder {
 public:
  PayloadEncoder() = default;
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;
  ~PayloadEncoder() { std::free(table_); }

  // Appends the LZMA2 data of data[0, n) to out; false when memory runs
  // out. The data declares payload_dictionary_properties(n).
  [[nodiscard]] bool encode(const uint8_t* data, size_t n, ByteBuffer& out);

 private:
  uint32_t* table_ = nullptr;  // position + 1 of the last 4-byte string per hash, 0 for none
};

// Decodes LZMA2 data that must give exactly `decoded_size` bytes into out:
// Ok, CorruptData (anything else: damaged data, another size, bytes after
// the end) or OutOfMemory.
DecodeStatus decode_payload(const uint8_t* data, size_t n, uint8_t* out, size_t decoded_size);

}  // namespace unpack

#endif
