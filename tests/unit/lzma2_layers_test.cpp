// The LZMA2 decompressor's layers on their own: the dictionary's window
// rules, the range decoder's arithmetic, and the chunk parser's rules for
// control bytes, sizes and properties. Round trips of real compressed data
// are in the writer-based tests.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lzma/lzma2_decoder.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;

// A multi-call dictionary over a caller-owned window.
Dictionary window_of(uint8_t* storage, size_t size) {
  Dictionary d{};
  d.memory_mode = DictionaryMode::Dynamic;
  d.window = storage;
  d.wrap_index = size;
  d.declared_size = static_cast<uint32_t>(size);
  DecodeBuffers none{nullptr, 0, 0, nullptr, 0, 0};
  d.restart(none);
  return d;
}

TEST(DictionaryTest, MatchesRepeatOverlapAndRespectHistory) {
  uint8_t storage[16] = {};
  Dictionary d = window_of(storage, sizeof storage);
  d.set_stop(16);
  EXPECT_EQ(d.peek_back(0), 0);  // nothing written since the restart
  uint32_t length = 4;
  EXPECT_FALSE(d.copy_match(0, length));  // no history yet
  d.append('a');
  EXPECT_TRUE(d.copy_match(0, length));  // distance 0 repeats the last byte
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(std::memcmp(storage, "aaaaa", 5), 0);
  d.append('b');
  length = 3;
  EXPECT_FALSE(d.copy_match(6, length));  // distance == filled is out of reach
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(d.write_index, 6u);
  EXPECT_TRUE(d.copy_match(5, length));  // distance filled - 1 copies from index 0
  EXPECT_EQ(std::memcmp(storage, "aaaaabaaa", 9), 0);
}

TEST(DictionaryTest, StopCutsMatchesAndTheWindowWraps) {
  uint8_t storage[8] = {};
  Dictionary d = window_of(storage, sizeof storage);
  d.set_stop(0);
  EXPECT_FALSE(d.has_room());
  d.set_stop(100);  // never beyond the window's end
  EXPECT_EQ(d.stop_index, 8u);
  for (uint8_t c : {'0', '1', '2', '3', '4', '5'}) d.append(c);
  uint32_t length = 10;
  EXPECT_TRUE(d.copy_match(3, length));  // room for two: the rest stays pending
  EXPECT_EQ(length, 8u);
  uint8_t out[16];
  DecodeBuffers b{nullptr, 0, 0, out, 0, sizeof out};
  EXPECT_EQ(d.drain(b), 8u);  // the pass ended at the window's end: write_index wraps
  EXPECT_EQ(d.write_index, 0u);
  EXPECT_EQ(std::memcmp(out, "01234523", 8), 0);
  EXPECT_EQ(d.peek_back(0), '3');
  d.set_stop(8);
  EXPECT_TRUE(d.copy_match(3, length));  // the source run crosses the wrap
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(std::memcmp(storage, "45234523", 8), 0);
}

TEST(DictionaryTest, SingleCallKeepsMatchesWithinTheDeclaredSize) {
  std::vector<uint8_t> out(10000);
  Dictionary d{};
  d.memory_mode = DictionaryMode::SingleCall;
  d.declared_size = 4096;
  DecodeBuffers b{nullptr, 0, 0, out.data(), 0, out.size()};
  d.restart(b);
  d.set_stop(out.size());
  for (int i = 0; i < 5000; ++i) d.append(static_cast<uint8_t>(i));
  uint32_t length = 2;
  EXPECT_FALSE(d.copy_match(4096, length));
  EXPECT_TRUE(d.copy_match(4095, length));
}

TEST(DictionaryTest, StoredCopiesStopAtOutputAndWrapTheWindow) {
  uint8_t storage[8] = {};
  Dictionary d = window_of(storage, sizeof storage);
  const uint8_t input[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  uint8_t out[16] = {};
  DecodeBuffers b{input, 0, sizeof input, out, 0, 4};
  uint32_t left = 100;
  d.copy_stored(b, left);
  EXPECT_EQ(left, 96u);
  EXPECT_EQ(b.input_pos, 4u);
  EXPECT_EQ(b.output_pos, 4u);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  b.output_size = 16;
  d.copy_stored(b, left);  // 4 to the window's end, then on from index 0
  EXPECT_EQ(left, 90u);
  EXPECT_EQ(std::memcmp(out, "abcdefghij", 10), 0);
  EXPECT_EQ(d.write_index, 2u);
  EXPECT_EQ(d.filled, 8u);
  EXPECT_EQ(d.peek_back(2), 'h');
}

TEST(RangeDecoderTest, EstimatesAdaptByOneThirtySecond) {
  // Bits decoded against an estimate move it towards 2048 (0) or 0 (1).
  const uint8_t zeros[32] = {};
  RangeDecoder rc{};
  rc.restart();
  rc.source = zeros;
  rc.source_pos = 0;
  BitEstimate p = initial_estimate;
  for (uint16_t want : {1056, 1087, 1117}) {
    EXPECT_EQ(rc.decode_bit(p), 0u);
    EXPECT_EQ(p, want);
  }
  for (int i = 0; i < 200; ++i) rc.decode_bit(p);
  EXPECT_EQ(p, 2017);

  const uint8_t ones[64] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  DecodeBuffers b{ones, 0, 5, nullptr, 0, 0};
  rc.restart();
  ASSERT_TRUE(rc.prime(b));
  rc.source = ones;
  rc.source_pos = 5;
  p = initial_estimate;
  for (uint16_t want : {992, 961, 931}) {
    EXPECT_EQ(rc.decode_bit(p), 1u);
    EXPECT_EQ(p, want);
  }
}

TEST(RangeDecoderTest, PrimingResumesByteByByteAndIgnoresTheFirstByte) {
  const uint8_t bytes[5] = {0x5A, 0x12, 0x34, 0x56, 0x78};
  RangeDecoder rc{};
  rc.restart();
  DecodeBuffers b{bytes, 0, 0, nullptr, 0, 0};
  EXPECT_FALSE(rc.prime(b));  // nothing to read, nothing changes
  EXPECT_EQ(rc.priming_left, 5u);
  for (size_t n = 1; n <= 5; ++n) {
    b.input_size = n;
    EXPECT_EQ(rc.prime(b), n == 5);
    EXPECT_EQ(b.input_pos, n);
  }
  EXPECT_EQ(rc.point, 0x12345678u);
}

TEST(RangeDecoderTest, RefillAndBitGroups) {
  uint8_t bytes[8] = {0x42};
  RangeDecoder rc{};
  rc.restart();
  rc.source = bytes;
  rc.source_pos = 0;
  rc.span = 0x1000000;  // exactly 2^24: no refill
  rc.refill();
  EXPECT_EQ(rc.source_pos, 0u);
  rc.span = 0xFFFFFF;
  rc.refill();
  EXPECT_EQ(rc.source_pos, 1u);
  EXPECT_EQ(rc.point, 0x42u);

  // With point 0 every estimated bit is 0: count the reads through the tree.
  for (uint32_t limit : {8u, 256u}) {
    BitEstimate table[256];
    for (auto& e : table) e = initial_estimate;
    rc.restart();
    EXPECT_EQ(rc.decode_tree(table, limit), 0u);
    int touched = 0;
    for (auto e : table) touched += e != initial_estimate;
    EXPECT_EQ(touched, limit == 8 ? 3 : 8);
  }

  // Direct bit with point equal to the halved span is a 1 and leaves 0.
  rc.restart();
  rc.span = 0x80000000u;
  rc.point = 0x40000000u;
  uint32_t value = 0;
  rc.decode_direct_bits(value, 2);
  EXPECT_EQ(value, 2u);  // then point 0 gives a 0 bit
  EXPECT_EQ(rc.point, 0u);
}

// Runs raw LZMA2 data through a freshly prepared decoder.
DecodeStatus run_chunks(const Bytes& data, DecodeBuffers* out_buffers = nullptr,
                        uint8_t properties = 0) {
  Lzma2Decoder* d = Lzma2Decoder::create(DictionaryMode::Dynamic, 1u << 20);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(d->prepare(properties), DecodeStatus::Ok);
  static uint8_t out[256];
  DecodeBuffers b{data.data(), 0, data.size(), out, 0, sizeof out};
  DecodeStatus s = d->run(b);
  if (out_buffers) *out_buffers = b;
  Lzma2Decoder::destroy(d);
  return s;
}

TEST(Lzma2ChunkTest, ControlBytesMustComeInAValidOrder) {
  struct Case {
    Bytes data;
    DecodeStatus expected;
  };
  // Sizes are stored minus one, big-endian. A properties byte of 0x5D is
  // lc 3, lp 0, pb 2. Cases that are accepted stop for want of input (Ok).
  const Case cases[] = {
      {{0x00}, DecodeStatus::StreamEnd},
      {{0x02, 0x00, 0x00, 'x'}, DecodeStatus::CorruptData},         // no dictionary reset yet
      {{0x80, 0x00, 0x00, 0x00, 0x10}, DecodeStatus::CorruptData},  // ditto
      {{0xA0, 0x00, 0x00, 0x00, 0x10}, DecodeStatus::CorruptData},
      {{0xC0, 0x00, 0x00, 0x00, 0x10, 0x5D}, DecodeStatus::CorruptData},
      {{0x01, 0x00, 0x00, 'x'}, DecodeStatus::Ok},
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 0x5D}, DecodeStatus::Ok},
      // After a stored chunk with a reset, LZMA needs new properties.
      {{0x01, 0x00, 0x00, 'x', 0x80, 0x00, 0x00, 0x00, 0x10}, DecodeStatus::CorruptData},
      {{0x01, 0x00, 0x00, 'x', 0xA0, 0x00, 0x00, 0x00, 0x10}, DecodeStatus::CorruptData},
      {{0x01, 0x00, 0x00, 'x', 0xC0, 0x00, 0x00, 0x00, 0x10, 0x5D}, DecodeStatus::Ok},
      {{0x01, 0x00, 0x00, 'x', 0x02, 0x00, 0x00, 'y'}, DecodeStatus::Ok},
      {{0x01, 0x00, 0x00, 'x', 0x03}, DecodeStatus::CorruptData},
      {{0x01, 0x00, 0x00, 'x', 0x7F}, DecodeStatus::CorruptData},
      {{0x03}, DecodeStatus::CorruptData},
      // LZMA properties: lc + lp <= 4 and at most 224.
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 4}, DecodeStatus::Ok},    // lc 4, lp 0
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 36}, DecodeStatus::Ok},   // lc 0, lp 4
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 13}, DecodeStatus::CorruptData},  // lc 4, lp 1
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 225}, DecodeStatus::CorruptData},
      {{0xE0, 0x00, 0x00, 0x00, 0x10, 255}, DecodeStatus::CorruptData},
      // Packed size below the five priming bytes.
      {{0xE0, 0x00, 0x00, 0x00, 0x03, 0x5D}, DecodeStatus::CorruptData},
      {{0xE0, 0x00, 0x00, 0x00, 0x04, 0x5D}, DecodeStatus::Ok},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(run_chunks(cases[i].data), cases[i].expected) << "case " << i;
  }
}

TEST(Lzma2ChunkTest, StoredChunksResumeAcrossCallsAndEndExactly) {
  Bytes data = {0x01, 0x00, 0x04, 'h', 'e', 'l', 'l', 'o', 0x02, 0x00, 0x00, '!', 0x00, 0xEE};
  Lzma2Decoder* d = Lzma2Decoder::create(DictionaryMode::Preallocated, 4096);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->prepare(0), DecodeStatus::Ok);
  uint8_t out[8];
  DecodeBuffers b{data.data(), 0, 1, out, 0, 2};
  Bytes got;
  DecodeStatus s;
  for (int idle = 0; idle < 2;) {  // every call has a new byte to take, or output to give
    const size_t before = b.input_pos;
    s = d->run(b);
    if (s != DecodeStatus::Ok) break;
    idle = b.input_pos == before && b.output_pos == 0 ? idle + 1 : 0;
    got.insert(got.end(), out, out + b.output_pos);
    b.output_pos = 0;
    if (b.input_size < data.size()) ++b.input_size;  // one more input byte per call
  }
  got.insert(got.end(), out, out + b.output_pos);
  EXPECT_EQ(s, DecodeStatus::StreamEnd);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hello!");
  EXPECT_EQ(b.input_pos, data.size() - 1);  // just past the end byte
  Lzma2Decoder::destroy(d);
}

TEST(Lzma2ChunkTest, PrepareChecksTheDictionarySize) {
  Lzma2Decoder* dynamic = Lzma2Decoder::create(DictionaryMode::Dynamic, 64u << 20);
  ASSERT_NE(dynamic, nullptr);
  EXPECT_EQ(dynamic->prepare(40), DecodeStatus::UnsupportedOptions);
  EXPECT_EQ(dynamic->prepare(39), DecodeStatus::MemoryLimitExceeded);
  EXPECT_EQ(dynamic->prepare(29), DecodeStatus::MemoryLimitExceeded);
  EXPECT_EQ(dynamic->prepare(28), DecodeStatus::Ok);
  EXPECT_EQ(dynamic->dictionary.declared_size, 64u << 20);
  EXPECT_EQ(dynamic->prepare(1), DecodeStatus::Ok);  // 6 KiB fits the window held
  EXPECT_EQ(dynamic->dictionary.declared_size, 6144u);
  EXPECT_EQ(dynamic->dictionary.capacity, 64u << 20);
  Lzma2Decoder::destroy(dynamic);

  Lzma2Decoder* single = Lzma2Decoder::create(DictionaryMode::SingleCall, 0);
  ASSERT_NE(single, nullptr);
  for (uint8_t p = 0; p <= 39; ++p) EXPECT_EQ(single->prepare(p), DecodeStatus::Ok) << int(p);
  EXPECT_EQ(single->dictionary.declared_size, 3221225472u);
  Lzma2Decoder::destroy(single);
}

}  // namespace
}  // namespace unpack
