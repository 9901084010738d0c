// The wide-move match copy against the one-byte-at-a-time rule, over every
// distance and length that matters in a small window, with and without a
// wrap of the source, checking that nothing outside the match changes.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "lzma/dictionary.h"

namespace unpack {
namespace {

void reference_copy(uint8_t* window, size_t destination, size_t source, size_t count, size_t wrap) {
  while (count-- > 0) {
    window[destination++] = window[source++];
    if (source == wrap) source = 0;
  }
}

TEST(PerfCopyTest, WideMovesMatchTheByteRule) {
  constexpr size_t wrap = 96;
  std::vector<uint8_t> start(wrap);
  for (size_t i = 0; i < wrap; ++i) start[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t destination : {0, 1, 17, 40, 63, 80, 95}) {
    for (size_t distance = 0; distance < wrap; ++distance) {
      size_t source = destination - distance - 1;
      if (distance >= destination) source += wrap;
      for (size_t count = 1; destination + count <= wrap && count <= 70; ++count) {
        std::vector<uint8_t> want = start, got = start;
        reference_copy(want.data(), destination, source, count, wrap);
        copy_window_bytes(got.data(), destination, source, count, wrap);
        ASSERT_EQ(got, want) << "destination " << destination << " distance " << distance << " count "
                             << count;
      }
    }
  }
}

}  // namespace
}  // namespace unpack
