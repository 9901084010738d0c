/*
 * Checks the CRC32, CRC64 and SHA-256 routines and the table of check sizes against fixed expected
 * values, then against themselves. The fixed values catch a wrong algorithm. The self-comparisons
 * feed the same bytes in one call and in two, or through two implementations, and catch errors in
 * the state carried between calls. The SHA-256 tests share two helpers that turn a digest into
 * lowercase hex.
 */
#include <cstring>
#include <string>
#include <vector>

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

// With no bytes to read, the third argument must come back unchanged, even with a null pointer.
TEST_F(ChecksTest, EmptyRangeYieldsStart) {
  EXPECT_EQ(crc32_compute(nullptr, 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc64_compute(nullptr, 0, 0x1234567890ABCDEFull), 0x1234567890ABCDEFull);
}

// The first piece's finished CRC is the start value for the second, so any final inversion has to
// be undone on the next call. Cuts at 0 and n make one of the pieces empty.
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
  // Indexed by the .xz check ID; reserved IDs have sizes too, so ID 2 gives 4 and ID 15 gives 64.
  const uint8_t expected[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  for (int id = 0; id < 16; ++id) EXPECT_EQ(check_size_by_id[id], expected[id]) << "check type " << id;
}

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0x0f becomes "0f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(const uint8_t* data, size_t size) {
  Sha256 h;
  h.start();
  h.update(data, size);
  uint8_t digest[32];
  h.finish(digest);
  return hex(digest, sizeof digest);
}

// The FIPS 180-2 examples (one block, two blocks, a million bytes) and the
// empty message.
TEST(Sha256Test, KnownDigests) {
  const std::string million(1000000, 'a');
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(bytes(c.message.c_str()), c.message.size()), c.digest) << c.message.size() << " bytes";
  }
}

// Pieces of any size give the digest of the whole, across every length
// around the padding's edges (55, 56, 64 bytes and their multiples).
TEST(Sha256Test, AnySplitGivesTheWholeDigest) {
  std::vector<uint8_t> data(300);
  // 131 is odd, so 256 consecutive bytes all differ (7, 138, 13, ...) and a misplaced byte shows
  // in the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string whole = sha256_hex(data.data(), n);
    for (size_t cut : {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, n / 2}) {
      // Without this, n - cut would wrap around to a huge length. For n of 0 or 1, n / 2 is 0 and
      // the first update is empty.
      if (cut > n) continue;
      Sha256 h;
      h.start();
      h.update(data.data(), cut);
      h.update(data.data() + cut, n - cut);
      uint8_t digest[32];
      h.finish(digest);
      EXPECT_EQ(hex(digest, 32), whole) << n << " bytes cut at " << cut;
    }
  }
}

// Whole blocks go through the processor's SHA instructions where it has
// them: the state after them is the portable rounds' state.
TEST(Sha256Test, FastRoundsAgreeWithThePortableOnes) {
  std::vector<uint8_t> data(64 * 9);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t blocks = 1; blocks <= 9; ++blocks) {
    Sha256 fast;
    fast.start();
    // Copied after start() and before any update, so both begin from the same initial state. The
    // states are compared without finish(), whose padding would alter only the fast one.
    Sha256 portable = fast;
    fast.update(data.data(), 64 * blocks);
    // Takes a count of 64-byte blocks, where update() takes bytes.
    sha256_compress_portable(portable.state, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(fast.state, portable.state, sizeof fast.state)) << blocks << " blocks";
  }
}

}  // namespace
}  // namespace unpack
