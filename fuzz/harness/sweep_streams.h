// The streams that the sweep tests cut, damage and split: the small
// real-world files in tests/data and hand-built streams with several blocks,
// every kind of check, size fields, empty blocks and an x86 branch converter.
#ifndef UNPACK_FUZZ_SWEEP_STREAMS_H
#define UNPACK_FUZZ_SWEEP_STREAMS_H

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hand_stream.h"
#include "stream_check.h"

namespace unpack {
namespace fuzz {

struct SweepStream {
  std::string name;
  Bytes stream;
  Bytes expected;        // the true decoded output
  uint8_t check_type;    // from the Stream Flags
  bool uses_bcj = false;
};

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
                hand_stream(check_type, {text, empty, tiny, plain}), {}, check_type, true};
  for (const HandBlock* b : {&text, &tiny, &plain}) {
    s.expected.insert(s.expected.end(), b->data.begin(), b->data.end());
  }
  return s;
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

inline std::vector<SweepStream> all_sweep_streams() {
  std::vector<SweepStream> out = real_world_streams();
  for (SweepStream& s : hand_streams()) out.push_back(std::move(s));
  return out;
}

// Whether the decoder in this build converts x86 blocks (the converters may
// not be part of it yet).
inline bool bcj_supported() {
  SweepStream s = hand_x86_blocks(1);
  Outcome r = decode_multi_call(DictionaryMode::Dynamic, s.stream.data(), s.stream.size(),
                                PieceSchedule());
  return r.status != DecodeStatus::UnsupportedOptions;
}

}  // namespace fuzz
}  // namespace unpack

#endif
