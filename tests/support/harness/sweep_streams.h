// The streams that the sweep tests cut, damage and split: the small
// real-world files in tests/data, streams from the project's writer (several
// LZMA blocks, branch converters that really rewrite calls, every kind of
// check, size fields, empty blocks, small windows that wrap) and hand-built
// ones (stored chunks only).
#ifndef UNPACK_FUZZ_SWEEP_STREAMS_H
#define UNPACK_FUZZ_SWEEP_STREAMS_H

#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "hand_stream.h"
#include "sample_data.h"
#include "stream_check.h"
#include "writer.h"

namespace unpack {
namespace fuzz {

struct SweepStream {
  std::string name;
  Bytes stream;
  Bytes expected;        // the true decoded output
  uint8_t check_type;    // from the Stream Flags
  std::vector<size_t> block_sizes = {};  // decoded size of each block, when known
};

inline void PrintTo(const SweepStream& s, std::ostream* os) { *os << s.name; }

// The stream's name as a test name.
inline std::string identifier(const SweepStream& s) {
  std::string name = s.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Enough for every sweep stream (the real-world ones use 8 MiB).
constexpr uint32_t sweep_dictionary_cap = 8u << 20;

inline bool check_type_unsupported(uint8_t check_type) {
  return check_type != 0 && check_type != 1 && check_type != 4;
}

inline Bytes read_test_file(const std::string& name) {
  std::ifstream f(std::string(UNPACK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Three blocks: text in 100-byte stored chunks, noise with both size fields
// in its header, and an empty block.
inline SweepStream hand_blocks(uint8_t check_type) {
  HandBlock text{text_bytes(300, check_type)};
  text.chunk_size = 100;
  HandBlock noise{noise_bytes(40, check_type)};
  noise.sizes_in_header = true;
  HandBlock empty{{}};
  SweepStream s{"blocks_check" + std::to_string(check_type),
                hand_stream(check_type, {text, noise, empty}), {}, check_type};
  s.expected = text.data;
  s.expected.insert(s.expected.end(), noise.data.begin(), noise.data.end());
  return s;
}

// x86 blocks: 200 bytes of text (nothing to convert, so the output is known),
// an empty block, 3 bytes (shorter than an instruction) and a block without
// a converter.
inline SweepStream hand_x86_blocks(uint8_t check_type) {
  HandBlock text{text_bytes(200, 3)};
  text.bcj_id = 0x04;
  text.chunk_size = 64;
  HandBlock empty{{}};
  empty.bcj_id = 0x04;
  HandBlock tiny{text_bytes(3, 5)};
  tiny.bcj_id = 0x04;
  tiny.sizes_in_header = true;
  HandBlock plain{text_bytes(50, 9)};
  SweepStream s{"x86_blocks_check" + std::to_string(check_type),
                hand_stream(check_type, {text, empty, tiny, plain}), {}, check_type};
  for (const HandBlock* b : {&text, &tiny, &plain}) {
    s.expected.insert(s.expected.end(), b->data.begin(), b->data.end());
  }
  return s;
}

// A stream from the writer; the expected output is the blocks' data.
inline SweepStream written(const std::string& name, uint8_t check_type,
                           std::vector<writer::BlockSetup> blocks) {
  writer::StreamSetup setup;
  setup.check_type = check_type;
  SweepStream s{name, {}, {}, check_type};
  for (const writer::BlockSetup& b : blocks) {
    s.expected.insert(s.expected.end(), b.data.begin(), b.data.end());
    s.block_sizes.push_back(b.data.size());
  }
  setup.blocks = std::move(blocks);
  s.stream = writer::write_stream(setup);
  return s;
}

inline writer::BlockSetup written_block(Bytes data, uint8_t bcj = writer::bcj_none,
                                       uint8_t dict_prop = 0, bool size_fields = false) {
  writer::BlockSetup b{std::move(data), nullptr, {}};
  b.options.bcj = bcj;
  b.options.lzma2.dict_prop = dict_prop;
  b.options.compressed_size_field = b.options.uncompressed_size_field = size_fields;
  return b;
}

// Multi-block LZMA streams with a 4 KiB window that the data wraps, one per
// check type, the CRC32 one with an x86 block that has calls to convert, an
// empty x86 block and an IA-64 block.
inline std::vector<SweepStream> writer_streams() {
  using writer::bcj_ia64;
  using writer::bcj_x86;
  return {
      written("writer_crc64", 4,
              {written_block(repetitive_text(6000, 1)),
               written_block(code_bytes(2000, 2), writer::bcj_none, 0, true),
               written_block({})}),
      written("writer_crc32_bcj", 1,
              {written_block(code_bytes(5000, 3), bcj_x86), written_block({}, bcj_x86),
               written_block(code_bytes(1000, 4), bcj_ia64, 1, true),
               written_block(repetitive_text(700, 5))}),
      written("writer_none_bcj", 0,
              {written_block(code_bytes(1500, 6), writer::bcj_arm_thumb),
               written_block(repetitive_text(1500, 7))}),
      written("writer_check7", 7,
              {written_block(repetitive_text(3000, 8)), written_block(code_bytes(900, 9), bcj_x86)}),
  };
}

// Small streams for byte-by-byte damage: one per check type (a text block
// and a block with size fields), and a CRC64 one with an x86 block.
inline std::vector<SweepStream> small_writer_streams() {
  std::vector<SweepStream> out;
  for (uint8_t check : {0, 1, 4, 10}) {
    out.push_back(written("small_check" + std::to_string(check), check,
                          {written_block(repetitive_text(900, check)),
                           written_block(code_bytes(300, check), writer::bcj_none, 0, true)}));
  }
  out.push_back(written("small_x86_check4", 4,
                        {written_block(code_bytes(500, 11), writer::bcj_x86, 0, true)}));
  return out;
}

inline std::vector<SweepStream> real_world_streams() {
  return {
      {"python-testtar", read_test_file("python-testtar.tar.xz"),
       read_test_file("python-testtar.tar"), 4},
      {"hostname-control", read_test_file("hostname-control.tar.xz"),
       read_test_file("hostname-control.tar"), 4},
  };
}

inline std::vector<SweepStream> hand_streams() {
  std::vector<SweepStream> out;
  for (uint8_t check : {0, 1, 4, 10}) out.push_back(hand_blocks(check));
  out.push_back(hand_x86_blocks(1));
  out.push_back(hand_x86_blocks(4));
  return out;
}

// Where output room and block ends meet: a single x86 block (its output is
// the whole output, so an area of exactly that size ends at the block's
// end), a stream whose only block is an empty x86 block, and an IA-64 block
// whose output is not a multiple of its 16-byte bundles.
inline std::vector<SweepStream> bcj_edge_streams() {
  return {
      written("x86_single_block", 4, {written_block(code_bytes(3000, 12), writer::bcj_x86)}),
      written("x86_empty_block_only", 1, {written_block({}, writer::bcj_x86)}),
      written("ia64_odd_tail", 0, {written_block(code_bytes(1001, 13), writer::bcj_ia64)}),
  };
}

inline std::vector<SweepStream> all_sweep_streams() {
  std::vector<SweepStream> out = real_world_streams();
  for (SweepStream& s : writer_streams()) out.push_back(std::move(s));
  for (SweepStream& s : bcj_edge_streams()) out.push_back(std::move(s));
  for (SweepStream& s : hand_streams()) out.push_back(std::move(s));
  return out;
}

}  // namespace fuzz
}  // namespace unpack

#endif
