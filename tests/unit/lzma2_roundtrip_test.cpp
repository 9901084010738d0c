// Round trips of raw LZMA2 data made by the project's writer: every data
// kind, chunk class and property setting decodes to the original in all
// three dictionary modes and for every way of splitting input and output.
#include <gtest/gtest.h>

#include "decode_harness.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using writer::ChunkPlan;
using writer::ChunkPolicy;
using writer::EncoderStats;
using writer::Lzma2Options;
using writer::SymbolKind;

// Decodes raw in every mode and split and checks every result against the
// original; one-byte splits only for data small enough to keep it quick.
void expect_round_trip(const Bytes& original, const Bytes& raw, uint8_t dict_prop,
                       const std::string& what) {
  for (DictionaryMode mode : all_modes) {
    // SingleCall holds no window of its own: matches read back from the caller's output. So it
    // gets the original's size and one undivided run, while the other modes go through the
    // standard splits.
    if (mode == DictionaryMode::SingleCall) {
      Decoded r = decode_lzma2(raw, dict_prop, mode, Split{"whole", 0, 0}, original.size());
      EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << what << ", SingleCall";
      EXPECT_TRUE(r.output == original) << what << ", SingleCall";
      // Matching output alone would not show that the closing 0x00 control byte was read;
      // consuming all of raw does. For empty data that byte is all there is.
      EXPECT_EQ(r.input_consumed, raw.size()) << what;
      continue;
    }
    for (const Split& split : standard_splits()) {
      // A max_random of 0 must not pass for a tiny piece size, hence the extra test; 1 to 19 count
      // as fine.
      const bool fine_grained = split.input_piece == 1 || split.output_piece == 1 ||
                                (split.max_random != 0 && split.max_random < 20);
      if (original.size() > (600u << 10) && fine_grained) {
        continue;
      }
      Decoded r = decode_lzma2(raw, dict_prop, mode, split);
      EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << what << ", " << mode_name(mode) << ", " << split.name;
      EXPECT_EQ(r.output.size(), original.size()) << what << ", " << mode_name(mode) << ", " << split.name;
      EXPECT_TRUE(r.output == original) << what << ", " << mode_name(mode) << ", " << split.name;
      EXPECT_EQ(r.input_consumed, raw.size()) << what;
    }
  }
}

class Lzma2RoundTrip : public ::testing::Test {
};

TEST_F(Lzma2RoundTrip, DataKindsAndSizesAroundTheChunkLimits) {
  struct Case {
    const char* name;
    Bytes data;
  };
  // An LZMA chunk holds at most 2 MiB unpacked and a stored chunk at most 64 KiB, as sizes are
  // stored minus one in 21 and 16 bits. One byte more than either limit therefore needs a second
  // chunk.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"text 300 KiB", english_like_text(300 << 10, 1)},
      {"binary records 200 KiB", binary_records(200 << 10, 2)},
      {"incompressible 150 KiB (stored chunks)", random_bytes(150 << 10, 3)},
      {"one repeated byte 3 MiB", Bytes(3 << 20, 'z')},
      {"text just over 2 MiB (two LZMA chunks)", english_like_text((2 << 20) + 1, 4)},
      {"random 64 KiB exactly", random_bytes(1 << 16, 5)},
      {"random 64 KiB + 1", random_bytes((1 << 16) + 1, 6)},
  };
  for (const Case& c : cases) {
    Lzma2Options options;
    options.dict_prop = 18;  // 2 MiB
    std::vector<writer::ChunkInfo> chunks;
    Bytes raw = writer::lzma2_encode(c.data, options, nullptr, &chunks);
    expect_round_trip(c.data, raw, options.dict_prop, c.name);
  }
}

TEST_F(Lzma2RoundTrip, WindowSmallerThanTheData) {
  // A 4 KiB window wraps hundreds of times; matches reach across the wrap.
  Bytes text = english_like_text(1 << 20, 8);
  // These properties mean 4, 6 and 8 KiB, so one window size is not a power of two. At 1 MiB the
  // text is over the limit for fine-grained splits, which are skipped here.
  for (uint8_t prop : {0, 1, 2}) {
    Lzma2Options options;
    options.dict_prop = prop;
    expect_round_trip(text, writer::lzma2_encode(text, options), prop,
                      "dictionary property " + std::to_string(prop));
  }
}

TEST_F(Lzma2RoundTrip, EveryLiteralAndPositionSetting) {
  Bytes data = binary_records(48 << 10, 9);
  Bytes text = english_like_text(16 << 10, 10);
  data.insert(data.end(), text.begin(), text.end());
  for (uint32_t lc = 0; lc <= 4; ++lc) {
    // LZMA2 allows lc + lp up to 4, and the decoder rejects more. That leaves 15 pairs, or 75
    // settings with the five values of pb.
    for (uint32_t lp = 0; lc + lp <= 4; ++lp) {
      for (uint32_t pb = 0; pb <= 4; ++pb) {
        Lzma2Options options;
        options.dict_prop = 10;
        options.props = {lc, lp, pb};
        // Stored chunks make no use of lc, lp or pb, so letting the writer choose them could leave
        // a setting untested.
        options.policy = ChunkPolicy::LzmaOnly;
        Bytes raw = writer::lzma2_encode(data, options);
        for (DictionaryMode mode : {DictionaryMode::SingleCall, DictionaryMode::Dynamic}) {
          // The last value reads lc, lp and pb as base-five digits, so no two settings share it:
          // 3, 0, 2 gives 77.
          Split split{"random pieces", 0, 0, 300, lc * 25 + lp * 5 + pb};
          Decoded r = decode_lzma2(raw, options.dict_prop, mode, split, data.size());
          EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << lc << lp << pb;
          EXPECT_TRUE(r.output == data) << "lc " << lc << " lp " << lp << " pb " << pb << " "
                                        << mode_name(mode);
        }
      }
    }
  }
}

ChunkPlan chunk(uint8_t control, uint32_t unpacked = 0) {
  ChunkPlan p;
  p.control = control;
  p.unpacked_size = unpacked;
  return p;
}

TEST_F(Lzma2RoundTrip, EveryControlByteClass) {
  Bytes data = english_like_text(200 << 10, 12);
  // 0xC0 brings new properties but keeps the dictionary. The 0x80 chunk that follows it in the
  // plan carries no properties byte and must go on with these.
  ChunkPlan other = chunk(0xC0, 10000);
  other.own_props = true;
  other.props = {0, 2, 1};
  struct Case {
    const char* name;
    std::vector<ChunkPlan> plan;
  };
  // Each plan has to open with a dictionary reset, 0x01 or 0xE0. After 0x01 the first LZMA chunk
  // must be 0xC0, because no properties have been set yet.
  const Case cases[] = {
      {"stored first, then LZMA with new properties",
       {chunk(0x01, 3000), chunk(0xC0, 20000), chunk(0x80, 20000), chunk(0x02, 100), chunk(0x80, 20000)}},
      {"state resets keep the dictionary", {chunk(0xE0, 10000), chunk(0xA0, 10000), chunk(0xA0, 5000), chunk(0x80, 100)}},
      {"new properties mid-block", {chunk(0xE0, 10000), other, chunk(0x80, 30000)}},
      {"dictionary resets mid-block", {chunk(0xE0, 10000), chunk(0xE0, 10000), chunk(0x01, 500), chunk(0xE0, 1)}},
      {"stored chunks between LZMA chunks", {chunk(0xE0, 7), chunk(0x02, 1), chunk(0x80, 1), chunk(0x02, 65536), chunk(0x80)}},
  };
  for (const Case& c : cases) {
    Lzma2Options options;
    options.dict_prop = 16;
    options.plan = c.plan;
    std::vector<writer::ChunkInfo> chunks;
    Bytes raw = writer::lzma2_encode(data, options, nullptr, &chunks);
    // Data beyond the plan may add chunks, so more is fine; fewer would make the loop below read
    // past the end of chunks.
    ASSERT_GE(chunks.size(), c.plan.size()) << c.name;
    for (size_t i = 0; i < c.plan.size(); ++i) {
      // The low five bits of an LZMA control byte hold the top bits of the unpacked size minus
      // one: 139255 bytes under 0x80 are written as 0x82. Stored control bytes are compared whole,
      // since the mask would turn both 0x01 and 0x02 into 0.
      uint8_t written = chunks[i].control >= 0x80 ? chunks[i].control & 0xE0 : chunks[i].control;
      EXPECT_EQ(written, c.plan[i].control) << c.name << ", chunk " << i;
    }
    expect_round_trip(data, raw, options.dict_prop, c.name);
  }
}

TEST_F(Lzma2RoundTrip, FixturesProveEverySymbolKindAndFarDistanceSlots) {
  // Text gives every repeat kind; planted copies give far distances.
  Bytes data = english_like_text(400 << 10, 13);
  Bytes far = far_repeats(1200u << 10, 14);
  data.insert(data.end(), far.begin(), far.end());
  Lzma2Options options;
  options.dict_prop = 22;  // 8 MiB: every planted copy is in reach
  EncoderStats stats;
  Bytes raw = writer::lzma2_encode(data, options, &stats);
  // A kind the writer never produced would leave its decoding path untested while the round trip
  // still passed.
  for (unsigned k = 0; k < writer::symbol_kind_count; ++k) {
    EXPECT_GT(stats.kinds[k], 0u) << "symbol kind " << k << " missing from the fixture";
  }
  uint32_t highest_slot = 0;
  for (uint32_t s = 0; s < 64; ++s) {
    if (stats.slots[s] != 0) highest_slot = s;
  }
  // Slot 40 begins at a distance of 1 MiB, so this needs a match reaching that far back.
  EXPECT_GE(highest_slot, 40u);
  // Slots 0 to 24 cover the three ways a distance is coded: the slot alone (0 to 3), extra bits
  // with estimates (4 to 13), and direct bits plus four aligned ones (14 up).
  for (uint32_t s = 0; s <= 24; ++s) EXPECT_GT(stats.slots[s], 0u) << "distance slot " << s;
  expect_round_trip(data, raw, options.dict_prop, "symbol-kind fixture");
}

}  // namespace
}  // namespace unpack
