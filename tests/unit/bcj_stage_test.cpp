// The filter stage over a real LZMA2 decoder. The LZMA2 data is built from
// stored chunks, so the decoded bytes are known; the stage's output must equal
// converting all of them in one call (the unprocessed tail left as it is),
// however input and output room are handed over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bcj/filter_stage.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using Room = std::function<size_t(size_t call)>;

constexpr size_t unlimited = SIZE_MAX;

// LZMA2 data of stored chunks holding `data`, then the end byte.
Bytes stored_lzma2(const Bytes& data, size_t chunk_size = 700) {
  Bytes out;
  for (size_t pos = 0; pos < data.size(); pos += chunk_size) {
    const size_t n = std::min(chunk_size, data.size() - pos);
    out.push_back(pos == 0 ? 0x01 : 0x02);  // stored; the first resets the dictionary
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));  // size - 1, big-endian
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
               data.begin() + static_cast<std::ptrdiff_t>(pos + n));
  }
  out.push_back(0x00);  // end of the LZMA2 data
  return out;
}

// Bytes in which the converter of `id` finds many instructions.
Bytes sample_code(uint32_t id, size_t n, uint32_t seed) {
  static const uint8_t alphabet[] = {0x00, 0xFF, 0xE8, 0xE9, 0xEB, 0xF0, 0xF8, 0x48, 0x40, 0x7F};
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& byte : b) {
    const uint32_t pick = rng() % 16;
    byte = pick < sizeof alphabet ? alphabet[pick] : static_cast<uint8_t>(rng());
  }
  for (size_t i = 0; i + 16 <= n; i += 4) {
    if (rng() % 3 == 0) continue;
    switch (id) {
      case bcj_filter_powerpc: b[i] = 0x48; b[i + 3] = 0x01; break;
      case bcj_filter_ia64:
        if (i % 16 == 0) {
          b[i] = 0x10;
          b[i + 12] &= 0xF8;
          b[i + 15] = 0x50;
        }
        break;
      case bcj_filter_arm: b[i + 3] = 0xEB; break;
      case bcj_filter_arm_thumb: b[i + 1] = 0xF0; b[i + 3] = 0xF9; break;
      case bcj_filter_sparc: b[i] = 0x40; b[i + 1] = 0x01; break;
      default: break;
    }
  }
  return b;
}

// The block's bytes converted in one call from block offset 0.
Bytes convert_whole(uint32_t id, Bytes data) {
  BcjFilterStage stage;
  std::memset(&stage, 0, sizeof stage);
  EXPECT_EQ(stage.prepare(static_cast<uint8_t>(id)), DecodeStatus::Ok);
  size_t cursor = 0;
  stage.convert_range(data.data(), cursor, data.size());
  return data;
}

struct Outcome {
  Bytes output;
  std::vector<DecodeStatus> statuses;
  size_t consumed = 0;

  DecodeStatus last() const { return statuses.empty() ? DecodeStatus::Ok : statuses.back(); }
};

class BcjStage : public ::testing::Test {
 protected:
  void SetUp() override {
    lzma2_ = Lzma2Decoder::create(DictionaryMode::Dynamic, 1u << 20);
    stage_ = BcjFilterStage::create(false);
    ASSERT_NE(lzma2_, nullptr);
    ASSERT_NE(stage_, nullptr);
  }
  void TearDown() override {
    Lzma2Decoder::destroy(lzma2_);
    BcjFilterStage::release(stage_);
  }

  void start_block(uint32_t id) {
    ASSERT_EQ(lzma2_->prepare(0), DecodeStatus::Ok);  // 4 KiB dictionary
    ASSERT_EQ(stage_->prepare(static_cast<uint8_t>(id)), DecodeStatus::Ok);
  }

  // Runs the stage until it ends or fails. The input is offered in pieces
  // ending at `cuts` (each piece once the previous one is consumed); each
  // call gets room(call) bytes of output room, starting a little way into
  // the caller's area.
  Outcome decode(const Bytes& stream, std::vector<size_t> cuts, const Room& room,
                 size_t max_calls = unlimited) {
    Outcome result;
    cuts.push_back(stream.size());
    size_t piece = 0;
    size_t idle_calls = 0;
    Bytes area(64 * 1024);
    for (size_t call = 0; call < max_calls; ++call) {
      while (piece + 1 < cuts.size() && result.consumed >= cuts[piece]) ++piece;
      const size_t lead = call % 3;
      const size_t offered = std::min(room(call), area.size() - lead);
      DecodeBuffers b = {stream.data(), result.consumed, cuts[piece],
                         area.data(),   lead,             lead + offered};
      const DecodeStatus status = stage_->run(lzma2_, b);
      result.statuses.push_back(status);

      EXPECT_EQ(b.input, stream.data());
      EXPECT_EQ(b.input_size, cuts[piece]);
      EXPECT_EQ(b.output, area.data());
      EXPECT_EQ(b.output_size, lead + offered);
      EXPECT_GE(b.input_pos, result.consumed);
      EXPECT_GE(b.output_pos, lead);
      EXPECT_LE(b.output_pos, b.output_size);
      if (::testing::Test::HasFailure()) break;

      const bool progress = b.input_pos != result.consumed || b.output_pos != lead;
      result.output.insert(result.output.end(), area.begin() + static_cast<std::ptrdiff_t>(lead),
                           area.begin() + static_cast<std::ptrdiff_t>(b.output_pos));
      result.consumed = b.input_pos;
      if (status != DecodeStatus::Ok) break;
      idle_calls = progress ? 0 : idle_calls + 1;
      if (idle_calls > 100) {
        ADD_FAILURE() << "the stage stopped making progress at call " << call;
        break;
      }
    }
    return result;
  }

  Lzma2Decoder* lzma2_ = nullptr;
  BcjFilterStage* stage_ = nullptr;
};

Room constant_room(size_t n) {
  return [n](size_t) { return n; };
}

const uint32_t all_filters[] = {bcj_filter_x86,       bcj_filter_powerpc, bcj_filter_ia64,
                                bcj_filter_arm,       bcj_filter_arm_thumb, bcj_filter_sparc};

TEST_F(BcjStage, OutputDoesNotDependOnHowBuffersAreSplit) {
  for (uint32_t id : all_filters) {
    SCOPED_TRACE("filter " + std::to_string(id));
    const Bytes data = sample_code(id, 1500, id);
    const Bytes stream = stored_lzma2(data);
    const Bytes expected = convert_whole(id, data);
    ASSERT_NE(expected, data);

    struct Schedule {
      std::string what;
      std::vector<size_t> cuts;
      Room room;
    };
    std::vector<Schedule> schedules = {
        {"ample room", {}, constant_room(unlimited)},
        {"one byte of room per call", {}, constant_room(1)},
        {"room of 16 per call", {}, constant_room(16)},
        {"room of 17 per call", {}, constant_room(17)},
        {"one input byte at a time", {}, constant_room(unlimited)},
        {"room alternating 0 and 3", {}, [](size_t call) -> size_t { return call % 2 ? 3 : 0; }},
    };
    for (size_t k = 1; k <= stream.size(); ++k) schedules[4].cuts.push_back(k);
    std::mt19937 rng(id * 7919);
    for (int trial = 0; trial < 40; ++trial) {
      Schedule s{"random pieces " + std::to_string(trial), {}, nullptr};
      for (size_t cut = 0; cut < stream.size();) {
        cut += 1 + rng() % 200;
        s.cuts.push_back(cut);
      }
      std::vector<size_t> rooms(4096);
      for (size_t& r : rooms) r = rng() % 3 == 0 ? rng() % 24 : rng() % 300;
      s.room = [rooms](size_t call) { return rooms[call % rooms.size()]; };
      schedules.push_back(s);
    }

    for (const Schedule& s : schedules) {
      SCOPED_TRACE(s.what);
      start_block(id);
      const Outcome out = decode(stream, s.cuts, s.room);
      ASSERT_EQ(out.last(), DecodeStatus::StreamEnd);
      ASSERT_EQ(out.consumed, stream.size());
      ASSERT_EQ(out.output, expected);
    }
  }
}

TEST_F(BcjStage, InputSplitAtEveryPoint) {
  for (uint32_t id : all_filters) {
    SCOPED_TRACE("filter " + std::to_string(id));
    const Bytes data = sample_code(id, 300, 100 + id);
    const Bytes stream = stored_lzma2(data, 90);
    const Bytes expected = convert_whole(id, data);
    for (size_t split = 0; split <= stream.size(); ++split) {
      for (size_t room : {unlimited, size_t{7}}) {
        SCOPED_TRACE("split " + std::to_string(split) + " room " + std::to_string(room));
        start_block(id);
        const Outcome out = decode(stream, {split}, constant_room(room));
        ASSERT_EQ(out.last(), DecodeStatus::StreamEnd);
        ASSERT_EQ(out.output, expected);
      }
    }
  }
}

// Blocks shorter than a converter's unit, empty blocks, and tails that
// hold the start of an instruction come out unconverted.
TEST_F(BcjStage, ShortBlocksAndTailsAreDeliveredAsTheyAre) {
  for (uint32_t id : all_filters) {
    for (size_t n = 0; n <= 40; ++n) {
      SCOPED_TRACE("filter " + std::to_string(id) + " size " + std::to_string(n));
      const Bytes data = sample_code(id, n, static_cast<uint32_t>(n));
      const Bytes stream = stored_lzma2(data);
      const Bytes expected = convert_whole(id, data);
      for (size_t room : {unlimited, size_t{1}, n}) {
        start_block(id);
        const Outcome out = decode(stream, {}, constant_room(room));
        ASSERT_EQ(out.last(), DecodeStatus::StreamEnd);
        ASSERT_EQ(out.output, expected);
      }
    }
  }

  // An x86 call whose operand lacks its last byte, and an IA-64 bundle one
  // byte short, are never rewritten.
  const struct {
    uint32_t id;
    Bytes data;
  } tails[] = {
      {bcj_filter_x86, {0x90, 0x90, 0x90, 0xE8, 0x00, 0x01, 0x00}},
      {bcj_filter_ia64, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}},
      {bcj_filter_arm, {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE("tail of filter " + std::to_string(t.id));
    start_block(t.id);
    const Outcome out = decode(stored_lzma2(t.data), {}, constant_room(unlimited));
    EXPECT_EQ(out.last(), DecodeStatus::StreamEnd);
    EXPECT_EQ(out.output, t.data);
  }
}

TEST_F(BcjStage, EndReportedWithNothingHeldAndNoRoom) {
  // ARM converts every whole word, so a block of whole words leaves nothing
  // held. The first call fills the area exactly; the end byte arrives with
  // the next call, which has no room at all.
  const Bytes data = sample_code(bcj_filter_arm, 64, 5);
  const Bytes stream = stored_lzma2(data);
  start_block(bcj_filter_arm);
  const Outcome out = decode(stream, {stream.size() - 1},
                             [&](size_t call) { return call == 0 ? data.size() : 0; });
  EXPECT_EQ(out.statuses, (std::vector<DecodeStatus>{DecodeStatus::Ok, DecodeStatus::StreamEnd}));
  EXPECT_EQ(out.output, convert_whole(bcj_filter_arm, data));
  EXPECT_EQ(out.consumed, stream.size());
}

TEST_F(BcjStage, FinalBytesStagedAtTheEndWaitForRoom) {
  // x86 holds back up to four bytes. With room for all but two bytes, the
  // end arrives while the held bytes and the last two are staged: only the
  // held ones fit, and two final bytes wait for the next calls with room.
  Bytes data = sample_code(bcj_filter_x86, 40, 9);
  data.insert(data.end(), {0x11, 0x22, 0x33, 0x44});
  const Bytes stream = stored_lzma2(data);
  start_block(bcj_filter_x86);
  const std::vector<size_t> rooms = {data.size() - 2, 0, 1, 0, 1};
  const Outcome out = decode(stream, {}, [&](size_t call) { return rooms[call]; }, rooms.size());
  EXPECT_EQ(out.statuses, (std::vector<DecodeStatus>{DecodeStatus::Ok, DecodeStatus::Ok,
                                                     DecodeStatus::Ok, DecodeStatus::Ok,
                                                     DecodeStatus::StreamEnd}));
  EXPECT_EQ(out.output, convert_whole(bcj_filter_x86, data));
  EXPECT_EQ(out.consumed, stream.size());
}

TEST_F(BcjStage, NextBlockStartsAtOffsetZero) {
  // The first block ends with an unconverted E8 (leaving x86 history) at a
  // non-zero offset, or is abandoned with bytes still held.
  Bytes first = sample_code(bcj_filter_x86, 333, 1);
  first.insert(first.end(), {0xE8, 0x12, 0x34, 0x56, 0xCC, 0xE8});
  const Bytes second = sample_code(bcj_filter_x86, 500, 2);
  for (size_t first_calls : {unlimited, size_t{10}}) {
    SCOPED_TRACE(first_calls == unlimited ? "first block finished" : "first block abandoned");
    start_block(bcj_filter_x86);
    const Outcome one = decode(stored_lzma2(first), {}, constant_room(1), first_calls);
    if (first_calls == unlimited) {
      ASSERT_EQ(one.last(), DecodeStatus::StreamEnd);
      ASSERT_EQ(one.output, convert_whole(bcj_filter_x86, first));
    } else {
      ASSERT_GT(stage_->staging_size, 0u);
    }
    start_block(bcj_filter_x86);
    const Outcome two = decode(stored_lzma2(second), {}, constant_room(5));
    ASSERT_EQ(two.last(), DecodeStatus::StreamEnd);
    ASSERT_EQ(two.output, convert_whole(bcj_filter_x86, second));
  }
}

TEST_F(BcjStage, LzmaFailureIsPassedOnWithCallerBuffersRestored) {
  // A control byte of 0x03 after the stored chunk is not valid LZMA2. With
  // little room it is read while the buffers point at the staging buffer.
  const Bytes data = sample_code(bcj_filter_x86, 100, 3);
  Bytes stream = stored_lzma2(data);
  stream.back() = 0x03;
  for (size_t room : {unlimited, size_t{1}, size_t{4}}) {
    SCOPED_TRACE("room " + std::to_string(room));
    start_block(bcj_filter_x86);
    const Outcome out = decode(stream, {}, constant_room(room));  // checks the buffers
    EXPECT_EQ(out.last(), DecodeStatus::CorruptData);
  }
}

TEST_F(BcjStage, PrepareAcceptsOnlyTheSixFilters) {
  start_block(bcj_filter_x86);
  decode(stored_lzma2(sample_code(bcj_filter_x86, 50, 4)), {}, constant_room(3), 5);
  BcjFilterStage before;
  std::memcpy(&before, stage_, sizeof before);
  for (unsigned id : {0x00u, 0x01u, 0x03u, 0x0Au, 0x21u, 0x7Fu, 0x80u, 0x84u, 0xFFu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stage_->prepare(static_cast<uint8_t>(id)), DecodeStatus::UnsupportedOptions);
    EXPECT_EQ(std::memcmp(&before, stage_, sizeof before), 0) << "a refused prepare changed the stage";
  }
  for (uint32_t id : all_filters) {
    stage_->convert_offset = 77;
    stage_->x86_history = 3;
    stage_->staging_ready = 1;
    stage_->staging_size = 2;
    stage_->last_status = DecodeStatus::StreamEnd;
    ASSERT_EQ(stage_->prepare(static_cast<uint8_t>(id)), DecodeStatus::Ok);
    EXPECT_EQ(stage_->filter_id, id);
    EXPECT_EQ(stage_->convert_offset, 0u);
    EXPECT_EQ(stage_->x86_history, 0u);
    EXPECT_EQ(stage_->staging_ready, 0u);
    EXPECT_EQ(stage_->staging_size, 0u);
    EXPECT_EQ(stage_->last_status, DecodeStatus::Ok);
  }
}

TEST(BcjStageSingleCall, ConvertsOnlyOnceTheBlockHasEnded) {
  const Bytes data = sample_code(bcj_filter_x86, 2000, 8);
  const Bytes stream = stored_lzma2(data);
  Lzma2Decoder* lzma2 = Lzma2Decoder::create(DictionaryMode::SingleCall, 0);
  BcjFilterStage* stage = BcjFilterStage::create(true);
  ASSERT_NE(lzma2, nullptr);
  ASSERT_NE(stage, nullptr);
  Bytes area(data.size() + 8);

  for (bool whole_input : {false, true}) {
    SCOPED_TRACE(whole_input ? "whole input" : "input without the end byte");
    ASSERT_EQ(lzma2->prepare(0), DecodeStatus::Ok);
    ASSERT_EQ(stage->prepare(bcj_filter_x86), DecodeStatus::Ok);
    std::fill(area.begin(), area.end(), 0xAA);
    DecodeBuffers b = {stream.data(), 0, stream.size() - (whole_input ? 0 : 1),
                       area.data(),   3, area.size()};
    const DecodeStatus status = stage->run(lzma2, b);
    EXPECT_EQ(stage->staging_size, 0u);
    ASSERT_EQ(b.output_pos, 3 + data.size());
    const Bytes out(area.begin() + 3, area.begin() + 3 + static_cast<std::ptrdiff_t>(data.size()));
    if (whole_input) {
      EXPECT_EQ(status, DecodeStatus::StreamEnd);
      EXPECT_EQ(out, convert_whole(bcj_filter_x86, data));
    } else {
      // The area is the dictionary: nothing may be converted before the end.
      EXPECT_EQ(status, DecodeStatus::Ok);
      EXPECT_EQ(out, data);
    }
  }
  Lzma2Decoder::destroy(lzma2);
  BcjFilterStage::release(stage);
}

}  // namespace
}  // namespace unpack
