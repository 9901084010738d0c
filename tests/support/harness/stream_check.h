// Differential check of the stream decoder, shared by the fuzz targets and
// the replay test: the same bytes decoded in Dynamic and Preallocated mode
// with input and output split into pieces that the fuzz bytes choose, and in
// SingleCall mode, must agree on success or failure, and on success on every
// output byte and on where the stream ended.
//
// Input layout: byte 0 (low four bits) = n, then n schedule bytes, then the
// stream. Each schedule byte picks the size of one input piece (high four
// bits) and one output piece (low four bits); the schedule repeats. Sizes
// run from 0 to 4096, and the largest stands for the whole input or 64 KiB
// of output room.
//
// Each check returns an empty string, or a description of what went wrong.
#ifndef UNPACK_FUZZ_STREAM_CHECK_H
#define UNPACK_FUZZ_STREAM_CHECK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "unpack_decoder.h"

namespace unpack {
namespace fuzz {

constexpr size_t whole_piece = ~size_t{0};

// Dictionary cap for the fuzzed decoders: large enough for the real-world
// streams (8 MiB dictionaries), small enough for a fresh Preallocated
// decoder per input.
constexpr uint32_t fuzz_dictionary_cap = 1u << 20;
// Output beyond this is not compared (a few input bytes can ask for a lot).
constexpr size_t fuzz_output_cap = 64u << 10;
// After this many calls the pieces grow, to bound the time per input.
constexpr size_t fuzz_small_piece_calls = 3000;

inline size_t piece_size(uint32_t nibble) {
  static const size_t sizes[16] = {0,  1,  2,  3,  4,   5,    7,    8,
                                   15, 16, 21, 22, 63, 512, 4096, whole_piece};
  return sizes[nibble & 15];
}

class PieceSchedule {
 public:
  // Whole input, output in 4096-byte pieces.
  PieceSchedule() = default;
  // Sizes chosen by fuzz bytes; `swap` exchanges the input and output nibbles.
  PieceSchedule(const uint8_t* bytes, size_t n, bool swap = false)
      : bytes_(bytes, bytes + n), swap_(swap) {}
  // The same sizes on every call; with `empty_calls` every call that offers
  // input follows one that offers none.
  static PieceSchedule fixed(size_t input, size_t output, bool empty_calls = false) {
    PieceSchedule s;
    if (empty_calls) s.pairs_.push_back({0, output});
    s.pairs_.push_back({input, output});
    return s;
  }
  // Sizes of the next call's input and output pieces.
  void next(size_t& input, size_t& output) {
    if (!pairs_.empty()) {
      input = pairs_[calls_ % pairs_.size()].first;
      output = pairs_[calls_ % pairs_.size()].second;
    } else if (bytes_.empty() || calls_ >= fuzz_small_piece_calls) {
      input = whole_piece;
      output = 4096;
    } else {
      uint8_t b = bytes_[calls_ % bytes_.size()];
      input = piece_size(swap_ ? b : b >> 4);
      output = piece_size(swap_ ? b >> 4 : b);
      if (output == whole_piece) output = 65536;
    }
    ++calls_;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> pairs_;
  bool swap_ = false;
  size_t calls_ = 0;
};

struct Outcome {
  DecodeStatus status = DecodeStatus::Ok;
  std::vector<uint8_t> output;
  size_t consumed = 0;              // input bytes consumed
  bool capped = false;              // stopped at fuzz_output_cap
  bool saw_unsupported_check = false;
  bool told_finished = false;       // the decoder was told the input is finished
  std::string fault;                // a broken contract, if any
};

inline const char* status_name(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::Ok: return "Ok";
    case DecodeStatus::StreamEnd: return "StreamEnd";
    case DecodeStatus::UnsupportedCheck: return "UnsupportedCheck";
    case DecodeStatus::OutOfMemory: return "OutOfMemory";
    case DecodeStatus::MemoryLimitExceeded: return "MemoryLimitExceeded";
    case DecodeStatus::BadFormat: return "BadFormat";
    case DecodeStatus::UnsupportedOptions: return "UnsupportedOptions";
    case DecodeStatus::CorruptData: return "CorruptData";
    case DecodeStatus::NoProgress: return "NoProgress";
    case DecodeStatus::BadBuffers: return "BadBuffers";
    case DecodeStatus::ReadError: return "ReadError";
    case DecodeStatus::Truncated: return "Truncated";
    case DecodeStatus::Cancelled: return "Cancelled";
    case DecodeStatus::WriteError: return "WriteError";
  }
  return "(bad status)";
}

// Multi-call decoding the way a careful caller drives it: every piece in a
// buffer of exactly its size (so a sanitizer sees any access past it), input
// not consumed offered again, and after a call that moved nothing the next
// call offers at least one byte of input (while any is left) and of output
// room. A call that had both and still moved nothing is a fault: a caller
// would take the stream for truncated.
// One call of a decoder's run (the stream decoder or the raw LZMA2 one) the
// way the loops below offer it: the schedule's next pieces, at least one
// byte of each after an idle call, each in a buffer of exactly its size.
// Appends what was consumed and decoded to r; false (with r.fault set) when
// run changed the buffers or moved a position past its end.
struct Piece {
  DecodeStatus status;
  bool idle;          // neither position moved
  bool offered_both;  // the call had input and output room
};

// Tells a container decoder that the input is finished; the raw LZMA2
// decoder, which has no such call, never is.
template <typename Decoder>
auto tell_finished(Decoder* d, int) -> decltype(d->finish(), void()) {
  d->finish();
}
template <typename Decoder>
void tell_finished(Decoder*, long) {}

// With `finish`, the decoder is told that the input is finished once the
// piece offered reaches its end.
template <typename Decoder>
inline bool offer_piece(Decoder* d, const uint8_t* data, size_t size, PieceSchedule& schedule,
                        bool was_idle, Outcome& r, Piece& piece, bool finish = false) {
  size_t in_piece, out_piece;
  schedule.next(in_piece, out_piece);
  if (was_idle) {
    in_piece = std::max<size_t>(in_piece, 1);
    out_piece = std::max<size_t>(out_piece, 1);
  }
  in_piece = std::min(in_piece, size - r.consumed);
  // Once told, every call must offer all the input that is left.
  if (finish && (r.told_finished || r.consumed + in_piece == size)) {
    in_piece = size - r.consumed;
    if (!r.told_finished) tell_finished(d, 0);
    r.told_finished = true;
  }
  std::unique_ptr<uint8_t[]> in(new uint8_t[in_piece ? in_piece : 1]);
  std::unique_ptr<uint8_t[]> out(new uint8_t[out_piece ? out_piece : 1]);
  std::copy(data + r.consumed, data + r.consumed + in_piece, in.get());
  DecodeBuffers b = {in.get(), 0, in_piece, out.get(), 0, out_piece};
  piece.status = d->run(b);
  if (b.input != in.get() || b.input_size != in_piece || b.output != out.get() ||
      b.output_size != out_piece || b.input_pos > in_piece || b.output_pos > out_piece) {
    r.fault = "run changed the buffers' pointers or sizes, or moved a position past its end";
    return false;
  }
  r.consumed += b.input_pos;
  r.output.insert(r.output.end(), out.get(), out.get() + b.output_pos);
  piece.idle = b.input_pos == 0 && b.output_pos == 0;
  piece.offered_both = in_piece > 0 && out_piece > 0;
  return true;
}

// With `finish` (a decoder told where the input ends), UnsupportedCheck may
// come once per stream of a concatenated input.
template <typename Decoder>
Outcome decode_multi_call(Decoder* d, const uint8_t* data, size_t size, PieceSchedule schedule,
                          size_t output_cap = fuzz_output_cap, bool finish = false) {
  Outcome r;
  bool was_idle = false;
  for (;;) {
    Piece piece;
    const bool sound = offer_piece(d, data, size, schedule, was_idle, r, piece, finish);
    const DecodeStatus s = piece.status;
    if (!sound) {
      r.status = s;
      return r;
    }
    const bool idle = piece.idle;
    if (s == DecodeStatus::UnsupportedCheck) {
      if (r.saw_unsupported_check && !finish) {
        r.fault = "UnsupportedCheck returned twice in one stream";
        r.status = s;
        return r;
      }
      r.saw_unsupported_check = true;
      was_idle = false;
      continue;
    }
    if (s != DecodeStatus::Ok) {
      r.status = s;
      return r;
    }
    if (idle && piece.offered_both) {
      r.fault = "a call with input and output room moved neither position";
      r.status = s;
      return r;
    }
    if (idle && was_idle) {
      r.fault = "a second idle call in a row returned Ok, not NoProgress";
      r.status = s;
      return r;
    }
    if (r.output.size() > output_cap) {
      r.capped = true;
      return r;
    }
    was_idle = idle;
  }
}

inline Outcome decode_multi_call(DictionaryMode mode, const uint8_t* data, size_t size,
                                 PieceSchedule schedule, size_t output_cap = fuzz_output_cap,
                                 uint32_t dictionary_cap = fuzz_dictionary_cap) {
  StreamDecoder* d = StreamDecoder::create(mode, dictionary_cap);
  if (d == nullptr) {
    Outcome r;
    r.status = DecodeStatus::OutOfMemory;
    r.fault = "create failed";
    return r;
  }
  Outcome r = decode_multi_call(d, data, size, schedule, output_cap);
  StreamDecoder::destroy(d);
  return r;
}

// One SingleCall run over the whole input with an output area of exactly
// `area` bytes.
inline Outcome decode_single_call(const uint8_t* data, size_t size, size_t area) {
  Outcome r;
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, fuzz_dictionary_cap);
  if (d == nullptr) {
    r.status = DecodeStatus::OutOfMemory;
    r.fault = "create failed";
    return r;
  }
  std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
  std::unique_ptr<uint8_t[]> out(new uint8_t[area ? area : 1]);
  std::copy(data, data + size, in.get());
  DecodeBuffers b = {in.get(), 0, size, out.get(), 0, area};
  r.status = d->run(b);
  if (r.status == DecodeStatus::Ok) r.fault = "SingleCall returned Ok";
  if (r.status != DecodeStatus::StreamEnd && (b.input_pos != 0 || b.output_pos != 0)) {
    r.fault = "SingleCall failed without restoring the positions";
  }
  if (b.input_pos > size || b.output_pos > area) r.fault = "a position moved past its end";
  r.consumed = b.input_pos;
  if (r.status == DecodeStatus::StreamEnd) r.output.assign(out.get(), out.get() + b.output_pos);
  StreamDecoder::destroy(d);
  return r;
}

inline bool is_prefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

inline std::string describe(const std::string& what, const Outcome& a, const Outcome& b) {
  return what + ": " + status_name(a.status) + " with " +
         std::to_string(a.output.size()) + " bytes out, " + std::to_string(a.consumed) +
         " in; against " + status_name(b.status) + " with " + std::to_string(b.output.size()) +
         " bytes out, " + std::to_string(b.consumed) + " in";
}

// A failure found in the data rather than in the headers. On damaged and
// cut-off data the pieces may decide which of these is reported: the range
// decoder's last refill of a pass moves where the next symbol starts, so one
// split can decode one more symbol of a truncated chunk than another, and
// that symbol may be the broken one (CorruptData instead of running out of
// input). Ok stands for running out of input in the raw LZMA2 check.
inline bool data_failure(DecodeStatus s) {
  return s == DecodeStatus::CorruptData || s == DecodeStatus::NoProgress || s == DecodeStatus::Ok ||
         s == DecodeStatus::Truncated;
}

// Two multi-call runs of the same bytes: success for both with the same
// output and the same end, or failure for both (the same status, or two data
// failures) with one output a prefix of the other.
inline std::string compare_multi(const std::string& what, const Outcome& a, const Outcome& b) {
  if (a.saw_unsupported_check != b.saw_unsupported_check) return describe(what, a, b);
  if (a.status != b.status &&
      (a.status == DecodeStatus::StreamEnd || b.status == DecodeStatus::StreamEnd ||
       !data_failure(a.status) || !data_failure(b.status))) {
    return describe(what, a, b);
  }
  if (a.status == DecodeStatus::StreamEnd) {
    if (a.output != b.output || a.consumed != b.consumed) return describe(what, a, b);
  } else if (!is_prefix(a.output, b.output) && !is_prefix(b.output, a.output)) {
    return describe(what, a, b) + " (outputs diverge)";
  }
  return "";
}

// The stream checks on `stream` with a given schedule.
inline std::string check_stream_bytes(const uint8_t* stream, size_t size,
                                      const uint8_t* schedule, size_t schedule_size) {
  Outcome dyn = decode_multi_call(DictionaryMode::Dynamic, stream, size,
                                  PieceSchedule(schedule, schedule_size));
  if (!dyn.fault.empty()) return "Dynamic, fuzz pieces: " + dyn.fault;
  Outcome pre = decode_multi_call(DictionaryMode::Preallocated, stream, size,
                                  PieceSchedule(schedule, schedule_size, true));
  if (!pre.fault.empty()) return "Preallocated, swapped pieces: " + pre.fault;
  Outcome whole = decode_multi_call(DictionaryMode::Dynamic, stream, size, PieceSchedule());
  if (!whole.fault.empty()) return "Dynamic, whole input: " + whole.fault;
  if (dyn.capped || pre.capped || whole.capped) return "";  // too big to compare

  std::string diff = compare_multi("Dynamic pieces vs whole", dyn, whole);
  if (diff.empty()) diff = compare_multi("Preallocated pieces vs Dynamic whole", pre, whole);
  if (!diff.empty()) return diff;

  if (whole.status == DecodeStatus::StreamEnd) {
    const size_t n = whole.output.size();
    // Exactly the room needed, and one byte more: the same bytes and the
    // same end of the stream.
    for (size_t area : {n, n + 1}) {
      Outcome single = decode_single_call(stream, size, area);
      if (!single.fault.empty()) return "SingleCall: " + single.fault;
      if (whole.saw_unsupported_check) {
        if (single.status != DecodeStatus::UnsupportedCheck) {
          return describe("SingleCall on an unsupported check type", single, whole);
        }
        return "";
      }
      if (single.status != DecodeStatus::StreamEnd || single.output != whole.output ||
          single.consumed != whole.consumed) {
        return describe("SingleCall (area " + std::to_string(area) + ") vs multi-call", single,
                        whole);
      }
    }
    if (n > 0) {
      Outcome single = decode_single_call(stream, size, n - 1);
      if (!single.fault.empty()) return "SingleCall: " + single.fault;
      if (single.status != DecodeStatus::NoProgress) {
        return describe("SingleCall one byte short", single, whole);
      }
    }
    return "";
  }

  // The multi-call modes failed. SingleCall ignores the dictionary cap, so
  // it may go further on a stream refused for its dictionary size; any other
  // failure must be a failure there too.
  size_t area = std::max<size_t>(2 * whole.output.size() + 4096, 65536);
  area = std::min(area, fuzz_output_cap);
  Outcome single = decode_single_call(stream, size, area);
  if (!single.fault.empty()) return "SingleCall: " + single.fault;
  if (whole.status == DecodeStatus::MemoryLimitExceeded) return "";
  if (single.status == DecodeStatus::StreamEnd && !whole.saw_unsupported_check) {
    return describe("SingleCall succeeded where multi-call failed", single, whole);
  }
  if (whole.saw_unsupported_check && single.status != DecodeStatus::UnsupportedCheck) {
    return describe("SingleCall on an unsupported check type", single, whole);
  }
  return "";
}

// Every stream of the input, the way a caller without flag_concatenated
// walks them: one decoder per stream, each told that the input is finished,
// and the Stream Padding between them skipped here. The reference for the
// decoder's own concatenated mode.
inline Outcome decode_streams_one_by_one(const uint8_t* data, size_t size, uint32_t flags) {
  Outcome r;
  for (;;) {
    StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, fuzz_dictionary_cap, flags);
    if (d == nullptr) {
      r.fault = "create failed";
      return r;
    }
    Outcome one = decode_multi_call(d, data + r.consumed, size - r.consumed, PieceSchedule(),
                                    fuzz_output_cap, true);
    StreamDecoder::destroy(d);
    r.output.insert(r.output.end(), one.output.begin(), one.output.end());
    r.consumed += one.consumed;
    r.saw_unsupported_check |= one.saw_unsupported_check;
    r.capped = one.capped || r.output.size() > fuzz_output_cap;
    if (!one.fault.empty() || one.status != DecodeStatus::StreamEnd || r.capped) {
      r.fault = one.fault;
      r.status = one.status;
      return r;
    }
    size_t padding = 0;
    while (r.consumed < size && data[r.consumed] == 0x00) {
      ++r.consumed;
      ++padding;
    }
    if (r.consumed == size || padding % 4 != 0) {
      r.status = padding % 4 != 0 ? (r.consumed == size ? DecodeStatus::Truncated : DecodeStatus::CorruptData)
                                  : DecodeStatus::StreamEnd;
      return r;
    }
  }
}

// flag_concatenated with finish, in the fuzz pieces and in one single call,
// against the streams decoded one by one.
inline std::string check_concatenated_bytes(const uint8_t* stream, size_t size, const uint8_t* schedule,
                                            size_t schedule_size) {
  const uint32_t flags = flag_concatenated | flag_verify_sha256;
  const Outcome reference = decode_streams_one_by_one(stream, size, flag_verify_sha256);
  if (!reference.fault.empty()) return "streams one by one: " + reference.fault;
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, fuzz_dictionary_cap, flags);
  if (d == nullptr) return "create failed";
  const Outcome pieces = decode_multi_call(d, stream, size, PieceSchedule(schedule, schedule_size),
                                           fuzz_output_cap, true);
  StreamDecoder::destroy(d);
  if (!pieces.fault.empty()) return "concatenated, fuzz pieces: " + pieces.fault;
  if (pieces.capped || reference.capped) return "";
  std::string diff = compare_multi("concatenated in pieces vs streams one by one", pieces, reference);
  if (!diff.empty() || reference.status != DecodeStatus::StreamEnd || reference.saw_unsupported_check) {
    return diff;
  }
  d = StreamDecoder::create(DictionaryMode::SingleCall, 0, flags);
  if (d == nullptr) return "create failed";
  std::unique_ptr<uint8_t[]> out(new uint8_t[reference.output.size() + 1]);
  DecodeBuffers b = {stream, 0, size, out.get(), 0, reference.output.size()};
  const DecodeStatus single = d->run(b);
  StreamDecoder::destroy(d);
  if (single != DecodeStatus::StreamEnd || b.input_pos != size ||
      !std::equal(out.get(), out.get() + b.output_pos, reference.output.begin(), reference.output.end())) {
    return std::string("concatenated single call: ") + status_name(single);
  }
  return "";
}

inline std::string check_stream(const uint8_t* data, size_t size) {
  if (size == 0) return check_stream_bytes(data, 0, nullptr, 0);
  size_t n = std::min<size_t>(data[0] & 15, size - 1);
  std::string fault = check_stream_bytes(data + 1 + n, size - 1 - n, data + 1, n);
  if (fault.empty()) fault = check_concatenated_bytes(data + 1 + n, size - 1 - n, data + 1, n);
  return fault;
}

// Prefix that makes check_stream read `stream` with the given schedule.
inline std::vector<uint8_t> with_schedule(const std::vector<uint8_t>& schedule,
                                          const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(schedule.size() & 15));
  out.insert(out.end(), schedule.begin(), schedule.begin() + (schedule.size() & 15));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace fuzz
}  // namespace unpack

#endif
