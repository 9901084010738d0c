#include <cstring>

#include <gtest/gtest.h>

#include "container/checks.h"

namespace unpack {
namespace {

class ChecksTest : public ::testing::Test {
};

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST_F(ChecksTest, StandardCheckValues) {
  EXPECT_EQ(crc32_compute(bytes("123456789"), 9, 0), 0xCBF43926u);
  EXPECT_EQ(crc64_compute(bytes("123456789"), 9, 0), 0x995DC9BBDF1939FAull);
}

TEST_F(ChecksTest, EmptyRangeYieldsStart) {
  EXPECT_EQ(crc32_compute(nullptr, 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc64_compute(nullptr, 0, 0x1234567890ABCDEFull), 0x1234567890ABCDEFull);
}

TEST_F(ChecksTest, SplitAtAnyPointEqualsWhole) {
  const char* text = "The quick brown fox jumps over the lazy dog";
  size_t n = std::strlen(text);
  uint32_t whole32 = crc32_compute(bytes(text), n, 0);
  uint64_t whole64 = crc64_compute(bytes(text), n, 0);
  for (size_t cut = 0; cut <= n; ++cut) {
    EXPECT_EQ(crc32_compute(bytes(text) + cut, n - cut, crc32_compute(bytes(text), cut, 0)), whole32);
    EXPECT_EQ(crc64_compute(bytes(text) + cut, n - cut, crc64_compute(bytes(text), cut, 0)), whole64);
  }
}

TEST_F(ChecksTest, CheckSizes) {
  const uint8_t expected[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  for (int id = 0; id < 16; ++id) EXPECT_EQ(check_size_by_id[id], expected[id]) << "check type " << id;
}

}  // namespace
}  // namespace unpack
