// Multi-block streams for the block-parallel tests, and damaged copies of
// them: the hard cases for a decoder that decodes blocks apart and must
// still give the serial decoder's results.
#ifndef UNPACK_TESTS_PARALLEL_STREAMS_H
#define UNPACK_TESTS_PARALLEL_STREAMS_H

#include <string>
#include <utility>
#include <vector>

#include "decode_harness.h"
#include "writer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNPACK_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNPACK_SANITIZED_BUILD 1
#endif

namespace unpack {
namespace parallel_streams {

// Sanitizer builds, and builds for another architecture under an emulator
// (qemu-user, some thirty times slower here), run many times slower: there
// the slowest loops take every `thinning`-th case (the plain build runs
// them all).
#if defined(UNPACK_SANITIZED_BUILD) || defined(UNPACK_TEST_EMULATOR)
constexpr size_t thinning = 4;
#else
constexpr size_t thinning = 1;
#endif

using testing_support::Bytes;
using testing_support::binary_records;
using testing_support::english_like_text;
using testing_support::random_bytes;
using writer::BlockSetup;
using writer::StreamLayout;
using writer::StreamSetup;

inline BlockSetup block(Bytes data, bool sized, uint8_t bcj = 0) {
  BlockSetup b;
  b.data = std::move(data);
  b.options.bcj = bcj;
  b.options.compressed_size_field = sized;
  b.options.uncompressed_size_field = sized;
  b.options.lzma2.dict_prop = 16;  // 1 MiB
  return b;
}

struct Sample {
  const char* name;
  StreamSetup setup;
};

// Multi-block streams as encoders write them, and the hard cases: a block
// without sizes among sized ones, empty and one-byte blocks, branch
// converters, every kind of check, and more blocks than are ever in flight.
inline std::vector<Sample> samples() {
  std::vector<Sample> out;
  {
    StreamSetup s;
    s.blocks = {block(english_like_text(40000, 1), true), block(binary_records(30000, 2), true),
                block(english_like_text(45000, 3), true), block(random_bytes(9000, 4), true)};
    out.push_back({"four_sized_blocks", s});
  }
  {
    StreamSetup s;
    s.check_type = 1;
    s.blocks = {block(english_like_text(30000, 5), true), block(binary_records(40000, 6), false),
                block(english_like_text(30000, 7), true), block(english_like_text(5000, 8), true)};
    out.push_back({"unsized_block_between_sized", s});
  }
  {
    StreamSetup s;
    s.check_type = 0;
    s.blocks = {block({}, true), block(Bytes{0x42}, true), block(english_like_text(20000, 9), true),
                block({}, true), block(Bytes{7}, true)};
    out.push_back({"empty_and_one_byte_blocks", s});
  }
  {
    StreamSetup s;
    s.blocks = {block(binary_records(30000, 10), true, writer::bcj_x86),
                block(binary_records(30000, 11), true, writer::bcj_arm),
                block(binary_records(20000, 12), true, writer::bcj_ia64)};
    out.push_back({"branch_converters", s});
  }
  {
    StreamSetup s;
    s.check_type = 10;  // unsupported: skipped after one warning
    s.blocks = {block(english_like_text(20000, 13), true), block(english_like_text(20000, 14), true)};
    out.push_back({"unsupported_check", s});
  }
  {
    StreamSetup s;
    for (uint32_t i = 0; i < 30; ++i) s.blocks.push_back(block(english_like_text(700 + 97 * i, 20 + i), true));
    out.push_back({"thirty_small_blocks", s});
  }
  {
    // More tiny blocks than a batch takes: the rest of the stream goes to
    // the serial path.
    StreamSetup s;
    s.check_type = 1;
    for (uint32_t i = 0; i < 1100; ++i) s.blocks.push_back(block(random_bytes(1 + i % 3, 200 + i), true));
    s.blocks.push_back(block(english_like_text(40000, 199), true));
    out.push_back({"eleven_hundred_tiny_blocks", s});
  }
  return out;
}

struct Variant {
  std::string name;
  Bytes xz;
};

// The stream, and damaged copies of it: damage in each block (its data, its
// check, each declared size too small or too large), cuts at and inside
// each block and in the Index and footer, and an Index that disagrees.
inline std::vector<Variant> variants(const StreamSetup& setup) {
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  std::vector<Variant> out = {{"intact", xz}};
  // The variants below change headers and the Index only: each block's
  // LZMA2 data is written again as it is, not encoded anew.
  StreamSetup verbatim = setup;
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    const auto begin = xz.begin() + static_cast<long>(layout.blocks[k].data_offset);
    verbatim.blocks[k].options.lzma2_data =
        Bytes(begin, begin + static_cast<long>(layout.blocks[k].compressed_size));
  }
  const size_t n = layout.blocks.size();
  for (size_t k = 0; k < n; ++k) {
    // Of many blocks, the first two, one in the middle and the last.
    if (n > 5 && k > 1 && k != n / 2 && k != n - 1) continue;
    const writer::BlockLayout& bl = layout.blocks[k];
    const std::string at = " in block " + std::to_string(k);
    if (bl.compressed_size > 8) {
      Bytes v = xz;
      v[bl.data_offset + bl.compressed_size / 2] ^= 0x40;
      out.push_back({"data damaged" + at, v});
    }
    if (bl.check_size > 0) {
      Bytes v = xz;
      v[bl.check_offset] ^= 0x01;
      out.push_back({"check damaged" + at, v});
    }
    out.push_back({"cut at the start of block " + std::to_string(k), writer::truncated(xz, bl.header_offset)});
    out.push_back({"cut inside block " + std::to_string(k),
                   writer::truncated(xz, bl.data_offset + bl.compressed_size / 2 + 1)});
    const BlockSetup& b = setup.blocks[k];
    if (b.options.compressed_size_field) {
      for (int64_t delta : {-5, -1, 1, 4, 3000}) {
        if (static_cast<int64_t>(bl.compressed_size) + delta < 0) continue;
        StreamSetup lying = verbatim;
        lying.blocks[k].options.compressed_size_value = bl.compressed_size + delta;
        out.push_back({"compressed size " + std::to_string(delta) + at, writer::write_stream(lying)});
      }
      for (int64_t delta : {-1, 1, 5000}) {
        if (static_cast<int64_t>(bl.uncompressed_size) + delta < 0) continue;
        StreamSetup lying = verbatim;
        lying.blocks[k].options.uncompressed_size_value = bl.uncompressed_size + delta;
        out.push_back({"uncompressed size " + std::to_string(delta) + at, writer::write_stream(lying)});
      }
    }
  }
  out.push_back({"cut at the index", writer::truncated(xz, layout.index_offset)});
  out.push_back({"cut inside the footer", writer::truncated(xz, xz.size() - 5)});
  if (!layout.blocks.empty()) {
    StreamSetup disagreeing = verbatim;
    std::vector<std::pair<uint64_t, uint64_t>> records;
    for (const writer::BlockLayout& bl : layout.blocks) records.push_back({bl.unpadded_size, bl.uncompressed_size});
    records.back().second += 1;
    disagreeing.index_records = records;
    out.push_back({"index disagrees", writer::write_stream(disagreeing)});
  }
  return out;
}

struct Catalogue {
  std::vector<Sample> samples = parallel_streams::samples();
  std::vector<std::vector<Variant>> variants;
  Catalogue() {
    for (const Sample& sample : samples) variants.push_back(parallel_streams::variants(sample.setup));
  }
};

// Written once: the lying variants each take a run of the writer.
inline const Catalogue& catalogue() {
  static const Catalogue c;
  return c;
}

}  // namespace parallel_streams
}  // namespace unpack

#endif
