// Check of the branch converters, shared by their fuzz target and the replay
// test. For arbitrary bytes and each converter:
//   - encoding (the writer's converter) then decoding through the filter
//     stage gives the bytes back, whatever the pieces, and in SingleCall
//     mode;
//   - decoding the bytes themselves in fuzz-chosen pieces gives what
//     decoding them whole gives, and what SingleCall gives.
// The bytes reach the stage as stored LZMA2 chunks, so the LZMA2 decoder
// under it adds no noise.
//
// Input layout: byte 0 picks the converter (0x04 + byte % 6), byte 1: low
// four bits n, high four bits the stored chunk size (16 << k bytes); then n
// schedule bytes as in stream_check.h, then the data.
#ifndef UNPACK_FUZZ_BCJ_CHECK_H
#define UNPACK_FUZZ_BCJ_CHECK_H

#include <string>

#include "bcj/filter_stage.h"
#include "bcj_encoders.h"
#include "hand_stream.h"
#include "stream_check.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {
namespace fuzz {

// The block's LZMA2 data through a prepared stage, in pieces.
inline Outcome decode_through_stage(uint8_t filter_id, const Bytes& lzma2, PieceSchedule schedule) {
  Outcome r;
  Lzma2Decoder* chunks = Lzma2Decoder::create(DictionaryMode::Dynamic, 1u << 20);
  BcjFilterStage* stage = BcjFilterStage::create(false);
  if (chunks == nullptr || stage == nullptr || chunks->prepare(0) != DecodeStatus::Ok ||
      stage->prepare(filter_id) != DecodeStatus::Ok) {
    r.fault = "create or prepare failed";
  }
  bool was_idle = false;
  while (r.fault.empty()) {
    size_t in_piece, out_piece;
    schedule.next(in_piece, out_piece);
    if (was_idle) {
      in_piece = std::max<size_t>(in_piece, 1);
      out_piece = std::max<size_t>(out_piece, 1);
    }
    in_piece = std::min(in_piece, lzma2.size() - r.consumed);
    std::unique_ptr<uint8_t[]> in(new uint8_t[in_piece ? in_piece : 1]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_piece ? out_piece : 1]);
    std::copy(lzma2.begin() + static_cast<long>(r.consumed),
              lzma2.begin() + static_cast<long>(r.consumed + in_piece), in.get());
    DecodeBuffers b = {in.get(), 0, in_piece, out.get(), 0, out_piece};
    r.status = stage->run(chunks, b);
    if (b.input != in.get() || b.input_size != in_piece || b.output != out.get() ||
        b.output_size != out_piece || b.input_pos > in_piece || b.output_pos > out_piece) {
      r.fault = "the stage left the buffers changed, or a position past its end";
      break;
    }
    r.consumed += b.input_pos;
    r.output.insert(r.output.end(), out.get(), out.get() + b.output_pos);
    if (r.status != DecodeStatus::Ok) break;
    const bool idle = b.input_pos == 0 && b.output_pos == 0;
    if (idle && was_idle) break;  // ran out of input
    was_idle = idle;
  }
  if (r.fault.empty() && r.status != DecodeStatus::StreamEnd) {
    r.fault = std::string("the stage ended with ") + status_name(r.status) + " after " +
              std::to_string(r.output.size()) + " bytes";
  }
  Lzma2Decoder::destroy(chunks);
  BcjFilterStage::release(stage);
  return r;
}

// The same in SingleCall mode: one call, the output area exactly `area`.
inline Outcome decode_through_stage_single_call(uint8_t filter_id, const Bytes& lzma2, size_t area) {
  Outcome r;
  Lzma2Decoder* chunks = Lzma2Decoder::create(DictionaryMode::SingleCall, 0);
  BcjFilterStage* stage = BcjFilterStage::create(true);
  if (chunks == nullptr || stage == nullptr || chunks->prepare(0) != DecodeStatus::Ok ||
      stage->prepare(filter_id) != DecodeStatus::Ok) {
    r.fault = "create or prepare failed";
  } else {
    std::unique_ptr<uint8_t[]> out(new uint8_t[area ? area : 1]);
    DecodeBuffers b = {lzma2.data(), 0, lzma2.size(), out.get(), 0, area};
    r.status = stage->run(chunks, b);
    r.consumed = b.input_pos;
    r.output.assign(out.get(), out.get() + b.output_pos);
    if (r.status != DecodeStatus::StreamEnd) {
      r.fault = std::string("SingleCall stage ended with ") + status_name(r.status);
    }
  }
  Lzma2Decoder::destroy(chunks);
  BcjFilterStage::release(stage);
  return r;
}

inline std::string check_bcj(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const uint8_t filter_id = static_cast<uint8_t>(0x04 + data[0] % 6);
  const size_t n = std::min<size_t>(data[1] & 15, size - 2);
  const size_t chunk_size = size_t{16} << (data[1] >> 4 & 7);
  const PieceSchedule schedule(data + 2, n);
  const Bytes plain(data + 2 + n, data + size);
  const std::string which = "converter " + std::to_string(filter_id) + ": ";

  Bytes encoded = plain;
  writer::bcj_encode(filter_id, encoded);
  const Bytes encoded_lzma2 = stored_lzma2(encoded, chunk_size);
  for (const PieceSchedule& s : {schedule, PieceSchedule()}) {
    Outcome r = decode_through_stage(filter_id, encoded_lzma2, s);
    if (!r.fault.empty()) return which + r.fault;
    if (r.output != plain) return which + "encoding then decoding did not give the bytes back";
  }
  Outcome single = decode_through_stage_single_call(filter_id, encoded_lzma2, plain.size());
  if (!single.fault.empty()) return which + single.fault;
  if (single.output != plain) return which + "SingleCall did not give the encoded bytes back";

  const Bytes plain_lzma2 = stored_lzma2(plain, chunk_size);
  Outcome pieces = decode_through_stage(filter_id, plain_lzma2, schedule);
  Outcome whole = decode_through_stage(filter_id, plain_lzma2, PieceSchedule());
  if (!pieces.fault.empty()) return which + pieces.fault;
  if (!whole.fault.empty()) return which + whole.fault;
  if (pieces.output != whole.output) return which + "decoding in pieces differs from whole";
  single = decode_through_stage_single_call(filter_id, plain_lzma2, plain.size());
  if (!single.fault.empty()) return which + single.fault;
  if (single.output != whole.output) return which + "SingleCall decoding differs from multi-call";
  return "";
}

}  // namespace fuzz
}  // namespace unpack

#endif
