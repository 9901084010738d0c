// The indexing pass: the file's layout from its end (container/file_walk),
// then every block decoded once, from its header through its Check field,
// by the container's own block code, with the LZMA2 layer stopping at every
// chunk start and the recorder watching the symbol loop. At chunk starts
// the pass places checkpoints, within the budget or at the fixed spacing;
// each checkpoint's history is complete when its stretch ends (at the next
// checkpoint or the block's end), and its payload is then written.
#include <cstdlib>
#include <cstring>
#include <new>

#include "checkpoint/file_input.h"
#include "checkpoint/history_recorder.h"
#include "checkpoint/index_format.h"
#include "checkpoint/payload_codec.h"
#include "container/checks.h"
#include "container/file_walk.h"
#include "container/stream_state.h"
#include "unpack_checkpoint.h"

namespace unpack {

namespace {

// The compressed bytes are read in pieces of this size (a larger piece only
// holds more memory: the decoder streams through it).
constexpr size_t input_capacity = size_t{256} << 10;
// Decoded bytes are taken in pieces that stay in the cache between their
// copy out of the window and their CRC32.
constexpr size_t output_capacity = size_t{64} << 10;
constexpr uint32_t default_dictionary_cap = 64u << 20;

// A checkpoint of the block being decoded, until the block's record is
// written.
struct OpenCheckpoint {
  CheckpointEntry entry;
  uint64_t history_bytes;
  uint8_t image[state_image_size];
};

struct Builder {
  ReadAt read_at;
  void* context;
  uint64_t file_size;
  CheckpointProgress progress;
  void* progress_context;
  uint64_t every;           // 0: spacing by the budget
  uint64_t budget;          // bytes the index may take (every = 0)
  uint32_t piece_log2;

  FileLayout layout;
  StreamDecoderRecord* decoder;
  HistoryRecorder recorder;
  ByteBuffer raw;  // a payload before its compression
  PayloadEncoder payload_encoder;

  FileInput input;  // the block being decoded
  uint8_t* output;

  // The index so far: records of finished blocks, their checkpoints, and
  // every payload (offsets relative to the first payload until assembly).
  ByteBuffer block_table;
  ByteBuffer checkpoint_table;
  ByteBuffer payloads;
  uint32_t block_records;
  uint32_t checkpoint_records;
  uint64_t history_bytes;
  uint64_t largest_stretch;
  uint64_t blocks_with_checkpoints;

  // Budget bookkeeping: what the committed records and payloads take, and
  // what a checkpoint costs as far as the closed ones tell.
  uint64_t spent;
  double checkpoint_cost;
  double history_ratio;  // stored bytes per history byte
  uint64_t eligible_left;  // decoded bytes of eligible blocks not yet passed

  // The block being decoded.
  uint64_t block;
  uint64_t block_size;
  uint64_t piece_size;
  ByteBuffer pieces;  // its piece CRC32s so far
  uint32_t piece_crc;
  uint64_t delivered;  // its decoded bytes taken so far
  OpenCheckpoint* open;  // its checkpoints (the last one's stretch is open)
  size_t open_count;
  size_t open_capacity;
  uint64_t stretch_start;  // LZMA2 position where the open stretch began (0: the block's start)
  bool last_dropped;       // the open stretch's checkpoint is given up already
  bool head_active;
  uint64_t head_start;
  uint64_t head_end;
  uint32_t head_crc;
  uint64_t end_digest;
  uint8_t end_image[state_image_size];
  size_t payload_mark;  // payloads' size when the block began

  DecodeStatus run();
  DecodeStatus decode_block(uint64_t index);
  DecodeStatus refill();
  DecodeStatus at_chunk_start();
  DecodeStatus cut(uint64_t position);
  DecodeStatus close_stretch(uint64_t end_position);
  DecodeStatus finish_block();
  bool store_payload(OpenCheckpoint& c, uint64_t history);
  DecodeStatus decoded_payload(const OpenCheckpoint& c, ByteBuffer& out);
  DecodeStatus give_up_last(const ByteBuffer* later);
  void take_output(const uint8_t* data, size_t n);
  bool eligible(uint64_t size) const;
  uint64_t spacing_now();
  bool fits_so_far() const;
  bool last_fits(uint64_t history) const;
  uint64_t block_record_cost() const {
    return block_record_size + 4 * ((block_size + piece_size - 1) / piece_size);
  }
  Lzma2Decoder& lzma2() const { return *decoder->chunk_decoder; }
  BcjFilterStage& filter() const { return *decoder->filter_stage; }
};

bool Builder::eligible(uint64_t size) const {
  if (every != 0) return size > every;
  return size >= min_checkpoint_spacing + min_checkpoint_spacing / 2;
}

// What the state image of a checkpoint takes once compressed, about (the
// estimates that a stretch's model has moved are most of it).
constexpr double state_image_estimate = state_image_size * 0.35;

// Whether the open checkpoint, closed now, might still fit the budget: its
// history so far at the compression ratio seen last, with a fifth to spare
// for that ratio's error.
bool Builder::fits_so_far() const {
  const double cost = checkpoint_record_size + state_image_estimate +
                      static_cast<double>(recorder.recorded) * history_ratio / 1.2;
  const double left = static_cast<double>(budget) - static_cast<double>(spent);
  return cost <= left;
}

// Whether the block's last checkpoint, its stretch ending with `history`
// bytes of history, may stay: what it costs at the compression ratio seen
// last, with a tenth off, fits the budget.
bool Builder::last_fits(uint64_t history) const {
  return static_cast<double>(spent) +
             0.9 * (checkpoint_record_size + state_image_estimate + static_cast<double>(history) * history_ratio) <=
         static_cast<double>(budget);
}

// The spacing the budget allows from here: the checkpoints still affordable
// spread evenly over the eligible output that is left; 0 for no more
// checkpoints.
uint64_t Builder::spacing_now() {
  if (every != 0) return every;
  if (!eligible(block_size)) return 0;
  if (checkpoint_cost == 0) {
    // Before any checkpoint has told: its record, its state, and history
    // of about a seventieth of the window (what tarballs of source code
    // show after stretches of a few MiB; binary data needs more).
    checkpoint_cost = checkpoint_record_size + state_image_estimate + 0.015 * lzma2().dictionary.declared_size;
  }
  double left = static_cast<double>(budget) - static_cast<double>(spent);
  if (open_count > 0) {
    // The open checkpoint's cost so far, as closing it would make it.
    left -= checkpoint_record_size + state_image_estimate + static_cast<double>(recorder.recorded) * history_ratio;
  } else {
    left -= static_cast<double>(block_record_cost());
  }
  // The last stretch of a block runs longer than the others.
  double affordable = (left - 0.5 * checkpoint_cost) / checkpoint_cost;
  if (affordable < 1) {
    // A block's first checkpoint is tried while the budget might hold it:
    // what it really costs shows when its stretch ends, and finish_block
    // gives it up if that is too much.
    if (open_count > 0 || left < 2 * (checkpoint_record_size + state_image_estimate) ||
        left < 0.25 * checkpoint_cost) {
      return 0;
    }
    affordable = 1;
  }
  const double remaining = static_cast<double>(eligible_left - stretch_start);
  double spacing = remaining / (affordable + 1);
  if (spacing < static_cast<double>(min_checkpoint_spacing)) spacing = min_checkpoint_spacing;
  return static_cast<uint64_t>(spacing);
}

void Builder::take_output(const uint8_t* data, size_t n) {
  while (n > 0) {
    const uint64_t piece_end = (delivered / piece_size + 1) * piece_size;
    size_t take = n;
    if (take > piece_end - delivered) take = static_cast<size_t>(piece_end - delivered);
    if (head_active && delivered + take > head_start) {
      const uint64_t from = delivered > head_start ? delivered : head_start;
      head_crc = crc32_compute(data + (from - delivered), static_cast<size_t>(delivered + take - from), head_crc);
    }
    piece_crc = crc32_compute(data, take, piece_crc);
    delivered += take;
    data += take;
    n -= take;
    if (head_active && delivered >= head_end) {
      open[open_count - 1].entry.head_crc = head_crc;
      head_active = false;
    }
    if (delivered == piece_end) {
      uint8_t* p = pieces.extend(4);
      if (p != nullptr) put32(p, piece_crc);
      piece_crc = 0;
    }
  }
}

DecodeStatus Builder::refill() {
  const uint64_t before = input.offset + input.size;
  DecodeStatus s = input.refill();
  if (s == DecodeStatus::Ok && input.offset + input.size != before && progress != nullptr &&
      !progress(progress_context, input.offset + input.size, file_size)) {
    s = DecodeStatus::Cancelled;
  }
  return s;
}

// Compresses the payload in `raw` (a state image and a history of
// `history` bytes) into the index as checkpoint c's.
bool Builder::store_payload(OpenCheckpoint& c, uint64_t history) {
  const size_t at = payloads.size;
  if (!payload_encoder.encode(raw.data, raw.size, payloads)) return false;
  if (raw.size > UINT32_MAX || payloads.size - at > UINT32_MAX) return false;
  c.entry.payload_offset = at;
  c.entry.payload_size = static_cast<uint32_t>(payloads.size - at);
  c.entry.payload_decoded_size = static_cast<uint32_t>(raw.size);
  c.entry.payload_crc = crc32_compute(payloads.data + at, payloads.size - at, 0);
  c.history_bytes = history;
  return true;
}

// Ends the open stretch at `end_position`: its history is complete.
DecodeStatus Builder::close_stretch(uint64_t end_position) {
  if (open_count == 0) return DecodeStatus::Ok;
  recorder.close();
  OpenCheckpoint& c = open[open_count - 1];
  if (last_dropped) {
    // Given up already, and nothing of its history is needed.
    last_dropped = false;
    HistoryWriter none;
    none.begin();
    if (!none.finish(c.image, raw)) return DecodeStatus::OutOfMemory;
    const DecodeStatus s = give_up_last(&raw);
    std::free(raw.release());
    return s;
  }
  // The recorder's gathered history becomes the payload in place: the pass
  // holds one history at a time, and gives its bytes back once compressed.
  uint64_t history = 0;
  if (!recorder.take_payload(c.image, raw, history)) return DecodeStatus::OutOfMemory;
  if (every == 0 && end_position == block_size && !last_fits(history)) {
    // The block's last stretch ends with a history that the budget cannot
    // hold, as far as the ratio seen so far tells: its checkpoint is given
    // up without being compressed.
    const DecodeStatus s = give_up_last(&raw);
    std::free(raw.release());
    return s;
  }
  const size_t before = payloads.size;
  const bool stored = store_payload(c, history);
  std::free(raw.release());
  if (!stored) return DecodeStatus::OutOfMemory;
  const uint64_t cost = checkpoint_record_size + (payloads.size - before);
  spent += cost;
  checkpoint_cost = static_cast<double>(cost);
  const double history_part = static_cast<double>(payloads.size - before) - state_image_estimate;
  if (history > 4096 && history_part > 0) history_ratio = history_part / static_cast<double>(history);
  return DecodeStatus::Ok;
}

DecodeStatus Builder::cut(uint64_t position) {
  DecodeStatus s = close_stretch(position);
  if (s != DecodeStatus::Ok) return s;
  if (open_count == 0) spent += block_record_cost();
  if (open_count == open_capacity) {
    const size_t c = open_capacity < 16 ? 16 : open_capacity * 2;
    void* grown = std::realloc(open, c * sizeof(OpenCheckpoint));
    if (grown == nullptr) return DecodeStatus::OutOfMemory;
    open = static_cast<OpenCheckpoint*>(grown);
    open_capacity = c;
  }
  OpenCheckpoint& c = open[open_count++];
  std::memset(&c.entry, 0, sizeof c.entry);
  ChunkStartState chunk;
  FilterStartState converter;
  lzma2().capture(chunk);
  std::memset(&converter, 0, sizeof converter);
  if (decoder->filter_stage_active) filter().capture(converter);
  write_state_image(chunk, converter, c.image);
  c.entry.lzma2_offset = position;
  c.entry.output_offset = position - converter.tail_size;
  c.entry.input_offset = input.position();
  c.entry.state_digest = state_digest(c.image);
  // The head piece: from here to the next piece boundary or the block's end.
  head_active = true;
  head_crc = 0;
  head_start = c.entry.output_offset;
  head_end = (head_start / piece_size + 1) * piece_size;
  if (head_end > block_size) head_end = block_size;
  stretch_start = position;
  if (!recorder.open(lzma2(), position)) return DecodeStatus::OutOfMemory;
  return DecodeStatus::Ok;
}

DecodeStatus Builder::at_chunk_start() {
  const uint64_t position = delivered + (decoder->filter_stage_active ? filter().staging_size : 0);
  recorder.pass_position = position;
  DecodeStatus s = refill();
  if (s != DecodeStatus::Ok) return s;
  if (input.pos == input.size) return DecodeStatus::Ok;  // cut short: the decoder will tell
  const uint8_t control = input.data[input.pos];
  // A chunk that resets the dictionary: the bytes before the open stretch
  // leave the window now.
  if (control == 0x01 || control >= 0xE0) recorder.before_reset();
  if (control == 0x00) {
    // The end of the block's data: the last stretch ends in this state.
    if (open_count > 0) {
      ChunkStartState chunk;
      FilterStartState converter;
      lzma2().capture(chunk);
      std::memset(&converter, 0, sizeof converter);
      if (decoder->filter_stage_active) filter().capture(converter);
      write_state_image(chunk, converter, end_image);
      end_digest = state_digest(end_image);
    }
    return DecodeStatus::Ok;
  }
  if (open_count == 1 && every == 0 && !fits_so_far()) {
    // The block's first checkpoint, tried, already needs more than the
    // budget has left: it is given up now, before more is recorded.
    recorder.close();
    open_count = 0;
    stretch_start = 0;
    head_active = false;
    spent -= block_record_cost();
  }
  const uint64_t spacing = spacing_now();
  if (spacing == 0 && every == 0 && open_count >= 2 && recorder.active && !last_fits(recorder.recorded) &&
      open[open_count - 1].entry.lzma2_offset - open[open_count - 2].entry.lzma2_offset >=
          lzma2().dictionary.declared_size) {
    // The open stretch is the block's last (no checkpoint is affordable any
    // more, and that only gets truer), and its history already exceeds what
    // the budget holds: the block's end will give its checkpoint up. The
    // stretch before it lies a whole dictionary or more back, so none of
    // this history will be kept: recording stops now, and its memory goes.
    recorder.release();
    last_dropped = true;
  }
  if (spacing == 0 || block_size - position < spacing / 2) return DecodeStatus::Ok;
  if (every != 0) {
    // The first chunk start at or after each multiple of the spacing.
    if (position / every == stretch_start / every) return DecodeStatus::Ok;
  } else if (position - stretch_start < spacing) {
    return DecodeStatus::Ok;
  }
  return cut(position);
}

// A checkpoint's payload, decoded.
DecodeStatus Builder::decoded_payload(const OpenCheckpoint& c, ByteBuffer& out) {
  out.clear();
  if (out.extend(c.entry.payload_decoded_size) == nullptr) return DecodeStatus::OutOfMemory;
  return decode_payload(payloads.data + c.entry.payload_offset, c.entry.payload_size, out.data, out.size);
}

// The block's last checkpoint given up: the stretch before it runs on to
// the block's end and takes over the history it needs. `later` is the last
// checkpoint's payload when it was never stored (null: it is decoded from
// the index).
DecodeStatus Builder::give_up_last(const ByteBuffer* later) {
  OpenCheckpoint& last = open[open_count - 1];
  if (later == nullptr) spent -= checkpoint_record_size + last.entry.payload_size;
  if (open_count == 1) {
    spent -= block_record_cost();
    payloads.size = payload_mark;
    open_count = 0;
    return DecodeStatus::Ok;
  }
  OpenCheckpoint& previous = open[open_count - 2];
  // Both payloads decoded, and the merged one written: what this holds at
  // once is those three histories, nothing more.
  ByteBuffer earlier, stored;
  DecodeStatus s = decoded_payload(previous, earlier);
  if (s == DecodeStatus::Ok && later == nullptr) {
    s = decoded_payload(last, stored);
    later = &stored;
  }
  if (s != DecodeStatus::Ok) return s;
  HistoryWriter merged;
  merged.begin();
  if (!merge_histories(earlier.data, earlier.size, later->data, later->size,
                       last.entry.lzma2_offset - previous.entry.lzma2_offset, lzma2().dictionary.declared_size,
                       merged)) {
    return DecodeStatus::OutOfMemory;
  }
  std::free(stored.release());
  std::free(earlier.release());
  spent -= checkpoint_record_size + previous.entry.payload_size;
  payloads.size = previous.entry.payload_offset;
  --open_count;
  const uint64_t history = merged.bytes.size;
  if (!merged.finish(previous.image, raw) || !store_payload(previous, history)) return DecodeStatus::OutOfMemory;
  std::free(raw.release());
  spent += checkpoint_record_size + previous.entry.payload_size;
  return DecodeStatus::Ok;
}

DecodeStatus Builder::finish_block() {
  // Over the budget: the block gives up checkpoints from its end until the
  // index fits (the last one, for which the budget's estimate was the
  // least sure, runs longest).
  while (every == 0 && open_count > 0 && spent > budget) {
    const DecodeStatus s = give_up_last(nullptr);
    if (s != DecodeStatus::Ok) return s;
  }
  uint64_t from = 0;
  for (size_t k = 0; k <= open_count; ++k) {
    const uint64_t to = k < open_count ? open[k].entry.output_offset : block_size;
    if (to - from > largest_stretch) largest_stretch = to - from;
    from = to;
    if (k < open_count) history_bytes += open[k].history_bytes;
  }
  if (open_count == 0) return DecodeStatus::Ok;

  IndexedBlock b = {};
  const WalkedBlock& wb = layout.blocks[block];
  b.block = block;
  b.compressed_offset = wb.compressed_offset;
  b.unpadded_size = wb.unpadded_size;
  b.uncompressed_size = wb.uncompressed_size;
  b.end_digest = end_digest;
  b.first_checkpoint = checkpoint_records;
  b.checkpoint_count = static_cast<uint32_t>(open_count);
  b.header_size = decoder->block_header_length;
  uint8_t properties = 0;
  while (lzma2_dictionary_size(properties) != lzma2().dictionary.declared_size) ++properties;
  b.lzma2_properties = properties;
  b.filter_id = decoder->filter_stage_active ? static_cast<uint8_t>(filter().filter_id) : 0;
  b.check_id = static_cast<uint8_t>(wb.check_id);
  b.piece_count = static_cast<uint32_t>(pieces.size / 4);
  // The Check field's bytes, read again (the decoder compared them).
  uint8_t check[64];
  const uint32_t check_size = check_size_by_id[wb.check_id];
  if (!read_at(context, wb.check_offset(), check, check_size)) return DecodeStatus::ReadError;
  b.check_digest = crc64_compute(check, check_size, 0);

  const size_t record = block_table.size;
  if (block_table.extend(block_record_size) == nullptr || !block_table.append(pieces.data, pieces.size)) {
    return DecodeStatus::OutOfMemory;
  }
  write_indexed_block(b, block_table.data + record);
  for (size_t k = 0; k < open_count; ++k) {
    open[k].entry.block_record = block_records;
    uint8_t* p = checkpoint_table.extend(checkpoint_record_size);
    if (p == nullptr) return DecodeStatus::OutOfMemory;
    write_checkpoint_entry(open[k].entry, p);
  }
  checkpoint_records += static_cast<uint32_t>(open_count);
  ++block_records;
  ++blocks_with_checkpoints;
  return DecodeStatus::Ok;
}

DecodeStatus Builder::decode_block(uint64_t index) {
  const WalkedBlock& wb = layout.blocks[index];
  block = index;
  block_size = wb.uncompressed_size;
  pieces.clear();
  piece_crc = 0;
  delivered = 0;
  open_count = 0;
  stretch_start = 0;
  last_dropped = false;
  head_active = false;
  end_digest = 0;
  payload_mark = payloads.size;
  recorder.close();
  recorder.pass_position = 0;
  input.start(wb.compressed_offset, wb.compressed_offset + wb.length());

  decoder->begin_block(wb.check_id);
  Lzma2Decoder& lz = lzma2();
  lz.stop_at_chunk_starts = true;
  lz.symbol_pass = recording_pass;
  lz.symbol_pass_context = &recorder;
  for (;;) {
    DecodeStatus s = refill();
    if (s != DecodeStatus::Ok) return s;
    DecodeBuffers b = {input.data, input.pos, input.size, output, 0, recorder.step_output(output_capacity)};
    if (!recorder.before_step(lz.dictionary, b.output_size)) return DecodeStatus::OutOfMemory;
    s = decoder->step(b);
    recorder.after_step(lz.dictionary);
    const bool moved = b.input_pos != input.pos || b.output_pos != 0;
    input.pos = b.input_pos;
    take_output(output, b.output_pos);
    if (s == DecodeStatus::StreamEnd) break;
    if (s != DecodeStatus::Ok) return s;
    if (lz.chunk_phase == ChunkPhase::ChunkStart) {
      s = at_chunk_start();
      if (s != DecodeStatus::Ok) return s;
      lz.chunk_phase = ChunkPhase::ControlByte;
    } else if (!moved && input.exhausted()) {
      return DecodeStatus::CorruptData;  // the block's bytes end before its data does
    }
  }
  // The block must be what its Index record says (begin_block left the
  // digest holding this block's sizes alone).
  if (decoder->blocks_digest.unpadded_sum != wb.unpadded_size ||
      decoder->blocks_digest.uncompressed_sum != wb.uncompressed_size || delivered != wb.uncompressed_size) {
    return DecodeStatus::CorruptData;
  }
  if (delivered % piece_size != 0) {
    uint8_t* p = pieces.extend(4);
    if (p == nullptr) return DecodeStatus::OutOfMemory;
    put32(p, piece_crc);
  }
  if (pieces.size != 4 * ((block_size + piece_size - 1) / piece_size)) return DecodeStatus::OutOfMemory;
  DecodeStatus s = close_stretch(delivered);
  if (s != DecodeStatus::Ok) return s;
  if (eligible(block_size)) eligible_left -= block_size;
  return finish_block();
}

DecodeStatus Builder::run() {
  DecodeStatus s = layout.walk(read_at, context, file_size);
  if (s != DecodeStatus::Ok) return s;
  eligible_left = 0;
  for (uint64_t i = 0; i < layout.block_count; ++i) {
    if (eligible(layout.blocks[i].uncompressed_size)) eligible_left += layout.blocks[i].uncompressed_size;
  }
  for (uint64_t i = 0; i < layout.block_count; ++i) {
    s = decode_block(i);
    if (s != DecodeStatus::Ok) return s;
  }
  return DecodeStatus::Ok;
}

}  // namespace

DecodeStatus build_checkpoint_index(ReadAt read_at, void* context, uint64_t file_size,
                                    const CheckpointOptions& options, CheckpointProgress progress,
                                    void* progress_context, uint8_t** index, size_t* index_size,
                                    CheckpointReport* report) {
  if (index != nullptr) *index = nullptr;
  if (index_size != nullptr) *index_size = 0;
  if (read_at == nullptr || index == nullptr || index_size == nullptr) return DecodeStatus::BadBuffers;
  const double percent = options.budget_percent == 0 ? default_checkpoint_budget_percent : options.budget_percent;
  if (!(percent > 0 && percent <= 100)) return DecodeStatus::BadBuffers;
  if (options.every != 0 && options.every < (uint64_t{1} << 20)) return DecodeStatus::BadBuffers;
  *index = nullptr;
  *index_size = 0;

  Builder* b = static_cast<Builder*>(std::calloc(1, sizeof(Builder)));
  if (b == nullptr) return DecodeStatus::OutOfMemory;
  new (b) Builder();
  b->read_at = read_at;
  b->context = context;
  b->file_size = file_size;
  b->progress = progress;
  b->progress_context = progress_context;
  b->every = options.every;
  b->budget = static_cast<uint64_t>(static_cast<double>(file_size) * percent / 100.0);
  b->piece_log2 = default_piece_log2;
  b->piece_size = uint64_t{1} << default_piece_log2;
  b->spent = index_header_size;
  b->checkpoint_cost = 0;
  b->history_ratio = 0.5;
  b->input.read_at = read_at;
  b->input.context = context;
  b->input.capacity = input_capacity;
  b->input.data = static_cast<uint8_t*>(std::malloc(input_capacity));
  b->output = static_cast<uint8_t*>(std::malloc(output_capacity));
  b->decoder = static_cast<StreamDecoderRecord*>(StreamDecoder::create(
      DictionaryMode::Dynamic, options.dictionary_cap != 0 ? options.dictionary_cap : default_dictionary_cap));
  DecodeStatus s = DecodeStatus::OutOfMemory;
  if (b->input.data != nullptr && b->output != nullptr && b->decoder != nullptr) s = b->run();

  if (s == DecodeStatus::Ok) {
    // Header, tables, payloads; payload offsets from the index's start.
    const size_t tables_end = index_header_size + b->block_table.size + b->checkpoint_table.size;
    for (uint32_t k = 0; k < b->checkpoint_records; ++k) {
      uint8_t* p = b->checkpoint_table.data + k * checkpoint_record_size;
      put64(p + 32, get64(p + 32) + tables_end);
    }
    // The window and the recorder go first; the payloads then move up in
    // their own buffer to make room for the header and the tables, so the
    // index is never held twice.
    StreamDecoder::destroy(b->decoder);
    b->decoder = nullptr;
    b->recorder.release();
    ByteBuffer& out = b->payloads;
    const size_t payload_bytes = out.size;
    if (out.extend(tables_end) == nullptr) {
      s = DecodeStatus::OutOfMemory;
    } else {
      // (An index without checkpoints has no tables: nothing to copy.)
      std::memmove(out.data + tables_end, out.data, payload_bytes);
      if (b->block_table.size != 0) {
        std::memcpy(out.data + index_header_size, b->block_table.data, b->block_table.size);
      }
      if (b->checkpoint_table.size != 0) {
        std::memcpy(out.data + index_header_size + b->block_table.size, b->checkpoint_table.data,
                    b->checkpoint_table.size);
      }
      IndexHeader h = {};
      h.version = checkpoint_format_version;
      h.index_size = out.size;
      h.xz_size = file_size;
      h.xz_index_digest = b->layout.index_digest;
      h.xz_decoded_size = b->layout.decoded_size;
      h.xz_block_count = b->layout.block_count;
      h.piece_log2 = b->piece_log2;
      h.block_records = b->block_records;
      h.checkpoint_records = b->checkpoint_records;
      h.block_table_crc = crc32_compute(b->block_table.data, b->block_table.size, 0);
      h.checkpoint_table_crc = crc32_compute(b->checkpoint_table.data, b->checkpoint_table.size, 0);
      write_header(h, out.data);
      if (report != nullptr) {
        report->index_size = out.size;
        report->xz_size = file_size;
        report->decoded_size = b->layout.decoded_size;
        report->checkpoints = b->checkpoint_records;
        report->blocks = b->layout.block_count;
        report->blocks_with_checkpoints = b->blocks_with_checkpoints;
        report->largest_stretch = b->largest_stretch;
        report->history_bytes = b->history_bytes;
      }
      *index_size = out.size;
      *index = out.release();
    }
  }
  std::free(b->input.data);
  std::free(b->output);
  std::free(b->open);
  StreamDecoder::destroy(b->decoder);
  b->layout.release();
  b->~Builder();
  std::free(b);
  return s;
}

void free_checkpoint_index(uint8_t* index) { std::free(index); }

}  // namespace unpack
