// The writer's branch converters against the documented conversion
// examples. Each example gives the bytes before and after the decoding
// direction; the encoder must map the "after" bytes back to the "before"
// bytes, with the same processed count.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bcj_encoders.h"

namespace unpack {
namespace writer {
namespace {

using Bytes = std::vector<uint8_t>;

// One known conversion. The offset is the position of the first byte in the filtered data, and
// processed is the count the converter must return. It can be smaller than the array when the last
// bytes cannot be decided yet: x86_top_byte_not_edge finishes 3 of its 7 bytes.
struct BcjExample {
  const char* name;
  uint8_t filter;
  uint32_t offset;
  Bytes original;   // as the block's producer saw it (decoder output)
  Bytes converted;  // as stored (decoder input)
  size_t processed;
};

// Converts b in place and returns the processed count. Only x86 reads and updates history. An id
// without a case of its own is run as SPARC, so a new filter needs a case here before it gets an
// example.
size_t run_encoder(uint8_t filter, uint32_t offset, Bytes& b, uint32_t& history) {
  switch (filter) {
    case bcj_x86: return encode_x86(offset, history, b.data(), b.size());
    case bcj_powerpc: return encode_powerpc(offset, b.data(), b.size());
    case bcj_ia64: return encode_ia64(offset, b.data(), b.size());
    case bcj_arm: return encode_arm(offset, b.data(), b.size());
    case bcj_arm_thumb: return encode_arm_thumb(offset, b.data(), b.size());
    default: return encode_sparc(offset, b.data(), b.size());
  }
}

// Template-0x16 IA-64 bundle with three opcode-5 slots: slot 0 immediate
// 0x10, slot 1 with bit 9 set, slot 2 immediate 0 (before decoding); the
// decoded bundle has slot 0 at 0x0E and slot 2 at 0xFFFFE with bit 36 set.
Bytes ia64_bundle(uint8_t templ, uint32_t imm0, uint32_t imm2) {
  uint8_t b[16] = {};
  auto put_slot = [&b](unsigned k, uint64_t slot) {
    // The 5 template bits come first, so the 41-bit slots start at bits 5, 46 and 87, and the last
    // one ends at bit 127.
    unsigned s = 5 + 41 * k;
    for (unsigned bit = 0; bit < 41; ++bit)
      if ((slot >> bit) & 1) b[(s + bit) / 8] |= static_cast<uint8_t>(1u << ((s + bit) % 8));
  };
  // Opcode 5 sits in bits 37 to 40. The 21-bit immediate is split: its low 20 bits start at bit 13
  // and its top bit is bit 36.
  auto branch = [](uint32_t imm) {
    return (uint64_t{5} << 37) | (uint64_t{imm & 0xFFFFF} << 13) | (uint64_t{(imm >> 20) & 1} << 36);
  };
  // Slot 0 shares this byte and put_slot only ORs bits in, so assigning the template afterwards
  // would erase the slot's low three bits.
  b[0] = templ;
  put_slot(0, branch(imm0));
  // The same in the original and the converted bundle, so an example fails if the converter
  // touches this slot.
  put_slot(1, (uint64_t{5} << 37) | (1u << 9) | (uint64_t{0x77} << 13));
  put_slot(2, branch(imm2));
  return Bytes(b, b + 16);
}

// Encoding turns relative targets into absolute ones. In x86_call_p0 the target counts from the
// end of the 5-byte instruction, so 0xFB becomes 0x100. In arm_p100 it counts in words from 8
// bytes ahead: -0x32 words is -0xC8, plus 0x108 gives 0x40, stored as 0x10. In ia64_template16 the
// offset 0x20 adds 2 bundles, so 0x1FFFFE wraps to 0 in 21 bits.
std::vector<BcjExample> examples() {
  return {
      {"x86_call_p0", bcj_x86, 0, {0xE8, 0xFB, 0, 0, 0}, {0xE8, 0x00, 0x01, 0, 0}, 5},
      {"x86_negative_result", bcj_x86, 0x1000, {0xE8, 0xFB, 0xF0, 0xFF, 0xFF},
       {0xE8, 0x00, 0x01, 0, 0}, 5},
      {"x86_top_byte_not_edge", bcj_x86, 0, {0xE8, 0x12, 0x34, 0x56, 0xCC, 0, 0},
       {0xE8, 0x12, 0x34, 0x56, 0xCC, 0, 0}, 3},
      {"x86_xor_correction", bcj_x86, 0, {0xE8, 0xE8, 0xFD, 0xFF, 0xFE, 0x00},
       {0xE8, 0xE8, 0x02, 0x00, 0x01, 0x00}, 6},
      {"x86_carry_into_bit24", bcj_x86, 0xFFFFFFF0u, {0xE8, 0x0A, 0, 0, 0xFF, 0xAA},
       {0xE8, 0xFF, 0xFF, 0xFF, 0x00, 0xAA}, 5},
      {"x86_negative_operand", bcj_x86, 0, {0xE8, 0xFA, 0xFF, 0xFF, 0xFF, 0},
       {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 5},
      {"x86_inside_operand", bcj_x86, 0, {0xE8, 0xE3, 0, 0, 0, 0}, {0xE8, 0xE8, 0, 0, 0, 0}, 5},
      {"powerpc_p100", bcj_powerpc, 0x100, {0x48, 0, 0, 0x01}, {0x48, 0, 0x01, 0x01}, 4},
      {"powerpc_second_word", bcj_powerpc, 0,
       {0x48, 0, 0, 0x01, 0, 0, 0, 0, 0x48, 0, 0, 0xF9},
       {0x48, 0, 0, 0x01, 0, 0, 0, 0, 0x48, 0, 0x01, 0x01}, 12},
      {"powerpc_lk_clear", bcj_powerpc, 0, {0x48, 0, 0x01, 0}, {0x48, 0, 0x01, 0}, 4},
      {"powerpc_aa_set", bcj_powerpc, 0, {0x4B, 0, 0x01, 0x03}, {0x4B, 0, 0x01, 0x03}, 4},
      {"arm_p0", bcj_arm, 0, {0x0E, 0, 0, 0xEB}, {0x10, 0, 0, 0xEB}, 4},
      {"arm_p100", bcj_arm, 0x100, {0xCE, 0xFF, 0xFF, 0xEB}, {0x10, 0, 0, 0xEB}, 4},
      {"thumb_p0", bcj_arm_thumb, 0, {0x00, 0xF0, 0x0E, 0xF8}, {0x00, 0xF0, 0x10, 0xF8}, 4},
      {"thumb_p40", bcj_arm_thumb, 0x40, {0xFF, 0xF7, 0xEE, 0xFF}, {0x00, 0xF0, 0x10, 0xF8}, 4},
      {"thumb_halfword_boundary", bcj_arm_thumb, 0, {0, 0, 0x00, 0xF0, 0x0D, 0xF8},
       {0, 0, 0x00, 0xF0, 0x10, 0xF8}, 6},
      {"thumb_n5_no_match", bcj_arm_thumb, 0, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 2},
      {"thumb_n4_no_match", bcj_arm_thumb, 0, {1, 2, 3, 4}, {1, 2, 3, 4}, 2},
      {"sparc_p20", bcj_sparc, 0x20, {0x40, 0, 0, 0x08}, {0x40, 0, 0, 0x10}, 4},
      {"sparc_p100", bcj_sparc, 0x100, {0x7F, 0xFF, 0xFF, 0xD0}, {0x40, 0, 0, 0x10}, 4},
      {"sparc_not_call", bcj_sparc, 0, {0x40, 0x80, 0, 0}, {0x40, 0x80, 0, 0}, 4},
      {"ia64_template10", bcj_ia64, 0x10,
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x0F, 0x00, 0x50},
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x50}, 16},
      {"ia64_template16", bcj_ia64, 0x20, ia64_bundle(0x16, 0x0E, 0x1FFFFE),
       ia64_bundle(0x16, 0x10, 0), 16},
      {"ia64_template05", bcj_ia64, 0, ia64_bundle(0x05, 0x10, 0x20), ia64_bundle(0x05, 0x10, 0x20),
       16},
      {"short_ranges", bcj_ia64, 0, Bytes(15, 0x16), Bytes(15, 0x16), 0},
  };
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of BcjExample;
// without it a failure shows raw bytes instead of the name.
void PrintTo(const BcjExample& e, std::ostream* os) { *os << e.name; }

class BcjEncoderTest : public ::testing::TestWithParam<BcjExample> {};

TEST_P(BcjEncoderTest, MapsTheDecodedExampleBackToItsInput) {
  const BcjExample& e = GetParam();
  Bytes b = e.original;
  uint32_t history = 0;
  EXPECT_EQ(run_encoder(e.filter, e.offset, b, history), e.processed);
  EXPECT_EQ(b, e.converted);
}

INSTANTIATE_TEST_SUITE_P(Examples, BcjEncoderTest, ::testing::ValuesIn(examples()),
                         [](const auto& info) { return std::string(info.param.name); });

// An unconverted E8 three bytes before the next unexamined byte is
// remembered for the next call.
TEST(BcjEncoderPieces, X86SavesTheHistoryOfSkippedCandidates) {
  // The operand's top byte is 0xCC, neither 0x00 nor 0xFF, so the E8 at index 0 stays as it is.
  // The scan stops at index 3, and the candidate three bytes back is expected as history 4.
  Bytes b = {0xE8, 0x12, 0x34, 0x56, 0xCC, 0, 0};
  uint32_t history = 0;
  EXPECT_EQ(encode_x86(0, history, b.data(), b.size()), 3u);
  EXPECT_EQ(history, 4u);
  // Four bytes cannot hold a 5-byte instruction, so nothing is processed and the history from the
  // earlier call must survive unchanged.
  Bytes four = {0xE8, 0, 0, 0};
  history = 5;
  EXPECT_EQ(encode_x86(0, history, four.data(), four.size()), 0u);
  EXPECT_EQ(history, 5u);
}

// The x86 history carries across calls: converting in pieces of any size
// (offering the unprocessed tail again) equals converting at once.
TEST(BcjEncoderPieces, SplitConversionEqualsWhole) {
  Bytes data;
  uint32_t seed = 7;
  for (int i = 0; i < 5000; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint8_t v = static_cast<uint8_t>(seed >> 24);
    // About one byte in eight becomes E8 or E9 and almost half become 0, so operands with a top
    // byte of 0 are frequent. The fixed seed makes each run use the same data.
    data.push_back((seed & 0x700) == 0 ? static_cast<uint8_t>(0xE8 | (v & 1)) : ((seed & 0x800) ? 0 : v));
  }
  for (uint8_t filter : {bcj_x86, bcj_powerpc, bcj_ia64, bcj_arm, bcj_arm_thumb, bcj_sparc}) {
    Bytes whole = data;
    BcjEncoder all(filter);
    // The count may fall short of the full size; the tail after it stays unconverted in whole.
    size_t done_all = all.convert(whole.data(), whole.size());
    for (size_t piece : {1u, 3u, 7u, 64u}) {
      Bytes split = data;
      // The encoder carries state from call to call, so each piece size needs a fresh one.
      BcjEncoder e(filter);
      size_t start = 0;
      // The end moves on by one piece even if nothing was processed, so the offered range grows
      // until the converter can decide. With 1-byte pieces x86 needs at least five calls before
      // its first instruction fits.
      for (size_t end = piece; start < split.size(); end += piece) {
        end = std::min(end, split.size());
        start += e.convert(split.data() + start, end - start);
        // An undecided tail keeps start below the size, so the loop condition alone would never
        // end it.
        if (end == split.size()) break;
      }
      EXPECT_EQ(start, done_all) << int(filter) << " piece " << piece;
      EXPECT_EQ(split, whole) << int(filter) << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace writer
}  // namespace unpack
