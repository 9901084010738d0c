// Blocks: the Block Header prepares the filter chain (an optional branch
// converter in front of LZMA2); the block data runs through it while its
// sizes and check are kept; then Block Padding and the Check field.
#include "container/checks.h"
#include "container/stream_state.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {

namespace {
constexpr uint8_t block_flags_unsupported = 0x3E;  // reserved bits, or 3-4 filters
constexpr uint8_t block_flag_compressed_size = 0x40;
constexpr uint8_t block_flag_uncompressed_size = 0x80;
}  // namespace

DecodeStatus StreamDecoderRecord::parse_block_header(const uint8_t* header, size_t size,
                                                     BlockHeaderFields& fields) {
  // Every field ends where the CRC32 begins.
  const size_t end = size - 4;
  if (!stored_crc32_matches(crc32_compute(header, end, 0), header + end)) {
    return DecodeStatus::CorruptData;
  }
  const uint8_t flags = header[1];
  size_t cursor = 2;
  if (flags & block_flags_unsupported) return DecodeStatus::UnsupportedOptions;

  // A malformed size leaves the integer reader mid-field; it starts afresh.
  field_progress = 0;
  fields.compressed_size = size_absent;
  if (flags & block_flag_compressed_size) {
    if (read_multibyte_integer(header, cursor, end) != DecodeStatus::StreamEnd) {
      field_progress = 0;
      return DecodeStatus::CorruptData;
    }
    fields.compressed_size = number_value;
  }
  fields.uncompressed_size = size_absent;
  if (flags & block_flag_uncompressed_size) {
    if (read_multibyte_integer(header, cursor, end) != DecodeStatus::StreamEnd) {
      field_progress = 0;
      return DecodeStatus::CorruptData;
    }
    fields.uncompressed_size = number_value;
  }

  fields.bcj_filter = 0;
  if (flags & 0x01) {
    if (end - cursor < 2) return DecodeStatus::UnsupportedOptions;
    if (!BcjFilterStage::accepts(header[cursor])) return DecodeStatus::UnsupportedOptions;
    // Size of Properties must be 0: a start offset is not supported.
    if (header[cursor + 1] != 0x00) return DecodeStatus::UnsupportedOptions;
    fields.bcj_filter = header[cursor];
    cursor += 2;
  }

  if (end - cursor < 2) return DecodeStatus::CorruptData;
  if (header[cursor] != lzma2_filter_id) return DecodeStatus::UnsupportedOptions;
  if (header[cursor + 1] != 0x01) return DecodeStatus::UnsupportedOptions;
  cursor += 2;
  if (cursor == end) return DecodeStatus::CorruptData;
  fields.lzma2_properties = header[cursor++];
  fields.padding_start = cursor;
  return DecodeStatus::Ok;
}

DecodeStatus StreamDecoderRecord::measure_block(const uint8_t* header, uint32_t stream_check_id,
                                                uint32_t dictionary_cap, BlockShape& shape) {
  const size_t size = block_header_size(header[0]);
  BlockHeaderFields fields;
  const DecodeStatus status = parse_block_header(header, size, fields);
  if (status != DecodeStatus::Ok) return status;
  // As read_block_header: the properties byte as Lzma2Decoder::prepare
  // takes it, then the padding.
  if (fields.lzma2_properties > max_lzma2_properties) return DecodeStatus::UnsupportedOptions;
  shape.dictionary_size = lzma2_dictionary_size(fields.lzma2_properties);
  if (shape.dictionary_size > dictionary_cap) return DecodeStatus::MemoryLimitExceeded;
  if (!header_padding_is_zero(header, fields.padding_start, size - 4)) {
    return DecodeStatus::UnsupportedOptions;
  }
  shape.header_size = static_cast<uint32_t>(size);
  shape.compressed_size = fields.compressed_size;
  shape.uncompressed_size = fields.uncompressed_size;
  shape.bcj_filter = fields.bcj_filter;
  shape.unpadded_size = size_absent;
  shape.length = size_absent;
  // Sizes beyond 2^62 are no real block's, and keep sums of a few of them
  // from wrapping.
  constexpr uint64_t sane = uint64_t{1} << 62;
  if (fields.compressed_size < sane) {
    shape.unpadded_size = size + fields.compressed_size + check_size_by_id[stream_check_id & 15];
    shape.length = padded_block_length(shape.unpadded_size);
  }
  shape.whole = fields.compressed_size < sane && fields.uncompressed_size < sane;
  return DecodeStatus::Ok;
}

DecodeStatus StreamDecoderRecord::read_block_header(DecodeBuffers& b) {
  if (chunk_decoder == nullptr) return DecodeStatus::CorruptData;  // a walker (create_walker)
  if (!fill_staging(b)) return DecodeStatus::Ok;
  BlockHeaderFields fields;
  DecodeStatus status = parse_block_header(header_staging, staging_target, fields);
  if (status != DecodeStatus::Ok) return status;
  declared_compressed_size = fields.compressed_size;
  declared_uncompressed_size = fields.uncompressed_size;
  filter_stage_active = fields.bcj_filter != 0;
  // The filter ID was accepted by the parse; preparing cannot fail.
  if (filter_stage_active) filter_stage->prepare(fields.bcj_filter);
  // The dictionary is prepared (and allocated) before the padding is looked
  // at, so a header with both faults reports the dictionary's.
  status = chunk_decoder->prepare(fields.lzma2_properties);
  if (status != DecodeStatus::Ok) return status;
  if (!header_padding_is_zero(header_staging, fields.padding_start, staging_target - 4)) {
    return DecodeStatus::UnsupportedOptions;
  }
  staging_filled = 0;
  block_compressed_count = 0;
  block_uncompressed_count = 0;
#ifndef UNPACK_SMALL
  if (check_id == check_sha256 && verify_sha256) sha256.start();
#endif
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
  if (check_id == check_crc32) {
    running_check = crc32_compute(b.output + output_mark, produced,
                                  static_cast<uint32_t>(running_check));
  } else if (check_id == check_crc64) {
    running_check = crc64_compute(b.output + output_mark, produced, running_check);
#ifndef UNPACK_SMALL
  } else if (check_id == check_sha256 && verify_sha256) {
    sha256.update(b.output + output_mark, produced);
#endif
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
  if (check_id == check_crc32 || check_id == check_crc64) {
    DecodeStatus status = compare_check_field(b, check_id == check_crc32 ? 32 : 64);
    if (status != DecodeStatus::StreamEnd) return status;
#ifndef UNPACK_SMALL
  } else if (check_id == check_sha256 && verify_sha256) {
    DecodeStatus status = compare_sha256_field(b);
    if (status != DecodeStatus::StreamEnd) return status;
#endif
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
