/*
 * Turns the relative operands of calls and branches into absolute block offsets, in place, for six
 * instruction sets. BcjEncoder::convert picks the converter by filter id, hands it the block
 * offset of the first byte and advances that offset by the count it returns. A block therefore has
 * to be fed in order, with the unprocessed tail leading the next call. The x86 converter also
 * carries a history word from call to call, while the others work from the offset and the bytes
 * alone.
 */
#include "bcj_encoders.h"

namespace unpack {
namespace writer {
namespace {

inline bool edge_byte(uint8_t b) { return b == 0x00 || b == 0xFF; }

inline uint32_t read_be32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
inline void write_be32(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

}  // namespace

size_t encode_x86(uint32_t offset, uint32_t& history, uint8_t* b, size_t n) {
  // Bit k - 1 of h stands for an unconverted opcode k bytes back; the table gives the distance of
  // the farthest one, so 4 to 7 map to 3.
  static const uint32_t back_distance[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  static const bool history_allowed[8] = {true, true, true, false, true, false, false, false};
  if (n <= 4) return 0;
  uint32_t h = history;
  size_t r = SIZE_MAX;  // index of the last examined E8/E9, "-1" before the range
  size_t i = 0;
  while (i < n - 4) {
    if ((b[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    size_t d = i - r;  // modular: i + 1 when r is "-1"
    if (d > 3) {
      h = 0;
    } else {
      h = (h << (d - 1)) & 7;
      if (h != 0) {
        // The top operand byte of that earlier opcode. If it is 00 or FF, or the history pattern
        // is a barred one, the opcode here stays unconverted and joins the history.
        uint8_t t = b[i + 4 - back_distance[h]];
        if (!history_allowed[h] || edge_byte(t)) {
          r = i;
          h = (h << 1) | 1;
          ++i;
          continue;
        }
      }
    }
    r = i;
    if (!edge_byte(b[i + 4])) {
      h = (h << 1) | 1;
      ++i;
      continue;
    }
    uint32_t src = uint32_t{b[i + 1]} | uint32_t{b[i + 2]} << 8 | uint32_t{b[i + 3]} << 16 |
                   uint32_t{b[i + 4]} << 24;
    uint32_t dest;
    // With history present, the rewritten byte at the tested position must not be 00 or FF either,
    // or the same test on the output would go the other way. Such a result has its low bits
    // complemented and the offset added again.
    for (;;) {
      dest = src + (offset + static_cast<uint32_t>(i) + 5);
      if (h == 0) break;
      uint32_t j = 8 * back_distance[h];
      if (!edge_byte(static_cast<uint8_t>(dest >> (24 - j)))) break;
      src = dest ^ ((1u << (32 - j)) - 1);
    }
    // Bit 24 is spread over the top byte, which is then again 00 or FF: 0x01000005 becomes
    // 0xFF000005.
    dest = (dest & 0x01FFFFFFu) | (0u - (dest & 0x01000000u));
    b[i + 1] = static_cast<uint8_t>(dest);
    b[i + 2] = static_cast<uint8_t>(dest >> 8);
    b[i + 3] = static_cast<uint8_t>(dest >> 16);
    b[i + 4] = static_cast<uint8_t>(dest >> 24);
    i += 5;
  }
  size_t d = i - r;
  // Ages the history up to the first unprocessed byte, which the next call sees at distance 1 from
  // its starting r.
  history = d > 3 ? 0 : h << (d - 1);
  return i;
}

size_t encode_powerpc(uint32_t offset, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w = read_be32(b + i);
    if ((w & 0xFC000003u) != 0x48000001u) continue;
    // Masking drops a carry out of the operand field. At block offset 0x100, 0x48000011 becomes
    // 0x48000111.
    w = (((w & 0x03FFFFFCu) + (offset + static_cast<uint32_t>(i))) & 0x03FFFFFCu) | 0x48000001u;
    write_be32(b + i, w);
  }
  return i;
}

size_t encode_ia64(uint32_t offset, uint8_t* b, size_t n) {
  static const uint8_t branch_slots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t mask = branch_slots[b[i] & 0x1F];
    for (uint32_t k = 0; k < 3; ++k) {
      if (((mask >> k) & 1) == 0) continue;
      // Slots are 41 bits wide after a 5-bit template, so they start at bits 5, 46 and 87. With a
      // shift of at most 7, six bytes hold a whole slot.
      uint32_t s = 5 + 41 * k;
      uint32_t q = s >> 3;
      uint32_t r = s & 7;
      uint64_t v = 0;
      for (uint32_t j = 0; j < 6; ++j) v |= uint64_t{b[i + q + j]} << (8 * j);
      uint64_t norm = v >> r;
      if (((norm >> 37) & 0xF) != 5 || ((norm >> 9) & 7) != 0) continue;
      uint32_t a = static_cast<uint32_t>(((norm >> 13) & 0xFFFFF) | (((norm >> 36) & 1) << 20));
      // The operand counts 16-byte bundles: 2 at block offset 0x100 becomes 18.
      a = ((a << 4) + (offset + static_cast<uint32_t>(i))) >> 4;
      norm &= 0xFFFFFFEE00001FFFull;
      norm |= (uint64_t{a & 0xFFFFF} << 13) | (uint64_t{a & 0x100000} << 16);
      v = (v & ((uint64_t{1} << r) - 1)) | (norm << r);
      for (uint32_t j = 0; j < 6; ++j) b[i + q + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  }
  return i;
}

size_t encode_arm(uint32_t offset, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (b[i + 3] != 0xEB) continue;
    uint32_t a = uint32_t{b[i]} | uint32_t{b[i + 1]} << 8 | uint32_t{b[i + 2]} << 16;
    // The operand counts words from 8 bytes past the instruction: 2 at block offset 0 becomes 4.
    // Storing three bytes drops any carry.
    a = ((a << 2) + (offset + static_cast<uint32_t>(i) + 8)) >> 2;
    b[i] = static_cast<uint8_t>(a);
    b[i + 1] = static_cast<uint8_t>(a >> 8);
    b[i + 2] = static_cast<uint8_t>(a >> 16);
  }
  return i;
}

size_t encode_arm_thumb(uint32_t offset, uint8_t* b, size_t n) {
  if (n < 4) return 0;
  size_t i = 0;
  for (;;) {
    if ((b[i + 1] & 0xF8) == 0xF0 && (b[i + 3] & 0xF8) == 0xF8) {
      uint32_t src = (uint32_t{b[i + 1]} & 7) << 19 | uint32_t{b[i]} << 11 |
                     (uint32_t{b[i + 3]} & 7) << 8 | b[i + 2];
      uint32_t dest = ((src << 1) + (offset + static_cast<uint32_t>(i) + 4)) >> 1;
      b[i + 1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 7));
      b[i] = static_cast<uint8_t>(dest >> 11);
      b[i + 3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 7));
      b[i + 2] = static_cast<uint8_t>(dest);
      i += 2;
    }
    i += 2;
    if (i + 4 > n) break;
  }
  return i;
}

size_t encode_sparc(uint32_t offset, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w = read_be32(b + i);
    if ((w >> 22) != 0x100 && (w >> 22) != 0x1FF) continue;
    uint32_t v = ((w << 2) + (offset + static_cast<uint32_t>(i))) >> 2;
    // Bit 22 is copied into the bits above it, which makes the top ten bits 0x100 or 0x1FF, the
    // two forms accepted above.
    w = (0x40000000u - (v & 0x400000u)) | 0x40000000u | (v & 0x3FFFFFu);
    write_be32(b + i, w);
  }
  return i;
}

size_t BcjEncoder::convert(uint8_t* b, size_t n) {
  size_t done = 0;
  switch (filter_id) {
    case bcj_x86: done = encode_x86(offset, x86_history, b, n); break;
    case bcj_powerpc: done = encode_powerpc(offset, b, n); break;
    case bcj_ia64: done = encode_ia64(offset, b, n); break;
    case bcj_arm: done = encode_arm(offset, b, n); break;
    case bcj_arm_thumb: done = encode_arm_thumb(offset, b, n); break;
    case bcj_sparc: done = encode_sparc(offset, b, n); break;
    default: done = n; break;
  }
  offset += static_cast<uint32_t>(done);
  return done;
}

void bcj_encode(uint8_t filter_id, std::vector<uint8_t>& data) {
  BcjEncoder e(filter_id);
  e.convert(data.data(), data.size());
}

}  // namespace writer
}  // namespace unpack
