// Stream Header, the block-or-index decision, and the two resumable readers
// that the blocks and the index share.
#include <cstring>

#include "container/checks.h"
#include "container/stream_state.h"

namespace unpack {

bool StreamDecoderRecord::fill_staging(DecodeBuffers& b) {
  size_t available = b.input_size - b.input_pos;
  size_t wanted = staging_target - staging_filled;
  size_t n = available < wanted ? available : wanted;
  if (n != 0) std::memcpy(header_staging + staging_filled, b.input + b.input_pos, n);
  b.input_pos += n;
  staging_filled += n;
  if (staging_filled != staging_target) return false;
  staging_filled = 0;
  return true;
}

// .xz multibyte integer: 7 bits per byte, least significant group first, the
// top bit set on every byte but the last; at most 9 bytes, shortest form.
DecodeStatus StreamDecoderRecord::read_multibyte_integer(const uint8_t* bytes, size_t& cursor,
                                                         size_t end) {
  if (field_progress == 0) number_value = 0;
  while (cursor < end) {
    uint8_t byte = bytes[cursor++];
    number_value |= uint64_t{byte & 0x7Fu} << field_progress;
    if ((byte & 0x80) == 0) {
      if (byte == 0 && field_progress != 0) return DecodeStatus::CorruptData;
      field_progress = 0;
      return DecodeStatus::StreamEnd;
    }
    field_progress += 7;
    if (field_progress == 63) return DecodeStatus::CorruptData;
  }
  return DecodeStatus::Ok;
}

DecodeStatus StreamDecoderRecord::read_stream_header(DecodeBuffers& b) {
  if (!fill_staging(b)) return DecodeStatus::Ok;
  // Set before the checks, so that a call after UnsupportedCheck goes on
  // with the first block.
  phase = ContainerPhase::AwaitBlockOrIndex;
  if (std::memcmp(header_staging, stream_header_magic, sizeof stream_header_magic) != 0) {
    return DecodeStatus::BadFormat;
  }
  if (!stored_crc32_matches(crc32_compute(header_staging + 6, 2, 0), header_staging + 8)) {
    return DecodeStatus::CorruptData;
  }
  if (header_staging[6] != 0) return DecodeStatus::UnsupportedOptions;
  check_id = header_staging[7];
  if (check_id > 15) return DecodeStatus::UnsupportedOptions;
  if (!check_verified()) return DecodeStatus::UnsupportedCheck;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::await_block_or_index(DecodeBuffers& b) {
  // A block-level decoder ends with its one block, whatever follows it.
  if (stop_after_block && blocks_seen != 0) return DecodeStatus::StreamEnd;
  if (b.input_pos == b.input_size) return DecodeStatus::Ok;
  uint8_t byte = b.input[b.input_pos];
  if (byte == 0x00) {
    // Index Indicator: it is the first byte the index accounting counts.
    input_mark = b.input_pos;
    ++b.input_pos;
    phase = ContainerPhase::ReadIndexRecords;
    return phase_continues;
  }
  // An Index read on its own (begin_index) has no block before it.
  if (index_sink != nullptr) return DecodeStatus::CorruptData;
  // Block Header Size: the byte stays in the input and becomes the first
  // byte of the staged header.
  staging_filled = 0;
  block_header_length = (uint32_t{byte} + 1) * 4;
  staging_target = block_header_length;
  phase = ContainerPhase::ReadBlockHeader;
  return phase_continues;
}

}  // namespace unpack
