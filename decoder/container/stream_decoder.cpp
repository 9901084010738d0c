// The decoder's public face: create, reset, run and destroy, the two calling
// disciplines of run, and the phase machine.
#include <cstdlib>
#include <new>

#include "container/checks.h"
#include "container/stream_state.h"

namespace unpack {

namespace {
// A bijective xor-shift-multiply finalizer with full avalanche: neither
// linear over GF(2) nor over the integers. The added constant keeps zero
// from being a fixed point.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}
}  // namespace

bool IndexDigest::add_unpadded(uint64_t size) {
  if (size > max_size_sum - unpadded_sum) return false;
  unpadded_sum += size;
  pair_hash = mix(pair_hash + size);
  return true;
}

bool IndexDigest::add_uncompressed(uint64_t size) {
  if (size > max_size_sum - uncompressed_sum) return false;
  uncompressed_sum += size;
  pair_hash = mix(pair_hash ^ size);
  chain_crc();
  return true;
}

void IndexDigest::chain_crc() {
  uint8_t image[24] = {};
  for (int i = 0; i < 8; ++i) {
    image[i] = static_cast<uint8_t>(unpadded_sum >> (8 * i));
    image[8 + i] = static_cast<uint8_t>(uncompressed_sum >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<uint8_t>(pair_crc >> (8 * i));
  pair_crc = crc32_compute(image, sizeof image, pair_crc);
}

StreamDecoder* StreamDecoder::create(DictionaryMode mode, uint32_t dictionary_cap) {
  return create(mode, dictionary_cap, 0);
}

StreamDecoder* StreamDecoder::create(DictionaryMode mode, uint32_t dictionary_cap, uint32_t flags) {
  if (mode != DictionaryMode::SingleCall && mode != DictionaryMode::Preallocated &&
      mode != DictionaryMode::Dynamic) {
    return nullptr;
  }
  // A flag this version does not know may ask for something it cannot do.
  if ((flags & ~known_flags) != 0) return nullptr;
  void* memory = std::malloc(sizeof(StreamDecoderRecord));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) StreamDecoderRecord;
  d->dictionary_mode = mode;
  d->concatenated = (flags & flag_concatenated) != 0;
  d->verify_sha256 = (flags & flag_verify_sha256) != 0;
  // The filter chain lives as long as the decoder, whether or not a block
  // ever names a branch converter.
  d->filter_stage = BcjFilterStage::create(mode == DictionaryMode::SingleCall);
  if (d->filter_stage == nullptr) {
    std::free(d);
    return nullptr;
  }
  d->chunk_decoder = Lzma2Decoder::create(mode, dictionary_cap);
  if (d->chunk_decoder == nullptr) {
    BcjFilterStage::release(d->filter_stage);
    std::free(d);
    return nullptr;
  }
  d->filter_stage_active = false;
  d->reset();
  return d;
}

StreamDecoderRecord* StreamDecoderRecord::create_walker() {
  void* memory = std::malloc(sizeof(StreamDecoderRecord));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) StreamDecoderRecord;
  d->dictionary_mode = DictionaryMode::Dynamic;
  d->concatenated = false;
  d->verify_sha256 = false;
  d->filter_stage = nullptr;
  d->chunk_decoder = nullptr;
  d->filter_stage_active = false;
  d->reset();
  return d;
}

void StreamDecoder::destroy(StreamDecoder* decoder) {
  if (decoder == nullptr) return;
  auto* d = static_cast<StreamDecoderRecord*>(decoder);
  Lzma2Decoder::destroy(d->chunk_decoder);
  BcjFilterStage::release(d->filter_stage);
  std::free(d);
}

void StreamDecoderRecord::begin_stream() {
  phase = ContainerPhase::ReadStreamHeader;
  field_progress = 0;
  running_check = 0;
  block_compressed_count = 0;
  block_uncompressed_count = 0;
  blocks_seen = 0;
  blocks_digest = IndexDigest{};
  index_step = IndexStep::ExpectRecordCount;
  index_length = 0;
  records_left = 0;
  records_digest = IndexDigest{};
  staging_filled = 0;
  staging_target = stream_header_size;
}

void StreamDecoderRecord::restart() {
  begin_stream();
  previous_call_idle = false;
  final_status = DecodeStatus::Ok;
  stop_after_block = false;
  index_sink = nullptr;
  stream_padding = 0;
}

void StreamDecoder::reset() {
  auto* d = static_cast<StreamDecoderRecord*>(this);
  d->restart();
  d->input_finished = false;
}

void StreamDecoder::finish() { static_cast<StreamDecoderRecord*>(this)->input_finished = true; }

DecodeStatus StreamDecoderRecord::end_of_input() const {
  // Fewer than 12 bytes of a Stream Header: were they a stream's, the
  // magic would begin them.
  if (phase == ContainerPhase::ReadStreamHeader) {
    const size_t n = staging_filled < sizeof stream_header_magic ? staging_filled
                                                                 : sizeof stream_header_magic;
    for (size_t i = 0; i < n; ++i) {
      if (header_staging[i] != stream_header_magic[i]) return DecodeStatus::BadFormat;
    }
  }
  return DecodeStatus::Truncated;
}

void StreamDecoderRecord::begin_block(uint32_t stream_check_id) {
  reset();
  check_id = stream_check_id;
  phase = ContainerPhase::AwaitBlockOrIndex;
  stop_after_block = true;
}

void StreamDecoderRecord::begin_index(uint32_t stream_check_id, const IndexSink* sink) {
  reset();
  check_id = stream_check_id;
  phase = ContainerPhase::AwaitBlockOrIndex;
  index_sink = sink;
}

void StreamDecoderRecord::continue_stream(uint32_t stream_check_id, const IndexDigest& blocks,
                                          uint64_t seen) {
  reset();
  check_id = stream_check_id;
  phase = ContainerPhase::AwaitBlockOrIndex;
  blocks_digest = blocks;
  blocks_seen = seen;
}

DecodeStatus StreamDecoderRecord::step(DecodeBuffers& b) {
  // A stream that has ended or failed stays so: the layers below may be
  // mid-way through a symbol and must not run again before a reset.
  if (final_status != DecodeStatus::Ok) return final_status;
  input_mark = b.input_pos;
  DecodeStatus status = run_phases(b);
  if (status != DecodeStatus::Ok && status != DecodeStatus::UnsupportedCheck) {
    final_status = status;
  }
  return status;
}

bool StreamDecoderRecord::record_block(uint64_t unpadded_size, uint64_t uncompressed_size) {
  if (!blocks_digest.add_pair(unpadded_size, uncompressed_size)) return false;
  ++blocks_seen;
  return true;
}

DecodeStatus StreamDecoder::run(DecodeBuffers& b) {
  auto* d = static_cast<StreamDecoderRecord*>(this);
  // Refused before anything else: nothing moves, nothing is written, and
  // the decoder stays exactly as it was.
  if (buffers_broken(b)) return DecodeStatus::BadBuffers;
  const bool single_call = d->dictionary_mode == DictionaryMode::SingleCall;
  if (single_call) d->restart();  // every single-call run decodes from the start
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  DecodeStatus status = d->step(b);

  if (!single_call) {
    // Stopped for input with room to spare: after finish, there is none.
    if (status == DecodeStatus::Ok && d->input_finished && b.input_pos == b.input_size &&
        b.output_pos < b.output_size) {
      status = d->end_of_input();
    }
    const bool moved = b.input_pos != input_on_entry || b.output_pos != output_on_entry;
    return finish_multi_call(status, moved, d->previous_call_idle, d->final_status);
  }

  if (status == DecodeStatus::StreamEnd) return status;
  if (status == DecodeStatus::Ok) {
    // Input left over means the phases stopped for want of output space.
    if (b.input_pos != b.input_size) {
      status = DecodeStatus::NoProgress;
    } else {
      status = d->input_finished ? d->end_of_input() : DecodeStatus::CorruptData;
    }
  }
  b.input_pos = input_on_entry;
  b.output_pos = output_on_entry;
  return status;
}

DecodeStatus StreamDecoderRecord::run_phases(DecodeBuffers& b) {
  for (;;) {
    DecodeStatus status;
    switch (phase) {
      case ContainerPhase::ReadStreamHeader: status = read_stream_header(b); break;
      case ContainerPhase::AwaitBlockOrIndex: status = await_block_or_index(b); break;
      case ContainerPhase::ReadBlockHeader: status = read_block_header(b); break;
      case ContainerPhase::DecodeBlockData: status = decode_block_data(b); break;
      case ContainerPhase::SkipBlockPadding: status = skip_block_padding(b); break;
      case ContainerPhase::VerifyBlockCheck: status = verify_block_check(b); break;
      case ContainerPhase::ReadIndexRecords: status = read_index_records(b); break;
      case ContainerPhase::SkipIndexPadding: status = skip_index_padding(b); break;
      case ContainerPhase::VerifyIndexCrc: status = verify_index_crc(b); break;
      case ContainerPhase::ReadStreamFooter: status = read_stream_footer(b); break;
      case ContainerPhase::SkipStreamPadding: status = skip_stream_padding(b); break;
      default: return DecodeStatus::CorruptData;
    }
    if (status != phase_continues) return status;
  }
}

}  // namespace unpack
