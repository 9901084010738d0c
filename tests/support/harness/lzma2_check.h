// Check of the raw LZMA2 chunk decoder, shared by its fuzz target and the
// replay test: the same data decoded in Dynamic mode in fuzz-chosen pieces,
// in Preallocated mode in large pieces and in SingleCall mode must agree.
//
// Input layout: byte 0 picks the LZMA2 properties byte (modulo 24, so
// dictionaries from 4 KiB to 12 MiB, the largest beyond the cap), byte 1
// (low four bits) = n, then n schedule bytes as in stream_check.h, then the
// LZMA2 data.
#ifndef UNPACK_FUZZ_LZMA2_CHECK_H
#define UNPACK_FUZZ_LZMA2_CHECK_H

#include <string>

#include "stream_check.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {
namespace fuzz {

// Ok in the outcome means the data ended before its end byte.
inline Outcome decode_lzma2(DictionaryMode mode, uint8_t properties, const uint8_t* data,
                            size_t size, PieceSchedule schedule) {
  Outcome r;
  Lzma2Decoder* d = Lzma2Decoder::create(mode, fuzz_dictionary_cap);
  if (d == nullptr) {
    r.status = DecodeStatus::OutOfMemory;
    r.fault = "create failed";
    return r;
  }
  r.status = d->prepare(properties);
  if (r.status != DecodeStatus::Ok) {
    Lzma2Decoder::destroy(d);
    return r;
  }
  bool was_idle = false;
  for (;;) {
    Piece piece;
    const bool sound = offer_piece(d, data, size, schedule, was_idle, r, piece);
    const DecodeStatus s = piece.status;
    r.status = s;
    if (!sound) break;
    if (s == DecodeStatus::StreamEnd || s == DecodeStatus::CorruptData) break;
    if (s != DecodeStatus::Ok) {
      r.fault = std::string("run returned ") + status_name(s);
      break;
    }
    const bool idle = piece.idle;
    if (idle && piece.offered_both) {
      r.fault = "a call with input and output room moved neither position";
      break;
    }
    if (idle && was_idle) break;  // the data ended before its end byte
    if (r.output.size() > fuzz_output_cap) {
      r.capped = true;
      break;
    }
    was_idle = idle;
  }
  Lzma2Decoder::destroy(d);
  return r;
}

inline std::string check_lzma2(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const uint8_t properties = data[0] % 24;
  size_t n = std::min<size_t>(data[1] & 15, size - 2);
  const uint8_t* schedule = data + 2;
  const uint8_t* lzma2 = data + 2 + n;
  const size_t lzma2_size = size - 2 - n;

  Outcome dyn = decode_lzma2(DictionaryMode::Dynamic, properties, lzma2, lzma2_size,
                             PieceSchedule(schedule, n));
  if (!dyn.fault.empty()) return "Dynamic, fuzz pieces: " + dyn.fault;
  Outcome pre = decode_lzma2(DictionaryMode::Preallocated, properties, lzma2, lzma2_size,
                             PieceSchedule());
  if (!pre.fault.empty()) return "Preallocated, large pieces: " + pre.fault;
  if (dyn.capped || pre.capped) return "";
  std::string diff = compare_multi("Dynamic pieces vs Preallocated", dyn, pre);
  if (!diff.empty()) return diff;
  if (dyn.status != DecodeStatus::StreamEnd) return "";

  // SingleCall: one call, the output area exactly the decoded size.
  Lzma2Decoder* d = Lzma2Decoder::create(DictionaryMode::SingleCall, fuzz_dictionary_cap);
  if (d == nullptr) return "SingleCall create failed";
  std::string fault;
  if (d->prepare(properties) != DecodeStatus::Ok) {
    fault = "SingleCall prepare refused a properties byte the multi-call modes took";
  } else {
    const size_t area = dyn.output.size();
    std::unique_ptr<uint8_t[]> in(new uint8_t[lzma2_size ? lzma2_size : 1]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[area ? area : 1]);
    std::copy(lzma2, lzma2 + lzma2_size, in.get());
    DecodeBuffers b = {in.get(), 0, lzma2_size, out.get(), 0, area};
    DecodeStatus s = d->run(b);
    if (s != DecodeStatus::StreamEnd || b.input_pos != dyn.consumed || b.output_pos != area ||
        !std::equal(out.get(), out.get() + area, dyn.output.begin())) {
      fault = std::string("SingleCall gave ") + status_name(s) + " with " +
              std::to_string(b.output_pos) + " bytes out, " + std::to_string(b.input_pos) +
              " in; multi-call " + std::to_string(area) + " out, " +
              std::to_string(dyn.consumed) + " in";
    }
  }
  Lzma2Decoder::destroy(d);
  return fault;
}

}  // namespace fuzz
}  // namespace unpack

#endif
