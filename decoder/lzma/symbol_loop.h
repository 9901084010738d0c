// The LZMA symbol loop, the innermost loop of the whole decompressor, as a
// template over a watcher: LzmaDecoder::decode_symbols instantiates it with
// NoSymbolWatch, whose empty operations compile away, so the plain loop is
// exactly the loop it always was. A layer that needs to see which bytes of
// the window the symbols read (the checkpoint layer's indexing pass)
// instantiates it in its own library with a watcher of its own; the core
// library's objects never hold that variant.
//
// The range coder's state and the dictionary's indexes live in locals for
// the whole pass, every bit decode is expanded in place, and the input is
// tested once per symbol (the chunk layer guarantees input_margin readable
// bytes beyond the limit, enough for the longest symbol).
#ifndef UNPACK_LZMA_SYMBOL_LOOP_H
#define UNPACK_LZMA_SYMBOL_LOOP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lzma/dictionary.h"
#include "lzma/lzma_decoder.h"
#include "lzma/range_decoder.h"

// The fast variant's hand-picked x86-64 instructions (inline assembly);
// UNPACK_PORTABLE builds the same variant in plain C++, so that path can be
// tested on any machine.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(UNPACK_SMALL) && \
    !defined(UNPACK_PORTABLE)
#define UNPACK_X86_ASM 1
#else
#define UNPACK_X86_ASM 0
#endif

namespace unpack {

// What a watcher sees: every read of the window that does not come from the
// bytes the pass itself writes in order. Window indexes, in the pass's
// window; a pass never wraps its write position.
struct NoSymbolWatch {
  // A literal after a match reads the byte `distance` + 1 places behind
  // window index pos (the match byte).
  void match_byte(size_t pos, uint32_t distance) {
    (void)pos;
    (void)distance;
  }
  // `count` bytes are about to be copied to window index pos from
  // `distance` + 1 places behind it (a match, a repeat, or the rest of one
  // that the previous pass cut short). Called before the copy, while the
  // source bytes are all still in the window.
  void copy(size_t pos, uint32_t distance, size_t count) {
    (void)pos;
    (void)distance;
    (void)count;
  }
};

namespace symbol_loop {


#define UNPACK_INLINE UNPACK_ALWAYS_INLINE
#ifdef UNPACK_SMALL
// The small variant keeps the bit trees as compact loops over branching
// bits, without forced unrolling.
#define UNPACK_UNROLL
#else
#define UNPACK_UNROLL _Pragma("GCC unroll 8")
#endif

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

  // Bits of a tree are decoded without a data-dependent branch: they are
  // hard to predict (literal bits above all). Both children's estimates are
  // loaded while the current bit is decoded, and the bit picks the new span,
  // point and next estimate by conditional moves, so neither a mispredicted
  // branch nor a load lies on the chain from one bit to the next.
  //
  // decide: split is (span >> 11) * the estimate. Sets span and point for
  // the decoded bit, replaces next_if_zero by next_if_one for a 1 bit, and
  // returns all ones for a 0 bit, else 0.
  UNPACK_INLINE uint32_t decide(uint32_t split, uint32_t& next_if_zero, uint32_t next_if_one) {
#if UNPACK_X86_ASM
    // Compilers turn the selections below into branches or longer mask
    // arithmetic; one comparison feeding three conditional moves is what
    // the chain needs.
    uint32_t rest, moved, zero;
    __asm__(
        "movl %[span], %[rest]\n\t"
        "subl %[split], %[rest]\n\t"
        "movl %[point], %[moved]\n\t"
        "subl %[split], %[moved]\n\t"  // carry: point < split, a 0 bit
        "cmovael %[moved], %[point]\n\t"
        "cmovael %[rest], %[split]\n\t"
        "cmovael %[one], %[next]\n\t"
        "sbbl %[zero], %[zero]"
        : [point] "+r"(point), [split] "+r"(split), [next] "+r"(next_if_zero), [rest] "=&r"(rest),
          [moved] "=&r"(moved), [zero] "=&r"(zero)
        : [span] "r"(span), [one] "r"(next_if_one)
        : "cc");
    span = split;
    return zero;
#else
    const uint32_t zero = 0u - static_cast<uint32_t>(point < split);
    const uint32_t rest = span - split;
    point -= split & ~zero;
    span = rest ^ ((rest ^ split) & zero);
    next_if_zero ^= (next_if_zero ^ next_if_one) & ~zero;
    return zero;
#endif
  }

  // One bit of a tree against `estimate`, the value already loaded from *p;
  // `next` becomes the estimate of the chosen child. Returns all ones for a
  // 0 bit, else 0.
  UNPACK_INLINE uint32_t step(BitEstimate* p, uint32_t estimate, uint32_t& next_if_zero,
                              uint32_t next_if_one) {
    const uint32_t zero = decide(refill_split(estimate), next_if_zero, next_if_one);
    *p = adapted(estimate, zero);
    return zero;
  }

  // (span >> 11) * estimate after the refill.
  //
  // Inside a tree the refill is taken about once in eight bits at places
  // the branch predictor cannot foresee, so on x86-64 it is decided without
  // a branch: the refilled span and point are computed ahead, one
  // comparison picks them by conditional moves and the carry advances the
  // input. The next input byte is read whether it is needed or not; it lies
  // within the margin the chunk layer guarantees (a symbol reads at most 20
  // bytes, and 21 are readable from the symbol's first).
  UNPACK_INLINE uint32_t refill_split(uint32_t estimate) {
#if UNPACK_X86_ASM
    uint32_t wide_span, wide_point, next_byte;
    __asm__(
        "movl %[span], %[ws]\n\t"
        "shll $8, %[ws]\n\t"
        "movl %[point], %[wp]\n\t"
        "shll $8, %[wp]\n\t"
        "movzbl (%[in]), %[b]\n\t"
        "orl %[b], %[wp]\n\t"
        "cmpl $0x1000000, %[span]\n\t"
        "cmovbl %[ws], %[span]\n\t"
        "cmovbl %[wp], %[point]\n\t"
        "adcq $0, %[in]"
        : [span] "+r"(span), [point] "+r"(point), [in] "+r"(in), [ws] "=&r"(wide_span),
          [wp] "=&r"(wide_point), [b] "=&r"(next_byte)
        :
        : "cc", "memory");
#else
    refill();
#endif
    return (span >> estimate_bits) * estimate;
  }

  // The estimate adapted to the bit (zero: all ones for a 0 bit). With
  // t = 2017 for a 0 bit and 0 for a 1 bit, p - ((p - t) >> 5) (arithmetic
  // shift) equals p + ((2048 - p) >> 5) and p - (p >> 5) respectively.
  static UNPACK_INLINE BitEstimate adapted(uint32_t estimate, uint32_t zero) {
    const int32_t target = static_cast<int32_t>(zero & (estimate_scale - 31));
    return static_cast<BitEstimate>(static_cast<int32_t>(estimate) -
                                    ((static_cast<int32_t>(estimate) - target) >> adaptation_shift));
  }

  // The last bit of a tree: no children to load.
  UNPACK_INLINE uint32_t last_step(BitEstimate* p, uint32_t estimate) {
    uint32_t unused = 0;
    return step(p, estimate, unused, 0);
  }

  // a when mask is 0, b when it is all ones, without a branch.
  static UNPACK_INLINE uint32_t select(uint32_t mask, uint32_t a, uint32_t b) { return a ^ ((a ^ b) & mask); }

#ifndef UNPACK_SMALL
  // An n-bit tree, most significant bit first; returns the n-bit value.
  template <int n>
  UNPACK_INLINE uint32_t tree(BitEstimate* table) {
    uint32_t node = 1;
    uint32_t estimate = table[1];
UNPACK_UNROLL
    for (int i = 0; i < n - 1; ++i) {
      uint32_t next = table[2 * node];
      const uint32_t zero = step(table + node, estimate, next, table[2 * node + 1]);
      node = 2 * node + 1 + zero;
      estimate = next;
    }
    node = 2 * node + 1 + last_step(table + node, estimate);
    return node - (1u << n);
  }

  // An n-bit tree (n >= 1), least significant bit first, added into
  // destination.
  UNPACK_INLINE void reverse_tree(BitEstimate* table, uint32_t n, uint32_t& destination) {
    uint32_t node = 1;
    uint32_t estimate = table[1];
    uint32_t i = 0;
    for (; i + 1 < n; ++i) {
      uint32_t next = table[2 * node];
      const uint32_t bit = 1 + step(table + node, estimate, next, table[2 * node + 1]);
      node = 2 * node + bit;
      destination += bit << i;
      estimate = next;
    }
    destination += (1 + last_step(table + node, estimate)) << i;
  }

  // A literal coded against the byte at the last match distance: while the
  // decoded bits equal the match byte's, the estimates are chosen by the
  // match byte's next bit (offset 256 for a 0, 512 for a 1); from the first
  // difference on the plain nodes serve. `agree` is all ones until then, 0
  // after. The offsets of the next bit's two possible entries come from the
  // match byte and `agree` alone, so both are loaded ahead, as in tree().
  UNPACK_INLINE uint32_t matched_literal(BitEstimate* coder, uint32_t match_byte) {
    uint32_t agree = ~0u;
    uint32_t node = 1;
    BitEstimate* p = coder + node + (0x100u << (match_byte >> 7));
    uint32_t estimate = *p;
    // Unrolled: a loop branch here is one more mispredict per literal.
UNPACK_UNROLL
    for (int i = 0; i < 7; ++i) {
      const uint32_t keep_if_one = 0u - ((match_byte >> (7 - i)) & 1u);  // the match bit is 1
      const uint32_t next_offset = 0x100u << ((match_byte >> (6 - i)) & 1u);
      uint32_t next = coder[2 * node + (agree & ~keep_if_one & next_offset)];
      const uint32_t zero = step(p, estimate, next, coder[2 * node + 1 + (agree & keep_if_one & next_offset)]);
      agree &= keep_if_one ^ zero;
      node = 2 * node + 1 + zero;
      p = coder + node + (agree & next_offset);
      estimate = next;
    }
    node = 2 * node + 1 + last_step(p, estimate);
    return node - 0x100;
  }

#else
  // An n-bit tree, most significant bit first; returns the n-bit value.
  template <int n>
  UNPACK_INLINE uint32_t tree(BitEstimate* table) {
    uint32_t node = 1;
    do node = 2 * node + bit(table[node]);
    while (node < (1u << n));
    return node - (1u << n);
  }

  // An n-bit tree (n >= 1), least significant bit first, added into
  // destination.
  UNPACK_INLINE void reverse_tree(BitEstimate* table, uint32_t n, uint32_t& destination) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t b = bit(table[node]);
      node = 2 * node + b;
      destination += b << i;
    }
  }

  // A literal coded against the byte at the last match distance: while the
  // decoded bits equal the match byte's, the estimates are chosen by the
  // match byte's next bit (offset 256 for a 0, 512 for a 1); from the first
  // difference on, `agree` is 0 and the plain nodes serve.
  UNPACK_INLINE uint32_t matched_literal(BitEstimate* coder, uint32_t match_byte) {
    uint32_t m = match_byte;
    uint32_t agree = 0x100;
    uint32_t node = 1;
    do {
      m <<= 1;
      const uint32_t match_bit = m & agree;
      const uint32_t b = bit(coder[agree + match_bit + node]);
      node = 2 * node + b;
      agree = b ? match_bit : agree ^ match_bit;
    } while (node < 0x100);
    return node - 0x100;
  }

#endif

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
    if (bit(m.short_or_longer) == 0) return min_match_length + tree<3>(m.short_trees[position_state]);
    if (bit(m.medium_or_long) == 0) return min_match_length + 8 + tree<3>(m.medium_trees[position_state]);
    return min_match_length + 16 + tree<8>(m.long_tree);
  }
};

// After a literal, states 0..11 become 0 0 0 0 1 2 3 4 5 6 4 5: one nibble
// per state in a constant, so the step costs a shift and no branch.
UNPACK_INLINE uint32_t after_literal(uint32_t s) {
  return static_cast<uint32_t>((0x546543210000ull >> (4 * s)) & 0xF);
}
UNPACK_INLINE uint32_t after_match(uint32_t s) { return s < 7 ? 7 : 10; }
UNPACK_INLINE uint32_t after_long_repeat(uint32_t s) { return s < 7 ? 8 : 11; }
UNPACK_INLINE uint32_t after_short_repeat(uint32_t s) { return s < 7 ? 9 : 11; }


}  // namespace symbol_loop

template <typename Watch>
UNPACK_ALWAYS_INLINE bool decode_symbols_watched(LzmaDecoder& d, RangeDecoder& rc, Dictionary& dict,
                                                 Watch& watch) {
  using namespace symbol_loop;
  // Finish a match that the previous pass's output limit cut short. It
  // cannot fail: its distance was accepted when it began.
  if (dict.has_room() && d.pending_length > 0) {
    const size_t room = dict.stop_index - dict.write_index;
    watch.copy(dict.write_index, d.recent_distances[0], d.pending_length < room ? d.pending_length : room);
    dict.copy_match(d.recent_distances[0], d.pending_length);
  }

  Coder c{rc.span, rc.point, rc.source + rc.source_pos};
  const uint8_t* const in_limit = rc.source + rc.source_limit;
  uint8_t* const window = dict.window;
  size_t pos = dict.write_index;
  const size_t stop = dict.stop_index;
  const size_t wrap = dict.wrap_index;
  // History before this pass; the pass never wraps, so the valid history is
  // max(filled_before, pos) throughout.
  const size_t filled_before = dict.filled;
#ifndef UNPACK_SMALL
  // In the multi-call modes, while the window has not yet wrapped, nothing
  // at or after write_index is history, and drains deliver only what lies
  // before it: a match copy may then write up to 15 bytes past its end, as
  // long as they stay inside the window (overwritten later, never read).
  // Not in SingleCall mode, where those bytes are the caller's.
  const bool scratch_ahead = !dict.single_call() && filled_before == dict.write_index &&
                             wrap - stop >= 16;
#endif
  const uint32_t declared = dict.declared_size;
  const uint32_t lc = d.literal_context_bits;
  const uint32_t lp_mask = d.literal_position_mask;
  const uint32_t pb_mask = d.position_mask;
  uint32_t state = d.history_state;
  uint32_t rep0 = d.recent_distances[0], rep1 = d.recent_distances[1];
  uint32_t rep2 = d.recent_distances[2], rep3 = d.recent_distances[3];
  uint32_t len = d.pending_length;
  LzmaDecoder::Estimates& e = d.estimates;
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
      uint32_t byte;
      if (state < 7) {
        byte = c.tree<8>(coder);
      } else {
        size_t source = pos - rep0 - 1;
        if (rep0 >= pos) source += wrap;
        watch.match_byte(pos, rep0);
        byte = c.matched_literal(coder, window[source]);
      }
      window[pos++] = static_cast<uint8_t>(byte);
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
      const uint32_t slot = c.tree<6>(e.slot_trees[length_class]);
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
    watch.copy(pos, rep0, count);
#ifndef UNPACK_SMALL
    if (scratch_ahead && rep0 >= 15) {
      // Whole 16-byte moves, the last one running past the match into
      // bytes that hold nothing yet (see scratch_ahead).
      size_t k = 0;
      do {
        std::memcpy(window + pos + k, window + source + k, 16);
        k += 16;
      } while (k < count);
      pos += count;
      continue;
    }
#endif
    copy_window_bytes(window, pos, source, count, wrap);
    pos += count;
  }

  if (ok) c.refill();
  rc.span = c.span;
  rc.point = c.point;
  rc.source_pos = static_cast<size_t>(c.in - rc.source);
  dict.write_index = pos;
  if (dict.filled < pos) dict.filled = pos;
  d.history_state = state;
  d.recent_distances[0] = rep0;
  d.recent_distances[1] = rep1;
  d.recent_distances[2] = rep2;
  d.recent_distances[3] = rep3;
  d.pending_length = len;
  return ok;
}

}  // namespace unpack

#undef UNPACK_INLINE
#undef UNPACK_UNROLL
#undef UNPACK_X86_ASM

#endif
