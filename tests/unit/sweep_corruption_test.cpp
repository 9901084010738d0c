// Every single-byte change of small streams, one per check type: every bit
// flip of every byte, and for the smallest real-world stream every other
// value too. Never a crash or a hang; with a CRC32 or CRC64 check never a
// success with output other than the true one (a change that decodes to
// the same bytes, such as the first range-coder byte of a chunk, which
// carries no information, may succeed). With no check or an unverified one,
// any outcome but a crash is allowed. SingleCall must agree with multi-call
// on success or failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "harness/sweep_streams.h"
#include "sweep_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNPACK_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNPACK_SLOW_BUILD 1
#endif
#endif
#ifndef UNPACK_SLOW_BUILD
#define UNPACK_SLOW_BUILD 0
#endif

namespace {

using namespace unpack;
using namespace unpack::fuzz;

std::vector<SweepStream> corruption_streams() {
  std::vector<SweepStream> out = small_writer_streams();
  out.push_back(real_world_streams()[0]);  // python-testtar, CRC64, 172 bytes
  out.push_back(hand_blocks(1));
  return out;
}

class SweepCorruption : public SweepFixture<SweepStream> {};

TEST_P(SweepCorruption, NoChangedByteCrashesOrPassesAsTheWrongOutput) {
  const SweepStream& s = GetParam();
  const bool verified = s.check_type == 1 || s.check_type == 4;
  // Every value where it is cheap; bit flips only under the sanitizers,
  // which make each decode many times slower.
  const bool every_value = s.stream.size() <= 200 && !UNPACK_SLOW_BUILD;
  std::map<DecodeStatus, size_t> tally;
  size_t silent_same = 0;
  Bytes damaged = s.stream;
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, sweep_dictionary_cap);
  ASSERT_NE(d, nullptr);
  for (size_t pos = 0; pos < s.stream.size(); ++pos) {
    const uint8_t original = s.stream[pos];
    for (unsigned change = 1; change < 256; ++change) {
      uint8_t value;
      if (every_value) {
        value = static_cast<uint8_t>(original ^ change);
      } else if ((change & (change - 1)) == 0) {
        value = static_cast<uint8_t>(original ^ change);  // one bit
      } else {
        continue;
      }
      damaged[pos] = value;
      SCOPED_TRACE(s.name + ": byte " + std::to_string(pos) + " set to " + std::to_string(value));
      d->reset();
      Outcome r = decode_multi_call(d, damaged.data(), damaged.size(), PieceSchedule(),
                                    ~size_t{0});
      ASSERT_EQ(r.fault, "");
      ++tally[r.status];
      if (r.status == DecodeStatus::StreamEnd && verified) {
        ASSERT_EQ(r.output, s.expected) << "damage passed as a good stream";
        ++silent_same;
      }
      Outcome single = decode_single_call(damaged.data(), damaged.size(),
                                          s.expected.size() + 64);
      ASSERT_EQ(single.fault, "");
      if (!r.saw_unsupported_check) {
        ASSERT_EQ(single.status == DecodeStatus::StreamEnd, r.status == DecodeStatus::StreamEnd)
            << status_name(single.status) << " against " << status_name(r.status);
      }
      if (single.status == DecodeStatus::StreamEnd && verified) {
        ASSERT_EQ(single.output, s.expected);
      }
    }
    damaged[pos] = original;
  }
  StreamDecoder::destroy(d);
  std::printf("[ sweep    ] %s (check %u, %s): ", s.name.c_str(), s.check_type,
              every_value ? "every value" : "bit flips");
  size_t total = 0;
  for (const auto& [status, count] : tally) {
    std::printf("%s %zu, ", status_name(status), count);
    total += count;
  }
  std::printf("%zu changes; %zu decoded to the true output\n", total, silent_same);
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepCorruption, ::testing::ValuesIn(corruption_streams()),
                         [](const auto& info) { return identifier(info.param); });

}  // namespace

namespace {

// A block with a branch converter whose LZMA2 data is good for its first
// 3000 bytes and then breaks (an invalid chunk control byte): whatever the
// output pieces, the bytes handed over before CorruptData are the true ones,
// converted back, and all of the good chunk but a held tail arrives.
TEST(SweepCorruptionConverted, BytesBeforeTheFailureAreConvertedBack) {
  for (uint8_t filter : {writer::bcj_x86, writer::bcj_powerpc, writer::bcj_ia64, writer::bcj_arm,
                         writer::bcj_arm_thumb, writer::bcj_sparc}) {
    const Bytes data = code_bytes(6000, filter);
    writer::StreamSetup setup;
    setup.blocks = {written_block(data, filter)};
    writer::ChunkPlan first;
    first.control = 0xE0;
    first.unpacked_size = 3000;
    setup.blocks[0].options.lzma2.plan = {first};
    writer::StreamLayout layout;
    Bytes stream = writer::write_stream(setup, &layout);
    ASSERT_GE(layout.blocks[0].chunks.size(), 2u);
    stream[writer::chunk_offset(layout, 0, 1)] = 0x03;  // never a valid control byte

    for (size_t out : {size_t{65536}, size_t{4096}, size_t{7}, size_t{1}}) {
      SCOPED_TRACE("filter " + std::to_string(filter) + ", output pieces of " +
                   std::to_string(out));
      Outcome r = decode_multi_call(DictionaryMode::Dynamic, stream.data(), stream.size(),
                                    PieceSchedule::fixed(whole_piece, out), ~size_t{0});
      EXPECT_EQ(r.fault, "");
      EXPECT_EQ(r.status, DecodeStatus::CorruptData);
      EXPECT_TRUE(is_prefix(r.output, data));
      EXPECT_GE(r.output.size(), 3000u - 15);
    }
  }
}

}  // namespace
