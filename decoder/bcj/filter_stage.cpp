// The filter stage lets the LZMA2 decoder write straight into the caller's
// output area and converts there in place. Only a tail that could still be
// the start of an instruction is taken back into `staging`. When the caller's
// room is too small to hold that tail plus new bytes, the stage decodes into
// `staging` instead, converts there and hands out as many final bytes as
// fit. Either way a caller that offers one byte of room per call receives the
// same bytes as one that offers room for the whole block.
#include "bcj/filter_stage.h"

#include <cstdlib>
#include <cstring>

#include "lzma/lzma2_decoder.h"

namespace unpack {

BcjFilterStage* BcjFilterStage::create(bool single_call) {
  auto* stage = static_cast<BcjFilterStage*>(std::malloc(sizeof(BcjFilterStage)));
  if (stage == nullptr) return nullptr;
  // prepare sets everything a block needs; zeroing keeps an unprepared stage
  // inert (filter_id 0 converts nothing).
  std::memset(stage, 0, sizeof *stage);
  stage->single_call_mode = single_call;
  return stage;
}

void BcjFilterStage::release(BcjFilterStage* stage) { std::free(stage); }

DecodeStatus BcjFilterStage::prepare(uint8_t id) {
  // Multi-byte Filter IDs begin with a byte of 0x80 or more and are refused
  // here with every other value outside the six converters.
  if (!accepts(id)) return DecodeStatus::UnsupportedOptions;
  filter_id = id;
  last_status = DecodeStatus::Ok;
  convert_offset = 0;
  x86_history = 0;
  staging_ready = 0;
  staging_size = 0;
  return DecodeStatus::Ok;
}

void BcjFilterStage::convert_range(uint8_t* bytes, size_t& cursor, size_t end) {
  uint8_t* range = bytes + cursor;
  const size_t n = end - cursor;
  size_t done;
  switch (filter_id) {
    case bcj_filter_x86: done = convert_x86(*this, range, n); break;
    case bcj_filter_powerpc: done = convert_powerpc(*this, range, n); break;
    case bcj_filter_ia64: done = convert_ia64(*this, range, n); break;
    case bcj_filter_arm: done = convert_arm(*this, range, n); break;
    case bcj_filter_arm_thumb: done = convert_arm_thumb(*this, range, n); break;
    case bcj_filter_sparc: done = convert_sparc(*this, range, n); break;
    default: done = 0; break;
  }
  cursor += done;
  convert_offset += static_cast<uint32_t>(done);  // wraps modulo 2^32
}

void BcjFilterStage::drain_ready(DecodeBuffers& b) {
  const size_t room = b.output_size - b.output_pos;
  const size_t n = staging_ready < room ? staging_ready : room;
  if (n == 0) return;
  std::memcpy(b.output + b.output_pos, staging, n);
  b.output_pos += n;
  staging_ready -= n;
  staging_size -= n;
  std::memmove(staging, staging + n, staging_size);
}

DecodeStatus BcjFilterStage::run(Lzma2Decoder* chunk_decoder, DecodeBuffers& b) {
  // Final bytes left from an earlier call go out before anything else.
  if (staging_ready > 0) {
    drain_ready(b);
    if (staging_ready > 0) return DecodeStatus::Ok;
    if (last_status == DecodeStatus::StreamEnd) return DecodeStatus::StreamEnd;
  }

  // Decode straight into the caller's area behind the held bytes, when they
  // leave room for more. With nothing held this runs even when the area is
  // full: the LZMA2 layer may still report its end without another byte.
  if (staging_size == 0 || staging_size < b.output_size - b.output_pos) {
    size_t start = b.output_pos;
    if (staging_size > 0) {
      std::memcpy(b.output + b.output_pos, staging, staging_size);
      b.output_pos += staging_size;
    }
    last_status = chunk_decoder->run(b);
    if (last_status != DecodeStatus::Ok && last_status != DecodeStatus::StreamEnd) {
      // What the layer produced before it failed is good data: convert it,
      // and withdraw the unprocessed tail, so that the caller never receives
      // bytes that were not converted back.
      if (!single_call_mode) {
        convert_range(b.output, start, b.output_pos);
        b.output_pos = start;
      }
      return last_status;
    }
    // The caller's area is the dictionary itself: it may be converted only
    // once the block's data has ended.
    if (last_status == DecodeStatus::Ok && single_call_mode) return DecodeStatus::Ok;

    convert_range(b.output, start, b.output_pos);
    if (last_status == DecodeStatus::StreamEnd) {
      // The unprocessed tail is final as it stands.
      staging_size = 0;
      return DecodeStatus::StreamEnd;
    }

    // Take the unprocessed tail back; it is at most 15 bytes.
    staging_size = b.output_pos - start;
    b.output_pos = start;
    if (staging_size > 0) std::memcpy(staging, b.output + start, staging_size);
    // The LZMA2 layer stopped short of filling the area: it needs input.
    if (b.output_pos + staging_size < b.output_size) return DecodeStatus::Ok;
  }

  // Decode into `staging` behind the held bytes when the caller's area lacks
  // room for them and more, and hand out what is final.
  if (b.output_pos < b.output_size) {
    saved_output = b.output;
    saved_output_pos = b.output_pos;
    saved_output_size = b.output_size;
    b.output = staging;
    b.output_pos = staging_size;
    b.output_size = bcj_staging_capacity;
    last_status = chunk_decoder->run(b);
    staging_size = b.output_pos;
    b.output = saved_output;
    b.output_pos = saved_output_pos;
    b.output_size = saved_output_size;
    if (last_status != DecodeStatus::Ok && last_status != DecodeStatus::StreamEnd) {
      return last_status;
    }

    convert_range(staging, staging_ready, staging_size);
    if (last_status == DecodeStatus::StreamEnd) staging_ready = staging_size;
    drain_ready(b);
    if (staging_ready > 0) return DecodeStatus::Ok;
  }
  return last_status;
}

}  // namespace unpack
