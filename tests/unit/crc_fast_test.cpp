// The fast check paths against the byte-wise reference: every length around
// the block and lane sizes, every alignment, chained starts, large ranges.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "container/checks.h"

namespace unpack {
namespace {

class CrcFastTest : public ::testing::Test {
 protected:
  // The standard fixes the mt19937 sequence for a given seed, so a failing offset and length fails
  // again on each run. Each byte keeps the low 8 bits of one draw.
  static std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }
};

TEST_F(CrcFastTest, AgreesWithBytewiseForEveryLengthAndAlignment) {
  const std::vector<uint8_t> data = random_bytes(600, 1);
  // Sixteen consecutive starts cover each address residue modulo 16, wherever the vector's storage
  // begins.
  for (size_t offset = 0; offset < 16; ++offset) {
    // Length 0 is included. The 560 cap ends the loop: at offset 15 the last range stops at 575,
    // within the 600 bytes.
    for (size_t n = 0; n + offset <= 600 && n <= 560; ++n) {
      const uint8_t* p = data.data() + offset;
      ASSERT_EQ(crc32_compute(p, n, 0), crc32_bytewise(p, n, 0)) << "offset " << offset << " n " << n;
      ASSERT_EQ(crc64_compute(p, n, 0), crc64_bytewise(p, n, 0)) << "offset " << offset << " n " << n;
    }
  }
}

TEST_F(CrcFastTest, ContinuesFromAnyStart) {
  const std::vector<uint8_t> data = random_bytes(4096, 2);
  // The third argument is the CRC so far. All-zero, all-one and single-end-bit values expose a
  // start that is truncated or mixed in at the wrong position.
  const uint32_t starts32[] = {0, 1, 0xFFFFFFFFu, 0xCBF43926u, 0x80000000u};
  const uint64_t starts64[] = {0, 1, ~uint64_t{0}, 0x995DC9BBDF1939FAull, uint64_t{1} << 63};
  for (size_t n : {64, 65, 127, 128, 129, 1000, 4095, 4096}) {
    for (uint32_t s : starts32) EXPECT_EQ(crc32_compute(data.data(), n, s), crc32_bytewise(data.data(), n, s));
    for (uint64_t s : starts64) EXPECT_EQ(crc64_compute(data.data(), n, s), crc64_bytewise(data.data(), n, s));
  }
}

TEST_F(CrcFastTest, LargeRangesAndSpecialContents) {
  std::vector<uint8_t> data = random_bytes(1 << 20, 3);
  EXPECT_EQ(crc32_compute(data.data(), data.size(), 0), crc32_bytewise(data.data(), data.size(), 0));
  EXPECT_EQ(crc64_compute(data.data(), data.size(), 0), crc64_bytewise(data.data(), data.size(), 0));
  for (uint8_t fill : {0x00, 0xFF}) {
    // 100000 is 1562 * 64 + 32, so a tail remains after whole 64-byte blocks.
    std::vector<uint8_t> same(100000, fill);
    EXPECT_EQ(crc32_compute(same.data(), same.size(), 7), crc32_bytewise(same.data(), same.size(), 7));
    EXPECT_EQ(crc64_compute(same.data(), same.size(), 7), crc64_bytewise(same.data(), same.size(), 7));
  }
}

}  // namespace
}  // namespace unpack
