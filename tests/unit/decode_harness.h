// Test harness: drives the stream decoder or the raw LZMA2 decoder over a
// buffer with input and output handed over in pieces chosen by a split
// policy, the way streaming callers do, or in one single call.
#ifndef UNPACK_TESTS_DECODE_HARNESS_H
#define UNPACK_TESTS_DECODE_HARNESS_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lzma/lzma2_decoder.h"
#include "unpack_decoder.h"

namespace unpack {
namespace testing_support {

using Bytes = std::vector<uint8_t>;

#ifdef UNPACK_TEST_DATA_DIR
// A file of tests/data, whole.
inline Bytes read_test_data(const std::string& name) {
  std::ifstream file(std::string(UNPACK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
#endif

// How input and output are cut into pieces. Sizes of 0 stand for "all of
// it"; random pieces are 1 to max_random bytes, so every call is offered
// something (idle calls are tested on their own).
struct Split {
  std::string name;
  size_t input_piece;
  size_t output_piece;
  size_t max_random = 0;  // non-zero: random piece sizes with this seed's generator
  uint32_t seed = 1;
};

inline std::vector<Split> standard_splits() {
  return {
      {"whole", 0, 0},
      {"one byte in", 1, 0},
      {"one byte out", 0, 1},
      {"random pieces", 0, 0, 97, 7},
      {"random small pieces", 0, 0, 9, 11},
  };
}

struct Decoded {
  DecodeStatus status;
  Bytes output;
  size_t input_consumed;
};

// Pieces of input and output space offered per call, following `split`.
class Pieces {
 public:
  explicit Pieces(const Split& split) : split_(split), rng_(split.seed) {}
  size_t next_input(size_t left) { return pick(split_.input_piece, left); }
  size_t next_output(size_t cap) { return pick(split_.output_piece, cap); }

 private:
  size_t pick(size_t fixed, size_t left) {
    if (split_.max_random != 0) return std::min<size_t>(1 + rng_() % split_.max_random, left);
    return fixed == 0 ? left : std::min(fixed, left);
  }
  Split split_;
  std::mt19937 rng_;
};

// A buffer whose usable bytes end right at an inaccessible page, so that
// any access past the end crashes at once.
class GuardedArea {
 public:
  explicit GuardedArea(size_t capacity) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (capacity + page_ - 1) / page_ * page_ + page_;
    void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_ != nullptr) mprotect(base_ + span_ - page_, page_, PROT_NONE);
  }
  ~GuardedArea() {
    if (base_ != nullptr) munmap(base_, span_);
  }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;
  // The last n usable bytes: [end - n, end).
  uint8_t* tail(size_t n) { return base_ + span_ - page_ - n; }

 private:
  uint8_t* base_;
  size_t page_;
  size_t span_;
};

// Runs `run` (a callable taking DecodeBuffers& and returning a status)
// until it returns something other than Ok (and UnsupportedCheck, which
// streams go on after, once). Each call sees only the unread input of its
// piece and its output room, both placed against guard pages. Two calls in a
// row without progress always end the loop: with stop_when_idle set (a layer
// that returns Ok when idle) that is how the input is seen to end, and the
// result is NoProgress; without it (the stream layer, which must say
// NoProgress itself on the second such call) it is a failure of the test.
template <typename Run>
Decoded drive(const Bytes& input, const Split& split, Run run, bool stop_when_idle,
              bool go_on_after_unsupported_check = true) {
  Decoded r{DecodeStatus::Ok, {}, 0};
  Pieces pieces(split);
  const size_t area = std::max<size_t>(size_t{1} << 16, split.output_piece);
  GuardedArea in_area(input.size() + 1);
  GuardedArea out_area(area);
  size_t consumed = 0;  // input bytes the decoder has taken
  size_t offered = 0;   // end of the current input piece
  int idle = 0;
  bool unsupported_check_seen = false;
  for (;;) {
    if (consumed == offered) offered = consumed + pieces.next_input(input.size() - consumed);
    const size_t n = offered - consumed;
    uint8_t* in = in_area.tail(n);
    if (n != 0) std::memcpy(in, input.data() + consumed, n);
    const size_t room = pieces.next_output(area);
    DecodeBuffers b{in, 0, n, out_area.tail(room), 0, room};
    DecodeStatus s = run(b);
    consumed += b.input_pos;
    r.output.insert(r.output.end(), b.output, b.output + b.output_pos);
    if (s == DecodeStatus::UnsupportedCheck && go_on_after_unsupported_check && !unsupported_check_seen) {
      unsupported_check_seen = true;
      idle = 0;  // the call took the Stream Header's last byte
      continue;
    }
    if (s != DecodeStatus::Ok) {
      r.status = s;
      break;
    }
    idle = (b.input_pos != 0 || b.output_pos != 0) ? 0 : idle + 1;
    if (idle > 1) {
      if (!stop_when_idle) ADD_FAILURE() << "a second call in a row without progress returned Ok";
      r.status = DecodeStatus::NoProgress;
      break;
    }
  }
  r.input_consumed = consumed;
  return r;
}

// Drives a stream decoder of `mode` through `run`: multi-call modes follow
// the split; SingleCall gets everything in one call with an output area of
// single_call_room bytes.
template <typename Run>
Decoded drive_stream(const Bytes& xz, DictionaryMode mode, const Split& split,
                     size_t single_call_room, Run run) {
  if (mode == DictionaryMode::SingleCall) {
    return drive(xz, Split{"whole", 0, single_call_room}, run, true, false);
  }
  return drive(xz, split, run, false);
}

// Decodes a whole .xz stream with the C++ interface.
inline Decoded decode_stream(const Bytes& xz, DictionaryMode mode, const Split& split,
                             size_t single_call_room = 0, uint32_t cap = 64u << 20) {
  StreamDecoder* d = StreamDecoder::create(mode, cap);
  if (d == nullptr) return Decoded{DecodeStatus::OutOfMemory, {}, 0};
  Decoded r = drive_stream(xz, mode, split, single_call_room,
                           [&](DecodeBuffers& b) { return d->run(b); });
  StreamDecoder::destroy(d);
  return r;
}

// Decodes raw LZMA2 data (chunks and end byte) of one block.
inline Decoded decode_lzma2(const Bytes& raw, uint8_t dict_prop, DictionaryMode mode,
                            const Split& split, size_t single_call_room = 0) {
  const uint32_t size = (2u + (dict_prop & 1u)) << (dict_prop / 2 + 11);
  Lzma2Decoder* d = Lzma2Decoder::create(mode, mode == DictionaryMode::Preallocated ? size : 1u << 30);
  if (d == nullptr || d->prepare(dict_prop) != DecodeStatus::Ok) {
    Lzma2Decoder::destroy(d);
    return Decoded{DecodeStatus::OutOfMemory, {}, 0};
  }
  const Split& used = mode == DictionaryMode::SingleCall ? Split{"whole", 0, single_call_room} : split;
  Decoded r = drive(raw, used, [&](DecodeBuffers& b) { return d->run(b); }, true);
  Lzma2Decoder::destroy(d);
  return r;
}

inline const char* mode_name(DictionaryMode m) {
  switch (m) {
    case DictionaryMode::SingleCall: return "SingleCall";
    case DictionaryMode::Preallocated: return "Preallocated";
    case DictionaryMode::Dynamic: return "Dynamic";
  }
  return "?";
}

constexpr DictionaryMode all_modes[] = {DictionaryMode::SingleCall, DictionaryMode::Preallocated,
                                        DictionaryMode::Dynamic};

// Decodes a whole stream in every mode and every standard split (SingleCall
// in one call) with `decode`, called as decode(xz, mode, split,
// single_call_room) like decode_stream, and expects StreamEnd, exactly
// `expected`, and all the input taken.
template <typename Decode>
void expect_stream_decodes_with(Decode decode, const Bytes& xz, const Bytes& expected,
                                const std::string& what) {
  for (DictionaryMode mode : all_modes) {
    for (const Split& split : standard_splits()) {
      if (mode == DictionaryMode::SingleCall && split.name != "whole") continue;
      Decoded r = decode(xz, mode, split, expected.size());
      EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << what << ", " << mode_name(mode) << ", " << split.name;
      EXPECT_TRUE(r.output == expected) << what << ", " << mode_name(mode) << ", " << split.name;
      EXPECT_EQ(r.input_consumed, xz.size()) << what << ", " << mode_name(mode) << ", " << split.name;
    }
  }
}

inline void expect_stream_decodes(const Bytes& xz, const Bytes& expected, const std::string& what) {
  expect_stream_decodes_with(
      [](const Bytes& x, DictionaryMode mode, const Split& split, size_t room) {
        return decode_stream(x, mode, split, room);
      },
      xz, expected, what);
}

// Deterministic test data.
inline Bytes english_like_text(size_t size, uint32_t seed) {
  static const char* const words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
      "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "decoder",
      "stream", "window", "literal", "distance", "archive", "compression", "index", "block"};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    uint32_t r = rng() % 20;
    out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
  }
  out.resize(size);
  return out;
}

inline Bytes random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Structured binary: records of small integers, repeated fields and some
// noise, the way tables and object files look.
inline Bytes binary_records(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size + 16);
  uint32_t counter = 0;
  while (out.size() < size) {
    uint32_t v = counter++ * 16 + (rng() % 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.push_back(static_cast<uint8_t>(rng() % 3));
    out.push_back(0);
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(size);
  return out;
}

// Random bytes with copies planted at distances from 1 byte to `reach`,
// doubling, so that new-distance matches land in every slot up to
// reach's.
inline Bytes far_repeats(size_t reach, uint32_t seed) {
  Bytes out = random_bytes(reach + 4096, seed);
  std::mt19937 rng(seed + 1);
  for (size_t distance = 1; distance <= reach; distance = distance * 3 / 2 + 1) {
    for (int copy = 0; copy < 3; ++copy) {
      size_t length = 8 + rng() % 40;
      size_t from = out.size() - distance;
      for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
      for (int i = 0; i < 5; ++i) out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  return out;
}

}  // namespace testing_support
}  // namespace unpack

#endif
