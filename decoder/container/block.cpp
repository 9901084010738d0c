// Blocks: the Block Header prepares the filter chain (an optional branch
// converter in front of LZMA2); the block data runs through it while its
// sizes and check are kept; then Block Padding and the Check field.
#include "container/checks.h"
#include "container/stream_state.h"

namespace unpack {

namespace {
constexpr uint8_t lzma2_filter_id = 0x21;
constexpr uint8_t block_flags_unsupported = 0x3E;  // reserved bits, or 3-4 filters
constexpr uint8_t block_flag_compressed_size = 0x40;
constexpr uint8_t block_flag_uncompressed_size = 0x80;
}  // namespace

DecodeStatus StreamDecoderRecord::read_block_header(DecodeBuffers& b) {
  if (!fill_staging(b)) return DecodeStatus::Ok;
  // From here on staging_target marks where the CRC32 begins and ends every
  // field; staging_filled is the parse cursor.
  staging_target -= 4;
  const size_t end = staging_target;
  if (!stored_crc32_matches(crc32_compute(header_staging, end, 0), header_staging + end)) {
    return DecodeStatus::CorruptData;
  }
  const uint8_t flags = header_staging[1];
  staging_filled = 2;
  if (flags & block_flags_unsupported) return DecodeStatus::UnsupportedOptions;

  declared_compressed_size = size_absent;
  if (flags & block_flag_compressed_size) {
    if (read_multibyte_integer(header_staging, staging_filled, end) != DecodeStatus::StreamEnd) {
      return DecodeStatus::CorruptData;
    }
    declared_compressed_size = number_value;
  }
  declared_uncompressed_size = size_absent;
  if (flags & block_flag_uncompressed_size) {
    if (read_multibyte_integer(header_staging, staging_filled, end) != DecodeStatus::StreamEnd) {
      return DecodeStatus::CorruptData;
    }
    declared_uncompressed_size = number_value;
  }

  filter_stage_active = (flags & 0x01) != 0;
  if (filter_stage_active) {
    if (end - staging_filled < 2) return DecodeStatus::UnsupportedOptions;
    DecodeStatus status = filter_stage->prepare(header_staging[staging_filled]);
    if (status != DecodeStatus::Ok) return status;
    // Size of Properties must be 0: a start offset is not supported.
    if (header_staging[staging_filled + 1] != 0x00) return DecodeStatus::UnsupportedOptions;
    staging_filled += 2;
  }

  if (end - staging_filled < 2) return DecodeStatus::CorruptData;
  if (header_staging[staging_filled] != lzma2_filter_id) return DecodeStatus::UnsupportedOptions;
  if (header_staging[staging_filled + 1] != 0x01) return DecodeStatus::UnsupportedOptions;
  staging_filled += 2;
  if (staging_filled == end) return DecodeStatus::CorruptData;
  DecodeStatus status = chunk_decoder->prepare(header_staging[staging_filled++]);
  if (status != DecodeStatus::Ok) return status;

  for (size_t i = staging_filled; i < end; ++i) {
    if (header_staging[i] != 0x00) return DecodeStatus::UnsupportedOptions;
  }
  staging_filled = 0;
  block_compressed_count = 0;
  block_uncompressed_count = 0;
  phase = ContainerPhase::DecodeBlockData;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::decode_block_data(DecodeBuffers& b) {
  input_mark = b.input_pos;
  output_mark = b.output_pos;
  DecodeStatus status = filter_stage_active ? filter_stage->run(chunk_decoder, b)
                                            : chunk_decoder->run(b);
  block_compressed_count += b.input_pos - input_mark;
  block_uncompressed_count += b.output_pos - output_mark;
  // Catch a block that runs long in the very call in which it does.
  if (block_compressed_count > declared_compressed_size ||
      block_uncompressed_count > declared_uncompressed_size) {
    return DecodeStatus::CorruptData;
  }
  // The check covers each stretch of output right after it was produced.
  const size_t produced = b.output_pos - output_mark;
  if (check_id == 1) {
    running_check = crc32_compute(b.output + output_mark, produced,
                                  static_cast<uint32_t>(running_check));
  } else if (check_id == 4) {
    running_check = crc64_compute(b.output + output_mark, produced, running_check);
  }
  if (status != DecodeStatus::StreamEnd) return status;

  if ((declared_compressed_size != size_absent &&
       declared_compressed_size != block_compressed_count) ||
      (declared_uncompressed_size != size_absent &&
       declared_uncompressed_size != block_uncompressed_count)) {
    return DecodeStatus::CorruptData;
  }
  if (!blocks_digest.add_pair(block_header_length + block_compressed_count + check_size_by_id[check_id],
                              block_uncompressed_count)) {
    return DecodeStatus::CorruptData;
  }
  ++blocks_seen;
  phase = ContainerPhase::SkipBlockPadding;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::skip_block_padding(DecodeBuffers& b) {
  while (block_compressed_count % 4 != 0) {
    if (b.input_pos == b.input_size) return DecodeStatus::Ok;
    if (b.input[b.input_pos++] != 0x00) return DecodeStatus::CorruptData;
    ++block_compressed_count;
  }
  phase = ContainerPhase::VerifyBlockCheck;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::verify_block_check(DecodeBuffers& b) {
  if (check_id == 1 || check_id == 4) {
    DecodeStatus status = compare_check_field(b, check_id == 1 ? 32 : 64);
    if (status != DecodeStatus::StreamEnd) return status;
  } else {
    // Unverified check types: skip the field by its size, unread.
    const uint32_t size = check_size_by_id[check_id];
    size_t available = b.input_size - b.input_pos;
    size_t wanted = size - field_progress;
    size_t n = available < wanted ? available : wanted;
    b.input_pos += n;
    field_progress += static_cast<uint32_t>(n);
    if (field_progress < size) return DecodeStatus::Ok;
    field_progress = 0;
  }
  phase = ContainerPhase::AwaitBlockOrIndex;
  return phase_continues;
}

}  // namespace unpack
