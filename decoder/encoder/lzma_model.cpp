// The LZMA symbol coder.
#include "encoder/lzma_model.h"

namespace unpack {
namespace encoder {
namespace {

constexpr uint32_t min_match = 2;

// States below 7 follow a literal, 7 to 11 a match or repeat. Three literals bring any state back
// to 0, as in 11, 5, 2, 0.
uint32_t after_literal(uint32_t s) { return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6); }
uint32_t after_match(uint32_t s) { return s < 7 ? 7 : 10; }
uint32_t after_long_repeat(uint32_t s) { return s < 7 ? 8 : 11; }
uint32_t after_short_repeat(uint32_t s) { return s < 7 ? 9 : 11; }

void fill(Estimate* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = estimate_initial;
}

}  // namespace

void EncoderStats::add(const EncoderStats& other) {
  for (unsigned i = 0; i < symbol_kind_count; ++i) kinds[i] += other.kinds[i];
  for (unsigned i = 0; i < 64; ++i) slots[i] += other.slots[i];
}

// Two slots per power of two: twice the top bit's position plus the bit below it. Distance 10
// (binary 1010) has n = 3 and gives slot 6. Returning early also keeps 0 from __builtin_clz, which
// is undefined for it.
uint32_t distance_slot(uint32_t distance) {
  if (distance < 4) return distance;
  uint32_t n = 31 - static_cast<uint32_t>(__builtin_clz(distance));
  return 2 * n + ((distance >> (n - 1)) & 1);
}

// Leaves stats alone, so the counts run on across resets.
void LzmaModel::reset_state() {
  // Every estimate table lies before literal_coders' end in declaration
  // order; fill them one by one to stay independent of layout.
  fill(&match_flags[0][0], 12 * 16);
  fill(repeat_flags, 12);
  fill(repeat0_flags, 12);
  fill(repeat1_flags, 12);
  fill(repeat2_flags, 12);
  fill(&repeat0_long_flags[0][0], 12 * 16);
  fill(&slot_trees[0][0], 4 * 64);
  fill(near_distance_bits, 114);
  fill(far_low_bits, 16);
  LengthModel* const models[2] = {&match_lengths, &repeat_lengths};
  for (LengthModel* m : models) {
    m->short_or_longer = estimate_initial;
    m->medium_or_long = estimate_initial;
    fill(&m->short_trees[0][0], 16 * 8);
    fill(&m->medium_trees[0][0], 16 * 8);
    fill(m->long_tree, 256);
  }
  fill(&literal_coders[0][0], 16 * 768);
  history_state = 0;
  for (uint32_t& d : recent_distances) d = 0;
}

void LzmaModel::encode_literal(RangeEncoder& rc, const LzmaProps& p, uint64_t position,
                               uint8_t prev_byte, uint8_t byte, uint8_t match_byte) {
  uint32_t pos_state = static_cast<uint32_t>(position) & ((1u << p.pb) - 1);
  rc.encode_bit(match_flags[history_state][pos_state], 0);
  // The low lp position bits sit above the top lc bits of prev_byte: lc = 3, lp = 0 and 0x61 give
  // context 3. lc + lp <= 4 keeps the result within the 16 coders.
  uint32_t context = ((static_cast<uint32_t>(position) & ((1u << p.lp) - 1)) << p.lc) +
                     (static_cast<uint32_t>(prev_byte) >> (8 - p.lc));
  Estimate* coder = literal_coders[context];
  if (history_state < 7) {
    rc.encode_tree(coder, 8, byte);
    ++stats.kinds[static_cast<unsigned>(SymbolKind::PlainLiteral)];
  } else {
    uint32_t m = static_cast<uint32_t>(match_byte) * 2;
    // Stays 256 while the bits coded so far equal those of match_byte; the next match bit then
    // selects the estimates from 256 or from 512 up. At the first difference it drops to 0 for
    // good, and node alone is the index, as for a plain literal. For 0x41 against 0x61 that
    // happens after the third bit.
    uint32_t agree = 256;
    uint32_t node = 1;
    for (int i = 7; i >= 0; --i) {
      uint32_t bit = (byte >> i) & 1;
      uint32_t match_bit = m & agree;
      m <<= 1;
      rc.encode_bit(coder[agree + match_bit + node], bit);
      node = 2 * node + bit;
      agree = bit == 0 ? (agree & ~match_bit) : (agree & match_bit);
    }
    ++stats.kinds[static_cast<unsigned>(SymbolKind::MatchedLiteral)];
  }
  history_state = after_literal(history_state);
}

void LzmaModel::encode_length(RangeEncoder& rc, LengthModel& m, uint32_t pos_state,
                              uint32_t length) {
  // Length 12 gives l = 10, symbol 2 of a medium tree; the longest, 273, gives 255 in the long
  // tree, which all position states share.
  uint32_t l = length - min_match;
  if (l < 8) {
    rc.encode_bit(m.short_or_longer, 0);
    rc.encode_tree(m.short_trees[pos_state], 3, l);
  } else if (l < 16) {
    rc.encode_bit(m.short_or_longer, 1);
    rc.encode_bit(m.medium_or_long, 0);
    rc.encode_tree(m.medium_trees[pos_state], 3, l - 8);
  } else {
    rc.encode_bit(m.short_or_longer, 1);
    rc.encode_bit(m.medium_or_long, 1);
    rc.encode_tree(m.long_tree, 8, l - 16);
  }
}

void LzmaModel::encode_match(RangeEncoder& rc, const LzmaProps& p, uint64_t position,
                             uint32_t distance, uint32_t length) {
  uint32_t pos_state = static_cast<uint32_t>(position) & ((1u << p.pb) - 1);
  rc.encode_bit(match_flags[history_state][pos_state], 1);
  rc.encode_bit(repeat_flags[history_state], 0);
  history_state = after_match(history_state);
  recent_distances[3] = recent_distances[2];
  recent_distances[2] = recent_distances[1];
  recent_distances[1] = recent_distances[0];
  recent_distances[0] = distance;
  encode_length(rc, match_lengths, pos_state, length);
  // Lengths 2, 3 and 4 have their own slot tree; 5 and up share the last.
  uint32_t length_class = length - min_match < 3 ? length - min_match : 3;
  uint32_t slot = distance_slot(distance);
  rc.encode_tree(slot_trees[length_class], 6, slot);
  if (slot >= 4) {
    // Distance 10 has slot 6, so n = 2, base = 8 and low = 2.
    uint32_t n = slot / 2 - 1;
    uint32_t base = (2 | (slot & 1)) << n;
    uint32_t low = distance - base;
    if (slot < 14) {
      // The trees of slots 4 to 13 are packed end to end: slot 12 has offset 64 - 12 - 1 = 51, and
      // slot 13 follows 31 estimates later at 82.
      rc.encode_reverse_tree(near_distance_bits + base - slot - 1, n, low);
    } else {
      // Only the lowest four bits are modelled. Distance 200 (slot 15, base 192) sends 0 in two
      // direct bits, then 8.
      rc.encode_direct(low >> 4, n - 4);
      rc.encode_reverse_tree(far_low_bits, 4, low & 15);
    }
  }
  ++stats.kinds[static_cast<unsigned>(SymbolKind::Match)];
  ++stats.slots[slot];
}

void LzmaModel::encode_repeat(RangeEncoder& rc, const LzmaProps& p, uint64_t position,
                              uint32_t index, uint32_t length) {
  uint32_t pos_state = static_cast<uint32_t>(position) & ((1u << p.pb) - 1);
  // Every flag below is coded under the state from before this symbol.
  uint32_t s = history_state;
  rc.encode_bit(match_flags[s][pos_state], 1);
  rc.encode_bit(repeat_flags[s], 1);
  if (index == 0) {
    rc.encode_bit(repeat0_flags[s], 0);
    rc.encode_bit(repeat0_long_flags[s][pos_state], 1);
  } else {
    rc.encode_bit(repeat0_flags[s], 1);
    // Read before the shifts below overwrite its place.
    uint32_t d = recent_distances[index];
    if (index == 1) {
      rc.encode_bit(repeat1_flags[s], 0);
    } else {
      rc.encode_bit(repeat1_flags[s], 1);
      rc.encode_bit(repeat2_flags[s], index - 2);
      // Only entries newer than the chosen one move down: index 2 turns a, b, c, d into c, a, b,
      // d.
      if (index == 3) recent_distances[3] = recent_distances[2];
      recent_distances[2] = recent_distances[1];
    }
    recent_distances[1] = recent_distances[0];
    recent_distances[0] = d;
  }
  history_state = after_long_repeat(s);
  encode_length(rc, repeat_lengths, pos_state, length);
  // Relies on Rep0 to Rep3 being consecutive in SymbolKind.
  ++stats.kinds[static_cast<unsigned>(SymbolKind::Rep0) + index];
}

void LzmaModel::encode_short_repeat(RangeEncoder& rc, const LzmaProps& p, uint64_t position) {
  uint32_t pos_state = static_cast<uint32_t>(position) & ((1u << p.pb) - 1);
  uint32_t s = history_state;
  rc.encode_bit(match_flags[s][pos_state], 1);
  rc.encode_bit(repeat_flags[s], 1);
  rc.encode_bit(repeat0_flags[s], 0);
  // This 0 means one byte at recent distance 0, so no length follows and the distances keep their
  // order.
  rc.encode_bit(repeat0_long_flags[s][pos_state], 0);
  history_state = after_short_repeat(s);
  ++stats.kinds[static_cast<unsigned>(SymbolKind::ShortRep)];
}

}  // namespace encoder
}  // namespace unpack
