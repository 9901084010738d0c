// The checkpoint index file, byte for byte (FORMAT.md beside this file
// describes it for readers in other languages), and the pieces that the
// builder and the reader share: the records, the state image and its
// digest, and the little-endian and variable-length integers.
//
// All integers are little-endian. Offsets in the index count from its first
// byte; offsets in the .xz file count from its first byte; offsets inside a
// block count its decoded bytes (after the branch converter, if any).
//
//   Header            80 bytes
//   Block table       one record per block that has checkpoints, in block
//                     order: 72 bytes and a CRC32 per piece of the block
//   Checkpoint table  64 bytes per checkpoint, in block and offset order
//   Payloads          one per checkpoint, LZMA2 data (chunks and end byte)
//                     of its state image, its history ranges and their bytes
#ifndef UNPACK_CHECKPOINT_INDEX_FORMAT_H
#define UNPACK_CHECKPOINT_INDEX_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "bcj/filter_stage.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {

constexpr uint8_t checkpoint_magic[8] = {0x89, 'U', 'C', 'K', 'P', 0x0D, 0x0A, 0x1A};
constexpr uint32_t checkpoint_format_version = 1;

constexpr size_t index_header_size = 80;
constexpr size_t block_record_size = 72;  // without its piece CRC32s
constexpr size_t checkpoint_record_size = 64;

// Decoded bytes per verified piece: each block's output is cut into pieces
// of this size from its start, each with its CRC32.
constexpr uint32_t default_piece_log2 = 20;  // 1 MiB
constexpr uint32_t min_piece_log2 = 12;
constexpr uint32_t max_piece_log2 = 30;

// A payload's LZMA2 data declares the smallest dictionary that holds the
// whole decoded payload (the properties byte is not stored: both sides
// derive it from the decoded size). The reader decodes a payload in one
// call into a buffer of its decoded size, which serves as the window.
uint8_t payload_dictionary_properties(uint32_t decoded_size);

struct IndexHeader {
  uint32_t version;
  uint32_t flags;
  uint64_t index_size;
  uint64_t xz_size;
  uint64_t xz_index_digest;
  uint64_t xz_decoded_size;
  uint64_t xz_block_count;
  uint32_t piece_log2;
  uint32_t block_records;
  uint32_t checkpoint_records;
  uint32_t block_table_crc;
  uint32_t checkpoint_table_crc;
};

struct IndexedBlock {
  uint64_t block;              // its number among the file's blocks
  uint64_t compressed_offset;  // of its Block Header in the .xz file
  uint64_t unpadded_size;
  uint64_t uncompressed_size;
  uint64_t check_digest;  // CRC64 of the bytes of its Check field
  uint64_t end_digest;    // of the state before the end-of-data byte
  uint32_t first_checkpoint;
  uint32_t checkpoint_count;
  uint32_t header_size;
  uint8_t lzma2_properties;
  uint8_t filter_id;  // 0: none
  uint8_t check_id;
  uint32_t piece_count;
  const uint8_t* piece_crcs;  // piece_count little-endian CRC32s (in the index's bytes)
};

struct CheckpointEntry {
  uint64_t output_offset;  // in the block: the first byte decoded from here
  uint64_t lzma2_offset;   // in the block: LZMA2 output before the chunk (output + tail)
  uint64_t input_offset;   // in the .xz file: the chunk's control byte
  uint64_t state_digest;
  uint64_t payload_offset;
  uint32_t payload_size;   // stored bytes
  uint32_t payload_decoded_size;
  uint32_t payload_crc;    // CRC32 of the stored bytes
  uint32_t head_crc;       // CRC32 of the output from here to the next piece boundary
  uint32_t block_record;   // its block's record in the block table
};

// The state image: a ChunkStartState and a FilterStartState as bytes, in
// the payload and under the state digest.
constexpr size_t estimate_count = sizeof(LzmaDecoder::Estimates) / sizeof(BitEstimate);
constexpr size_t state_image_size = 32 + 2 * estimate_count + 24;

void write_state_image(const ChunkStartState& chunk, const FilterStartState& filter, uint8_t* image);
// False for an image whose small fields cannot be a state (the layers'
// resume checks the rest).
bool read_state_image(const uint8_t* image, ChunkStartState& chunk, FilterStartState& filter);
uint64_t state_digest(const uint8_t* image);

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | uint64_t{get32(p + 4)} << 32; }

// Variable-length unsigned integers: 7 bits per byte, least significant
// first, the top bit set on every byte but the last; at most 10 bytes.
constexpr size_t max_varint_size = 10;
inline size_t put_varint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}
// Reads one from p[*cursor, end); false when it is cut short, longer than
// 10 bytes or above 2^64 - 1.
bool get_varint(const uint8_t* p, size_t& cursor, size_t end, uint64_t& value);

// A payload after its state image: the number of history ranges, then for
// each range two integers, the first range's back distance (that of its
// farthest byte) or, for the others, the gap from the end of the range
// before (at least 1: adjacent ranges are one), and its length; then the
// ranges' bytes, in the same order, farthest first. Calls visit(back,
// length, bytes) for each range and returns true when they form a history
// of a window of `window` bytes (every byte at back distance 1 to window,
// none twice) and the bytes are exactly what they need; false otherwise,
// before visiting any.
template <typename Visit>
bool for_each_history_range(const uint8_t* payload, size_t size, uint64_t window, Visit&& visit) {
  size_t cursor = state_image_size;
  uint64_t count = 0;
  if (size < cursor || !get_varint(payload, cursor, size, count)) return false;
  const size_t ranges_start = cursor;
  uint64_t total = 0, previous_end = 0;
  for (int pass = 0; pass < 2; ++pass) {
    cursor = ranges_start;
    previous_end = 0;
    const uint8_t* bytes = payload + (pass == 0 ? 0 : size - total);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t first, length;
      if (!get_varint(payload, cursor, size, first) || !get_varint(payload, cursor, size, length)) return false;
      uint64_t back;
      if (i == 0) {
        back = first;
      } else {
        if (first == 0 || first > previous_end) return false;
        back = previous_end - first;
      }
      if (back > window || length == 0 || length > back) return false;
      previous_end = back - length;
      if (pass == 0) {
        total += length;
      } else {
        visit(back, length, bytes);
        bytes += length;
      }
    }
    if (pass == 0 && total != size - cursor) return false;
  }
  return true;
}

// A stored CRC32 of the index's own structures (header, tables, stored
// payloads) that must equal the computed one. The fuzzing build accepts
// every value so that a fuzzer reaches the checks behind them; the checks
// of decoded output (piece CRC32s, state digests) stay on in every build.
inline bool index_crc_matches(uint32_t computed, uint32_t stored) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)computed;
  (void)stored;
  return true;
#else
  return computed == stored;
#endif
}

void write_header(const IndexHeader& h, uint8_t* out);
void write_indexed_block(const IndexedBlock& b, uint8_t* out);  // the fixed 72 bytes
void write_checkpoint_entry(const CheckpointEntry& c, uint8_t* out);
// The readers check the index's own checks and the records' internal
// consistency; whether they fit the .xz file is the caller's to check.
bool read_header(const uint8_t* in, IndexHeader& h);
void read_indexed_block(const uint8_t* in, IndexedBlock& b);
void read_checkpoint_entry(const uint8_t* in, CheckpointEntry& c);

}  // namespace unpack

#endif
