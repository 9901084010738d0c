// A decoder that failed, with each kind of error and at each kind of place,
// stays failed until reset (later calls return the same status and touch
// nothing), and after reset decodes good streams exactly. So does a decoder
// whose stream was abandoned half-way, and a Dynamic decoder whose
// dictionary could not be allocated: the next stream allocates again.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "emulator.h"
#include "harness/sweep_streams.h"
#include "sweep_fixture.h"

namespace {

using namespace unpack;
using namespace unpack::fuzz;
using writer::Field;

struct Failure {
  std::string name;
  Bytes stream;
  DecodeStatus multi_call;   // status in the multi-call modes
  DecodeStatus single_call;  // status in SingleCall mode
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// Damaged copies of writer-made streams, each failing in a different place.
std::vector<Failure> failures() {
  writer::StreamLayout layout;
  writer::StreamSetup setup;
  setup.check_type = 4;
  setup.blocks = {written_block(repetitive_text(6000, 1)),
                 written_block(code_bytes(2000, 2), writer::bcj_none, 0, true)};
  const Bytes good = writer::write_stream(setup, &layout);
  auto damaged = [&](Field field, uint8_t value, bool fix_crc, size_t block = 0) {
    Bytes s = good;
    writer::patch(s, layout, field, value, fix_crc, block);
    return s;
  };
  auto flipped = [&](uint64_t offset) {
    Bytes s = good;
    s[offset] ^= 0x40;
    return s;
  };
  const uint64_t mid_data = layout.blocks[0].data_offset + layout.blocks[0].compressed_size / 2;
  using S = DecodeStatus;
  std::vector<Failure> out = {
      {"bad_magic", damaged(Field::HeaderMagic, 0xFE, false), S::BadFormat, S::BadFormat},
      {"reserved_block_flag", damaged(Field::BlockFlags, good[layout.blocks[1].header_offset + 1] | 0x04, true, 1),
       S::UnsupportedOptions, S::UnsupportedOptions},
      {"lzma_data_mid_block", flipped(mid_data), S::CorruptData, S::CorruptData},
      {"block_check", flipped(layout.blocks[1].check_offset + 3), S::CorruptData, S::CorruptData},
      {"index_record", damaged(Field::IndexRecordCount, 3, true), S::CorruptData, S::CorruptData},
      {"footer_magic", damaged(Field::FooterMagic, 'X', false), S::CorruptData, S::CorruptData},
      {"truncated_mid_block", Bytes(good.begin(), good.begin() + static_cast<long>(mid_data)),
       S::NoProgress, S::CorruptData},
  };
  // A 16 MiB dictionary, above the 8 MiB cap (SingleCall has no cap).
  writer::StreamSetup big;
  big.blocks = {written_block(repetitive_text(100, 3), writer::bcj_none, 24)};
  out.push_back({"dictionary_over_cap", writer::write_stream(big), S::MemoryLimitExceeded,
                 S::StreamEnd});
  // Failures inside an x86 block, with bytes held back by the filter stage.
  writer::StreamLayout bcj_layout;
  writer::StreamSetup bcj;
  bcj.check_type = 1;
  bcj.blocks = {written_block(code_bytes(4000, 4), writer::bcj_x86)};
  const Bytes bcj_good = writer::write_stream(bcj, &bcj_layout);
  const uint64_t bcj_mid =
      bcj_layout.blocks[0].data_offset + bcj_layout.blocks[0].compressed_size / 2;
  Bytes bcj_flipped = bcj_good;
  bcj_flipped[bcj_mid] ^= 0x40;
  out.push_back({"x86_block_damaged", bcj_flipped, S::CorruptData, S::CorruptData});
  out.push_back({"x86_block_truncated",
                 Bytes(bcj_good.begin(), bcj_good.begin() + static_cast<long>(bcj_mid)),
                 S::NoProgress, S::CorruptData});
  return out;
}

class SweepReset : public SweepFixture<Failure> {};

// Good streams decoded after the failure: a small 4 KiB window, an 8 MiB one
// (the dictionary grows), and a stream with branch converters.
std::vector<SweepStream> good_streams() {
  std::vector<SweepStream> out = {writer_streams()[0], real_world_streams()[0]};
  out.push_back(writer_streams()[1]);
  return out;
}

TEST_P(SweepReset, FailedDecoderStaysFailedThenDecodesGoodStreamsAfterReset) {
  const Failure& f = GetParam();
  const std::vector<SweepStream> good = good_streams();
  for (DictionaryMode mode : {DictionaryMode::Dynamic, DictionaryMode::Preallocated}) {
    SCOPED_TRACE(f.name + ", mode " + std::to_string(static_cast<int>(mode)));
    StreamDecoder* d = StreamDecoder::create(mode, sweep_dictionary_cap);
    ASSERT_NE(d, nullptr);
    Outcome r = decode_multi_call(d, f.stream.data(), f.stream.size(),
                                  PieceSchedule::fixed(3, 5), ~size_t{0});
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.status, f.multi_call) << status_name(r.status);

    // The failure is final: a further call returns it and moves nothing.
    const SweepStream& next = good[0];
    uint8_t out[64];
    DecodeBuffers b = {next.stream.data(), 0, next.stream.size(), out, 0, sizeof out};
    EXPECT_EQ(d->run(b), f.multi_call);
    EXPECT_EQ(b.input_pos, 0u);
    EXPECT_EQ(b.output_pos, 0u);

    for (size_t k = 0; k < good.size(); ++k) {
      d->reset();
      Outcome g = decode_multi_call(d, good[k].stream.data(), good[k].stream.size(),
                                    PieceSchedule::fixed(k % 2 ? 4096 : 7, k % 2 ? 1 : 4096),
                                    ~size_t{0});
      EXPECT_EQ(g.fault, "") << good[k].name;
      EXPECT_EQ(g.status, DecodeStatus::StreamEnd) << good[k].name;
      EXPECT_TRUE(g.output == good[k].expected) << good[k].name;
    }
    StreamDecoder::destroy(d);
  }

  // SingleCall starts every call afresh.
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, 0);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> area(64 << 10);
  DecodeBuffers b = {f.stream.data(), 0, f.stream.size(), area.data(), 0, area.size()};
  EXPECT_EQ(d->run(b), f.single_call);
  for (const SweepStream& g : good) {
    std::vector<uint8_t> exact(g.expected.size());
    DecodeBuffers gb = {g.stream.data(), 0, g.stream.size(), exact.data(), 0, exact.size()};
    EXPECT_EQ(d->run(gb), DecodeStatus::StreamEnd) << g.name;
    EXPECT_TRUE(exact == g.expected) << g.name;
  }
  StreamDecoder::destroy(d);
}

INSTANTIATE_TEST_SUITE_P(Failures, SweepReset, ::testing::ValuesIn(failures()),
                         [](const auto& info) { return info.param.name; });

TEST(SweepResetAbandon, StreamAbandonedMidBlockThenResetDecodesTheNext) {
  const std::vector<SweepStream> good = good_streams();
  for (DictionaryMode mode : {DictionaryMode::Dynamic, DictionaryMode::Preallocated}) {
    StreamDecoder* d = StreamDecoder::create(mode, sweep_dictionary_cap);
    ASSERT_NE(d, nullptr);
    for (const SweepStream& first : good) {
      for (const SweepStream& second : good) {
        // Half of the first stream, in odd pieces, then the second whole.
        const size_t half = first.stream.size() / 2;
        Outcome a = decode_multi_call(d, first.stream.data(), half, PieceSchedule::fixed(5, 3),
                                      ~size_t{0});
        EXPECT_EQ(a.status, DecodeStatus::NoProgress);
        d->reset();
        Outcome b = decode_multi_call(d, second.stream.data(), second.stream.size(),
                                      PieceSchedule(), ~size_t{0});
        EXPECT_EQ(b.status, DecodeStatus::StreamEnd) << first.name << " then " << second.name;
        EXPECT_TRUE(b.output == second.expected) << first.name << " then " << second.name;
        d->reset();
      }
    }
    StreamDecoder::destroy(d);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNPACK_ADDRESS_SPACE_LIMITS_WORK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define UNPACK_ADDRESS_SPACE_LIMITS_WORK 0
#endif
#endif
#ifndef UNPACK_ADDRESS_SPACE_LIMITS_WORK
#define UNPACK_ADDRESS_SPACE_LIMITS_WORK 1
#endif

// Runs in a child process whose address space is limited, so that a 1 GiB
// dictionary cannot be allocated. Exit code: 0 when all went well, else the
// step that failed.
int dictionary_allocation_failure_scenario() {
  size_t vm_pages = 0;
  std::ifstream("/proc/self/statm") >> vm_pages;
  const rlim_t limit = static_cast<rlim_t>(vm_pages) * 4096 + (256u << 20);
  struct rlimit rl = {limit, limit};
  if (setrlimit(RLIMIT_AS, &rl) != 0) return 10;

  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, 0xFFFFFFFFu);
  if (d == nullptr) return 11;
  writer::StreamSetup huge;  // properties byte 36: a 1 GiB dictionary
  huge.blocks = {written_block(repetitive_text(100, 1), writer::bcj_none, 36)};
  const Bytes huge_stream = writer::write_stream(huge);
  Outcome r = decode_multi_call(d, huge_stream.data(), huge_stream.size(), PieceSchedule(),
                                ~size_t{0});
  if (r.status != DecodeStatus::OutOfMemory) return 12;
  // Final until reset.
  uint8_t out[16];
  DecodeBuffers b = {huge_stream.data(), 0, huge_stream.size(), out, 0, sizeof out};
  if (d->run(b) != DecodeStatus::OutOfMemory || b.input_pos != 0) return 13;
  // After reset, a small window (smaller than the one that failed) and then
  // an 8 MiB one are allocated afresh.
  const std::vector<SweepStream> good = {writer_streams()[0], real_world_streams()[0]};
  int step = 14;
  for (const SweepStream& g : good) {
    d->reset();
    Outcome ok = decode_multi_call(d, g.stream.data(), g.stream.size(), PieceSchedule::fixed(9, 100),
                                   ~size_t{0});
    if (ok.status != DecodeStatus::StreamEnd || ok.output != g.expected) return step;
    ++step;
  }
  StreamDecoder::destroy(d);
  return 0;
}

TEST(SweepResetOutOfMemory, DynamicDecoderAllocatesAgainAfterAFailedAllocation) {
  if (!UNPACK_ADDRESS_SPACE_LIMITS_WORK) GTEST_SKIP() << "sanitizers reserve the address space";
  if (testing_support::under_emulator) GTEST_SKIP() << testing_support::limits_not_applied;
  EXPECT_EXIT(std::exit(dictionary_allocation_failure_scenario()), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
