// Round trips through the public decoder: what the writer produces must
// decode bit-exactly, across its options, chunk classes, scripted symbols
// and branch converters; and its fault helpers must produce the failures
// they aim at.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unpack_decoder.h"
#include "writer.h"

namespace unpack {
namespace writer {
namespace {

using Bytes = std::vector<uint8_t>;

// The last status the decoder gave and everything it had written by then, also when decoding
// failed.
struct Decoded {
  DecodeStatus status;
  Bytes out;
};

// Decodes in pieces of the given sizes (multi-call modes) or in one call.
Decoded decode(const Bytes& xz, size_t in_piece = 1 << 16, size_t out_piece = 1 << 16,
               DictionaryMode mode = DictionaryMode::Dynamic, uint32_t cap = 64u << 20) {
  Decoded r{DecodeStatus::Ok, {}};
  StreamDecoder* d = StreamDecoder::create(mode, cap);
  if (d == nullptr) return {DecodeStatus::OutOfMemory, {}};
  if (mode == DictionaryMode::SingleCall) {
    r.out.resize(out_piece);
    DecodeBuffers b{xz.data(), 0, xz.size(), r.out.data(), 0, r.out.size()};
    r.status = d->run(b);
    r.out.resize(b.output_pos);
    StreamDecoder::destroy(d);
    return r;
  }
  Bytes out(out_piece);
  size_t in_pos = 0;
  // Ends at the first status but Ok and one UnsupportedCheck; the decoder
  // says NoProgress on the second call in a row that moves nothing.
  for (int idle = 0, unsupported_check = 0; idle < 2;) {
    size_t n = std::min(in_piece, xz.size() - in_pos);
    DecodeBuffers b{xz.data() + in_pos, 0, n, out.data(), 0, out.size()};
    r.status = d->run(b);
    in_pos += b.input_pos;
    r.out.insert(r.out.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(b.output_pos));
    idle = b.input_pos == 0 && b.output_pos == 0 ? idle + 1 : 0;
    if (r.status == DecodeStatus::UnsupportedCheck && ++unsupported_check == 1) continue;
    if (r.status != DecodeStatus::Ok) break;
    if (idle == 2) ADD_FAILURE() << "a second call in a row without progress returned Ok";
  }
  StreamDecoder::destroy(d);
  return r;
}

// The size is asserted first, so a short or long result reports both sizes. An ASSERT leaves only
// this helper, and the calling test carries on.
void expect_round_trip(const Bytes& xz, const Bytes& data, size_t in_piece = 1 << 16,
                       size_t out_piece = 1 << 16) {
  Decoded r = decode(xz, in_piece, out_piece);
  EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
  ASSERT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
}

// One row of the option table. Plain function pointers are enough because the lambdas capture
// nothing, and the data is built only when its test runs, not while the table is set up.
struct OptionCase {
  const char* name;
  Bytes (*data)();
  void (*set)(CompressOptions&);
};

Bytes rich() { return symbol_rich_data(300000, 11); }
Bytes text() { return text_data(200000, 12); }
// 350000 bytes in three stretches: text, random bytes that do not compress, then symbol-rich data.
// One input thus gives the writer reason to use both stored and LZMA chunks.
Bytes mixed() {
  Bytes d = text_data(100000, 13);
  Bytes r = random_data(150000, 14);
  d.insert(d.end(), r.begin(), r.end());
  Bytes t = symbol_rich_data(100000, 15);
  d.insert(d.end(), t.begin(), t.end());
  return d;
}
Bytes empty() { return {}; }

// Each row changes only what it names from the defaults. The props are in the order lc, lp, pb.
// Dictionary property p means (2 + p % 2) << (p / 2 + 11) bytes, so 0 is 4 KiB, 1 is 6 KiB and 28
// is 64 MiB, exactly the cap that decode() uses by default.
const OptionCase option_cases[] = {
    {"defaults", rich, [](CompressOptions&) {}},
    {"empty", empty, [](CompressOptions&) {}},
    {"check_none", text, [](CompressOptions& o) { o.check_type = 0; }},
    {"check_crc32", text, [](CompressOptions& o) { o.check_type = 1; }},
    {"check_sha256_skipped", text, [](CompressOptions& o) { o.check_type = 10; }},
    {"check_type_15", text, [](CompressOptions& o) { o.check_type = 15; }},
    {"many_blocks", mixed, [](CompressOptions& o) { o.block_size = 70000; }},
    {"size_fields_and_padding", mixed,
     [](CompressOptions& o) {
       // Makes four blocks from the 350000 bytes, the last one of 50000, so the size fields differ
       // between blocks.
       o.block_size = 100000;
       o.block.compressed_size_field = o.block.uncompressed_size_field = true;
       o.block.extra_header_padding = 9;
     }},
    {"dict_4k", rich, [](CompressOptions& o) { o.block.lzma2.dict_prop = 0; }},
    {"dict_6k", rich, [](CompressOptions& o) { o.block.lzma2.dict_prop = 1; }},
    {"dict_64m", rich, [](CompressOptions& o) { o.block.lzma2.dict_prop = 28; }},
    {"lc0_lp4_pb0", rich, [](CompressOptions& o) { o.block.lzma2.props = {0, 4, 0}; }},
    {"lc4_lp0_pb4", rich, [](CompressOptions& o) { o.block.lzma2.props = {4, 0, 4}; }},
    {"lc1_lp3_pb1", text, [](CompressOptions& o) { o.block.lzma2.props = {1, 3, 1}; }},
    {"stored_only", mixed, [](CompressOptions& o) { o.block.lzma2.policy = ChunkPolicy::StoredOnly; }},
    {"lzma_only", mixed, [](CompressOptions& o) { o.block.lzma2.policy = ChunkPolicy::LzmaOnly; }},
    {"small_chunks", mixed, [](CompressOptions& o) { o.block.lzma2.max_chunk_unpacked = 3000; }},
    {"state_reset_each_chunk", rich,
     [](CompressOptions& o) {
       // At least 15 chunks for 300000 bytes, so the reset is exercised many times and not just at
       // the start of the block.
       o.block.lzma2.max_chunk_unpacked = 20000;
       o.block.lzma2.reset_state_each_chunk = true;
     }},
    {"props_each_chunk", rich,
     [](CompressOptions& o) {
       o.block.lzma2.max_chunk_unpacked = 20000;
       o.block.lzma2.new_props_each_chunk = true;
     }},
    {"dict_reset_each_chunk", rich,
     [](CompressOptions& o) {
       // After each reset no match may reach back into an earlier chunk, so this fails if the
       // encoder keeps old positions.
       o.block.lzma2.max_chunk_unpacked = 20000;
       o.block.lzma2.reset_dict_each_chunk = true;
     }},
    {"greedy_no_short_repeats", text,
     [](CompressOptions& o) {
       o.block.lzma2.tuning.lazy = false;
       o.block.lzma2.tuning.short_repeats = false;
       o.block.lzma2.tuning.chain_depth = 1;
     }},
    {"deep_search", rich,
     [](CompressOptions& o) {
       o.block.lzma2.tuning.chain_depth = 500;
       // 273 is the longest match LZMA can code.
       o.block.lzma2.tuning.nice_length = 273;
     }},
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class WriterRoundTrip : public ::testing::TestWithParam<OptionCase> {};

TEST_P(WriterRoundTrip, DecodesToTheInput) {
  const OptionCase& c = GetParam();
  Bytes data = c.data();
  CompressOptions o;
  // Starts from fresh defaults for each case, so no setting leaks from one row to the next.
  c.set(o);
  expect_round_trip(compress(data, o), data);
}

INSTANTIATE_TEST_SUITE_P(Options, WriterRoundTrip, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Small pieces on both sides: the stream splits anywhere.
TEST(WriterRoundTripPieces, ByteByByteAndOddPieces) {
  Bytes data = symbol_rich_data(20000, 21);
  CompressOptions o;
  // Three blocks of 7000, 7000 and 6000 bytes, each of at least three chunks, so small pieces also
  // cross block and chunk borders.
  o.block_size = 7000;
  o.block.lzma2.max_chunk_unpacked = 2500;
  Bytes xz = compress(data, o);
  expect_round_trip(xz, data, 1, 1);
  expect_round_trip(xz, data, 7, 13);
  // The input piece of 0 is ignored in this mode, and the output area has exactly the size of the
  // data.
  Decoded one = decode(xz, 0, data.size(), DictionaryMode::SingleCall);
  EXPECT_EQ(one.status, DecodeStatus::StreamEnd);
  EXPECT_TRUE(one.out == data);
}

// A size hint that falls short of the real input costs memory, not
// correctness.
TEST(WriterRoundTripPieces, MoreInputThanHinted) {
  Bytes data = symbol_rich_data(3u << 20, 25);
  Bytes raw;
  // The sink collects the raw LZMA2 bytes as the writer hands them out. The hint is just over 1
  // MiB while 3 MiB follow, so the window has to move on during the writes.
  Lzma2Writer w(Lzma2Options(), [&raw](const uint8_t* d, size_t n) { raw.insert(raw.end(), d, d + n); },
                (1u << 20) + 1);  // a window of 2 MiB, a buffer of 1 MiB
  for (size_t at = 0; at < data.size(); at += 100000)
    w.write(data.data() + at, std::min<size_t>(100000, data.size() - at));
  // Must come before raw is used: the end of the data is only complete after it.
  w.finish();
  StreamSetup setup;
  BlockSetup b{data, nullptr, {}};
  // Puts the chunks made above into the block instead of having the data compressed again.
  b.options.lzma2_data = raw;
  setup.blocks.push_back(b);
  expect_round_trip(write_stream(setup), data);
}

// The symbol-rich fixture makes the encoder write every kind of symbol and
// new distances in every slot its size allows, and all of it decodes.
TEST(WriterRoundTripSymbols, EveryKindAndDistanceSlot) {
  Bytes data = symbol_rich_data(1u << 20, 31);
  StreamSetup setup;
  BlockSetup b{data, nullptr, {}};
  b.options.lzma2.tuning.chain_depth = 64;
  setup.blocks.push_back(b);
  StreamLayout l;
  Bytes xz = write_stream(setup, &l);
  // The layout also carries the encoder's symbol counts, so coverage is checked on the very stream
  // that is decoded below.
  for (unsigned k = 0; k < symbol_kind_count; ++k) EXPECT_GT(l.stats.kinds[k], 0u) << "kind " << k;
  // 1 MiB of data: distances up to 2^20 - 1, slots 0 to 39.
  for (unsigned s = 0; s < 40; ++s) EXPECT_GT(l.stats.slots[s], 0u) << "slot " << s;
  // Slot 40 starts at distance 2^20, counted from 0, which would reach 1048577 bytes back: more
  // than the data holds.
  for (unsigned s = 40; s < 64; ++s) EXPECT_EQ(l.stats.slots[s], 0u) << "slot " << s;
  expect_round_trip(xz, data);
}

// Forced chunk sequences, including state that carries across stored
// chunks (0x80 after 0x02) and a change of properties in mid-block.
TEST(WriterRoundTripChunks, ForcedControlSequencesDecode) {
  Bytes data = symbol_rich_data(120000, 41);
  // Control bytes of LZMA2: 0x01 and 0x02 are stored chunks with and without a dictionary reset;
  // 0x80 keeps all state, 0xA0 resets the state, 0xC0 also sets new properties and 0xE0 resets the
  // dictionary as well. The first plan covers 41000 of the 120000 bytes, so the writer must choose
  // the remaining chunks itself.
  std::vector<std::vector<ChunkPlan>> plans = {
      {{0x01, 5000}, {0xC0, 9000}, {0x02, 3000}, {0x80, 9000}, {0xA0, 7000}, {0xE0, 8000}},
      {{0xE0, 1}, {0x80, 1}, {0x02, 1}, {0x80, 2}, {0x01, 70000}, {0xC0, 1}},
      {{0xE0, 40000}, {0xC0, 40000}},
  };
  // Control 0xC0 carries a properties byte but keeps the dictionary, so lc, lp and pb change while
  // matches can still reach back into the first chunk.
  plans[2][1].own_props = true;
  plans[2][1].props = {0, 2, 3};
  for (const auto& plan : plans) {
    StreamSetup setup;
    BlockSetup b{data, nullptr, {}};
    b.options.lzma2.plan = plan;
    b.options.lzma2.max_chunk_unpacked = 30000;
    setup.blocks.push_back(b);
    expect_round_trip(write_stream(setup), data);
  }
}

// Raw LZMA2 data in a block: scripted symbols that a decoder must accept,
// then ones it must reject.
TEST(WriterRoundTripScript, ChosenSymbolsDecodeOrFail) {
  ScriptEncoder se(LzmaProps{3, 0, 2});
  // Distances count from 0, so match(2, 6) copies from 3 bytes back and turns abc into abcabcabc.
  // A repeat moves the distance it uses to the front: after match(0, 3), repeat(1, 4) takes 2
  // again and the following repeat(0, 2) reuses it. The script unpacks to 303 bytes.
  std::vector<Symbol> first = {Symbol::literal('a'), Symbol::literal('b'), Symbol::literal('c'),
                               Symbol::match(2, 6),   Symbol::short_repeat(), Symbol::literal('x'),
                               Symbol::match(0, 3),   Symbol::repeat(1, 4),   Symbol::repeat(0, 2),
                               Symbol::literal('y'),  Symbol::match(5, 273),  Symbol::repeat(1, 2),
                               Symbol::repeat(2, 2),  Symbol::repeat(3, 5)};
  Bytes raw;
  Bytes packed = se.encode(first);
  // The first chunk of a block has to reset the dictionary, hence 0xE0. The size is that of the
  // unpacked bytes, not of packed.
  append_lzma_chunk(raw, 0xE0, static_cast<uint32_t>(se.output().size()), packed);
  // The output keeps growing across calls to encode, so the second chunk's size is the difference:
  // 314 - 303 = 11 bytes.
  size_t mark = se.output().size();
  // This match reaches 301 bytes back, past the z and into the first chunk, which works only if
  // the dictionary was kept.
  packed = se.encode({Symbol::literal('z'), Symbol::match(300, 10)});  // state carries on
  append_lzma_chunk(raw, 0x80, static_cast<uint32_t>(se.output().size() - mark), packed);
  // A zero control byte ends the LZMA2 data.
  raw.push_back(0x00);
  for (unsigned k = 0; k < symbol_kind_count; ++k) EXPECT_GT(se.stats().kinds[k], 0u) << k;

  StreamSetup setup;
  BlockSetup b{se.output(), nullptr, {}};
  b.options.lzma2_data = raw;
  setup.blocks.push_back(b);
  expect_round_trip(write_stream(setup), se.output());

  // Rejected: a repeat first, a distance beyond the data, a distance beyond
  // a 4 KiB dictionary.
  struct Bad {
    std::vector<Symbol> symbols;
    uint8_t dict_prop;
  };
  // One literal and 16 matches of 273 make 4369 bytes, so distance 4096 lies inside the data and
  // only the dictionary size can rule it out.
  std::vector<Symbol> far = {Symbol::literal('a')};
  for (int i = 0; i < 16; ++i) far.push_back(Symbol::match(0, 273));  // 4369 bytes
  far.push_back(Symbol::match(4096, 2));
  // Property 22 is 8 MiB, so in the first three cases the missing history is the cause and not the
  // dictionary size. Property 0 is 4 KiB, and match(4096, 2) reaches 4097 bytes back, one too
  // many.
  const Bad bad[] = {{{Symbol::repeat(0, 2)}, 22},
                     {{Symbol::short_repeat()}, 22},
                     {{Symbol::literal('a'), Symbol::match(1, 2)}, 22},
                     {far, 0}};
  for (const Bad& c : bad) {
    // A fresh encoder for each case, so no earlier output or distance can make a bad symbol valid.
    ScriptEncoder e;
    Bytes p = e.encode(c.symbols);
    Bytes r;
    append_lzma_chunk(r, 0xE0, static_cast<uint32_t>(e.output().size()), p);
    r.push_back(0x00);
    StreamSetup s;
    BlockSetup blk{e.output(), nullptr, {}};
    blk.options.lzma2_data = r;
    blk.options.lzma2.dict_prop = c.dict_prop;
    s.blocks.push_back(blk);
    EXPECT_EQ(decode(write_stream(s)).status, DecodeStatus::CorruptData);
  }
  // The farthest distance a 4 KiB dictionary allows is accepted.
  far.back() = Symbol::match(4095, 2);
  ScriptEncoder e;
  Bytes p = e.encode(far);
  Bytes r;
  append_lzma_chunk(r, 0xE0, static_cast<uint32_t>(e.output().size()), p);
  r.push_back(0x00);
  StreamSetup s;
  BlockSetup blk{e.output(), nullptr, {}};
  blk.options.lzma2_data = r;
  // Distance 4095 means 4096 bytes back, exactly the size that property 0 gives.
  blk.options.lzma2.dict_prop = 0;
  s.blocks.push_back(blk);
  expect_round_trip(write_stream(s), e.output());
}

TEST(WriterRoundTripDictionary, PropertiesAcrossTheRange) {
  Bytes data = text_data(50000, 51);
  struct Case {
    uint8_t prop;
    DictionaryMode mode;
    DecodeStatus expect;
  };
  // Against the 64 MiB cap, 27 (48 MiB) and 28 (64 MiB) fit and 29 (96 MiB) does not. SingleCall
  // must decode 39 (3 GiB) under the same cap, while 40 is refused as an option and not for its
  // memory.
  const Case cases[] = {{0, DictionaryMode::Dynamic, DecodeStatus::StreamEnd},
                        {27, DictionaryMode::Dynamic, DecodeStatus::StreamEnd},
                        {28, DictionaryMode::Dynamic, DecodeStatus::StreamEnd},
                        {29, DictionaryMode::Dynamic, DecodeStatus::MemoryLimitExceeded},
                        {39, DictionaryMode::SingleCall, DecodeStatus::StreamEnd},
                        {40, DictionaryMode::SingleCall, DecodeStatus::UnsupportedOptions}};
  for (const Case& c : cases) {
    CompressOptions o;
    o.block.lzma2.dict_prop = c.prop;
    Decoded r = decode(compress(data, o), 1 << 16, c.mode == DictionaryMode::SingleCall ? data.size() : 1 << 16,
                       c.mode);
    EXPECT_EQ(r.status, c.expect) << int(c.prop);
    // A refused stream has no output worth comparing.
    if (c.expect == DecodeStatus::StreamEnd) {
      EXPECT_TRUE(r.out == data) << int(c.prop);
    }
  }
}

// Fault helpers: the same edit with and without the CRC fixed reaches
// different checks; truncation never ends the stream.
TEST(WriterRoundTripFaults, EditsReachTheirChecks) {
  StreamSetup setup;
  setup.blocks.push_back({text_data(5000, 61), nullptr, {}});
  // Filled by write_stream with where each field lies; patch needs it to find the bytes to edit.
  StreamLayout l;
  const Bytes s = write_stream(setup, &l);
  struct Case {
    Field field;
    uint8_t value;
    bool fix_crc;
    DecodeStatus expect;
  };
  // With the CRC fixed an edit gets past the checksum to the check of the field itself; without it
  // the same edit stops at the checksum as CorruptData. The magic bytes give BadFormat without any
  // fix. The record count 2 and the footer's check type are well formed but contradict the rest of
  // the stream.
  const Case cases[] = {
      {Field::HeaderFlags0, 0x01, true, DecodeStatus::UnsupportedOptions},
      {Field::HeaderFlags0, 0x01, false, DecodeStatus::CorruptData},
      {Field::HeaderMagic, 0x00, false, DecodeStatus::BadFormat},
      {Field::BlockFlags, 0x04, true, DecodeStatus::UnsupportedOptions},
      {Field::BlockFlags, 0x04, false, DecodeStatus::CorruptData},
      {Field::IndexRecordCount, 0x02, true, DecodeStatus::CorruptData},
      {Field::FooterCheckType, 0x01, true, DecodeStatus::CorruptData},
  };
  for (const Case& c : cases) {
    // Each edit works on its own copy, so the cases do not add up.
    Bytes x = s;
    patch(x, l, c.field, c.value, c.fix_crc);
    EXPECT_EQ(decode(x).status, c.expect) << static_cast<int>(c.field) << " " << c.fix_crc;
  }
  // No input at all, one byte short of the 12-byte Stream Header, a cut further in, and only the
  // last byte missing.
  for (size_t n : {size_t{0}, size_t{11}, size_t{40}, s.size() - 1})
    EXPECT_EQ(decode(truncated(s, n)).status, DecodeStatus::NoProgress) << n;

  // Declared sizes that lie.
  BlockSetup lie{text_data(5000, 62), nullptr, {}};
  // The block really holds 5000 bytes, so the declared size is off by one.
  lie.options.uncompressed_size_value = 4999;
  StreamSetup bad;
  bad.blocks.push_back(lie);
  EXPECT_EQ(decode(write_stream(bad)).status, DecodeStatus::CorruptData);
  // Takes back the first lie, so that the Index record is the only thing wrong in the second
  // stream.
  bad.blocks[0].options.uncompressed_size_value.reset();
  // The uncompressed size 5000 is right; only the first number, 1, is false.
  bad.index_records = std::vector<std::pair<uint64_t, uint64_t>>{{1, 5000}};
  EXPECT_EQ(decode(write_stream(bad)).status, DecodeStatus::CorruptData);
}

// Branch converters through the whole chain. Skipped while the decoder
// does not support the filter yet.
TEST(WriterRoundTripBcj, EveryFilterDecodes) {
  Bytes data = symbol_rich_data(200000, 71);
  // Sprinkle plausible call and branch patterns for every converter.
  for (size_t i = 0; i + 16 < data.size(); i += 97) {
    // The step of 97 is odd, so the patterns land on every alignment within 16 bytes. E8 with a
    // zero four bytes on looks like an x86 call, 0x48 with 0x01 three bytes on like a PowerPC one,
    // and 0xEB as the last byte of a word like an ARM one.
    data[i] = 0xE8;
    data[i + 4] = 0x00;
    data[i + 8] = 0x48;
    data[i + 11] = 0x01;
    data[i + 15] = 0xEB;
  }
  for (uint8_t f : {bcj_x86, bcj_powerpc, bcj_ia64, bcj_arm, bcj_arm_thumb, bcj_sparc}) {
    CompressOptions o;
    o.block.bcj = f;
    // An odd size makes blocks end in the middle of an instruction word, so the tail a converter
    // leaves alone is covered too. The last of the four blocks has 3389 bytes.
    o.block_size = 65537;
    Bytes xz = compress(data, o);
    // Pieces of 4095 and 4097 bytes are no multiple of an instruction size, so instructions get
    // split between calls.
    Decoded r = decode(xz, 4095, 4097);
    if (r.status == DecodeStatus::UnsupportedOptions) {
      // GTEST_SKIP returns from the whole test, so the filters after this one are not tried
      // either.
      GTEST_SKIP() << "the decoder does not support filter " << int(f) << " yet";
    }
    EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << int(f);
    EXPECT_TRUE(r.out == data) << int(f);
  }
}

}  // namespace
}  // namespace writer
}  // namespace unpack
