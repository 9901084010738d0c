// Branch converters: fixed examples per instruction set, splitting a range
// across calls, and the x86 scan against a byte-at-a-time transcription of
// its rules right up against an unreadable page.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bcj/filter_stage.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using Converter = size_t (*)(BcjFilterStage&, uint8_t*, size_t);

// Turns pairs of hex digits into bytes: value gathers two digits, then is stored and cleared.
// Either letter case works, and empty text gives an empty vector. The digits must come in pairs,
// because a lone last digit never reaches out.
Bytes hex(const char* text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ' ') continue;
    // Digits sort before letters in ASCII, so one comparison separates them. Setting bit 0x20
    // folds a letter to lower case: 'E' becomes 'e', and 'e' - 'a' + 10 is 14.
    value = value * 16 + static_cast<unsigned>(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// Sets the fields directly rather than through prepare, which resets offset and history to zero.
// Tests can so begin in the middle of a block, with leftover x86 history, or with filter_id 0.
BcjFilterStage make_stage(uint32_t filter_id, uint32_t offset, uint32_t history = 0) {
  BcjFilterStage stage;
  std::memset(&stage, 0, sizeof stage);
  stage.filter_id = filter_id;
  stage.convert_offset = offset;
  stage.x86_history = history;
  return stage;
}

struct X86Case {
  const char* what;
  // Block offset of the first input byte; the converter subtracts each instruction's address,
  // counted from here, from its operand.
  uint32_t offset;
  uint32_t history_in;
  const char* input;
  const char* expected;
  // Bytes the converter reports as final. The rest is a tail that must be offered again once more
  // bytes follow it.
  size_t processed;
  // History measured from the end of the processed bytes, ready to be history_in of the next
  // range.
  uint32_t history_out;
};

TEST(BcjConverters, X86Examples) {
  // In the plain call row, E8 at offset 0 has the little-endian operand 0x100. The next
  // instruction starts at 5, so the result is 0x100 - 5 = 0xFB. With offset 0x1000 the same bytes
  // give 0x100 - 0x1005 = 0xFFFFF0FB.
  const X86Case cases[] = {
      {"four bytes or fewer: nothing, history kept", 0, 5, "E8 00 01 00", "E8 00 01 00", 0, 5},
      {"empty range", 0, 2, "", "", 0, 2},
      {"call converted", 0, 0, "E8 00 01 00 00", "E8 FB 00 00 00", 5, 0},
      {"negative result", 0x1000, 0, "E8 00 01 00 00", "E8 FB F0 FF FF", 5, 0},
      {"operand top byte not 00/FF: left, marked", 0, 0, "E8 12 34 56 CC 00 00",
       "E8 12 34 56 CC 00 00", 3, 4},
      {"marked E8 then converted E8 with one correction", 0, 0, "E8 E8 02 00 01 00",
       "E8 E8 FD FF FE 00", 6, 0},
      {"carry into bit 24 sign-extends", 0xFFFFFFF0, 0, "E8 FF FF FF 00 AA",
       "E8 0A 00 00 FF AA", 5, 0},
      {"negative operand stays negative", 0, 0, "E8 FF FF FF FF 00", "E8 FA FF FF FF 00", 5, 0},
      {"E8 inside a converted operand is not examined", 0, 0, "E8 E8 00 00 00 00",
       "E8 E3 00 00 00 00", 5, 0},
      {"E9 (jump) converted like E8", 0, 0, "E9 00 01 00 00", "E9 FB 00 00 00", 5, 0},
      {"E8 at n - 5 converted: whole range processed", 0, 0, "00 00 E8 00 00 00 00",
       "00 00 E8 F9 FF FF FF", 7, 0},
      {"E8 at n - 4 waits for the next call", 0, 0, "00 00 00 E8 00 00 00",
       "00 00 00 E8 00 00 00", 3, 0},
      // A byte just before this range was an unconverted E8 (history 1): the
      // candidate at 0 carries that E8's top operand byte 00 at index 3.
      {"carried history suppresses a candidate", 0, 1, "E8 00 00 00 00 00",
       "E8 00 00 00 00 00", 2, 6},
      {"carried history that has shifted out", 0, 4, "00 E8 00 01 00 00",
       "00 E8 FA 00 00 00", 6, 0},
      {"offset term uses the range's block offset", 0x10, 0, "90 90 E8 00 01 00 00",
       "90 90 E8 E9 00 00 00", 7, 0},
  };
  for (const X86Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = hex(c.input);
    BcjFilterStage stage = make_stage(bcj_filter_x86, c.offset, c.history_in);
    EXPECT_EQ(convert_x86(stage, data.data(), data.size()), c.processed);
    EXPECT_EQ(data, hex(c.expected));
    EXPECT_EQ(stage.x86_history, c.history_out);
    // The converter reads the offset but leaves it alone; moving it forward is the job of
    // convert_range.
    EXPECT_EQ(stage.convert_offset, c.offset);
  }
}

struct RiscCase {
  const char* what;
  Converter convert;
  uint32_t offset;
  const char* input;
  const char* expected;
  size_t processed;
};

TEST(BcjConverters, RiscExamples) {
  // A unit counts as processed whether or not it matched, so the number depends on whole units.
  // Worked rows: ARM's 0x10 words are 0x40 bytes, minus address 0 and 8 more gives 0x38, or 0x0E
  // words. SPARC's 0x10 words at 0x20 give 0x40 - 0x20 = 0x20 bytes, or 8 words.
  const RiscCase cases[] = {
      // PowerPC: "bl" in big-endian words.
      {"ppc shorter than a word", convert_powerpc, 0x100, "48 00 01", "48 00 01", 0},
      {"ppc bl", convert_powerpc, 0x100, "48 00 01 01", "48 00 00 01", 4},
      {"ppc second bl at i = 8", convert_powerpc, 0, "48 00 00 01 00 00 00 00 48 00 01 01",
       "48 00 00 01 00 00 00 00 48 00 00 F9", 12},
      {"ppc LK clear", convert_powerpc, 0x100, "48 00 01 00", "48 00 01 00", 4},
      {"ppc AA set", convert_powerpc, 0x100, "4B 00 01 03", "4B 00 01 03", 4},
      {"ppc partial word left", convert_powerpc, 0x100, "48 00 01 01 48 00 01",
       "48 00 00 01 48 00 01", 4},
      // IA-64: 16-byte bundles.
      {"ia64 shorter than a bundle", convert_ia64, 0x10,
       "10 00 00 00 00 00 00 00 00 00 00 00 00 10 00", "10 00 00 00 00 00 00 00 00 00 00 00 00 10 00",
       0},
      {"ia64 template 10, slot 2", convert_ia64, 0x10,
       "10 00 00 00 00 00 00 00 00 00 00 00 00 10 00 50",
       "10 00 00 00 00 00 00 00 00 00 00 00 F0 0F 00 50", 16},
      // Slot 0: immediate 0x10 becomes 0x0E; slot 1 has bit 9 set and stays;
      // slot 2: immediate 0 becomes 0xFFFFE with the sign bit 36 set.
      {"ia64 template 16, three slots", convert_ia64, 0x20,
       "16 00 40 00 00 14 80 80 00 00 28 00 00 00 00 50",
       "16 00 38 00 00 14 80 80 00 00 28 00 E0 FF FF 58", 16},
      {"ia64 template without branch slots", convert_ia64, 0x10,
       "0F 00 00 00 00 00 00 00 00 00 00 00 00 10 00 50",
       "0F 00 00 00 00 00 00 00 00 00 00 00 00 10 00 50", 16},
      {"ia64 template 1F", convert_ia64, 0x10,
       "1F 00 00 00 00 00 00 00 00 00 00 00 00 10 00 50",
       "1F 00 00 00 00 00 00 00 00 00 00 00 00 10 00 50", 16},
      {"ia64 second bundle at i = 16", convert_ia64, 0,
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 "
       "10 00 50 AA",
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 F0 "
       "0F 00 50 AA",
       32},
      // ARM: BL with condition AL.
      {"arm shorter than a word", convert_arm, 0, "10 00 00", "10 00 00", 0},
      {"arm bl", convert_arm, 0, "10 00 00 EB", "0E 00 00 EB", 4},
      {"arm bl, negative", convert_arm, 0x100, "10 00 00 EB", "CE FF FF EB", 4},
      {"arm other condition", convert_arm, 0, "10 00 00 0B", "10 00 00 0B", 4},
      // ARM-Thumb: the BL halfword pair.
      {"thumb shorter than a pair", convert_arm_thumb, 0, "00 F0 10", "00 F0 10", 0},
      {"thumb bl", convert_arm_thumb, 0, "00 F0 10 F8", "00 F0 0E F8", 4},
      {"thumb bl, negative", convert_arm_thumb, 0x40, "00 F0 10 F8", "FF F7 EE FF", 4},
      {"thumb pair at a halfword boundary", convert_arm_thumb, 0, "00 00 00 F0 10 F8",
       "00 00 00 F0 0D F8", 6},
      {"thumb n = 5, no match", convert_arm_thumb, 0, "00 00 00 00 00", "00 00 00 00 00", 2},
      {"thumb n = 4, no match", convert_arm_thumb, 0, "00 00 00 00", "00 00 00 00", 2},
      {"thumb scan stops at an odd tail", convert_arm_thumb, 0, "00 F0 00 F0 00 F8 00",
       "00 F0 FF F7 FD FF 00", 6},
      // SPARC: CALL.
      {"sparc shorter than a word", convert_sparc, 0x20, "40 00 00", "40 00 00", 0},
      {"sparc call", convert_sparc, 0x20, "40 00 00 10", "40 00 00 08", 4},
      {"sparc call, negative", convert_sparc, 0x100, "40 00 00 10", "7F FF FF D0", 4},
      {"sparc negative displacement in", convert_sparc, 0x10, "7F FF FF F0", "7F FF FF EC", 4},
      {"sparc displacement too wide", convert_sparc, 0x20, "40 80 00 00", "40 80 00 00", 4},
  };
  for (const RiscCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = hex(c.input);
    // 0x55 is a marker: these converters have no use for the x86 history, and the last check of
    // the loop shows that they left it as it was.
    BcjFilterStage stage = make_stage(0, c.offset, 0x55);
    EXPECT_EQ(c.convert(stage, data.data(), data.size()), c.processed);
    EXPECT_EQ(data, hex(c.expected));
    EXPECT_EQ(stage.convert_offset, c.offset);
    EXPECT_EQ(stage.x86_history, 0x55u);
  }
}

// One call of convert_range, which picks the converter by filter_id and moves both the cursor and
// the block offset by the bytes processed.
struct RangeCase {
  const char* what;
  uint32_t filter_id;
  uint32_t offset_in;
  const char* input;  // the first two bytes lie before the cursor
  const char* expected;
  size_t cursor_out;
  uint32_t offset_out;
};

TEST(BcjConverters, ConvertRangeAdvancesCursorAndOffset) {
  // In the x86 wrap row the E8 is at range index 2, so its next instruction is at 0xFFFFFFFE + 2 +
  // 5 = 5 modulo 2^32, and operand 0 becomes -5. Seven bytes are processed: the cursor goes from 2
  // to 9 and the offset wraps to 5.
  const RangeCase cases[] = {
      // The BL at range index 4 sits at block offset 0 after the wrap.
      {"arm across the wrap", bcj_filter_arm, 0xFFFFFFFC, "EB EB 00 00 00 00 10 00 00 EB",
       "EB EB 00 00 00 00 0E 00 00 EB", 10, 4},
      {"x86 across the wrap", bcj_filter_x86, 0xFFFFFFFE, "E8 E8 90 90 E8 00 00 00 00 11 22 33",
       "E8 E8 90 90 E8 FB FF FF FF 11 22 33", 9, 5},
      {"x86 leaves a tail", bcj_filter_x86, 100, "E8 E8 90 90 90 90 90 90", "E8 E8 90 90 90 90 90 90",
       4, 102},
      {"no converter selected", 0, 7, "E8 E8 E8 00 00 00 00", "E8 E8 E8 00 00 00 00", 2, 7},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data = hex(c.input);
    BcjFilterStage stage = make_stage(c.filter_id, c.offset_in);
    // The bytes before the cursor are already final. Several rows put E8 or EB there, so a
    // converter that started too early would change them or the result.
    size_t cursor = 2;
    stage.convert_range(data.data(), cursor, data.size());
    EXPECT_EQ(data, hex(c.expected));
    EXPECT_EQ(cursor, c.cursor_out);
    EXPECT_EQ(stage.convert_offset, c.offset_out);
  }
}

// Bytes that make every converter's patterns common.
Bytes branchy_bytes(std::mt19937& rng, size_t n) {
  static const uint8_t alphabet[] = {0x00, 0xFF, 0xE8, 0xE9, 0xEB, 0xF0, 0xF8, 0x48,
                                     0x40, 0x7F, 0x01, 0x10, 0x16, 0x50, 0x14, 0x02};
  Bytes out(n);
  for (uint8_t& byte : out) {
    // Picks 0 to 15 take a byte from the alphabet and 16 to 23 a random one, so about two bytes in
    // three come from the list.
    const uint32_t pick = rng() % 24;
    byte = pick < sizeof alphabet ? alphabet[pick] : static_cast<uint8_t>(rng());
  }
  return out;
}

// Branchy bytes with the converter's own pattern planted in about three
// units out of four, so that every range has conversions in it.
Bytes sample_code(uint32_t id, std::mt19937& rng, size_t n) {
  Bytes b = branchy_bytes(rng, n);
  // Plants go where the converter looks for instructions: every 16-byte bundle, every halfword, or
  // every 4-byte word. x86 has no alignment and no case below; the E8, E9, 00 and FF of the
  // alphabet supply its calls.
  const size_t unit = id == bcj_filter_ia64 ? 16 : id == bcj_filter_arm_thumb ? 2 : 4;
  // The bound keeps the furthest write, b[i + 15] of an IA-64 bundle, inside the buffer for every
  // filter.
  for (size_t i = 0; i + 16 <= n; i += unit) {
    if (rng() % 4 == 0) continue;
    const uint32_t bits = rng();
    switch (id) {
      case bcj_filter_powerpc:  // bl: opcode 18, AA 0, LK 1
        b[i] = static_cast<uint8_t>(0x48 | (bits & 3));
        b[i + 3] = static_cast<uint8_t>((b[i + 3] & 0xFC) | 1);
        break;
      case bcj_filter_ia64:  // a branch template, slot 2 opcode 5, bits 9-11 clear
        // Keeps the top three bits of the byte and draws the five template bits from 0x10 to 0x1F.
        b[i] = static_cast<uint8_t>((b[i] & 0xE0) | (0x10 + bits % 16));
        b[i + 12] &= 0xF8;
        b[i + 15] = static_cast<uint8_t>((b[i + 15] & 0x0F) | 0x50);
        break;
      case bcj_filter_arm:
        b[i + 3] = 0xEB;
        break;
      case bcj_filter_arm_thumb:
        // Plants overlap, since units are two bytes apart and a pair takes four. A plant at i + 2
        // replaces this one's second half with F0 to F7, so a pair stays complete where the next
        // unit is skipped.
        b[i + 1] = static_cast<uint8_t>(0xF0 | (bits & 7));
        b[i + 3] = static_cast<uint8_t>(0xF8 | ((bits >> 3) & 7));
        break;
      case bcj_filter_sparc:  // call with a displacement of either sign
        b[i] = (bits & 1) ? 0x40 : 0x7F;
        // The top two bits of the second byte must agree with the sign chosen for the first.
        // Otherwise the displacement is too wide and the word is left alone, as with 40 80 00 00
        // in RiscExamples.
        b[i + 1] = static_cast<uint8_t>((bits & 1) ? (b[i + 1] & 0x3F) : (b[i + 1] | 0xC0));
        break;
      default:
        break;
    }
  }
  return b;
}

// Converts bytes[0, n) through convert_range in calls that end at the given
// points, re-offering each call's unprocessed tail; returns the final cursor.
size_t convert_in_pieces(BcjFilterStage& stage, Bytes& bytes, const std::vector<size_t>& ends) {
  size_t cursor = 0;
  for (size_t end : ends) {
    if (end < cursor) continue;
    // Moves cursor past the bytes that are now final. The next call starts there, so an
    // instruction cut by this end is seen again with its missing bytes.
    stage.convert_range(bytes.data(), cursor, end);
  }
  return cursor;
}

TEST(BcjConverters, SplitRangeConvertsLikeWhole) {
  std::mt19937 rng(20261217);
  // Relies on the six filter ids being consecutive, with x86 first and SPARC last.
  for (uint32_t id = bcj_filter_x86; id <= bcj_filter_sparc; ++id) {
    // The second start offset makes the addresses wrap inside the range.
    for (uint32_t start_offset : {0u, 0xFFFFFF00u}) {
      SCOPED_TRACE("filter " + std::to_string(id) + " offset " + std::to_string(start_offset));
      // 301 is not a multiple of 2, 4 or 16, so every fixed-size unit leaves a tail. From
      // 0xFFFFFF00 the address reaches zero at byte 256.
      const Bytes original = sample_code(id, rng, 301);
      const size_t n = original.size();

      Bytes whole = original;
      BcjFilterStage whole_stage = make_stage(id, start_offset);
      const size_t whole_done = convert_in_pieces(whole_stage, whole, {n});
      // Without a conversion in the data, the comparisons below would hold for a converter that
      // does nothing.
      ASSERT_NE(whole, original) << "the data should contain convertible instructions";

      // Both ends are included: split 0 makes the first call empty, and split n offers the
      // leftover tail a second time.
      for (size_t split = 0; split <= n; ++split) {
        Bytes pieces = original;
        BcjFilterStage stage = make_stage(id, start_offset);
        ASSERT_EQ(convert_in_pieces(stage, pieces, {split, n}), whole_done) << "split " << split;
        ASSERT_EQ(pieces, whole) << "split " << split;
        ASSERT_EQ(stage.convert_offset, whole_stage.convert_offset);
        // Only the low three bits of the saved history ever take part.
        ASSERT_EQ(stage.x86_history & 7, whole_stage.x86_history & 7);
      }
      for (int trial = 0; trial < 200; ++trial) {
        std::vector<size_t> ends;
        for (size_t end = 0; end < n;) {
          // Steps of 0 to 18 bytes give empty calls, calls shorter than one instruction, and calls
          // just longer than an IA-64 bundle.
          end += rng() % 19;
          ends.push_back(end < n ? end : n);
        }
        // The loop has already pushed n, so this last call sees just the unconverted tail, and
        // must leave it and the cursor as they are.
        ends.push_back(n);
        Bytes pieces = original;
        BcjFilterStage stage = make_stage(id, start_offset);
        ASSERT_EQ(convert_in_pieces(stage, pieces, ends), whole_done) << "trial " << trial;
        ASSERT_EQ(pieces, whole) << "trial " << trial;
        ASSERT_EQ(stage.x86_history & 7, whole_stage.x86_history & 7);
      }
    }
  }
}

// The x86 rules one byte at a time, without a fast scan.
size_t x86_by_the_rules(uint32_t p, uint32_t& history, uint8_t* b, size_t n) {
  // Bit k of the history marks an unconverted E8 or E9 k + 1 bytes back. back[h] is the distance
  // to the oldest one marked, so b[i + 4 - back[h]] is that opcode's top operand byte. For h = 4
  // the distance is 3 and the byte is b[i + 1].
  static const uint32_t back[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  static const bool allowed[8] = {true, true, true, false, true, false, false, false};
  auto edge = [](uint32_t v) { return v == 0x00 || v == 0xFF; };
  // Keeps n - 4 below from wrapping around, and leaves the history untouched for the next call.
  if (n <= 4) return 0;
  uint32_t h = history;
  // Stands for index -1: i - r wraps to i + 1, so the incoming history counts from the byte just
  // before the range.
  size_t r = SIZE_MAX;
  size_t i = 0;
  // A candidate needs its opcode and four operand bytes, so the last index examined is n - 5.
  while (i < n - 4) {
    if ((b[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    const size_t d = i - r;
    if (d > 3) {
      h = 0;
    } else {
      // Ages the marks by the distance to the previous candidate; bits beyond the low three are
      // too old to matter.
      h = (h << (d - 1)) & 7;
      // Skips the candidate when the marks form a pattern that is not allowed, or when the earlier
      // opcode's top operand byte is 00 or FF. The skipped opcode is marked in its turn.
      if (h != 0 && (!allowed[h] || edge(b[i + 4 - back[h]]))) {
        r = i;
        h = (h << 1) | 1;
        ++i;
        continue;
      }
    }
    r = i;
    if (!edge(b[i + 4])) {
      h = (h << 1) | 1;
      ++i;
      continue;
    }
    uint32_t src = uint32_t{b[i + 1]} | uint32_t{b[i + 2]} << 8 | uint32_t{b[i + 3]} << 16 |
                   uint32_t{b[i + 4]} << 24;
    uint32_t dest;
    // Converts again while the byte shared with the marked opcode comes out as 00 or FF. For E8 E8
    // 02 00 01 00, src 0x00010002 - 6 = 0x0000FFFC has 00 in bits 16 to 23. Flipping the low 24
    // bits gives src 0x00FF0003, and minus 6 that is 0x00FEFFFD, stored as FD FF FE 00.
    for (;;) {
      dest = src - (p + static_cast<uint32_t>(i) + 5);
      if (h == 0) break;
      const uint32_t j = 8 * back[h];
      if (!edge((dest >> (24 - j)) & 0xFF)) break;
      src = dest ^ ((uint32_t{1} << (32 - j)) - 1);
    }
    // Copies bit 24 into the whole top byte, which therefore ends up 00 or FF. For example
    // 0x0100000A becomes 0xFF00000A.
    dest = (dest & 0x01FFFFFF) | (0u - (dest & 0x01000000));
    for (int k = 0; k < 4; ++k) b[i + 1 + k] = static_cast<uint8_t>(dest >> (8 * k));
    // Steps over the operand, so an E8 inside it is not examined. From n - 5 this lands exactly on
    // n. The next candidate is at least 5 away, which clears the history.
    i += 5;
  }
  const size_t d = i - r;
  // Restates the marks relative to the end of the processed bytes. An E8 skipped at 0 with
  // processing stopped at 3 gives 1 << 2 = 4.
  history = d > 3 ? 0 : h << (d - 1);
  return i;
}

// Two pages, the second unreadable: data placed to end at the boundary
// faults on any read past its end.
class GuardedPage {
 public:
  // Maps both pages readable and writable, then closes the second. A failed mapping leaves base_
  // null, which tests check through ok() before they place anything.
  GuardedPage() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
    if (base_ != nullptr) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  // Copies the bytes so that the last one is the last readable byte. They must fit in one page.
  // Each call reuses the same area, so a pointer from an earlier call then shows the new data.
  uint8_t* place(const Bytes& bytes) {
    uint8_t* at = base_ + page_ - bytes.size();
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

TEST(BcjConverters, X86ScanMatchesRulesAndStaysInRange) {
  GuardedPage guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937 rng(4242);
  for (int trial = 0; trial < 20000; ++trial) {
    // Lengths 0 to 95 include ranges too short to hold a candidate.
    const size_t n = rng() % 96;
    Bytes data(n);
    // Mostly sparse candidates, so the fast scan has long stretches to skip.
    const uint32_t density = 1 + rng() % 40;
    for (uint8_t& byte : data) {
      const uint32_t pick = rng() % (density + 3);
      // The filler stays below 0x80, so picks 0 and 1 are the sole source of candidates. They make
      // up half the bytes at density 1 and 2 in 43 at density 40.
      byte = pick == 0 ? 0xE8 : pick == 1 ? 0xE9 : pick == 2 ? (rng() & 1 ? 0x00 : 0xFF)
                                                            : static_cast<uint8_t>(rng() & 0x7F);
    }
    const uint32_t offset = rng();
    // Values up to 15 also set a bit above the three that count, to show that it does not
    // influence the conversion.
    uint32_t expected_history = rng() % 16;
    // Must come before x86_by_the_rules, which overwrites expected_history with the outgoing
    // value.
    BcjFilterStage stage = make_stage(bcj_filter_x86, offset, expected_history);
    Bytes expected = data;
    const size_t expected_done = x86_by_the_rules(offset, expected_history, expected.data(), n);

    uint8_t* placed = guard.place(data);
    // A read past placed + n touches the closed page and ends the test program, even if the result
    // would have been right.
    ASSERT_EQ(convert_x86(stage, placed, n), expected_done) << "trial " << trial;
    ASSERT_EQ(Bytes(placed, placed + n), expected) << "trial " << trial;
    ASSERT_EQ(stage.x86_history, expected_history) << "trial " << trial;
  }
}

TEST(BcjConverters, RiscConvertersStayInRange) {
  GuardedPage guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937 rng(99);
  const Converter converters[] = {convert_powerpc, convert_ia64, convert_arm, convert_arm_thumb,
                                  convert_sparc};
  for (Converter convert : converters) {
    // Up to 40 bytes covers two IA-64 bundles with a remainder, and every remainder of a word or
    // halfword.
    for (size_t n = 0; n <= 40; ++n) {
      Bytes data = branchy_bytes(rng, n);
      Bytes copy = data;
      BcjFilterStage stage = make_stage(0, 0x1000);
      BcjFilterStage copy_stage = stage;
      uint8_t* placed = guard.place(data);
      // The converter is compared with itself on an ordinary copy from an equal stage. This checks
      // that placement has no effect; the values themselves are checked in RiscExamples.
      EXPECT_EQ(convert(stage, placed, n), convert(copy_stage, copy.data(), n));
      EXPECT_EQ(Bytes(placed, placed + n), copy);
    }
  }
}

}  // namespace
}  // namespace unpack
