#include "container/checks.h"

namespace unpack {

uint32_t crc32_table[256];
uint64_t crc64_table[256];

// Sizes of the .xz Check field: 0 for type 0, then 4, 8, 16, 32 and 64 bytes
// for each following group of three types.
const uint8_t check_size_by_id[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

void crc32_table_init() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    crc32_table[i] = r;
  }
}

void crc64_table_init() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint64_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xC96C5795D7870F42ull : r >> 1;
    crc64_table[i] = r;
  }
}

uint32_t crc32_compute(const uint8_t* data, size_t size, uint32_t start) {
  uint32_t c = ~start;
  for (size_t i = 0; i < size; ++i) c = crc32_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint64_t crc64_compute(const uint8_t* data, size_t size, uint64_t start) {
  uint64_t c = ~start;
  for (size_t i = 0; i < size; ++i) c = crc64_table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace unpack

#include "container/stream_state.h"

namespace unpack {

// The stored check is little-endian and arrives byte by byte; field_progress
// is the bit shift of the next expected byte.
DecodeStatus StreamDecoderRecord::compare_check_field(DecodeBuffers& b, uint32_t width) {
  while (b.input_pos < b.input_size) {
    uint8_t stored = b.input[b.input_pos++];
    uint8_t expected = static_cast<uint8_t>(running_check >> field_progress);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (stored != expected) return DecodeStatus::CorruptData;
#else
    (void)stored;
    (void)expected;
#endif
    field_progress += 8;
    if (field_progress >= width) {
      running_check = 0;
      field_progress = 0;
      return DecodeStatus::StreamEnd;
    }
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
