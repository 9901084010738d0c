// LZMA symbol decoder. decode_symbols is the innermost loop of the whole
// decompressor: the range coder's state and the dictionary's indexes live in
// locals for the whole pass, every bit decode is expanded in place, and the
// input is tested once per symbol (the chunk layer guarantees input_margin
// readable bytes beyond the limit, enough for the longest symbol).
#include "lzma/lzma_decoder.h"

#include <cstring>

namespace unpack {

void LzmaDecoder::restart(RangeDecoder& rc) {
  history_state = 0;
  recent_distances[0] = recent_distances[1] = recent_distances[2] = recent_distances[3] = 0;
  BitEstimate* p = &estimates.match_flags[0][0];
  const size_t n = sizeof(Estimates) / sizeof(BitEstimate);
  for (size_t i = 0; i < n; ++i) p[i] = initial_estimate;
  rc.restart();
}

namespace {

#define UNPACK_INLINE inline __attribute__((always_inline))

// The range coder's hot state, held in registers for one pass.
struct Coder {
  uint32_t span;
  uint32_t point;
  const uint8_t* in;

  UNPACK_INLINE void refill() {
    if (span < refill_threshold) {
      span <<= 8;
      point = (point << 8) | *in++;
    }
  }

  UNPACK_INLINE uint32_t bit(BitEstimate& p) {
    refill();
    const uint32_t estimate = p;
    const uint32_t split = (span >> estimate_bits) * estimate;
    if (point < split) {
      span = split;
      p = static_cast<BitEstimate>(estimate + ((estimate_scale - estimate) >> adaptation_shift));
      return 0;
    }
    span -= split;
    point -= split;
    p = static_cast<BitEstimate>(estimate - (estimate >> adaptation_shift));
    return 1;
  }

  // Bit-tree decoding written without a data-dependent branch: the node's
  // next bit picks the update through masks.
  UNPACK_INLINE void tree_step(BitEstimate* table, uint32_t& node) {
    refill();
    const uint32_t estimate = table[node];
    const uint32_t split = (span >> estimate_bits) * estimate;
    if (point < split) {
      span = split;
      table[node] = static_cast<BitEstimate>(estimate + ((estimate_scale - estimate) >> adaptation_shift));
      node = node * 2;
    } else {
      span -= split;
      point -= split;
      table[node] = static_cast<BitEstimate>(estimate - (estimate >> adaptation_shift));
      node = node * 2 + 1;
    }
  }

  UNPACK_INLINE uint32_t tree3(BitEstimate* table) {
    uint32_t node = 1;
    tree_step(table, node);
    tree_step(table, node);
    tree_step(table, node);
    return node - 8;
  }

  UNPACK_INLINE uint32_t tree6(BitEstimate* table) {
    uint32_t node = 1;
    for (int i = 0; i < 6; ++i) tree_step(table, node);
    return node - 64;
  }

  UNPACK_INLINE uint32_t tree8(BitEstimate* table) {
    uint32_t node = 1;
    for (int i = 0; i < 8; ++i) tree_step(table, node);
    return node - 256;
  }

  UNPACK_INLINE void reverse_tree(BitEstimate* table, uint32_t n, uint32_t& destination) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t before = node;
      tree_step(table, node);
      destination += (node - 2 * before) << i;
    }
  }

  UNPACK_INLINE void direct_bits(uint32_t& destination, uint32_t count) {
    do {
      refill();
      span >>= 1;
      const uint32_t t = point - span;
      const uint32_t mask = 0u - (t >> 31);  // all ones when the bit is 0
      point = t + (span & mask);
      destination = (destination << 1) + (mask + 1);
    } while (--count != 0);
  }

  UNPACK_INLINE uint32_t length(LengthModel& m, uint32_t position_state) {
    if (bit(m.short_or_longer) == 0) return min_match_length + tree3(m.short_trees[position_state]);
    if (bit(m.medium_or_long) == 0) return min_match_length + 8 + tree3(m.medium_trees[position_state]);
    return min_match_length + 16 + tree8(m.long_tree);
  }
};

UNPACK_INLINE uint32_t after_literal(uint32_t s) { return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6); }
UNPACK_INLINE uint32_t after_match(uint32_t s) { return s < 7 ? 7 : 10; }
UNPACK_INLINE uint32_t after_long_repeat(uint32_t s) { return s < 7 ? 8 : 11; }
UNPACK_INLINE uint32_t after_short_repeat(uint32_t s) { return s < 7 ? 9 : 11; }

}  // namespace

bool LzmaDecoder::decode_symbols(RangeDecoder& rc, Dictionary& dict) {
  // Finish a match that the previous pass's output limit cut short. It
  // cannot fail: its distance was accepted when it began.
  if (dict.has_room() && pending_length > 0) dict.copy_match(recent_distances[0], pending_length);

  Coder c{rc.span, rc.point, rc.source + rc.source_pos};
  const uint8_t* const in_limit = rc.source + rc.source_limit;
  uint8_t* const window = dict.window;
  size_t pos = dict.write_index;
  const size_t stop = dict.stop_index;
  const size_t wrap = dict.wrap_index;
  // History before this pass; the pass never wraps, so the valid history is
  // max(filled_before, pos) throughout.
  const size_t filled_before = dict.filled;
  const uint32_t declared = dict.declared_size;
  const uint32_t lc = literal_context_bits;
  const uint32_t lp_mask = literal_position_mask;
  const uint32_t pb_mask = position_mask;
  uint32_t state = history_state;
  uint32_t rep0 = recent_distances[0], rep1 = recent_distances[1];
  uint32_t rep2 = recent_distances[2], rep3 = recent_distances[3];
  uint32_t len = pending_length;
  Estimates& e = estimates;
  bool ok = true;

  while (pos < stop && c.in <= in_limit) {
    const uint32_t position_state = static_cast<uint32_t>(pos) & pb_mask;

    if (c.bit(e.match_flags[state][position_state]) == 0) {
      // Literal, coded with the previous byte's top bits and the position.
      uint32_t previous = 0;
      if (pos > 0) {
        previous = window[pos - 1];
      } else if (filled_before != 0) {
        previous = window[wrap - 1];
      }
      BitEstimate* coder =
          e.literal_coders[(((static_cast<uint32_t>(pos) & lp_mask) << lc) + (previous >> (8 - lc)))];
      uint32_t node = 1;
      if (state < 7) {
        for (int i = 0; i < 8; ++i) c.tree_step(coder, node);
      } else {
        // Matched literal: while its bits agree with the byte at rep0, the
        // estimates are chosen by the match byte's next bit.
        size_t source = pos - rep0 - 1;
        if (rep0 >= pos) source += wrap;
        uint32_t m = window[source];
        uint32_t agree = 0x100;
        do {
          m <<= 1;
          const uint32_t match_bit = m & agree;
          const uint32_t before = node;
          c.tree_step(coder + agree + match_bit, node);
          const uint32_t bit = node - 2 * before;
          agree &= bit ? match_bit : ~match_bit;
        } while (node < 0x100);
      }
      window[pos++] = static_cast<uint8_t>(node);
      state = after_literal(state);
      continue;
    }

    if (c.bit(e.repeat_flags[state]) == 0) {
      // Match with a new distance.
      state = after_match(state);
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = c.length(e.match_lengths, position_state);
      const uint32_t length_class = len - min_match_length < 3 ? len - min_match_length : 3;
      const uint32_t slot = c.tree6(e.slot_trees[length_class]);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t n = slot / 2 - 1;
        uint32_t distance = 2 | (slot & 1);
        if (slot < 14) {
          distance <<= n;
          c.reverse_tree(e.near_distance_bits + distance - slot - 1, n, distance);
        } else {
          c.direct_bits(distance, n - 4);
          distance <<= 4;
          c.reverse_tree(e.far_low_bits, 4, distance);
        }
        rep0 = distance;
      }
    } else if (c.bit(e.repeat0_flags[state]) == 0) {
      if (c.bit(e.repeat0_long_flags[state][position_state]) == 0) {
        state = after_short_repeat(state);
        len = 1;
      } else {
        state = after_long_repeat(state);
        len = c.length(e.repeat_lengths, position_state);
      }
    } else {
      uint32_t distance;
      if (c.bit(e.repeat1_flags[state]) == 0) {
        distance = rep1;
      } else {
        if (c.bit(e.repeat2_flags[state]) == 0) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      state = after_long_repeat(state);
      len = c.length(e.repeat_lengths, position_state);
    }

    // Copy the match, as much of it as this pass may write.
    const size_t history = filled_before > pos ? filled_before : pos;
    if (rep0 >= history || rep0 >= declared) {
      ok = false;
      break;
    }
    size_t count = stop - pos;
    if (count > len) count = len;
    len -= static_cast<uint32_t>(count);
    size_t source = pos - rep0 - 1;
    if (rep0 >= pos) source += wrap;
    if (source < pos && pos - source >= count) {
      // No overlap and no wrap: a plain forward copy.
      uint8_t* dst = window + pos;
      const uint8_t* src = window + source;
      size_t k = count;
      while (k >= 8 && pos - source >= 8) {
        uint64_t w;
        std::memcpy(&w, src, 8);
        std::memcpy(dst, &w, 8);
        src += 8;
        dst += 8;
        k -= 8;
      }
      while (k-- > 0) *dst++ = *src++;
      pos += count;
    } else {
      do {
        window[pos++] = window[source++];
        if (source == wrap) source = 0;
      } while (--count != 0);
    }
  }

  if (ok) c.refill();
  rc.span = c.span;
  rc.point = c.point;
  rc.source_pos = static_cast<size_t>(c.in - rc.source);
  dict.write_index = pos;
  if (dict.filled < pos) dict.filled = pos;
  history_state = state;
  recent_distances[0] = rep0;
  recent_distances[1] = rep1;
  recent_distances[2] = rep2;
  recent_distances[3] = rep3;
  pending_length = len;
  return ok;
}

}  // namespace unpack
