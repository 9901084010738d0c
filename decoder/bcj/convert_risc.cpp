// Branch converters for the fixed-width instruction sets: PowerPC (0x05),
// IA-64 (0x06), ARM (0x07), ARM-Thumb (0x08) and SPARC (0x09). Each steps
// through its range in fixed units from the start; every range begins at a
// block offset that is a multiple of the step, because blocks start at
// offset 0 and every processed count is a multiple of the step. On a match
// the absolute target that the producer stored becomes a displacement again:
// the target minus the instruction's block offset (plus a bias of 8 for ARM
// and 4 for ARM-Thumb, the distance the pipeline's PC runs ahead).
//
// All address arithmetic is unsigned 32-bit and wraps; an index i takes part
// as its low 32 bits.
#include <cstddef>
#include <cstdint>

#include "bcj/byte_order.h"
#include "bcj/filter_stage.h"

namespace unpack {
namespace {

// Indexed by the 5-bit bundle template: a mask of the instruction slots that
// may hold an IP-relative branch (bit k stands for slot k), the branch-unit
// slots of the templates that have them.
constexpr uint8_t ia64_branch_slots[32] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0,
};

inline uint32_t low32(size_t i) { return static_cast<uint32_t>(i); }

}  // namespace

// PowerPC: "bl" (primary opcode 18, AA = 0, LK = 1), big-endian words.
size_t convert_powerpc(BcjFilterStage& stage, uint8_t* b, size_t n) {
  const uint32_t p = stage.convert_offset;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t w = bcj::load_be32(b + i);
    if ((w & 0xFC000003) != 0x48000001) continue;
    w = (((w & 0x03FFFFFC) - (p + low32(i))) & 0x03FFFFFC) | 0x48000001;
    bcj::store_be32(b + i, w);
  }
  return i;
}

// IA-64: 16-byte little-endian bundles of a 5-bit template and three 41-bit
// slots starting at bits 5, 46 and 87. A slot is an IP-relative branch when
// its opcode (bits 37-40) is 5 and bits 9-11 are zero; its 21-bit immediate
// (bits 13-32 and the sign in bit 36) counts bundles.
size_t convert_ia64(BcjFilterStage& stage, uint8_t* b, size_t n) {
  const uint32_t p = stage.convert_offset;
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const uint32_t mask = ia64_branch_slots[b[i] & 0x1F];
    if (mask == 0) continue;
    for (uint32_t k = 0; k < 3; ++k) {
      if (((mask >> k) & 1) == 0) continue;
      const uint32_t s = 5 + 41 * k;
      const uint32_t q = s >> 3;  // byte 0, 5 or 10 of the bundle
      const uint32_t r = s & 7;   // bit 5, 6 or 7 of that byte
      uint8_t* field = b + i + q;

      // The slot's 41 bits and the low bits of the next slot, which pass
      // through unchanged.
      uint64_t v = 0;
      for (uint32_t m = 0; m < 6; ++m) v |= uint64_t{field[m]} << (8 * m);
      uint64_t norm = v >> r;
      if (((norm >> 37) & 0xF) != 5 || ((norm >> 9) & 7) != 0) continue;

      uint32_t a = static_cast<uint32_t>(((norm >> 13) & 0xFFFFF) | (((norm >> 36) & 1) << 20));
      a = ((a << 4) - (p + low32(i))) >> 4;
      norm &= 0xFFFFFFEE00001FFF;  // clear bits 13-32 and 36
      norm |= (uint64_t{a & 0xFFFFF} << 13) | (uint64_t{a & 0x100000} << 16);
      v = (v & ((uint64_t{1} << r) - 1)) | (norm << r);
      for (uint32_t m = 0; m < 6; ++m) field[m] = static_cast<uint8_t>(v >> (8 * m));
    }
  }
  return i;
}

// ARM: BL with condition AL (top byte 0xEB of a little-endian word) and a
// 24-bit word offset.
size_t convert_arm(BcjFilterStage& stage, uint8_t* b, size_t n) {
  const uint32_t p = stage.convert_offset + 8;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    if (b[i + 3] != 0xEB) continue;
    uint32_t a = bcj::load_le32(b + i) & 0x00FFFFFF;
    a = ((a << 2) - (p + low32(i))) >> 2;
    bcj::store_le32(b + i, (a & 0x00FFFFFF) | 0xEB000000);
  }
  return i;
}

// ARM-Thumb: the two-halfword BL pair (F000 and F800 patterns) with a 22-bit
// halfword offset split 11/11 across the pair. Pairs start at any halfword;
// after a conversion the scan skips the pair's second halfword.
size_t convert_arm_thumb(BcjFilterStage& stage, uint8_t* b, size_t n) {
  if (n < 4) return 0;
  const uint32_t p = stage.convert_offset + 4;
  size_t i = 0;
  do {
    if ((b[i + 1] & 0xF8) == 0xF0 && (b[i + 3] & 0xF8) == 0xF8) {
      uint32_t src = (uint32_t{b[i + 1] & 7u} << 19) | (uint32_t{b[i]} << 11) |
                     (uint32_t{b[i + 3] & 7u} << 8) | b[i + 2];
      const uint32_t dest = ((src << 1) - (p + low32(i))) >> 1;
      b[i + 1] = static_cast<uint8_t>(0xF0 | ((dest >> 19) & 7));
      b[i] = static_cast<uint8_t>(dest >> 11);
      b[i + 3] = static_cast<uint8_t>(0xF8 | ((dest >> 8) & 7));
      b[i + 2] = static_cast<uint8_t>(dest);
      i += 2;
    }
    i += 2;
  } while (i + 4 <= n);
  return i;
}

// SPARC: CALL (format bits 01) whose 30-bit displacement has its top eight
// bits all zero or all one; big-endian words.
size_t convert_sparc(BcjFilterStage& stage, uint8_t* b, size_t n) {
  const uint32_t p = stage.convert_offset;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t w = bcj::load_be32(b + i);
    const uint32_t top = w >> 22;
    if (top != 0x100 && top != 0x1FF) continue;
    uint32_t v = ((w << 2) - (p + low32(i))) >> 2;
    // Bits 31-30 become 01, bits 29-22 copies of bit 22, bits 21-0 from v.
    w = (0x40000000 - (v & 0x400000)) | 0x40000000 | (v & 0x3FFFFF);
    bcj::store_be32(b + i, w);
  }
  return i;
}

}  // namespace unpack
