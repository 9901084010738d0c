// Input and output split every way that matters: pieces of 1, 2, 3, 7 and
// 4096 bytes, exactly the stream's (or the output's, or a block's) size and
// one byte either side, with and without a call offering no input before
// every call that offers some, in both multi-call modes. Every way must give the same
// bytes, StreamEnd, and stop right after the Stream Footer (the bytes after
// it stay unread). SingleCall with exactly the room needed, one byte more
// and one byte less.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "harness/sweep_streams.h"
#include "sweep_fixture.h"

namespace {

using namespace unpack;
using namespace unpack::fuzz;

class SweepSplit : public SweepFixture<SweepStream> {};

std::set<size_t> around(size_t n) {
  std::set<size_t> sizes = {1, 2, 3, 7, 4096, n + 1};
  if (n >= 1) sizes.insert(n);
  if (n >= 2) sizes.insert(n - 1);
  return sizes;
}

TEST_P(SweepSplit, EveryPieceSizeGivesTheSameBytesAndStatus) {
  const SweepStream& s = GetParam();
  Bytes input = s.stream;
  const Bytes trailing = {0x00, 0x00, 0xFD, '7', 'z'};  // not part of the stream
  input.insert(input.end(), trailing.begin(), trailing.end());

  size_t runs = 0;
  for (DictionaryMode mode : {DictionaryMode::Dynamic, DictionaryMode::Preallocated}) {
    // Output pieces also of exactly the first blocks' sizes and one byte
    // either side: each block then ends exactly at the end of an area.
    std::set<size_t> outs = around(s.expected.size());
    for (size_t k = 0; k < s.block_sizes.size() && k < 2; ++k) {
      for (size_t size : around(s.block_sizes[k])) outs.insert(size);
    }
    for (size_t in : around(s.stream.size())) {
      for (size_t out : outs) {
        for (bool empty_calls : {false, true}) {
          Outcome r = decode_multi_call(mode, input.data(), input.size(),
                                        PieceSchedule::fixed(in, out, empty_calls),
                                        ~size_t{0}, sweep_dictionary_cap);
          ++runs;
          SCOPED_TRACE(s.name + ": mode " + std::to_string(static_cast<int>(mode)) + ", input " +
                       std::to_string(in) + ", output " + std::to_string(out) +
                       (empty_calls ? ", empty calls" : ""));
          ASSERT_EQ(r.fault, "");
          ASSERT_EQ(r.status, DecodeStatus::StreamEnd);
          ASSERT_EQ(r.consumed, s.stream.size());
          ASSERT_EQ(r.output, s.expected);
          ASSERT_EQ(r.saw_unsupported_check, check_type_unsupported(s.check_type));
        }
      }
    }
  }

  // SingleCall cannot decode unsupported check types by design.
  const DecodeStatus whole = check_type_unsupported(s.check_type) ? DecodeStatus::UnsupportedCheck
                                                : DecodeStatus::StreamEnd;
  for (size_t area : {s.expected.size(), s.expected.size() + 1}) {
    Outcome r = decode_single_call(input.data(), input.size(), area);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.status, whole) << "area " << area;
    if (whole == DecodeStatus::StreamEnd) {
      EXPECT_EQ(r.output, s.expected);
      EXPECT_EQ(r.consumed, s.stream.size());
    }
  }
  if (!s.expected.empty()) {
    Outcome r = decode_single_call(input.data(), input.size(), s.expected.size() - 1);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.status, check_type_unsupported(s.check_type) ? DecodeStatus::UnsupportedCheck
                                            : DecodeStatus::NoProgress);
  }
  std::printf("[ sweep    ] %s: %zu split decodes\n", s.name.c_str(), runs);
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepSplit, ::testing::ValuesIn(all_sweep_streams()),
                         [](const auto& info) { return identifier(info.param); });

}  // namespace
