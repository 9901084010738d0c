// Writer-made files for the checkpoint tests: single-block files with and
// without the x86 converter, with 8 MiB and 64 MiB dictionaries, each with
// a copy that reaches back the whole dictionary across every checkpoint;
// a file of three blocks; a streaming decode to compare with; an index.
#ifndef UNPACK_TESTS_CHECKPOINT_SAMPLES_H
#define UNPACK_TESTS_CHECKPOINT_SAMPLES_H

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/sample_data.h"
#include "support/writer.h"
#include "unpack_checkpoint.h"

namespace unpack {
namespace checkpoint_samples {

using Bytes = std::vector<uint8_t>;
using namespace writer;

constexpr uint64_t MiB = uint64_t{1} << 20;

inline bool read_bytes(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const Bytes& file = *static_cast<const Bytes*>(context);
  if (offset > file.size() || length > file.size() - offset) return false;
  std::memcpy(buffer, file.data() + offset, length);
  return true;
}

// Data that the writer codes quickly and that still has literals, short
// matches and long ones: a block of text (or instruction-like bytes) over
// and over, a few of its bytes changed every few KiB.
inline Bytes repeated_sample(size_t size, uint64_t seed, bool code) {
  const Bytes base = code ? fuzz::code_bytes(256 << 10, static_cast<uint32_t>(seed)) : text_data(256 << 10, seed);
  TestRandom r(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const size_t n = std::min(base.size(), size - out.size());
    out.insert(out.end(), base.begin(), base.begin() + n);
  }
  for (size_t at = 1000; at < size; at += 2500 + r.below(2000)) out[at] = static_cast<uint8_t>(r.next());
  return out;
}

// One block whose data holds `far` random bytes at its start and again
// exactly `dictionary` bytes later: the copy refers back the whole
// dictionary, across every checkpoint between the two.
struct Sample {
  std::string name;
  Bytes contents;
  Bytes xz;
  uint64_t far_copy;  // where the second copy begins (0: none)
  uint64_t far_length;
};

inline Sample far_match_sample(const std::string& name, uint8_t dict_prop, uint8_t bcj, size_t tail) {
  const uint64_t dictionary = dictionary_size_of(dict_prop);
  const size_t far = 16 << 10;
  Bytes head = random_data(far, 11);
  // No call opcodes in it: the converter then leaves both copies alike.
  for (uint8_t& b : head) {
    if ((b & 0xFE) == 0xE8) b = 0x11;
  }
  Sample s;
  s.name = name;
  s.contents = head;
  Bytes middle = repeated_sample(dictionary - far, 12, bcj != bcj_none);
  s.contents.insert(s.contents.end(), middle.begin(), middle.end());
  s.contents.insert(s.contents.end(), head.begin(), head.end());
  Bytes rest = repeated_sample(tail, 13, bcj != bcj_none);
  s.contents.insert(s.contents.end(), rest.begin(), rest.end());
  s.far_copy = dictionary;
  s.far_length = far;
  CompressOptions o;
  o.block.bcj = bcj;
  o.block.lzma2.dict_prop = dict_prop;
  o.size_hint = s.contents.size();
  s.xz = compress(s.contents, o);
  return s;
}

inline const Sample& x86_8mib() {
  static const Sample s = far_match_sample("x86 converter, 8 MiB dictionary", 22, bcj_x86, 3 * MiB);
  return s;
}

inline const Sample& plain_64mib() {
  static const Sample s = far_match_sample("no converter, 64 MiB dictionary", 28, bcj_none, 3 * MiB);
  return s;
}

// Three blocks: one larger than the spacing, one smaller, one larger.
inline const Sample& three_blocks() {
  static const Sample s = [] {
    Sample t;
    t.name = "three blocks";
    StreamSetup setup;
    setup.check_type = 1;
    for (size_t size : {2500000, 600000, 2300000}) {
      BlockSetup b{repeated_sample(size, size, false), nullptr, {}};
      b.options.compressed_size_field = b.options.uncompressed_size_field = true;
      b.options.lzma2.max_chunk_unpacked = 256 << 10;
      t.contents.insert(t.contents.end(), b.data.begin(), b.data.end());
      setup.blocks.push_back(std::move(b));
    }
    t.xz = write_stream(setup);
    t.far_copy = t.far_length = 0;
    return t;
  }();
  return s;
}

inline Bytes streaming_decode(const Bytes& xz) {
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, 64u << 20);
  Bytes out(1 << 16), all;
  DecodeBuffers b = {xz.data(), 0, xz.size(), out.data(), 0, out.size()};
  DecodeStatus s;
  do {
    b.output_pos = 0;
    s = d->run(b);
    all.insert(all.end(), out.begin(), out.begin() + b.output_pos);
  } while (s == DecodeStatus::Ok);
  StreamDecoder::destroy(d);
  EXPECT_EQ(s, DecodeStatus::StreamEnd);
  return all;
}

inline Bytes build(const Bytes& xz, const CheckpointOptions& options, CheckpointReport* report = nullptr) {
  uint8_t* index = nullptr;
  size_t size = 0;
  const DecodeStatus s =
      build_checkpoint_index(read_bytes, const_cast<Bytes*>(&xz), xz.size(), options, nullptr, nullptr, &index,
                             &size, report);
  EXPECT_EQ(s, DecodeStatus::Ok);
  Bytes out(index, index + size);
  free_checkpoint_index(index);
  return out;
}

inline CheckpointOptions every(uint64_t spacing) {
  CheckpointOptions o = {};
  o.every = spacing;
  return o;
}

}  // namespace checkpoint_samples
}  // namespace unpack

#endif
