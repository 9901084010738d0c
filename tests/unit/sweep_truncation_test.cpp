// A stream cut at every length: never a crash, never success, the multi-call
// modes end with NoProgress (input ended early) and SingleCall with
// CorruptData, and what was delivered is a prefix of the true output. (How
// much of it was delivered may depend on the pieces: the decoder waits for
// enough input to decode a whole symbol.)
#include <gtest/gtest.h>

#include <cstdio>

#include "harness/sweep_streams.h"
#include "sweep_fixture.h"

namespace {

using namespace unpack;
using namespace unpack::fuzz;

std::vector<SweepStream> truncation_streams() {
  std::vector<SweepStream> out = real_world_streams();
  out.resize(1);  // python-testtar: LZMA with state resets, no size fields
  for (SweepStream& s : writer_streams()) out.push_back(std::move(s));
  out.push_back(hand_blocks(1));
  out.push_back(hand_x86_blocks(4));
  return out;
}

class SweepTruncation : public SweepFixture<SweepStream> {};

TEST_P(SweepTruncation, EveryPrefixFailsCleanlyWithAPrefixOfTheOutput) {
  const SweepStream& s = GetParam();
  const bool unsupported = check_type_unsupported(s.check_type);
  size_t decodes = 0;
  // One decoder per mode, reset before every stream, as a long-lived caller
  // would use it.
  StreamDecoder* dynamic = StreamDecoder::create(DictionaryMode::Dynamic, sweep_dictionary_cap);
  StreamDecoder* preallocated =
      StreamDecoder::create(DictionaryMode::Preallocated, sweep_dictionary_cap);
  ASSERT_NE(dynamic, nullptr);
  ASSERT_NE(preallocated, nullptr);
  for (size_t length = 0; length < s.stream.size(); ++length) {
    SCOPED_TRACE(s.name + " cut to " + std::to_string(length) + " bytes");
    // Whole input at once (Dynamic), and 7-byte input pieces into 64-byte
    // output pieces (Preallocated).
    dynamic->reset();
    preallocated->reset();
    Outcome whole = decode_multi_call(dynamic, s.stream.data(), length, PieceSchedule(),
                                      ~size_t{0});
    Outcome pieces = decode_multi_call(preallocated, s.stream.data(), length,
                                       PieceSchedule::fixed(7, 64), ~size_t{0});
    for (const Outcome* r : {&whole, &pieces}) {
      ASSERT_EQ(r->fault, "");
      ASSERT_EQ(r->status, DecodeStatus::NoProgress);
      ASSERT_EQ(r->consumed, length);
      ASSERT_TRUE(is_prefix(r->output, s.expected));
    }
    Outcome single = decode_single_call(s.stream.data(), length, s.expected.size());
    ASSERT_EQ(single.fault, "");
    // The Stream Header is checked only once all 12 bytes are in.
    const bool header_read = length >= 12;
    ASSERT_EQ(single.status, unsupported && header_read ? DecodeStatus::UnsupportedCheck
                                                        : DecodeStatus::CorruptData);
    decodes += 3;
  }
  StreamDecoder::destroy(dynamic);
  StreamDecoder::destroy(preallocated);
  std::printf("[ sweep    ] %s: %zu lengths, %zu truncated decodes\n", s.name.c_str(),
              s.stream.size(), decodes);
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepTruncation, ::testing::ValuesIn(truncation_streams()),
                         [](const auto& info) { return identifier(info.param); });

}  // namespace
