// LZMA symbol decoder: literals, matches with a new distance, repeats at the
// four recent distances and one-byte repeats, decoded from the range decoder
// into the dictionary with an adaptive model of 14134 bit estimates.
#ifndef UNPACK_LZMA_LZMA_DECODER_H
#define UNPACK_LZMA_LZMA_DECODER_H

#include <cstdint>

#include "lzma/dictionary.h"
#include "lzma/range_decoder.h"

namespace unpack {

constexpr uint32_t history_states = 12;
constexpr uint32_t position_states = 16;
constexpr uint32_t min_match_length = 2;
constexpr uint32_t max_match_length = 273;

struct LengthModel {
  BitEstimate short_or_longer;
  BitEstimate medium_or_long;
  BitEstimate short_trees[position_states][8];
  BitEstimate medium_trees[position_states][8];
  BitEstimate long_tree[256];
};

struct LzmaDecoder {
  uint32_t recent_distances[4];  // zero-based; [0] the latest
  uint32_t history_state;        // 0 to 6 after a literal, 7 to 11 after a match
  uint32_t pending_length;       // bytes of the current match not yet copied
  uint32_t literal_context_bits;   // lc
  uint32_t literal_position_mask;  // 2^lp - 1
  uint32_t position_mask;          // 2^pb - 1

  // All estimates, in this order, so that restart sets them in one pass.
  struct Estimates {
    BitEstimate match_flags[history_states][position_states];
    BitEstimate repeat_flags[history_states];
    BitEstimate repeat0_flags[history_states];
    BitEstimate repeat1_flags[history_states];
    BitEstimate repeat2_flags[history_states];
    BitEstimate repeat0_long_flags[history_states][position_states];
    BitEstimate slot_trees[4][64];
    BitEstimate near_distance_bits[114];
    BitEstimate far_low_bits[16];
    LengthModel match_lengths;
    LengthModel repeat_lengths;
    BitEstimate literal_coders[16][768];
  } estimates;

  void set_properties(uint32_t lc, uint32_t lp, uint32_t pb) {
    literal_context_bits = lc;
    literal_position_mask = (1u << lp) - 1;
    position_mask = (1u << pb) - 1;
  }

  // New model and history; the range decoder must be primed again.
  void restart(RangeDecoder& rc);

  // One decoding pass: whole symbols until the dictionary's stop_index or
  // the range decoder's source_limit is reached. False when a match
  // distance is rejected (corrupt data).
  bool decode_symbols(RangeDecoder& rc, Dictionary& dict);
};

static_assert(sizeof(LzmaDecoder::Estimates) == 14134 * sizeof(BitEstimate),
              "the model holds exactly 14134 estimates");

}  // namespace unpack

#endif
