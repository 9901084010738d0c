// Range decoder: turns the range-coded bytes of an LZMA chunk back into bits,
// against adaptive 11-bit estimates or at even odds.
//
// Inside a symbol, bytes are read from `source` without any bounds test: the
// chunk decoder guarantees input_margin readable bytes at and after
// source_limit, and the symbol loop tests within_limit once per symbol.
#ifndef UNPACK_LZMA_RANGE_DECODER_H
#define UNPACK_LZMA_RANGE_DECODER_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Estimated probability that the next bit is 0, on a scale of 2048.
using BitEstimate = uint16_t;

constexpr uint32_t estimate_bits = 11;
constexpr uint32_t estimate_scale = 1u << estimate_bits;  // 2048
constexpr BitEstimate initial_estimate = estimate_scale / 2;
constexpr uint32_t adaptation_shift = 5;
constexpr uint32_t refill_threshold = 1u << 24;
constexpr uint32_t priming_bytes = 5;

struct RangeDecoder {
  uint32_t span;          // width of the coding interval
  uint32_t point;         // the coded value, counted from the interval's bottom
  uint32_t priming_left;  // priming bytes still to be read
  const uint8_t* source;  // bytes the symbol loop decodes from
  size_t source_pos;
  size_t source_limit;    // a symbol may begin only while source_pos <= this

  void restart() {
    span = 0xFFFFFFFFu;
    point = 0;
    priming_left = priming_bytes;
  }

  // Reads the chunk's first five bytes, across calls if need be. The first
  // byte is shifted out of `point` entirely.
  bool prime(DecodeBuffers& b) {
    while (priming_left > 0) {
      if (b.input_pos == b.input_size) return false;
      point = (point << 8) | b.input[b.input_pos++];
      --priming_left;
    }
    return true;
  }

  void refill() {
    if (span < refill_threshold) {
      span <<= 8;
      point = (point << 8) | source[source_pos++];
    }
  }

  uint32_t decode_bit(BitEstimate& p) {
    refill();
    uint32_t split = (span >> estimate_bits) * p;
    if (point < split) {
      span = split;
      p = static_cast<BitEstimate>(p + ((estimate_scale - p) >> adaptation_shift));
      return 0;
    }
    span -= split;
    point -= split;
    p = static_cast<BitEstimate>(p - (p >> adaptation_shift));
    return 1;
  }

  // An n-bit tree read most significant bit first; limit = 2^n.
  uint32_t decode_tree(BitEstimate* table, uint32_t limit) {
    uint32_t node = 1;
    do node = 2 * node + decode_bit(table[node]);
    while (node < limit);
    return node - limit;
  }

  // An n-bit tree read least significant bit first, added into destination.
  void decode_reverse_tree(BitEstimate* table, uint32_t n, uint32_t& destination) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t bit = decode_bit(table[node]);
      node = 2 * node + bit;
      destination += bit << i;
    }
  }

  void decode_direct_bits(uint32_t& destination, uint32_t count) {
    do {
      refill();
      span >>= 1;
      uint32_t t = point - span;
      uint32_t mask = 0u - (t >> 31);  // all ones when the bit is 0
      point = t + (span & mask);
      destination = (destination << 1) + (mask + 1);
    } while (--count != 0);
  }

  bool within_limit() const { return source_pos <= source_limit; }
  bool at_clean_end() const { return point == 0; }
};

}  // namespace unpack

#endif
