// Malformed LZMA2 data: every kind of damage the chunk and symbol layers
// detect gives CorruptData, whatever the mode and however the input is
// split, and never reads or writes out of bounds (the sanitizer build runs
// these with the data placed right at the end of its allocation).
#include <gtest/gtest.h>

#include "decode_harness.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using writer::ScriptEncoder;
using writer::Symbol;

const writer::LzmaProps default_props;

// One LZMA chunk with a dictionary reset, holding exactly these symbols.
Bytes single_chunk(const std::vector<Symbol>& symbols, uint32_t unpacked_size, int packed_delta = 0,
                   bool end_byte = true) {
  ScriptEncoder se;
  Bytes packed = se.encode(symbols);
  if (packed_delta > 0) packed.insert(packed.end(), packed_delta, 0x00);
  if (packed_delta < 0) packed.resize(packed.size() + packed_delta);
  Bytes raw;
  writer::append_lzma_chunk(raw, 0xE0, unpacked_size, packed, default_props);
  if (end_byte) raw.push_back(0x00);
  return raw;
}

uint32_t decoded_size(const std::vector<Symbol>& symbols) {
  uint32_t n = 0;
  for (const Symbol& s : symbols) n += s.length;
  return n;
}

void expect_corrupt_everywhere(const Bytes& raw, uint8_t dict_prop, const std::string& what) {
  for (DictionaryMode mode : all_modes) {
    for (const Split& split : standard_splits()) {
      if (mode == DictionaryMode::SingleCall && split.name != "whole") continue;
      Decoded r = decode_lzma2(raw, dict_prop, mode, split, 1 << 16);
      EXPECT_EQ(r.status, DecodeStatus::CorruptData) << what << ", " << mode_name(mode) << ", "
                                                     << split.name;
    }
  }
}

class Lzma2Corrupt : public ::testing::Test {
};

TEST_F(Lzma2Corrupt, ScriptedChunksDecodeWhenValid) {
  // The fixtures below are one edit away from this valid chunk.
  const std::vector<Symbol> symbols = {Symbol::literal('a'), Symbol::literal('b'),
                                       Symbol::match(1, 6), Symbol::short_repeat(),
                                       Symbol::repeat(0, 3)};
  Bytes raw = single_chunk(symbols, decoded_size(symbols));
  for (DictionaryMode mode : all_modes) {
    Decoded r = decode_lzma2(raw, 0, mode, Split{"one byte in", 1, 0}, 64);
    EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << mode_name(mode);
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "abababababab") << mode_name(mode);
  }
}

TEST_F(Lzma2Corrupt, DistancesOutsideTheWindow) {
  struct Case {
    const char* name;
    std::vector<Symbol> symbols;
  };
  const Case cases[] = {
      {"repeat as the first symbol", {Symbol::repeat(0, 2)}},
      {"one-byte repeat as the first symbol", {Symbol::short_repeat()}},
      {"match as the first symbol", {Symbol::match(0, 2)}},
      {"match reaching before the first byte", {Symbol::literal('x'), Symbol::literal('y'), Symbol::match(2, 3)}},
      {"all-ones distance", {Symbol::literal('x'), Symbol::match(0xFFFFFFFFu, 2)}},
  };
  for (const Case& c : cases) {
    expect_corrupt_everywhere(single_chunk(c.symbols, decoded_size(c.symbols)), 0, c.name);
  }
  // A distance equal to the declared dictionary size, with more history in
  // the window than that: only SingleCall's window can hold more.
  std::vector<Symbol> symbols;
  for (int i = 0; i < 5000; ++i) symbols.push_back(Symbol::literal(static_cast<uint8_t>(i * 7)));
  std::vector<Symbol> at_limit = symbols, inside = symbols;
  at_limit.push_back(Symbol::match(4096, 2));
  inside.push_back(Symbol::match(4095, 2));
  Decoded bad = decode_lzma2(single_chunk(at_limit, 5002), 0, DictionaryMode::SingleCall,
                             Split{"whole", 0, 0}, 6000);
  EXPECT_EQ(bad.status, DecodeStatus::CorruptData);
  Decoded good = decode_lzma2(single_chunk(inside, 5002), 0, DictionaryMode::SingleCall,
                              Split{"whole", 0, 0}, 6000);
  EXPECT_EQ(good.status, DecodeStatus::StreamEnd);
}

TEST_F(Lzma2Corrupt, ChunkSizesThatDisagreeWithItsData) {
  const std::vector<Symbol> symbols = {Symbol::literal('a'), Symbol::literal('b'),
                                       Symbol::match(1, 20), Symbol::literal('c')};
  const uint32_t n = decoded_size(symbols);
  struct Case {
    const char* name;
    Bytes raw;
  };
  const Case cases[] = {
      {"compressed bytes left over at the end", single_chunk(symbols, n, 3)},
      {"data needs bytes beyond the packed size", single_chunk(symbols, n, -2)},
      {"a match runs past the unpacked size", single_chunk(symbols, 10)},
      {"unpacked size larger than the data", single_chunk(symbols, n + 50)},
  };
  for (const Case& c : cases) expect_corrupt_everywhere(c.raw, 0, c.name);
}

TEST_F(Lzma2Corrupt, RangeCoderThatDoesNotEndCleanly) {
  const std::vector<Symbol> symbols = {Symbol::literal('q'), Symbol::literal('r')};
  Bytes raw = single_chunk(symbols, 2);
  // The last range-coded byte sits just before the end byte.
  raw[raw.size() - 2] ^= 0x01;
  expect_corrupt_everywhere(raw, 0, "last compressed byte changed");
}

TEST_F(Lzma2Corrupt, EveryBitFlipOfARealChunkIsCaughtOrHarmless) {
  // Not every flip is detectable (the data may still decode), but none may
  // crash, hang, or run past the buffers; the sanitizer build checks that.
  Bytes text = english_like_text(3000, 21);
  writer::Lzma2Options options;
  options.dict_prop = 0;
  Bytes raw = writer::lzma2_encode(text, options);
  size_t detected = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes bad = raw;
      bad[i] ^= static_cast<uint8_t>(1 << bit);
      Decoded r = decode_lzma2(bad, 0, DictionaryMode::Dynamic, Split{"random", 0, 0, 50, uint32_t(i)});
      if (r.status != DecodeStatus::StreamEnd || r.output != text) ++detected;
      Decoded s = decode_lzma2(bad, 0, DictionaryMode::SingleCall, Split{"whole", 0, 0}, 1 << 16);
      EXPECT_EQ(r.status == DecodeStatus::StreamEnd, s.status == DecodeStatus::StreamEnd) << i;
    }
  }
  EXPECT_GT(detected, raw.size());
}

}  // namespace
}  // namespace unpack
