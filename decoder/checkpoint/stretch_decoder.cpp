// Reading a block from a checkpoint: resume the LZMA2 layer and the filter
// stage from the loaded state, put the history bytes at their places in the
// zeroed window, and decode from the chunk's control byte, whole pieces at
// a time, each checked against its CRC32 before its bytes are counted.
#include "checkpoint/stretch_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "bcj/filter_stage.h"
#include "container/checks.h"
#include "container/stream_state.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {

namespace {
constexpr size_t input_capacity = size_t{256} << 10;
constexpr uint32_t default_dictionary_cap = 64u << 20;
}  // namespace

StretchDecoder* StretchDecoder::create(uint32_t dictionary_cap) {
  void* memory = std::malloc(sizeof(StretchDecoder));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) StretchDecoder();
  d->dictionary_cap = dictionary_cap != 0 ? dictionary_cap : default_dictionary_cap;
  d->lzma2 = Lzma2Decoder::create(DictionaryMode::Dynamic, d->dictionary_cap);
  d->filter = BcjFilterStage::create(false);
  d->header_reader = StreamDecoderRecord::create_walker();
  d->input.capacity = input_capacity;
  d->input.data = static_cast<uint8_t*>(std::malloc(input_capacity));
  if (d->lzma2 == nullptr || d->filter == nullptr || d->header_reader == nullptr || d->input.data == nullptr) {
    destroy(d);
    return nullptr;
  }
  return d;
}

void StretchDecoder::destroy(StretchDecoder* d) {
  if (d == nullptr) return;
  Lzma2Decoder::destroy(d->lzma2);
  BcjFilterStage::release(d->filter);
  StreamDecoder::destroy(d->header_reader);
  std::free(d->input.data);
  std::free(d->piece);
  std::free(d->payload);
  std::free(d->image);
  d->~StretchDecoder();
  std::free(d);
}


// The state as it stands, as a digest: what the builder recorded here.
namespace {
uint64_t live_digest(const Lzma2Decoder& lzma2, const BcjFilterStage* filter, uint8_t* image) {
  ChunkStartState chunk;
  FilterStartState converter;
  lzma2.capture(chunk);
  std::memset(&converter, 0, sizeof converter);
  if (filter != nullptr) filter->capture(converter);
  write_state_image(chunk, converter, image);
  return state_digest(image);
}
}  // namespace

// Puts the history of a checkpoint at LZMA2 position `here` (the decoder
// standing there) into the window: the bytes from before the place where
// this decoder resumed, which it did not decode itself. load checked that
// every range lies within the window before the next byte.
void StretchDecoder::place_history(const StretchStart& from, uint64_t here) {
  uint8_t* window = lzma2->dictionary.window;
  const size_t wrap = lzma2->dictionary.wrap_index;
  const uint64_t decoded_here = here - resumed_at;  // bytes behind `here` decoded by this decoder
  Lzma2Decoder& d = *lzma2;
  for_each_history_range(from.payload, from.payload_size, from.window,
                         [&](uint64_t back, uint64_t length, const uint8_t* data) {
                           if (back <= decoded_here) return;
                           if (back - length < decoded_here) length = back - decoded_here;
                           size_t at = d.window_index_behind(back);
                           for (uint64_t left = length; left > 0;) {
                             const size_t n = static_cast<size_t>(left < wrap - at ? left : wrap - at);
                             std::memcpy(window + at, data, n);
                             data += n;
                             left -= n;
                             at = 0;
                           }
                         });
}

// At every chunk start: a checkpoint that the decoding passes must find the
// state it recorded (and the stretch after it finds the history bytes it
// refers to that this decoder did not decode), and the end of the block's
// data the block's end state.
DecodeStatus StretchDecoder::at_chunk_start(uint64_t delivered) {
  const IndexedBlock& b = index->blocks[block];
  const uint64_t here = delivered + (filter_active ? filter->staging_size : 0);
  DecodeStatus s = input.refill();
  if (s != DecodeStatus::Ok) return s;
  if (input.pos == input.size) return DecodeStatus::Ok;  // cut short: decoding will tell
  const uint32_t end = b.first_checkpoint + b.checkpoint_count;
  if (image == nullptr) {
    image = static_cast<uint8_t*>(std::malloc(state_image_size));
    if (image == nullptr) return DecodeStatus::OutOfMemory;
  }
  if (input.data[input.pos] == 0x00) {
    if (next_checkpoint != end) return DecodeStatus::CorruptData;  // a checkpoint past the data
    const uint64_t digest = live_digest(*lzma2, filter_active ? filter : nullptr, image);
    return digest == b.end_digest ? DecodeStatus::Ok : DecodeStatus::CorruptData;
  }
  if (next_checkpoint == end) return DecodeStatus::Ok;
  const CheckpointEntry& c = index->checkpoints[next_checkpoint];
  if (c.lzma2_offset < here) return DecodeStatus::CorruptData;  // no chunk starts there
  if (c.lzma2_offset > here) return DecodeStatus::Ok;
  if (c.input_offset != input.position()) return DecodeStatus::CorruptData;
  if (live_digest(*lzma2, filter_active ? filter : nullptr, image) != c.state_digest) {
    return DecodeStatus::CorruptData;
  }
  if (resumed_at != 0) {
    StretchStart from;
    s = index->load(next_checkpoint, from, payload, payload_capacity);
    if (s != DecodeStatus::Ok) return s;
    place_history(from, here);
  }
  ++next_checkpoint;
  return DecodeStatus::Ok;
}

// Decodes exactly n output bytes into `to`.
DecodeStatus StretchDecoder::decode_piece(uint8_t* to, size_t n) {
  DecodeBuffers b = {input.data, input.pos, input.size, to, 0, n};
  while (b.output_pos < n) {
    if (ended) return DecodeStatus::CorruptData;  // the block's data ended early
    DecodeStatus s = input.refill();
    if (s != DecodeStatus::Ok) return s;
    b.input_pos = input.pos;
    b.input_size = input.size;
    const size_t in_before = b.input_pos, out_before = b.output_pos;
    s = filter_active ? filter->run(lzma2, b) : lzma2->run(b);
    input.pos = b.input_pos;
    if (s == DecodeStatus::StreamEnd) {
      ended = true;
      continue;
    }
    if (s != DecodeStatus::Ok) return s;
    if (lzma2->chunk_phase == ChunkPhase::ChunkStart) {
      s = at_chunk_start(position + b.output_pos);
      if (s != DecodeStatus::Ok) return s;
      lzma2->chunk_phase = ChunkPhase::ControlByte;
    } else if (b.input_pos == in_before && b.output_pos == out_before && input.exhausted()) {
      return DecodeStatus::CorruptData;  // the block's bytes end before its data does
    }
  }
  return DecodeStatus::Ok;
}

DecodeStatus StretchDecoder::start(CheckpointIndex& x, uint32_t block_record, int64_t k, ReadAt read,
                                   void* read_context) {
  live = false;
  index = &x;
  block = block_record;
  started_at = k;
  input.read_at = read;
  input.context = read_context;
  const IndexedBlock& b = x.blocks[block_record];
  DecodeStatus s = lzma2->prepare(b.lzma2_properties);
  if (s != DecodeStatus::Ok) return s;
  lzma2->stop_at_chunk_starts = true;
  filter_active = b.filter_id != 0;
  if (filter_active) filter->prepare(b.filter_id);
  ended = false;
  const uint64_t data_end = b.compressed_offset + b.unpadded_size - check_size_by_id[b.check_id];

  if (k < int64_t{b.first_checkpoint}) {
    // From the block's start: its header must be the one the index names.
    uint8_t header[1024];
    if (!read(read_context, b.compressed_offset, header, b.header_size)) return DecodeStatus::ReadError;
    BlockHeaderFields fields;
    if ((uint32_t{header[0]} + 1) * 4 != b.header_size ||
        header_reader->parse_block_header(header, b.header_size, fields) != DecodeStatus::Ok ||
        fields.lzma2_properties != b.lzma2_properties || fields.bcj_filter != b.filter_id ||
        !header_padding_is_zero(header, fields.padding_start, b.header_size - 4)) {
      return DecodeStatus::CorruptData;
    }
    input.start(b.compressed_offset + b.header_size, data_end);
    position = 0;
    resumed_at = 0;
    next_checkpoint = b.first_checkpoint;
  } else {
    const CheckpointEntry& c = x.checkpoints[k];
    StretchStart from;
    s = x.load(static_cast<uint32_t>(k), from, payload, payload_capacity);
    if (s != DecodeStatus::Ok) return s;
    if (lzma2->resume(from.chunk) != DecodeStatus::Ok) return DecodeStatus::CorruptData;
    if (filter_active && filter->resume(from.filter) != DecodeStatus::Ok) return DecodeStatus::CorruptData;
    resumed_at = c.lzma2_offset;
    place_history(from, c.lzma2_offset);
    input.start(c.input_offset, data_end);
    position = c.output_offset;
    next_checkpoint = static_cast<uint32_t>(k) + 1;
  }
  held_from = position;
  live = true;
  return DecodeStatus::Ok;
}

DecodeStatus StretchDecoder::read(CheckpointIndex& x, uint32_t block_record, ReadAt read, void* read_context,
                                  uint64_t from, uint8_t* out, size_t length, size_t& done) {
  done = 0;
  if (block_record >= x.header.block_records) return DecodeStatus::BadBuffers;
  const IndexedBlock& b = x.blocks[block_record];
  if (from > b.uncompressed_size || length > b.uncompressed_size - from) return DecodeStatus::BadBuffers;
  if (length == 0) return DecodeStatus::Ok;
  if (out == nullptr) return DecodeStatus::BadBuffers;
  const uint64_t piece_size = x.piece_size();
  if (piece == nullptr) {
    piece = static_cast<uint8_t*>(std::malloc(piece_size));
    if (piece == nullptr) return DecodeStatus::OutOfMemory;
    piece_capacity = piece_size;
  } else if (piece_capacity < piece_size) {
    std::free(piece);
    piece = static_cast<uint8_t*>(std::malloc(piece_size));
    piece_capacity = piece == nullptr ? 0 : piece_size;
    if (piece == nullptr) return DecodeStatus::OutOfMemory;
  }

  // The block must still be the one the index was made from.
  if (verified_index != &x || verified_block != block_record) {
    bool read_failed = false;
    const IndexVerdict v = x.verify_block(b, read, read_context, read_failed);
    if (read_failed) return DecodeStatus::ReadError;
    if (v != IndexVerdict::Usable) return DecodeStatus::CorruptData;
    verified_index = &x;
    verified_block = block_record;
  }

  const int64_t k = x.checkpoint_before(b, from);
  const bool goes_on = live && index == &x && block == block_record && input.read_at == read &&
                       input.context == read_context && (position <= from || held_from <= from) &&
                       (k < int64_t{b.first_checkpoint} || x.checkpoints[k].output_offset <= position);
  if (!goes_on) {
    const DecodeStatus s = start(x, block_record, k, read, read_context);
    if (s != DecodeStatus::Ok) {
      live = false;
      return s;
    }
  }

  const uint64_t end = from + length;
  if (from < position) {
    const uint64_t hi = end < position ? end : position;
    std::memcpy(out, piece + (from - held_from), static_cast<size_t>(hi - from));
    done = static_cast<size_t>(hi - from);
  }
  while (position < end) {
    uint64_t piece_end = (position / piece_size + 1) * piece_size;
    if (piece_end > b.uncompressed_size) piece_end = b.uncompressed_size;
    const size_t n = static_cast<size_t>(piece_end - position);
    const bool direct = position >= from && piece_end <= end;
    uint8_t* to = direct ? out + (position - from) : piece;
    DecodeStatus s = decode_piece(to, n);
    if (s != DecodeStatus::Ok) {
      live = false;
      return s;
    }
    // A piece from a piece boundary is the block's own; one from inside a
    // piece is the head of the checkpoint decoding began at.
    const uint32_t expected = position % piece_size == 0
                                  ? get32(b.piece_crcs + 4 * (position / piece_size))
                                  : x.checkpoints[started_at].head_crc;
    if (crc32_compute(to, n, 0) != expected) {
      live = false;
      return DecodeStatus::CorruptData;
    }
    if (!direct && piece_end > from) {
      const uint64_t lo = position > from ? position : from;
      const uint64_t hi = piece_end < end ? piece_end : end;
      std::memcpy(out + (lo - from), piece + (lo - position), static_cast<size_t>(hi - lo));
    }
    held_from = direct ? piece_end : position;
    position = piece_end;
    if (position > from) done = static_cast<size_t>((position < end ? position : end) - from);
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
