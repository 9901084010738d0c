// The LZMA model and symbol coder: the adaptive estimates, the history
// state and the recent distances, and the coding of each kind of symbol
// through a RangeEncoder, with per-kind symbol statistics. The encoding twin
// of the decoder's symbol loop; match finding is the caller's.
//
// Used by the checkpoint layer's payload encoder (fast_lzma2.h) and by the
// test writer (tests/support), which adds its match-finding encoder and its
// scripted encoder on top.
#ifndef UNPACK_ENCODER_LZMA_MODEL_H
#define UNPACK_ENCODER_LZMA_MODEL_H

#include <cstddef>
#include <cstdint>

#include "bcj/byte_order.h"
#include "encoder/range_encoder.h"

namespace unpack {
namespace encoder {

// lc + lp <= 4, pb <= 4. The properties byte is (pb * 5 + lp) * 9 + lc.
struct LzmaProps {
  uint32_t lc = 3;
  uint32_t lp = 0;
  uint32_t pb = 2;
  uint8_t byte() const { return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc); }
  bool valid() const { return lc + lp <= 4 && pb <= 4; }
};

enum class SymbolKind : uint32_t {
  PlainLiteral = 0,    // literal after a literal
  MatchedLiteral = 1,  // literal after a match or repeat, coded against the match byte
  Match = 2,           // match with a new distance
  Rep0 = 3,            // repeat (length >= 2) at recent distance 0
  Rep1 = 4,
  Rep2 = 5,
  Rep3 = 6,
  ShortRep = 7,        // one-byte repeat at recent distance 0
};
constexpr unsigned symbol_kind_count = 8;

// What an encoder wrote: symbols per kind and new-distance matches per
// distance slot. Symbols of chunks that were replaced by stored chunks are
// not counted.
struct EncoderStats {
  uint64_t kinds[symbol_kind_count] = {};
  uint64_t slots[64] = {};
  uint64_t count(SymbolKind k) const { return kinds[static_cast<unsigned>(k)]; }
  void add(const EncoderStats& other);
};

// Length of the common prefix of a and b from `from` up to limit (both
// readable up to limit), a word at a time: the match finders' extension.
inline uint32_t common_prefix_length(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit) {
  uint32_t len = from;
  while (len + 8 <= limit) {
    // In little-endian order the lowest differing bit is in the first
    // differing byte.
    const uint64_t x = bcj::load_le64(a + len), y = bcj::load_le64(b + len);
    if (x != y) return len + static_cast<uint32_t>(__builtin_ctzll(x ^ y)) / 8;
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// Distance slot (0..63) of a zero-based match distance.
uint32_t distance_slot(uint32_t distance);

struct LengthModel {
  Estimate short_or_longer;
  Estimate medium_or_long;
  Estimate short_trees[16][8];
  Estimate medium_trees[16][8];
  Estimate long_tree[256];
};

// The adaptive model with the history state, the recent distances and the
// statistics: everything that a stored-chunk fallback has to roll back.
struct LzmaModel {
  Estimate match_flags[12][16];
  Estimate repeat_flags[12];
  Estimate repeat0_flags[12];
  Estimate repeat1_flags[12];
  Estimate repeat2_flags[12];
  Estimate repeat0_long_flags[12][16];
  Estimate slot_trees[4][64];
  Estimate near_distance_bits[114];
  Estimate far_low_bits[16];
  LengthModel match_lengths;
  LengthModel repeat_lengths;
  Estimate literal_coders[16][768];
  uint32_t history_state;
  uint32_t recent_distances[4];
  EncoderStats stats;

  // Estimates to one half, history state and recent distances to 0.
  void reset_state();

  // position: bytes since the last dictionary reset (only the low bits
  // matter). prev_byte: the byte before it (0 right after a dictionary
  // reset). match_byte: the byte at recent distance 0, used when the
  // history state says the last symbol was a match or repeat.
  void encode_literal(RangeEncoder& rc, const LzmaProps& p, uint64_t position, uint8_t prev_byte,
                      uint8_t byte, uint8_t match_byte);
  void encode_match(RangeEncoder& rc, const LzmaProps& p, uint64_t position, uint32_t distance,
                    uint32_t length);
  // index 0..3, length 2..273.
  void encode_repeat(RangeEncoder& rc, const LzmaProps& p, uint64_t position, uint32_t index,
                     uint32_t length);
  void encode_short_repeat(RangeEncoder& rc, const LzmaProps& p, uint64_t position);

 private:
  void encode_length(RangeEncoder& rc, LengthModel& m, uint32_t pos_state, uint32_t length);
};

}  // namespace encoder
}  // namespace unpack

#endif
