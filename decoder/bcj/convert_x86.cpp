// x86 branch converter (BCJ filter 0x04): turns the absolute targets that the
// producer stored in E8 (CALL rel32) and E9 (JMP rel32) operands back into
// displacements relative to the end of the five-byte instruction.
//
// The data is arbitrary bytes, so a candidate is converted only when its
// operand looks like a short displacement (top byte 0x00 or 0xFF) and it does
// not sit inside the operand of a recent unconverted candidate that could
// itself have been an instruction. A three-bit history of the E8/E9 bytes
// examined and left alone in the last three positions decides the latter;
// it is carried across calls in x86_history, aligned to the end of the
// processed bytes, so a block converts the same however it is split.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && !defined(UNPACK_SMALL)
#include <emmintrin.h>
#define UNPACK_BCJ_X86_SSE2 1
#endif

#include "bcj/byte_order.h"
#include "bcj/filter_stage.h"

namespace unpack {
namespace {

// Indexed by a three-bit history h (entry 0 is never consulted).
// x86_back_distance: one more than the index of h's highest set bit, the
// distance back to the oldest marked byte.
constexpr uint8_t x86_back_distance[8] = {0, 1, 2, 2, 3, 3, 3, 3};
// x86_history_allowed: 1 exactly when h has at most one bit set.
constexpr uint8_t x86_history_allowed[8] = {1, 1, 1, 0, 1, 0, 0, 0};

inline bool is_edge_byte(uint32_t byte) { return byte == 0x00 || byte == 0xFF; }

// Index of the first E8 or E9 byte in b[i, limit), or limit when there is
// none; i itself when it is already at or past limit. May read up to
// b[n - 1], never beyond.
inline size_t find_opcode(const uint8_t* b, size_t i, size_t limit, size_t n) {
#ifdef UNPACK_BCJ_X86_SSE2
  if (i < limit) {
    const __m128i low_bit_clear = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i opcode = _mm_set1_epi8(static_cast<char>(0xE8));
    while (n - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const unsigned hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, low_bit_clear), opcode)));
      if (hits != 0) {
        const size_t found = i + static_cast<size_t>(__builtin_ctz(hits));
        return found < limit ? found : limit;
      }
      i += 16;
      if (i >= limit) return limit;
    }
  }
#else
  (void)n;
#endif
  while (i < limit && (b[i] & 0xFE) != 0xE8) ++i;
  return i;
}

}  // namespace

size_t convert_x86(BcjFilterStage& stage, uint8_t* b, size_t n) {
  // The four bytes after an E8/E9 must be present before it is examined.
  if (n <= 4) return 0;
  const size_t limit = n - 4;
  const uint32_t p = stage.convert_offset;
  uint32_t h = stage.x86_history;
  // Index of the most recently examined E8/E9 byte; all ones stands for the
  // position just before b[0], so i - r is the distance in both cases.
  size_t r = SIZE_MAX;
  size_t i = 0;

  for (;;) {
    i = find_opcode(b, i, limit, n);
    if (i >= limit) break;

    const size_t d = i - r;
    if (d > 3) {
      h = 0;
    } else {
      h = (h << (d - 1)) & 7;
      if (h != 0) {
        // The top operand byte of the oldest marked candidate lies inside
        // this candidate's operand.
        const uint32_t t = b[i + 4 - x86_back_distance[h]];
        if (!x86_history_allowed[h] || is_edge_byte(t)) {
          r = i;
          h = (h << 1) | 1;
          ++i;
          continue;
        }
      }
    }
    r = i;
    if (!is_edge_byte(b[i + 4])) {
      h = (h << 1) | 1;
      ++i;
      continue;
    }

    const uint32_t position = p + static_cast<uint32_t>(i) + 5;
    uint32_t dest = bcj::load_le32(b + i + 1) - position;
    if (h != 0) {
      // If the marked candidate's top operand byte comes out as an edge byte,
      // undo it with one correction: the byte then becomes the complement of
      // a non-edge byte, so a second one is never needed.
      const unsigned j = 8u * x86_back_distance[h];
      if (is_edge_byte((dest >> (24 - j)) & 0xFF)) {
        dest = (dest ^ ((uint32_t{1} << (32 - j)) - 1)) - position;
      }
    }
    // Sign-extend from bit 24 so that the top byte is 0x00 or 0xFF again.
    dest = (dest & 0x01FFFFFF) | (0u - (dest & 0x01000000));
    bcj::store_le32(b + i + 1, dest);
    i += 5;
  }

  // Align the history to the end of the processed bytes; the next call
  // masks it before use.
  const size_t d = i - r;
  stage.x86_history = d > 3 ? 0 : h << (d - 1);
  return i;
}

}  // namespace unpack
