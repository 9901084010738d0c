// Streams several times longer than small windows, decoded in every mode and
// split: the fast paths of the symbol decoder and dictionary around the
// window's first wrap (whole 16-byte match moves that run past the match
// before it, the byte rule after it), matches reaching back across the wrap,
// overlapping short distances, and windows large enough for the huge-page
// allocation.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_harness.h"
#include "unpack_decoder.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;

struct WindowCase {
  const char* name;
  uint8_t dict_prop;  // 0: 4 KiB, 1: 6 KiB, 18: 2 MiB, 19: 3 MiB
  Bytes (*make)();
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

Bytes text_then_far_repeats() {
  Bytes out = english_like_text(30000, 3);
  const Bytes far = far_repeats(4000, 4);
  out.insert(out.end(), far.begin(), far.end());
  const Bytes records = binary_records(20000, 5);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// Runs of one byte and short periods: distances 0 to 15, long matches.
Bytes short_periods() {
  Bytes out;
  for (uint32_t period = 1; out.size() < 60000; period = period % 17 + 1) {
    for (uint32_t i = 0; i < 300 + period * 7; ++i) out.push_back(static_cast<uint8_t>('a' + (i % period) * 3));
    const Bytes noise = random_bytes(5 + period, period);
    out.insert(out.end(), noise.begin(), noise.end());
  }
  return out;
}

Bytes large_mixed() {
  Bytes out = english_like_text(1 << 20, 6);
  const Bytes records = binary_records(3 << 20, 7);
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

class PerfWindowTest : public ::testing::TestWithParam<WindowCase> {
};

TEST_P(PerfWindowTest, DecodesExactlyInEveryModeAndSplit) {
  const WindowCase& c = GetParam();
  const Bytes data = c.make();
  writer::CompressOptions options;
  options.block.lzma2.dict_prop = c.dict_prop;
  const Bytes xz = writer::compress(data, options);
  const bool large = data.size() > (1u << 20);
  for (DictionaryMode mode : all_modes) {
    for (const Split& split : standard_splits()) {
      // One byte at a time over megabytes adds time and nothing new.
      if (large && split.name != "whole" && split.name != "random pieces") continue;
      if (mode == DictionaryMode::SingleCall && split.name != "whole") continue;
      SCOPED_TRACE(std::string(mode_name(mode)) + ", " + split.name);
      Decoded r = decode_stream(xz, mode, split, data.size());
      ASSERT_EQ(r.status, DecodeStatus::StreamEnd);
      ASSERT_TRUE(r.output == data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, PerfWindowTest,
                         ::testing::Values(WindowCase{"text_4KiB", 0, text_then_far_repeats},
                                           WindowCase{"text_6KiB", 1, text_then_far_repeats},
                                           WindowCase{"short_periods_4KiB", 0, short_periods},
                                           WindowCase{"large_2MiB", 18, large_mixed},
                                           WindowCase{"large_3MiB", 19, large_mixed}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace unpack
