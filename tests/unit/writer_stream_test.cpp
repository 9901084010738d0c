// The writer's own pieces, checked without a decoder: multibyte integers,
// the container fields and their CRC32s, the check fields, chunk limits and
// control bytes, determinism, and the streamed paths.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "container/checks.h"
#include "writer.h"

namespace unpack {
namespace writer {
namespace {

using Bytes = std::vector<uint8_t>;

// Assembles the value by shifts, so the result does not depend on the host's byte order. Indexing
// is unchecked: the caller must have four bytes at `at`.
uint32_t le32(const Bytes& b, uint64_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Reads a multibyte integer the way the format defines it.
uint64_t read_multibyte(const Bytes& b, uint64_t& at) {
  // Each byte adds seven bits, lowest group first, and a clear top bit ends the number: {0x80,
  // 0x01} gives 0 | 1 << 7 = 128.
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // The caller's position moves past the integer, so consecutive fields can be read by repeated
    // calls. The checked at() throws if the number runs off the end of the buffer.
    uint8_t byte = b.at(at++);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

TEST(WriterMultibyte, ShortestFormAndPaddedForm) {
  struct Case {
    uint64_t value;
    // A minimum above the natural length pads with continuation bytes that carry zero bits: 5 in
    // three bytes is 0x85 0x80 0x00, still 5. Zero asks for the shortest form.
    size_t min_bytes;
    Bytes expect;
  };
  const Case cases[] = {
      {0, 0, {0x00}},
      {127, 0, {0x7F}},
      {128, 0, {0x80, 0x01}},
      {0x3FFF, 0, {0xFF, 0x7F}},
      {0x4000, 0, {0x80, 0x80, 0x01}},
      {(uint64_t{1} << 63) - 1, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {0, 2, {0x80, 0x00}},             // not the shortest form
      {5, 3, {0x85, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_multibyte(c.value, c.min_bytes), c.expect) << c.value;
    uint64_t at = 0;
    // Reading the expected bytes back checks the table itself, independently of the encoder,
    // before the container tests rely on the same reader.
    if (c.min_bytes == 0) {
      EXPECT_EQ(read_multibyte(c.expect, at), c.value);
    }
  }
}

TEST(WriterContainer, EveryCheckTypeGivesConsistentHeaderIndexAndFooter) {
  Bytes data = text_data(3000, 1);
  // The check type is a four-bit field, so the loop covers its whole range, including IDs without
  // a named algorithm; for those the size of the check field still has to be right.
  for (uint8_t check = 0; check < 16; ++check) {
    StreamSetup setup;
    setup.check_type = check;
    setup.blocks.push_back({data, nullptr, {}});
    setup.blocks.push_back({Bytes(data.begin(), data.begin() + 17), nullptr, {}});
    StreamLayout l;
    Bytes s = write_stream(setup, &l);
    SCOPED_TRACE(int(check));
    // Fatal on purpose: the lines below index the bytes through offsets from the layout, which
    // mean nothing if the two disagree on the length.
    ASSERT_EQ(s.size(), l.total_size);
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 6), (Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00}));
    EXPECT_EQ(s[6], 0x00);
    EXPECT_EQ(s[7], check);
    // The CRC32 at byte 8 covers just the two flag bytes at 6 and 7, not the magic before them.
    EXPECT_EQ(le32(s, 8), crc32_of(s.data() + 6, 2));
    ASSERT_EQ(l.blocks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const BlockLayout& b = l.blocks[i];
      EXPECT_EQ(b.check_size, check_size_of(check));
      // Padding rounds the data up to a multiple of four: 61 compressed bytes would need 3 more.
      // It lies between data and check field, yet is left out of the unpadded size below.
      EXPECT_EQ((b.compressed_size + b.padding_size) % 4, 0u);
      EXPECT_EQ(b.check_offset, b.data_offset + b.compressed_size + b.padding_size);
      EXPECT_EQ(b.unpadded_size, b.header_size + b.compressed_size + b.check_size);
    }
    if (check == 1) {
      EXPECT_EQ(le32(s, l.blocks[0].check_offset), crc32_of(data.data(), data.size()));
    }
    if (check == 4) {
      uint64_t stored = 0;
      // The CRC64 is stored lowest byte first, so the loop starts at byte 7 and shifts each lower
      // byte in beneath it.
      for (int k = 7; k >= 0; --k) stored = stored << 8 | s[l.blocks[0].check_offset + k];
      EXPECT_EQ(stored, crc64_compute(data.data(), data.size(), 0));
    }
    // Index: indicator, count, records, padding, CRC32.
    uint64_t at = l.index_offset;
    EXPECT_EQ(s[at++], 0x00);
    EXPECT_EQ(read_multibyte(s, at), 2u);
    for (const BlockLayout& b : l.blocks) {
      EXPECT_EQ(read_multibyte(s, at), b.unpadded_size);
      EXPECT_EQ(read_multibyte(s, at), b.uncompressed_size);
    }
    while (at % 4 != l.index_offset % 4) EXPECT_EQ(s[at++], 0x00);
    // After the zero padding, `at` stands on the Index's CRC32, whose four bytes are the last of
    // index_size. The CRC covers the indicator through the padding.
    EXPECT_EQ(at + 4, l.index_offset + l.index_size);
    EXPECT_EQ(le32(s, at), crc32_of(s.data() + l.index_offset, at - l.index_offset));
    // Footer.
    uint64_t f = l.footer_offset;
    EXPECT_EQ(f, l.index_offset + l.index_size);
    // The footer's CRC32 comes first and covers the six bytes after it, backward size and flags;
    // the closing magic is outside it.
    EXPECT_EQ(le32(s, f), crc32_of(s.data() + f + 4, 6));
    // Backward size is stored in units of four bytes, less one: an Index of 24 bytes is recorded
    // as 5.
    EXPECT_EQ(le32(s, f + 4), l.index_size / 4 - 1);
    EXPECT_EQ(s[f + 8], 0x00);
    EXPECT_EQ(s[f + 9], check);
    EXPECT_EQ(s[f + 10], 'Y');
    EXPECT_EQ(s[f + 11], 'Z');
    EXPECT_EQ(f + 12, s.size());
  }
}

TEST(WriterContainer, BlockHeaderFieldsPaddingAndCrc) {
  Bytes data = symbol_rich_data(20000, 3);
  struct Case {
    bool csize, usize;
    uint8_t bcj;
    uint32_t padding;
  };
  const Case cases[] = {{false, false, 0, 0},   {true, false, 0, 0},      {false, true, 0, 5},
                        {true, true, bcj_arm, 0}, {true, true, bcj_x86, 1000}};
  for (const Case& c : cases) {
    StreamSetup setup;
    BlockSetup b{data, nullptr, {}};
    b.options.compressed_size_field = c.csize;
    b.options.uncompressed_size_field = c.usize;
    b.options.bcj = c.bcj;
    b.options.extra_header_padding = c.padding;
    b.options.lzma2.dict_prop = 17;
    setup.blocks.push_back(b);
    StreamLayout l;
    Bytes s = write_stream(setup, &l);
    const BlockLayout& bl = l.blocks[0];
    SCOPED_TRACE(c.padding);
    EXPECT_EQ(bl.header_size % 4, 0u);
    EXPECT_LE(bl.header_size, 1024u);
    // The first header byte holds size / 4 - 1, so a 12-byte header starts with 2, and 255 gives
    // the maximum of 1024 bytes.
    EXPECT_EQ((s[bl.header_offset] + 1u) * 4, bl.header_size);
    uint64_t crc_at = bl.header_offset + bl.header_size - 4;
    EXPECT_EQ(le32(s, crc_at), crc32_of(s.data() + bl.header_offset, bl.header_size - 4));
    uint8_t flags = s[bl.header_offset + 1];
    // The low bits hold the filter count less one, so a BCJ filter ahead of LZMA2 sets bit 0. Bits
    // 0x40 and 0x80 announce the optional sizes, which follow in that order.
    EXPECT_EQ(flags, (c.bcj ? 1 : 0) | (c.csize ? 0x40 : 0) | (c.usize ? 0x80 : 0));
    uint64_t at = bl.header_offset + 2;
    if (c.csize) {
      EXPECT_EQ(read_multibyte(s, at), bl.compressed_size);
    }
    if (c.usize) {
      EXPECT_EQ(read_multibyte(s, at), data.size());
    }
    // The BCJ filter precedes LZMA2 in the chain. Its ID is followed by a property size of zero;
    // LZMA2 below has one property byte, the dictionary size code.
    if (c.bcj) {
      EXPECT_EQ(s[at++], c.bcj);
      EXPECT_EQ(s[at++], 0x00);
    }
    EXPECT_EQ(s[at++], 0x21);
    EXPECT_EQ(s[at++], 0x01);
    EXPECT_EQ(s[at++], 17);
    // The request is a lower bound, since rounding the header to four bytes can add more. The cap
    // is what fits in 1024 bytes beside the fields and the CRC32.
    EXPECT_GE(crc_at - at, std::min<uint64_t>(c.padding, 1024 - 4 - (at - bl.header_offset)));
    while (at < crc_at) EXPECT_EQ(s[at++], 0x00);
  }
}

TEST(WriterContainer, SameInputSameBytesWhetherHeldOrStreamed) {
  Bytes data = symbol_rich_data(3u << 20, 5);
  CompressOptions o;
  o.block_size = 1u << 20;
  o.block.bcj = bcj_x86;
  // This field sits in front of the data it measures, so the streamed path must also know a
  // block's compressed size before emitting its header.
  o.block.compressed_size_field = true;
  Bytes a = compress(data, o);
  EXPECT_EQ(compress(data, o), a);
  // Pulled in odd pieces, without a size hint.
  Bytes b;
  size_t pos = 0;
  compress(
      [&](uint8_t* d, size_t n) {
        // 4099 does not divide the 1 MiB block size, so pulls straddle block edges. Once all data
        // is consumed, k is 0.
        size_t k = std::min<size_t>({n, 4099, data.size() - pos});
        std::memcpy(d, data.data() + pos, k);
        pos += k;
        return k;
      },
      [&b](const uint8_t* d, size_t n) { b.insert(b.end(), d, d + n); }, o);
  EXPECT_EQ(b, a);
}

TEST(WriterFaults, PatchRefixesTheCoveringCrc) {
  StreamSetup setup;
  setup.blocks.push_back({text_data(100, 2), nullptr, {}});
  StreamLayout l;
  const Bytes s = write_stream(setup, &l);
  for (Field f : {Field::HeaderCheckType, Field::BlockFlags, Field::IndexRecordCount,
                  Field::FooterBackwardSize}) {
    Bytes kept = s, fixed = s;
    uint64_t at = offset_of(l, f);
    // Flipping one bit guarantees that the byte differs from the original. The last argument
    // chooses whether the CRC32 over it is recomputed.
    patch(kept, l, at, s[at] ^ 0x04, false);
    patch(fixed, l, at, s[at] ^ 0x04, true);
    Bytes diff_kept, diff_fixed;
    for (size_t i = 0; i < s.size(); ++i) {
      if (kept[i] != s[i]) diff_kept.push_back(static_cast<uint8_t>(i));
      if (fixed[i] != s[i]) diff_fixed.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(diff_kept.size(), 1u);
    // A CRC32 always changes when a single covered byte does, so at least one CRC byte must differ
    // as well.
    EXPECT_GT(diff_fixed.size(), 1u);  // the byte and its CRC32
  }
  Bytes h = make_block_header({0x00, 0x21, 0x01, 0x16});
  // The size byte and the four given bytes make 5, padding brings them to 8 and the CRC32 to 12;
  // the size byte is therefore 12 / 4 - 1 = 2.
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h[0], 0x02);
  EXPECT_EQ(le32(h, 8), crc32_of(h.data(), 8));
  // The setup above left the check type alone, so this also pins the default to 4, CRC64.
  EXPECT_EQ(make_stream_header(0, 4), Bytes(s.begin(), s.begin() + 12));
}

TEST(WriterLzma2, ChunksStayWithinTheLimits) {
  // Zeros reach the 2 MiB unpacked limit, random bytes the stored fallback,
  // text the 64 KiB packed limit.
  Bytes data(5u << 20, 0);
  Bytes rnd = random_data(200000, 9);
  data.insert(data.end(), rnd.begin(), rnd.end());
  Bytes txt = text_data(1u << 20, 4);
  data.insert(data.end(), txt.begin(), txt.end());
  std::vector<ChunkInfo> chunks;
  Bytes raw = lzma2_encode(data, Lzma2Options(), nullptr, &chunks);
  uint64_t total = 0;
  bool saw_full = false, saw_stored = false, saw_packed_limit = false;
  uint64_t at = 0;
  for (const ChunkInfo& c : chunks) {
    EXPECT_EQ(c.offset, at);
    EXPECT_EQ(raw[at], c.control);
    // Chunks lie back to back, so the running sum must meet each recorded offset and finally the
    // end marker.
    at += c.header_size + c.packed;
    total += c.unpacked;
    // Control bytes from 0x80 up mark LZMA chunks; lower ones mark stored chunks, which have the
    // smaller 64 KiB unpacked limit.
    if (c.control >= 0x80) {
      EXPECT_LE(c.unpacked, 2u << 20);
      EXPECT_LE(c.packed, 1u << 16);
      // The range coder's initial bytes alone take five, so no LZMA chunk can be shorter.
      EXPECT_GE(c.packed, 5u);
      saw_full |= c.unpacked == (2u << 20);
      saw_packed_limit |= c.packed > 65000;
    } else {
      EXPECT_LE(c.unpacked, 1u << 16);
      saw_stored = true;
    }
  }
  // The one byte beyond the last chunk is the 0x00 end marker, which is not listed as a chunk.
  EXPECT_EQ(at + 1, raw.size());
  EXPECT_EQ(raw.back(), 0x00);
  EXPECT_EQ(total, data.size());
  EXPECT_TRUE(saw_full);
  EXPECT_TRUE(saw_stored);
  EXPECT_TRUE(saw_packed_limit);
  // The first chunk resets the dictionary; after the stored fallback the
  // next LZMA chunk resets the state.
  EXPECT_EQ(chunks[0].control & 0xE0, 0xE0);
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i - 1].control < 0x80 && chunks[i].control >= 0x80) {
      EXPECT_GE(chunks[i].control & 0xE0, 0xA0);
    }
  }
}

TEST(WriterLzma2, PolicyAndPlanChooseControlBytes) {
  Bytes data = text_data(60000, 8);
  Lzma2Options o;
  o.max_chunk_unpacked = 5000;
  // Each entry pairs a control byte with an unpacked size. The eight entries use 8000 of the 60000
  // bytes; after them normal chunking resumes, so chunk 8 has the 5000-byte maximum and no reset.
  o.plan = {{0x01, 1000}, {0x02, 1000}, {0xC0, 1000}, {0x80, 1000}, {0x02, 1000},
            {0x80, 1000}, {0xA0, 1000}, {0xE0, 1000}};
  o.plan[2].own_props = true;
  o.plan[2].props = {0, 4, 0};
  std::vector<ChunkInfo> chunks;
  Bytes raw = lzma2_encode(data, o, nullptr, &chunks);
  const uint8_t expect[] = {0x01, 0x02, 0xC0, 0x80, 0x02, 0x80, 0xA0, 0xE0, 0x80};
  ASSERT_GE(chunks.size(), 9u);
  // Stored controls are compared whole. In LZMA controls the low five bits carry high bits of the
  // unpacked size, so only the top three are compared.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(chunks[i].control & (i < 2 || i == 4 ? 0xFF : 0xE0), expect[i]) << i;
  // The properties byte follows the control byte and two 16-bit sizes. It is (pb * 5 + lp) * 9 +
  // lc, here (0 * 5 + 4) * 9 + 0 = 36.
  EXPECT_EQ(raw[chunks[2].offset + 5], 36);  // lc 0, lp 4, pb 0
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(chunks[i].unpacked, 1000u);
  EXPECT_EQ(chunks[8].unpacked, 5000u);

  for (auto policy : {ChunkPolicy::StoredOnly, ChunkPolicy::LzmaOnly}) {
    Lzma2Options p;
    p.policy = policy;
    Bytes rnd = random_data(100000, 3);
    lzma2_encode(rnd, p, nullptr, &chunks);
    for (const ChunkInfo& c : chunks) EXPECT_EQ(c.control >= 0x80, policy == ChunkPolicy::LzmaOnly);
  }
  Lzma2Options each;
  each.max_chunk_unpacked = 10000;
  each.reset_state_each_chunk = true;
  lzma2_encode(data, each, nullptr, &chunks);
  // Starts at 1 because the first chunk has to reset the dictionary whatever the options say. The
  // options then accumulate: state reset 0xA0, new properties 0xC0, dictionary reset 0xE0.
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].control & 0xE0, 0xA0);
  each.new_props_each_chunk = true;
  lzma2_encode(data, each, nullptr, &chunks);
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].control & 0xE0, 0xC0);
  each.reset_dict_each_chunk = true;
  lzma2_encode(data, each, nullptr, &chunks);
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].control & 0xE0, 0xE0);
}

TEST(WriterLzma2, DictionarySizes) {
  EXPECT_EQ(dictionary_size_of(0), 4096u);
  // Codes below 40 mean (2 | (code & 1)) << (code / 2 + 11): code 1 gives 3 << 11 = 6144. Code 40
  // is the special case of 4 GiB less one.
  EXPECT_EQ(dictionary_size_of(1), 6144u);
  EXPECT_EQ(dictionary_size_of(22), 8u << 20);
  EXPECT_EQ(dictionary_size_of(38), 1u << 31);
  EXPECT_EQ(dictionary_size_of(39), 3221225472u);
  EXPECT_EQ(dictionary_size_of(40), 0xFFFFFFFFu);
  EXPECT_EQ(distance_slot(0), 0u);
  EXPECT_EQ(distance_slot(3), 3u);
  // From 4 up, the slot is twice the top bit's position plus the bit below it: 5 is binary 101, so
  // 2 * 2 + 0 = 4, and 127 gives 6 * 2 + 1 = 13.
  EXPECT_EQ(distance_slot(5), 4u);
  EXPECT_EQ(distance_slot(127), 13u);
  EXPECT_EQ(distance_slot(191), 14u);
  EXPECT_EQ(distance_slot(0xFFFFFFFFu), 63u);
  EXPECT_EQ(distance_slot(0x80000000u), 62u);
}

}  // namespace
}  // namespace writer
}  // namespace unpack
