// The walker over the stream's structure (parallel_state.h tells how it
// works): it reads the Stream Header, every Block Header ahead of the
// output, and at the end the Index and the footer; each block it finds
// becomes an entry, or joins the batch at the entries' end.
#include <cstring>

#include "parallel/parallel_state.h"

namespace unpack {
// ---------------------------------------------------------------------------
// The walker

// One step of the walker over at most `limit` bytes from scan_pos; `taken`
// is what it consumed. Ok without a step when no byte is readable.
DecodeStatus ParallelRecord::step_walker(DecodeBuffers& b, size_t limit, size_t& taken) {
  const size_t n = smaller(limit, visible(scan_pos, b));
  const uint8_t* in = n != 0 ? view(scan_pos, n, b) : nullptr;
  if (in == nullptr) return DecodeStatus::Ok;
  DecodeBuffers wb = {in, 0, n, out_scratch, 0, 0};
  const DecodeStatus s = walker->step(wb);
  taken = wb.input_pos;
  scan_pos += taken;
  take(b, scan_pos);
  return s;
}

DecodeStatus ParallelRecord::walk_stream(DecodeBuffers& b) {
  uint8_t header[max_block_header_size];
  if (mode != Mode::Blocks) return DecodeStatus::Ok;  // the front reads the rest
  for (;;) {
    switch (walk) {
      case Walk::StreamHeader: {
        // Only the Stream Header: the walker must not go on into a block.
        size_t taken = 0;
        const DecodeStatus s = step_walker(b, stream_header_size - scan_pos, taken);
        if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) {
          walk = Walk::Failed;
          walk_status = s;
          return DecodeStatus::Ok;
        }
        if (walker->phase != ContainerPhase::AwaitBlockOrIndex) return DecodeStatus::Ok;
        check_id = walker->check_id;
        walk = Walk::Blocks;
        if (s == DecodeStatus::UnsupportedCheck) return s;
        break;
      }
      case Walk::Blocks: {
        if (!room_for_block()) return DecodeStatus::Ok;
        if (!copy_stream(scan_pos, 1, header, b)) return DecodeStatus::Ok;
        if (header[0] == 0x00) {
          close_batch();
          mode = Mode::Blocks;  // the walker reads the Index, whatever the last batch was
          walk = Walk::Index;
          break;
        }
        if (!copy_stream(scan_pos, block_header_size(header[0]), header, b)) return DecodeStatus::Ok;
        if (!add_block(header)) return DecodeStatus::Ok;
        break;
      }
      case Walk::Index: {
        // Not before every block is out: the front's last pieces may reach
        // into these bytes, as the serial decoder's do, so they stay the
        // caller's until then.
        if (count != 0 || scan_pos > consumed) return DecodeStatus::Ok;
        size_t taken = 0;
        const DecodeStatus s = step_walker(b, grid - scan_pos % grid, taken);
        if (s == DecodeStatus::StreamEnd) {
          walk = Walk::Done;
          return DecodeStatus::Ok;
        }
        if (s != DecodeStatus::Ok) {
          walk = Walk::Failed;
          walk_status = s;
          return DecodeStatus::Ok;
        }
        if (taken == 0) return DecodeStatus::Ok;
        break;
      }
      case Walk::Barrier:
      case Walk::Done:
      case Walk::Failed:
        return DecodeStatus::Ok;
    }
  }
}

// The most compressed data LZMA2 writes for `output` bytes: stored chunks

// The most compressed data LZMA2 writes for `output` bytes: stored chunks
// add 3 bytes to every 64 KiB, LZMA chunks 6 and their range coder's flush,
// and no encoder keeps a chunk that grew much beyond its stored form. A
// header declaring more lies, or at least gains nothing from a worker.
inline uint64_t plausible_data_size(uint64_t output) { return output + output / 32 + 1024; }

// Adds the block whose header starts at scan_pos. A sound header with both
// sizes, and no more data than its output can take, is counted into the
// walker at once and the walk goes on after it; any other header waits for
// the front decoder to find the block's end (or its fault), as the serial
// decoder would. False when the walk stops here.
bool ParallelRecord::add_block(const uint8_t* header) {
  BlockEntry& e = entry(count);
  std::memset(&e, 0, sizeof e);
  e.offset = scan_pos;
  e.blocks = 1;
  e.stage = Stage::Planned;
  BlockShape shape = {};
  const bool sized = walker->measure_block(header, check_id, dictionary_cap, shape) == DecodeStatus::Ok &&
                     shape.whole && shape.compressed_size <= plausible_data_size(shape.uncompressed_size);
  // The sums may pass what a stream can hold: the serial decoder then fails
  // at this block's end, after all of its output.
  const bool counted = sized && walker->record_block(shape.unpadded_size, shape.uncompressed_size);
  const uint64_t data = shape.compressed_size;
  e.length = shape.length;
  e.uncompressed_size = shape.uncompressed_size;
  // Stored data (no smaller than its output) is a copy: a hand-off, a
  // buffer and a second copy cost more than the caller's thread copying
  // it straight from the input, and so does holding it once it is larger
  // than the caches keep (streamed_stored_block). The stream's first block
  // streams through the front, so that output starts at once; small blocks
  // go out in batches; very fast ones gain nothing from a worker.
  const bool first_block = e.offset == stream_header_size;
  const bool stored = data >= e.uncompressed_size;
  const bool small = !first_block && !stored && e.uncompressed_size < policy.batch_floor;
  if (counted && small && count > 0 && join_batch(entry(count - 1), e.length, e.uncompressed_size)) {
    scan_pos += e.length;
    return true;
  }
  close_batch();
  ++count;
  if (!sized) {
    e.route = Route::Measure;
    walk = Walk::Barrier;
    return false;
  }
  scan_pos += e.length;
  if (!counted) {
    e.route = Route::Front;
    walk = Walk::Failed;
    walk_status = DecodeStatus::CorruptData;
    try_hold(e);
    return false;
  }
  if (stored && !first_block && e.uncompressed_size >= streamed_stored_block) {
    e.route = Route::Stream;
  } else if (stored || first_block || e.uncompressed_size / policy.worker_ratio > data) {
    e.route = Route::Front;
  } else {
    e.route = shape.bcj_filter == 0 ? Route::WorkerEarly : Route::Worker;
  }
  if (count == 1 && peek_input != nullptr) {
    // The stream's only block streams through the front like a serial
    // decode, without being read ahead.
    uint8_t next;
    if (peek_input(peek_context, scan_pos, &next) && next == 0x00) e.route = Route::Stream;
  }
  if (small) {
    e.stage = Stage::Batching;
  } else {
    plan(e);
  }
  try_hold(e);
  return true;
}

// Whether the walker may add a block: blocks not decoded yet (the one being
// delivered, those with the workers or waiting for one) stay within one per
// worker and two more; more would only hold memory, the workers could not
// take them sooner. Blocks the workers have decoded wait for their turn
// beside them.
bool ParallelRecord::room_for_block() {
  if (count == entry_capacity) return false;
  uint32_t undecoded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!entry(i).worker_done()) ++undecoded;
  }
  return undecoded < thread_count + 2;
}

// Adds the next block, at the batch's end, to the batch when it fits: its
// buffer, the batch's limits and the window. False when it does not (the
// block then begins an entry of its own).
bool ParallelRecord::join_batch(BlockEntry& batch, uint64_t length, uint64_t uncompressed_size) {
  const uint64_t at = batch.offset + batch.length;  // where the block begins
  if (batch.stage != Stage::Batching || batch.input == nullptr || batch.length + length > batch.input_capacity) {
    return false;
  }
  // Bytes of it already taken (its header, into the stage) must all still
  // be there, as for a block held on its own.
  if (consumed > at && !staged(at)) return false;
  if (!make_room(uncompressed_size)) return false;
  if (consumed > at) {
    std::memcpy(batch.input + batch.length, staging.header + (at - staging.header_offset),
                static_cast<size_t>(consumed - at));
  }
  batch.length += length;
  batch.uncompressed_size += uncompressed_size;
  ++batch.blocks;
  if (batch.blocks == batch_blocks || batch.uncompressed_size >= batch_output) close_batch();
  return true;
}

// Closes the batch at the end of the entries, if one is open.
void ParallelRecord::close_batch() {
  if (count != 0 && entry(count - 1).stage == Stage::Batching) plan(entry(count - 1));
}

}  // namespace unpack
