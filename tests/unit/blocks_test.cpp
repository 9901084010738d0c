// Blocks through the whole stream decoder: multi-block streams with every
// check type, Block Headers with and without size fields, empty blocks,
// branch-converter blocks next to plain ones, and every Block Header and
// block fault, each with the status it must give and the output decoded
// before it.
#include <gtest/gtest.h>

#include "decode_harness.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using writer::BlockSetup;
using writer::Field;
using writer::StreamLayout;
using writer::StreamSetup;

BlockSetup block(Bytes data, uint8_t bcj = 0, bool size_fields = false) {
  BlockSetup b;
  b.data = std::move(data);
  b.options.bcj = bcj;
  b.options.compressed_size_field = size_fields;
  b.options.uncompressed_size_field = size_fields;
  b.options.lzma2.dict_prop = 12;  // 256 KiB
  return b;
}

class BlocksTest : public ::testing::Test {
};

TEST_F(BlocksTest, MultiBlockStreamsWithEveryCheckType) {
  for (uint8_t check = 0; check < 16; ++check) {
    StreamSetup setup;
    setup.check_type = check;
    setup.blocks.push_back(block(english_like_text(20000, check)));
    setup.blocks.push_back(block({}));  // an empty block
    setup.blocks.push_back(block(binary_records(7001, check), 0, true));
    setup.blocks.push_back(block(random_bytes(3, check), 0, true));
    Bytes xz = writer::write_stream(setup);
    if (check != 0 && check != 1 && check != 4) {
      // Unverified checks are skipped, but still counted in the index.
      Decoded r = decode_stream(xz, DictionaryMode::SingleCall, Split{"whole", 0, 0}, 1 << 20);
      EXPECT_EQ(r.status, DecodeStatus::UnsupportedCheck);
      for (const Split& split : standard_splits()) {
        Decoded m = decode_stream(xz, DictionaryMode::Dynamic, split);
        EXPECT_EQ(m.status, DecodeStatus::StreamEnd) << int(check) << split.name;
        EXPECT_TRUE(m.output == writer::stream_contents(setup)) << int(check);
      }
      continue;
    }
    expect_stream_decodes(xz, writer::stream_contents(setup), "check type " + std::to_string(check));
  }
}

TEST_F(BlocksTest, HeaderPaddingAndLargeHeaders) {
  StreamSetup setup;
  BlockSetup b = block(english_like_text(5000, 3), 0, true);
  b.options.extra_header_padding = 1000;  // a header near the 1024-byte limit
  setup.blocks.push_back(b);
  BlockSetup c = block(english_like_text(100, 4));
  c.options.extra_header_padding = 3;
  setup.blocks.push_back(c);
  StreamLayout layout;
  Bytes xz = writer::write_stream(setup, &layout);
  EXPECT_GT(layout.blocks[0].header_size, 1000u);
  expect_stream_decodes(xz, writer::stream_contents(setup), "padded headers");
}

TEST_F(BlocksTest, OutputDecodedBeforeAFaultIsDelivered) {
  StreamSetup setup;
  setup.check_type = 1;
  setup.blocks.push_back(block(english_like_text(9000, 5)));
  setup.blocks.push_back(block(english_like_text(9000, 6)));
  StreamLayout layout;
  Bytes xz = writer::write_stream(setup, &layout);
  xz[layout.blocks[1].check_offset + 3] ^= 0x40;  // last byte of the second block's CRC32
  for (const Split& split : standard_splits()) {
    Decoded r = decode_stream(xz, DictionaryMode::Dynamic, split);
    EXPECT_EQ(r.status, DecodeStatus::CorruptData) << split.name;
    EXPECT_TRUE(r.output == writer::stream_contents(setup)) << split.name;
    // The check is compared byte by byte: the fault is found at its byte.
    EXPECT_EQ(r.input_consumed, layout.blocks[1].check_offset + 4) << split.name;
  }
}

// A fault: an edit of one field of a two-block stream, the status it must
// give, and (when given) where the multi-call modes must have stopped.
struct BlockFault {
  const char* name;
  void (*edit)(Bytes& xz, const StreamLayout& layout);
  DecodeStatus expected;
  uint64_t (*stops_at)(const StreamLayout& layout) = nullptr;
};

uint64_t just_past_record_count(const StreamLayout& l) { return writer::offset_of(l, Field::IndexRecordCount) + 1; }

void set_and_fix(Bytes& xz, const StreamLayout& layout, uint64_t offset, uint8_t value) {
  writer::patch(xz, layout, offset, value, true);
}

const BlockFault block_faults[] = {
    {"Block Header CRC32", [](Bytes& x, const StreamLayout& l) { x[writer::offset_of(l, Field::BlockHeaderCrc, 1)] ^= 1; },
     DecodeStatus::CorruptData},
    {"reserved Block Flags bit",
     [](Bytes& x, const StreamLayout& l) {
       uint64_t at = writer::offset_of(l, Field::BlockFlags, 1);
       set_and_fix(x, l, at, x[at] | 0x04);
     },
     DecodeStatus::UnsupportedOptions},
    {"three filters",
     [](Bytes& x, const StreamLayout& l) {
       uint64_t at = writer::offset_of(l, Field::BlockFlags, 1);
       set_and_fix(x, l, at, static_cast<uint8_t>((x[at] & ~3) | 0x02));
     },
     DecodeStatus::UnsupportedOptions},
    {"LZMA2 filter ID",
     [](Bytes& x, const StreamLayout& l) {
       uint64_t at = writer::offset_of(l, Field::BlockFirstField, 1);  // no size fields: filter ID
       set_and_fix(x, l, at, 0x22);
     },
     DecodeStatus::UnsupportedOptions},
    {"LZMA2 properties size",
     [](Bytes& x, const StreamLayout& l) {
       set_and_fix(x, l, writer::offset_of(l, Field::BlockFirstField, 1) + 1, 0x02);
     },
     DecodeStatus::UnsupportedOptions},
    {"LZMA2 dictionary property 40",
     [](Bytes& x, const StreamLayout& l) {
       set_and_fix(x, l, writer::offset_of(l, Field::BlockFirstField, 1) + 2, 40);
     },
     DecodeStatus::UnsupportedOptions},
    {"dictionary above the cap (property 39)",
     [](Bytes& x, const StreamLayout& l) {
       set_and_fix(x, l, writer::offset_of(l, Field::BlockFirstField, 1) + 2, 39);
     },
     DecodeStatus::MemoryLimitExceeded},
    {"non-zero Header Padding",
     [](Bytes& x, const StreamLayout& l) {
       set_and_fix(x, l, writer::offset_of(l, Field::BlockFirstField, 1) + 3, 0x01);
     },
     DecodeStatus::UnsupportedOptions},
    {"first chunk without dictionary reset",
     [](Bytes& x, const StreamLayout& l) { x[writer::offset_of(l, Field::BlockData, 1)] = 0x02; },
     DecodeStatus::CorruptData},
    {"non-zero Block Padding",
     [](Bytes& x, const StreamLayout& l) { x[writer::offset_of(l, Field::BlockPadding, 1)] = 0x01; },
     DecodeStatus::CorruptData},
    {"CRC64 check",
     [](Bytes& x, const StreamLayout& l) { x[writer::offset_of(l, Field::BlockCheck, 1) + 7] ^= 0x80; },
     DecodeStatus::CorruptData},
    {"index record count",
     [](Bytes& x, const StreamLayout& l) { x[writer::offset_of(l, Field::IndexRecordCount)] = 0x01; },
     DecodeStatus::CorruptData},
    // A count that differs from the blocks seen is refused as soon as it is
    // read: the input ends right after it.
    {"index record count one short, nothing after it",
     [](Bytes& x, const StreamLayout& l) {
       x[writer::offset_of(l, Field::IndexRecordCount)] = 0x01;
       x.resize(just_past_record_count(l));
     },
     DecodeStatus::CorruptData, just_past_record_count},
    {"index record count one too many, nothing after it",
     [](Bytes& x, const StreamLayout& l) {
       x[writer::offset_of(l, Field::IndexRecordCount)] = 0x03;
       x.resize(just_past_record_count(l));
     },
     DecodeStatus::CorruptData, just_past_record_count},
};

TEST_F(BlocksTest, BlockHeaderAndBlockFaults) {
  // The second block's length is chosen so that it has Block Padding.
  StreamSetup setup;
  StreamLayout layout;
  Bytes good;
  for (size_t n = 4001; n < 4040; ++n) {
    setup.blocks = {block(english_like_text(4000, 7)), block(english_like_text(n, 8))};
    good = writer::write_stream(setup, &layout);
    if (layout.blocks[1].padding_size > 0) break;
  }
  ASSERT_GT(layout.blocks[1].padding_size, 0u);
  const Bytes first = setup.blocks[0].data;
  for (const BlockFault& f : block_faults) {
    Bytes xz = good;
    f.edit(xz, layout);
    for (DictionaryMode mode : all_modes) {
      for (const Split& split : standard_splits()) {
        if (mode == DictionaryMode::SingleCall && split.name != "whole") continue;
        Decoded r = decode_stream(xz, mode, split, 1 << 16, 1u << 20);
        // SingleCall has no dictionary cap: the output area is the window.
        DecodeStatus expected = f.expected;
        if (mode == DictionaryMode::SingleCall && expected == DecodeStatus::MemoryLimitExceeded) {
          expected = DecodeStatus::StreamEnd;
        }
        EXPECT_EQ(r.status, expected) << f.name << ", " << mode_name(mode) << ", " << split.name;
        if (mode != DictionaryMode::SingleCall) {
          if (f.stops_at != nullptr) {
            EXPECT_EQ(r.input_consumed, f.stops_at(layout)) << f.name << ", " << mode_name(mode) << ", " << split.name;
          }
          ASSERT_GE(r.output.size(), first.size()) << f.name;
          EXPECT_TRUE(Bytes(r.output.begin(), r.output.begin() + first.size()) == first) << f.name;
        }
      }
    }
  }
}

TEST_F(BlocksTest, DeclaredSizesMustMatchTheData) {
  struct Case {
    const char* name;
    bool compressed;  // which field lies
    int delta;
  };
  const Case cases[] = {
      {"compressed size one short (data runs long)", true, -1},
      {"compressed size one long (data ends short)", true, +1},
      {"uncompressed size one short", false, -1},
      {"uncompressed size one long", false, +1},
  };
  Bytes data = english_like_text(6000, 9);
  for (const Case& c : cases) {
    StreamLayout layout;
    writer::write_stream(StreamSetup{4, {block(data, 0, true)}, {}, {}}, &layout);
    BlockSetup b = block(data, 0, true);
    if (c.compressed) {
      b.options.compressed_size_value = layout.blocks[0].compressed_size + c.delta;
    } else {
      b.options.uncompressed_size_value = layout.blocks[0].uncompressed_size + c.delta;
    }
    Bytes xz = writer::write_stream(StreamSetup{4, {b}, {}, {}});
    for (const Split& split : standard_splits()) {
      EXPECT_EQ(decode_stream(xz, DictionaryMode::Dynamic, split).status, DecodeStatus::CorruptData)
          << c.name << ", " << split.name;
    }
  }
}

TEST_F(BlocksTest, IndexMustDescribeTheBlocksInOrder) {
  StreamSetup setup;
  setup.blocks.push_back(block(english_like_text(3000, 10)));
  setup.blocks.push_back(block(random_bytes(5000, 11)));
  StreamLayout layout;
  writer::write_stream(setup, &layout);
  auto record = [&](size_t i) {
    return std::make_pair(layout.blocks[i].unpadded_size, layout.blocks[i].uncompressed_size);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> records;
  };
  const Case cases[] = {
      {"records swapped", {record(1), record(0)}},
      {"unpadded size off by one", {{record(0).first + 1, record(0).second}, record(1)}},
      {"uncompressed size off by one", {record(0), {record(1).first, record(1).second - 1}}},
      {"one record too few", {record(0)}},
      {"one record too many", {record(0), record(1), record(1)}},
  };
  for (const Case& c : cases) {
    StreamSetup bad = setup;
    bad.index_records = c.records;
    Bytes xz = writer::write_stream(bad);
    for (const Split& split : standard_splits()) {
      Decoded r = decode_stream(xz, DictionaryMode::Dynamic, split);
      EXPECT_EQ(r.status, DecodeStatus::CorruptData) << c.name << ", " << split.name;
      EXPECT_TRUE(r.output == writer::stream_contents(setup)) << c.name;
    }
  }
}

// An index forged against a check made of wrapping 64-bit sums and a CRC32
// chained over them (CRC32 is linear: the records are solved for). Three
// small blocks decode; the index lists made-up sizes. Sums that pass 2^63 - 1
// are refused at the record that takes them there; sums that stay in range
// are caught when the index ends, by the non-linear hash of the records.
TEST_F(BlocksTest, ForgedIndexIsRefused) {
  StreamSetup setup;
  setup.blocks = {block(random_bytes(3000, 21)), block(random_bytes(2500, 22)),
                  block(random_bytes(3500, 23))};
  StreamLayout layout;
  writer::write_stream(setup, &layout);
  std::vector<std::pair<uint64_t, uint64_t>> real;
  for (const writer::BlockLayout& b : layout.blocks) real.push_back({b.unpadded_size, b.uncompressed_size});
  const Bytes contents = writer::stream_contents(setup);

  for (bool wrap_sums : {true, false}) {
    SCOPED_TRACE(wrap_sums ? "sums wrap past 2^64" : "sums within the real totals");
    StreamSetup forged = setup;
    forged.index_records = writer::forge_index_records(real, wrap_sums);
    ASSERT_NE(*forged.index_records, real);
    StreamLayout forged_layout;
    const Bytes xz = writer::write_stream(forged, &forged_layout);
    // Where the decoder must stop: at the second record's Unpadded Size,
    // which takes the sum past 2^63 - 1, or at the end of the Index Padding.
    size_t stop = forged_layout.index_offset + forged_layout.index_size - 4;
    if (wrap_sums) {
      const auto& r = *forged.index_records;
      ASSERT_GT(r[0].first + r[1].first, (uint64_t{1} << 63) - 1);
      stop = forged_layout.index_offset + 1 + writer::encode_multibyte(3).size() +
             writer::encode_multibyte(r[0].first).size() + writer::encode_multibyte(r[0].second).size() +
             writer::encode_multibyte(r[1].first).size();
    }
    for (DictionaryMode mode : all_modes) {
      for (const Split& split : standard_splits()) {
        if (mode == DictionaryMode::SingleCall && split.name != "whole") continue;
        Decoded r = decode_stream(xz, mode, split, contents.size());
        EXPECT_EQ(r.status, DecodeStatus::CorruptData) << mode_name(mode) << ", " << split.name;
        if (mode == DictionaryMode::SingleCall) continue;
        EXPECT_TRUE(r.output == contents) << mode_name(mode) << ", " << split.name;
        EXPECT_EQ(r.input_consumed, stop) << mode_name(mode) << ", " << split.name;
      }
    }
  }
}

// Positions past the sizes are a caller's bug: refused with BadBuffers
// before anything is read or written (the areas end at guard pages), in
// every mode and phase, and decoding goes on as if the call never happened.
TEST_F(BlocksTest, PositionsPastTheSizesAreRefusedAndChangeNothing) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(30000, 31)), block(binary_records(5000, 32), writer::bcj_x86)};
  const Bytes xz = writer::write_stream(setup);
  const Bytes contents = writer::stream_contents(setup);
  struct Case {
    const char* name;
    void (*spoil)(DecodeBuffers& b);
  };
  const Case cases[] = {
      {"input_pos one past input_size", [](DecodeBuffers& b) { b.input_pos = b.input_size + 1; }},
      {"output_pos one past output_size", [](DecodeBuffers& b) { b.output_pos = b.output_size + 1; }},
      {"both at SIZE_MAX", [](DecodeBuffers& b) { b.input_pos = b.output_pos = ~size_t{0}; }},
  };
  auto same = [](const DecodeBuffers& a, const DecodeBuffers& b) {
    return a.input == b.input && a.input_pos == b.input_pos && a.input_size == b.input_size &&
           a.output == b.output && a.output_pos == b.output_pos && a.output_size == b.output_size;
  };
  for (DictionaryMode mode : all_modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(mode)) + ", " + c.name);
      StreamDecoder* d = StreamDecoder::create(mode, 1u << 20);
      ASSERT_NE(d, nullptr);
      size_t calls = 0;
      // Before every third call, the same call with spoiled positions.
      auto run = [&](DecodeBuffers& b) {
        if (calls++ % 3 == 0) {
          DecodeBuffers spoiled = b;
          c.spoil(spoiled);
          const DecodeBuffers claimed = spoiled;
          const Bytes room(b.output, b.output + b.output_size);
          EXPECT_EQ(d->run(spoiled), DecodeStatus::BadBuffers);
          EXPECT_TRUE(same(spoiled, claimed));
          EXPECT_TRUE(Bytes(b.output, b.output + b.output_size) == room);
        }
        return d->run(b);
      };
      const bool single_call = mode == DictionaryMode::SingleCall;
      const Split split = single_call ? Split{"whole", 0, contents.size()} : Split{"random", 0, 0, 9, 5};
      Decoded r = drive(xz, split, run, single_call, !single_call);
      EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
      EXPECT_TRUE(r.output == contents);
      EXPECT_GT(calls, single_call ? 0u : 1000u);

      // Nor does the refused call count as a call without progress, or end
      // a stream: the decoder's state is untouched.
      if (!single_call) {
        d->reset();
        uint8_t out[16];
        DecodeBuffers b{xz.data(), 0, 0, out, 0, sizeof out};
        EXPECT_EQ(d->run(b), DecodeStatus::Ok);  // idle once
        DecodeBuffers spoiled = b;
        c.spoil(spoiled);
        EXPECT_EQ(d->run(spoiled), DecodeStatus::BadBuffers);
        EXPECT_EQ(d->run(b), DecodeStatus::NoProgress);  // idle twice in a row
        EXPECT_EQ(d->run(spoiled), DecodeStatus::BadBuffers);
        EXPECT_EQ(d->run(b), DecodeStatus::NoProgress);  // still final
      }
      StreamDecoder::destroy(d);
    }
  }
}

TEST_F(BlocksTest, DictionaryGrowsOnlyWhenABlockNeedsMore) {
  // Blocks declaring 8 MiB, 4 MiB, then 16 MiB, decoded by one Dynamic
  // decoder; the third block's window is allocated anew.
  StreamSetup setup;
  for (uint8_t prop : {22, 20, 24}) {
    BlockSetup b = block(english_like_text(70000, prop));
    b.options.lzma2.dict_prop = prop;
    setup.blocks.push_back(b);
  }
  Bytes xz = writer::write_stream(setup);
  Decoded r = decode_stream(xz, DictionaryMode::Dynamic, Split{"random", 0, 0, 5000, 3});
  EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
  EXPECT_TRUE(r.output == writer::stream_contents(setup));
  // A cap below the third block's dictionary stops it with the memory limit.
  Decoded capped = decode_stream(xz, DictionaryMode::Dynamic, Split{"whole", 0, 0}, 0, 8u << 20);
  EXPECT_EQ(capped.status, DecodeStatus::MemoryLimitExceeded);
  EXPECT_EQ(capped.output.size(), 140000u);
}

}  // namespace
}  // namespace unpack

namespace unpack {
namespace {

TEST_F(BlocksTest, HandMadeBlockHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fields;  // Block Flags onward
    int size_byte;
    DecodeStatus expected;  // Ok: accepted, the block's data is awaited
  };
  const Case cases[] = {
      // Sizes of the longest legal form, nine bytes.
      {"uncompressed size 2^56", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x21, 0x01, 0x0C}, -1,
       DecodeStatus::Ok},
      {"compressed size 2^63 - 1", {0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x21, 0x01, 0x0C}, -1,
       DecodeStatus::Ok},
      {"8-byte header leaves no room for the LZMA2 properties", {0x00, 0x21, 0x01}, 0x01,
       DecodeStatus::CorruptData},
      {"compressed size not in shortest form", {0x40, 0x80, 0x00, 0x21, 0x01, 0x0C}, -1,
       DecodeStatus::CorruptData},
      {"compressed size running into the CRC32", {0x40, 0x80, 0x80}, 0x01, DecodeStatus::CorruptData},
      {"four filters", {0x03, 0x21, 0x01, 0x0C}, -1, DecodeStatus::UnsupportedOptions},
      {"two filters, no room for the first one's flags", {0x41, 0x05, 0x04}, 0x01,
       DecodeStatus::UnsupportedOptions},
      {"branch converter with a start offset", {0x01, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x01, 0x0C}, -1,
       DecodeStatus::UnsupportedOptions},
      {"LZMA2 as the first of two filters", {0x01, 0x21, 0x01, 0x0C, 0x21, 0x01, 0x0C}, -1,
       DecodeStatus::UnsupportedOptions},
      {"filter ID that is a multibyte integer", {0x00, 0xA1, 0x00, 0x01, 0x0C}, -1,
       DecodeStatus::UnsupportedOptions},
  };
  for (const Case& c : cases) {
    Bytes xz = writer::make_stream_header(0x00, 0x00);
    Bytes header = writer::make_block_header(c.fields, c.size_byte);
    xz.insert(xz.end(), header.begin(), header.end());
    for (DictionaryMode mode : all_modes) {
      Decoded r = decode_stream(xz, mode, Split{"one byte in", 1, 0}, 64);
      if (c.expected != DecodeStatus::Ok) {
        EXPECT_EQ(r.status, c.expected) << c.name << ", " << mode_name(mode);
      } else if (mode == DictionaryMode::SingleCall) {
        EXPECT_EQ(r.status, DecodeStatus::CorruptData) << c.name << ": the input ends";
      } else {
        // The whole header taken, then two calls without input.
        EXPECT_EQ(r.status, DecodeStatus::NoProgress) << c.name << ", " << mode_name(mode);
        EXPECT_EQ(r.input_consumed, xz.size()) << c.name << ", " << mode_name(mode);
      }
    }
  }
}

}  // namespace
}  // namespace unpack

namespace unpack {
namespace {

TEST_F(BlocksTest, ErrorsAreFinalUntilReset) {
  // A match reaching before the block's first byte, after some output: the
  // LZMA2 layer stops mid-pass with bytes it has not delivered. Calling run
  // again must not resume it (its window would drain into too small an
  // area); the error stays until reset, and then a good stream decodes.
  writer::ScriptEncoder se;
  std::vector<writer::Symbol> symbols;
  for (int i = 0; i < 300; ++i) symbols.push_back(writer::Symbol::literal(static_cast<uint8_t>('a' + i % 7)));
  symbols.push_back(writer::Symbol::match(5000, 10));
  Bytes raw;
  writer::append_lzma_chunk(raw, 0xE0, 310, se.encode(symbols));
  raw.push_back(0x00);
  writer::StreamSetup setup;
  writer::BlockSetup b;
  b.options.lzma2_data = raw;
  b.options.lzma2.dict_prop = 12;
  b.data = Bytes(310, 0);
  setup.blocks.push_back(b);
  const Bytes bad = writer::write_stream(setup);
  const Bytes good = writer::write_stream(StreamSetup{4, {block(english_like_text(999, 1))}, {}, {}});

  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, 1u << 20);
  ASSERT_NE(d, nullptr);
  GuardedArea out(4096);
  DecodeBuffers buffers{bad.data(), 0, bad.size(), out.tail(4096), 0, 4096};
  EXPECT_EQ(d->run(buffers), DecodeStatus::CorruptData);
  const size_t in_at = buffers.input_pos;
  for (size_t room : {size_t{1}, size_t{4096}}) {
    buffers.output = out.tail(room);
    buffers.output_pos = 0;
    buffers.output_size = room;
    EXPECT_EQ(d->run(buffers), DecodeStatus::CorruptData);
    EXPECT_EQ(buffers.output_pos, 0u);
    EXPECT_EQ(buffers.input_pos, in_at);
  }
  d->reset();
  Bytes decoded(1000);
  buffers = DecodeBuffers{good.data(), 0, good.size(), decoded.data(), 0, decoded.size()};
  EXPECT_EQ(d->run(buffers), DecodeStatus::StreamEnd);
  EXPECT_EQ(buffers.output_pos, 999u);
  StreamDecoder::destroy(d);
}

}  // namespace
}  // namespace unpack
