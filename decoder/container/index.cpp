// Index and Stream Footer: the index must describe exactly the decoded
// blocks (checked through two digests, in constant memory), its CRC32 must
// match, and the footer must agree with the index and the Stream Header.
// Then, for concatenated streams, the Stream Padding after it.
#include "container/checks.h"
#include "container/stream_state.h"

namespace unpack {

namespace {
const uint8_t footer_magic[2] = {0x59, 0x5A};
}

// Index bytes pass through the caller's input; their length and CRC32 are
// taken in place, once per run call, from input_mark to input_pos.
void StreamDecoderRecord::account_index_bytes(const DecodeBuffers& b) {
  size_t n = b.input_pos - input_mark;
  index_length += n;
  running_check = crc32_compute(b.input + input_mark, n, static_cast<uint32_t>(running_check));
}

DecodeStatus StreamDecoderRecord::read_index_records(DecodeBuffers& b) {
  do {
    DecodeStatus status = read_multibyte_integer(b.input, b.input_pos, b.input_size);
    if (status != DecodeStatus::StreamEnd) {
      account_index_bytes(b);
      return status;
    }
    switch (index_step) {
      case IndexStep::ExpectRecordCount:
        records_left = number_value;
        if (index_sink != nullptr) {
          const DecodeStatus s = index_sink->count(index_sink->context, records_left);
          if (s != DecodeStatus::Ok) return s;
        } else if (records_left != blocks_seen) {
          return DecodeStatus::CorruptData;
        }
        index_step = IndexStep::ExpectUnpaddedSize;
        break;
      case IndexStep::ExpectUnpaddedSize:
        if (!records_digest.add_unpadded(number_value)) return DecodeStatus::CorruptData;
        record_unpadded = number_value;
        index_step = IndexStep::ExpectUncompressedSize;
        break;
      case IndexStep::ExpectUncompressedSize:
        if (!records_digest.add_uncompressed(number_value)) return DecodeStatus::CorruptData;
        if (index_sink != nullptr) {
          const DecodeStatus s =
              index_sink->record(index_sink->context, record_unpadded, number_value);
          if (s != DecodeStatus::Ok) return s;
        }
        --records_left;
        index_step = IndexStep::ExpectUnpaddedSize;
        break;
    }
  } while (records_left != 0);
  phase = ContainerPhase::SkipIndexPadding;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::skip_index_padding(DecodeBuffers& b) {
  while ((index_length + (b.input_pos - input_mark)) % 4 != 0) {
    if (b.input_pos == b.input_size) {
      account_index_bytes(b);
      return DecodeStatus::Ok;
    }
    if (b.input[b.input_pos++] != 0x00) return DecodeStatus::CorruptData;
  }
  account_index_bytes(b);
  // An Index read without its blocks has nothing to be matched against
  // here: its reader checks each block against its record.
  if (index_sink == nullptr && !(blocks_digest == records_digest)) return DecodeStatus::CorruptData;
  phase = ContainerPhase::VerifyIndexCrc;
  return phase_continues;
}

DecodeStatus StreamDecoderRecord::verify_index_crc(DecodeBuffers& b) {
  DecodeStatus status = compare_check_field(b, 32);
  if (status != DecodeStatus::StreamEnd) return status;
  staging_target = stream_footer_size;
  phase = ContainerPhase::ReadStreamFooter;
  return phase_continues;
}

bool stream_footer_matches(const uint8_t* f, uint64_t index_length, uint32_t check_id) {
  if (f[10] != footer_magic[0] || f[11] != footer_magic[1]) return false;
  if (!stored_crc32_matches(crc32_compute(f + 4, 6, 0), f)) return false;
  // Backward Size counts the index in units of four bytes, without its CRC32;
  // an index of 2^34 bytes or more can never match.
  if (uint64_t{read_le32(f + 4)} != index_length / 4) return false;
  return f[8] == 0x00 && f[9] == check_id;
}

DecodeStatus StreamDecoderRecord::read_stream_footer(DecodeBuffers& b) {
  if (!fill_staging(b)) return DecodeStatus::Ok;
  if (!stream_footer_matches(header_staging, index_length, check_id)) return DecodeStatus::CorruptData;
  // One stream: the phase stays; nothing after the footer is looked at.
  if (!concatenated) return DecodeStatus::StreamEnd;
  stream_padding = 0;
  phase = ContainerPhase::SkipStreamPadding;
  return phase_continues;
}

// Stream Padding is a multiple of four zero bytes; a stream's first byte is
// never zero (the magic begins with 0xFD), so the first non-zero byte
// begins the next stream. Where the input ends is known after finish, and
// in SingleCall mode, whose input is all there is.
DecodeStatus StreamDecoderRecord::skip_stream_padding(DecodeBuffers& b) {
  while (b.input_pos < b.input_size) {
    if (b.input[b.input_pos] != 0x00) {
      if (stream_padding % 4 != 0) return DecodeStatus::CorruptData;
      begin_stream();
      return phase_continues;
    }
    ++b.input_pos;
    ++stream_padding;
  }
  const bool end_known = input_finished || dictionary_mode == DictionaryMode::SingleCall;
  if (end_known && stream_padding % 4 == 0) return DecodeStatus::StreamEnd;
  return DecodeStatus::Ok;
}

}  // namespace unpack
