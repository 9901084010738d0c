// The coordinator of block-parallel decoding (parallel_state.h tells how it
// works): the walker over the stream's structure, the hand-out of held
// blocks to the workers, delivery in stream order with the front decoder,
// and the public face of ParallelDecoder.
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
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
          walk = Walk::Index;
          break;
        }
        const size_t header_size = (size_t{header[0]} + 1) * 4;
        if (!copy_stream(scan_pos, header_size, header, b)) return DecodeStatus::Ok;
        if (!add_block(header, header_size)) return DecodeStatus::Ok;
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
      case Walk::Serial:
      case Walk::Front:
        return DecodeStatus::Ok;
    }
  }
}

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
bool ParallelRecord::add_block(const uint8_t* header, size_t header_size) {
  BlockEntry& e = entry(count);
  std::memset(&e, 0, sizeof e);
  e.offset = scan_pos;
  e.blocks = 1;
  BlockHeaderFields fields;
  const bool sound =
      walker->parse_block_header(header, header_size, fields) == DecodeStatus::Ok &&
      header_padding_is_zero(header, fields.padding_start, header_size - 4) &&
      fields.lzma2_properties <= max_lzma2_properties &&
      lzma2_dictionary_size(fields.lzma2_properties) <= dictionary_cap;
  // Sizes beyond 2^62 are no real block's, and keep the sums below from
  // wrapping.
  constexpr uint64_t sane = uint64_t{1} << 62;
  if (sound && fields.uncompressed_size < sane &&
      fields.compressed_size <= plausible_data_size(fields.uncompressed_size)) {
    const uint64_t data = fields.compressed_size;
    const uint64_t check = check_size_by_id[check_id];
    const uint64_t length = header_size + data + ((4 - data % 4) % 4) + check;
    if (!walker->record_block(header_size + data + check, fields.uncompressed_size)) {
      // The sums pass what a stream can hold: the serial decoder fails at
      // this block's end, after all of its output.
      close_batch();
      e.sized = true;
      e.length = length;
      e.uncompressed_size = fields.uncompressed_size;
      e.front_only = true;
      ++count;
      scan_pos += length;
      walk = Walk::Failed;
      walk_status = DecodeStatus::CorruptData;
      try_hold(e);
      return false;
    }
    // The stream's first block streams through the front, so that output
    // starts at once; small blocks go out in batches; very fast ones gain
    // nothing from a worker.
    const bool first_block = e.offset == stream_header_size;
    const bool small = !first_block && fields.uncompressed_size < batch_floor;
    if (small && count > 0 && join_batch(entry(count - 1), length, fields.uncompressed_size)) {
      scan_pos += length;
      return true;
    }
    close_batch();
    e.sized = true;
    e.length = length;
    e.uncompressed_size = fields.uncompressed_size;
    e.open = small;
    e.streamable = fields.bcj_filter == 0;
    e.front_only = first_block || e.uncompressed_size / worker_ratio > data;
    ++count;
    scan_pos += length;
    if (count == 1 && peek_input != nullptr) {
      // The stream's only block streams through the front like a serial
      // decode, without being read ahead.
      uint8_t next;
      if (peek_input(peek_context, scan_pos, &next) && next == 0x00) e.never_hold = true;
    }
    try_hold(e);
    return true;
  }
  close_batch();
  ++count;
  walk = Walk::Barrier;
  return false;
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
    const BlockEntry& e = entry(i);
    if (!(e.submitted && e.finished)) ++undecoded;
  }
  return undecoded < thread_count + 2;
}

// Adds the next block, at the batch's end, to the batch when it fits: its
// buffer, the batch's limits and the window. False when it does not (the
// block then begins an entry of its own).
bool ParallelRecord::join_batch(BlockEntry& batch, uint64_t length, uint64_t uncompressed_size) {
  const uint64_t at = batch.offset + batch.length;  // where the block begins
  if (!batch.open || batch.input == nullptr || batch.length + length > batch.input_capacity ||
      (front_active && &batch == &entry(0))) {
    return false;
  }
  // Bytes of it already taken (its header, into the stage) must all still
  // be there, as for a block held on its own.
  if (consumed > at && (stage_size == 0 || stage_offset > at || stage_offset + stage_size < consumed)) {
    return false;
  }
  if (!make_room(uncompressed_size)) return false;
  if (consumed > at) {
    std::memcpy(batch.input + batch.length, header_stage + (at - stage_offset),
                static_cast<size_t>(consumed - at));
  }
  batch.length += length;
  batch.uncompressed_size += uncompressed_size;
  ++batch.blocks;
  if (batch.blocks == batch_blocks || batch.uncompressed_size >= batch_output) close_batch();
  return true;
}

// Closes the batch at the end of the entries, if one is open. A batch of
// less work than a hand-off is worth stays on the caller's thread.
void ParallelRecord::close_batch() {
  if (count == 0) return;
  BlockEntry& batch = entry(count - 1);
  if (!batch.open) return;
  batch.open = false;
  if (batch.uncompressed_size < worker_output && batch.blocks < worker_jobs) batch.front_only = true;
  // A whole batch of blocks of a few bytes each: reading their headers
  // here costs about what decoding them does, so no worker can gain
  // anything. The rest of the stream goes to the front as one serial
  // decode once the blocks in flight are out, and so does this batch:
  // starting the workers for it would cost more than decoding it.
  if (tiny_serial && batch.blocks == batch_blocks && batch.uncompressed_size < worker_output &&
      walk == Walk::Blocks) {
    batch.front_only = true;
    walk = Walk::Serial;
  }
}

// Hands held blocks to the workers: those whose bytes are all in, and the
// next one while its bytes arrive (the worker decodes them as they come;
// not with a branch converter, whose single-call form needs the whole
// block at once).
void ParallelRecord::dispatch() {
  // Jobs at once: one per worker, less one while the front decodes a block
  // itself (it is a decoder too; more would share the CPUs and slow the
  // block that is delivered next).
  uint32_t busy = 0;
  held_back = false;
  const uint32_t allowed =
      count != 0 && (front_active || entry(0).front_only || !entry(0).sized) ? thread_count - 1 : thread_count;
  for (uint32_t i = 0; i < count; ++i) {
    BlockEntry& e = entry(i);
    if (!e.sized) return;
    if (e.input == nullptr) {
      try_hold(e);
      if (e.input == nullptr) continue;
    }
    const bool complete = e.offset + e.length <= consumed;
    if (e.submitted) {
      if (!e.finished) {
        const JobState state = pool->state(&e.job, false);
        e.finished = state == JobState::Succeeded || state == JobState::Failed;
        // A worker that gave up on a block still arriving (noise, most
        // likely): nothing more of it is read ahead.
        if (!complete && state == JobState::Failed) e.failed = true;
      }
      if (!e.finished) {
        ++busy;
        held_back = true;  // look again at the next call: when it is done, more may come in
      }
      if (!complete) return;
      continue;
    }
    if (e.open) return;  // the batch may grow yet
    // The block being delivered goes to a worker too once another block is
    // known, unless the front has begun it; a lone block streams through
    // the front.
    if (e.front_only || (i == 0 && (front_active || count < 2))) {
      if (!complete) return;
      continue;
    }
    if (!complete && !(e.streamable && e.blocks == 1)) return;
    if (busy >= allowed) {
      held_back = true;  // look again at the next call: a worker may be free then
      return;
    }
    if (pool == nullptr) {
      pool = WorkerPool::create(thread_count);
      if (pool == nullptr) {
        pool_failed = true;
        return;
      }
    }
    if (e.output == nullptr) {
      // An empty block still gets an area of its own (never written).
      e.output = take_buffer(static_cast<size_t>(e.uncompressed_size), e.output_capacity);
      if (e.output == nullptr) continue;
    }
    const uint64_t present = consumed > e.offset ? consumed - e.offset : 0;
    e.job.input = e.input;
    e.job.input_size = static_cast<size_t>(e.length);
    e.job.output = e.output;
    e.job.output_size = static_cast<size_t>(e.uncompressed_size);
    e.job.check_id = check_id;
    e.job.verify_sha256 = verify_sha256;
    e.job.blocks = e.blocks;
    e.job.input_pending = complete ? 0 : static_cast<size_t>(e.length - present);
    e.job.input_cut = false;
    e.submitted = true;
    ++busy;
    pool->submit(&e.job);
    if (!complete) return;
  }
}

// ---------------------------------------------------------------------------
// Delivery

void ParallelRecord::drop_tail() {
  give_buffer(tail_input, tail_capacity);
  tail_input = nullptr;
  tail_capacity = 0;
}

void ParallelRecord::pop_front() {
  BlockEntry& e = entry(0);
  if (e.decoded && e.uncompressed_size != 0) {
    // A worker's output went out; the front's steps keep `fill` themselves.
    drop_tail();
    fill = Fill::None;
    if (out_offset % grid == 0) {
      fill = Fill::Unknown;
      tail_offset = e.offset;
      tail_length = e.length;
      tail_size = e.uncompressed_size;
      tail_out_start = out_offset - e.uncompressed_size;
      tail_input = e.input;
      tail_capacity = e.input_capacity;
      e.input = nullptr;
    }
  }
  give_buffer(e.input, e.input_capacity);
  give_buffer(e.output, e.output_capacity);
  first = (first + 1) % entry_capacity;
  --count;
  front_active = false;
}

void ParallelRecord::flush_scratch(DecodeBuffers& b) {
  const size_t n = smaller(scratch_end - scratch_begin, b.output_size - b.output_pos);
  if (n == 0) return;
  std::memcpy(b.output + b.output_pos, out_scratch + scratch_begin, n);
  b.output_pos += n;
  scratch_begin += n;
}

Front ParallelRecord::advance_front(DecodeBuffers& b, bool offered_input, bool reading_ahead,
                                    DecodeStatus& status) {
  if (count == 0) {
    if (walk == Walk::Done || walk == Walk::Failed) {
      status = walk == Walk::Done ? DecodeStatus::StreamEnd : walk_status;
      return Front::Finished;
    }
    if (walk == Walk::Serial) {
      // From here on the serial decoder, with the blocks counted so far.
      front->continue_stream(check_id, walker->blocks_digest, walker->blocks_seen);
      front_pos = scan_pos;
      first_step = true;
      walk = Walk::Front;
    }
    if (walk == Walk::Front) return step_front(b, offered_input);
    return Front::NeedInput;  // the walker waits for bytes
  }
  BlockEntry& e = entry(0);
  if (!e.submitted && !front_active && !e.front_only && e.input != nullptr && count >= 2 &&
      !pool_failed && e.offset + e.length > consumed && offered_input) {
    return Front::NeedInput;  // a worker takes it once its bytes are in
  }
  if (e.submitted) {
    JobState state = e.decoded ? JobState::Succeeded : pool->state(&e.job, false);
    if (state == JobState::Queued && pool->withdraw(&e.job)) {
      state = JobState::Idle;  // nobody started it: decode it here, without a buffer
    } else if (state == JobState::Queued || state == JobState::Running) {
      if (e.offset + e.length > consumed) {
        // Its bytes come with the caller's input; with none offered, the
        // front takes the block over from the worker.
        if (offered_input) return Front::NeedInput;
        pool->cut(&e.job);
      } else if (reading_ahead) {
        return Front::NeedInput;  // reading ahead goes on meanwhile
      }
      state = pool->state(&e.job, true);
    }
    if (state == JobState::Succeeded) {
      e.decoded = true;
      const size_t n = smaller(e.uncompressed_size - e.delivered, b.output_size - b.output_pos);
      if (n != 0) std::memcpy(b.output + b.output_pos, e.output + e.delivered, n);
      b.output_pos += n;
      e.delivered += n;
      out_offset += n;
      if (e.delivered == e.uncompressed_size) {
        pop_front();
        return Front::Progress;
      }
      return n != 0 ? Front::Progress : Front::NeedOutput;
    }
    // Not started, or failed: the front decodes the block.
    e.submitted = false;
    give_buffer(e.output, e.output_capacity);
    e.output = nullptr;
  }
  if (!front_active) {
    if (count == 1) close_batch();  // the front takes it as it stands
    e.open = false;
    front->begin_block(check_id);
    front_active = true;
    front_pos = e.offset;
    first_step = true;
    front_blocks_done = 0;
  }
  return step_front(b, offered_input);
}

// The output room of the front's first call into a block that starts at
// stream offset `position`. It is the serial decoder's: the room left in
// the output piece, except when the output has just filled a whole piece.
// The serial call that filled it goes on, with no room, through the end of
// that block and into the next ones for as long as its input piece lasts
// (it stops for output only where it has output to give); only a call
// that begins after it gets a fresh piece of room. So a block whose first
// decodable bytes lie in that call's piece begins with no room: a block
// that runs past its declared size there fails before any of its output.
// When a worker delivered the last output, that call's piece is known only
// to lie between the first and the last piece of the block's bytes; in
// between, the block starts with no room, tentatively (see step_front).
size_t ParallelRecord::first_room(uint64_t position, bool& tentative) {
  const size_t room = grid - static_cast<size_t>(out_offset % grid);
  if (room != grid || out_offset == 0) return room;
  const uint64_t piece = position / grid;
  if (fill == Fill::Piece) return fill_piece == piece ? 0 : grid;
  if (fill == Fill::Unknown) {
    if (piece > (tail_offset + tail_length - 1) / grid) return grid;
    if (piece == tail_offset / grid) return 0;
    tentative = true;
    return 0;
  }
  return grid;
}

// The input piece of the serial call that delivered the kept block's last
// output byte: that block decoded again as the serial decoder's calls
// would, output thrown away. Only on the failure path, when it decides
// which bytes come out before the failure. All ones when it cannot tell
// (memory ran out): then the call is taken as ended.
uint64_t ParallelRecord::tail_fill_piece() {
  front->begin_block(check_id);
  const uint64_t end = tail_offset + tail_length;
  uint64_t pos = tail_offset;
  uint64_t out = tail_out_start;
  while (pos < end) {
    const uint64_t piece_end = (pos / grid + 1) * grid;
    DecodeBuffers fb = {tail_input + (pos - tail_offset), 0, smaller(piece_end, end) - smaller(pos, end),
                        out_scratch, 0, grid - static_cast<size_t>(out % grid)};
    const DecodeStatus s = front->step(fb);
    out += fb.output_pos;
    if (out == tail_out_start + tail_size) return pos / grid;
    pos += fb.input_pos;
    if (s == DecodeStatus::StreamEnd) {
      front->begin_block(check_id);  // the next block of a batch
    } else if (s != DecodeStatus::Ok || (fb.input_pos == 0 && fb.output_pos == 0)) {
      break;
    }
  }
  return ~uint64_t{0};
}

// One call of the front decoder with the serial decoder's limits: input to
// the next multiple of `grid` in the stream, output room to the next
// multiple of `grid` in the output (see first_room for a block's first).
Front ParallelRecord::step_front(DecodeBuffers& b, bool offered_input) {
  const uint64_t start = front_pos;
  bool tentative = false;
  size_t room = first_step ? first_room(start, tentative) : grid - static_cast<size_t>(out_offset % grid);
  // This call has filled the caller's output: the next piece waits for the
  // next call rather than being decoded into out_scratch and copied.
  if (room != 0 && b.output_pos == b.output_size && b.output_pos != call_output_start) {
    return Front::NeedOutput;
  }
  const uint64_t grid_end = (start / grid + 1) * grid;
  const size_t n = smaller(grid_end - start, visible(start, b));
  // An empty piece only when the caller has none to give (at its end).
  if (n == 0 && offered_input) return Front::NeedInput;
  const uint8_t* in = n != 0 ? view(start, n, b) : in_scratch;
  if (in == nullptr) return Front::NeedInput;
  bool direct = b.output_size - b.output_pos >= room;
  DecodeBuffers fb = {in, 0, n, direct ? b.output + b.output_pos : out_scratch, 0, room};
  DecodeStatus s = front->step(fb);
  if (tentative && s != DecodeStatus::Ok && s != DecodeStatus::StreamEnd &&
      tail_fill_piece() != start / grid) {
    // The serial call had ended before this block: it began with a whole
    // piece of room. Nothing was taken or written yet: decode it so.
    front->begin_block(check_id);
    room = grid;
    direct = b.output_size - b.output_pos >= room;
    fb = {in, 0, n, direct ? b.output + b.output_pos : out_scratch, 0, room};
    s = front->step(fb);
  }
  if (fb.input_pos != 0 || fb.output_pos != 0 || s != DecodeStatus::Ok) first_step = false;
  front_pos += fb.input_pos;
  take(b, front_pos);
  out_offset += fb.output_pos;
  if (direct) {
    b.output_pos += fb.output_pos;
  } else {
    scratch_begin = 0;
    scratch_end = fb.output_pos;
  }
  // Where the serial call stands (first_room): one that returns (Ok) ends;
  // one that ends a block with its room used up goes on in its piece.
  if (s == DecodeStatus::StreamEnd && fb.output_pos == room && out_offset != 0) {
    if (fill != Fill::Unknown || fb.output_pos != 0) {
      drop_tail();
      fill = Fill::Piece;
      fill_piece = start / grid;
    }
  } else if (s == DecodeStatus::Ok || s == DecodeStatus::StreamEnd) {
    drop_tail();
    fill = Fill::None;
  }
  if (s == DecodeStatus::StreamEnd && walk == Walk::Front) {
    walk = Walk::Done;  // the footer was verified
    return Front::Progress;
  }
  if (s == DecodeStatus::StreamEnd) {
    if (++front_blocks_done < entry(0).blocks) {
      // The next block of a batch.
      front->begin_block(check_id);
      first_step = true;
      return Front::Progress;
    }
    if (!entry(0).sized) {
      // The walk goes on after the block the front has just measured.
      scan_pos = front_pos;
      walk = Walk::Blocks;
      if (!walker->record_block(front->blocks_digest.unpadded_sum,
                                front->blocks_digest.uncompressed_sum)) {
        pending_status = DecodeStatus::CorruptData;  // as the serial decoder at its end
      }
    }
    pop_front();
    return Front::Progress;
  }
  if (s != DecodeStatus::Ok) {
    pending_status = s;
    return Front::Progress;
  }
  if (fb.input_pos != 0 || fb.output_pos != 0) return Front::Progress;
  return Front::NeedInput;
}

DecodeStatus ParallelRecord::advance(DecodeBuffers& b, bool offered_input) {
  for (;;) {
    flush_scratch(b);
    if (scratch_begin != scratch_end) return DecodeStatus::Ok;
    if (pending_status != DecodeStatus::Ok) return pending_status;

    // Take input, walk and hand out blocks for as long as anything moves;
    // not again while nothing they look at has changed (a call per 4 KiB
    // of output must cost next to nothing beside the decoding).
    const Settled now = {b.input, b.input_pos, b.input_size, consumed, scan_pos, count, first,
                         walk, front_active};
    for (;!(now == settled);) {
      const uint64_t consumed_before = consumed;
      const uint64_t scan_before = scan_pos;
      const uint32_t count_before = count;
      const Walk walk_before = walk;
      intake(b);
      const DecodeStatus s = walk_stream(b);
      dispatch();
      if (s == DecodeStatus::UnsupportedCheck) return s;
      if (consumed == consumed_before && scan_pos == scan_before && count == count_before &&
          walk == walk_before) {
        if (!held_back) {
          settled = {b.input, b.input_pos, b.input_size, consumed, scan_pos, count, first, walk,
                     front_active};
        }
        break;
      }
    }
    // Read ahead first: while more is wanted, let the caller refill (unless
    // it has no more to give); but every few calls the front goes on too,
    // so that output starts at once and a failing reader is noticed.
    const bool reading_ahead =
        offered_input && b.input_pos == b.input_size && consume_limit(b) > consumed;
    if (reading_ahead && reads_since_front < reads_per_front_step) {
      ++reads_since_front;
      return DecodeStatus::Ok;
    }
    reads_since_front = 0;

    DecodeStatus status = DecodeStatus::Ok;
    switch (advance_front(b, offered_input, reading_ahead, status)) {
      case Front::Progress: break;
      case Front::NeedInput:
      case Front::NeedOutput: return DecodeStatus::Ok;
      case Front::Finished: return status;
    }
  }
}

// ---------------------------------------------------------------------------
// The public face

void ParallelRecord::clear() {
  // No worker may be left with a buffer that is about to be freed.
  for (uint32_t i = 0; i < count; ++i) {
    BlockEntry& e = entry(i);
    if (e.submitted && !pool->withdraw(&e.job)) {
      pool->cut(&e.job);  // it may wait for bytes that will not come
      pool->state(&e.job, true);
    }
    e.submitted = false;
  }
  while (count > 0) pop_front();
  first = 0;
  consumed = scan_pos = 0;
  walk = Walk::StreamHeader;
  walk_status = DecodeStatus::Ok;
  check_id = 0;
  front_active = false;
  front_pos = out_offset = 0;
  drop_tail();
  settled = Settled{};
  settled.count = ~0u;  // matches no state: the next call looks
  fill = Fill::None;
  fill_piece = 0;
  first_step = false;
  reads_since_front = 0;
  scratch_begin = scratch_end = 0;
  scratch_offset = 0;
  scratch_size = 0;
  stage_offset = 0;
  stage_size = 0;
  pending_status = DecodeStatus::Ok;
  final_status = DecodeStatus::Ok;
  previous_call_idle = false;
  walker->reset();
}

ParallelDecoder* ParallelDecoder::create(const ParallelOptions& options) { return create(options, 0); }

ParallelDecoder* ParallelDecoder::create(const ParallelOptions& options, uint32_t flags) {
  if ((flags & ~known_flags) != 0) return nullptr;
  void* memory = std::calloc(1, sizeof(ParallelRecord));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) ParallelRecord;
  d->verify_sha256 = (flags & flag_verify_sha256) != 0;
  d->sequence.concatenated = (flags & flag_concatenated) != 0;
  // Each decoder below decodes one stream: the sequence is the layer's.
  const uint32_t stream_flags = flags & flag_verify_sha256;
  d->dictionary_cap = options.dictionary_cap ? options.dictionary_cap : default_dictionary_cap;
  const uint32_t cpus = available_cpus();
  uint32_t threads = options.threads ? options.threads : cpus;
  // More workers than CPUs to run them only cost memory and start-up time.
  const uint32_t most = cpus < max_threads / 4 ? 4 * cpus : max_threads;
  if (threads > most) threads = most;
  d->thread_count = threads > 1 ? threads : 0;
  d->budget = options.memory_budget ? options.memory_budget
                                    : default_memory_budget(d->dictionary_cap);
  d->batch_floor = smallest_worker_block;
  d->worker_output = smallest_worker_block;
  d->worker_jobs = worker_blocks;
  d->worker_ratio = largest_worker_ratio;
  d->tiny_serial = true;
  d->sequence.peek_input = options.peek_input;
  d->sequence.peek_context = options.peek_context;
  d->start_sequence();
  if (d->thread_count == 0) {
    d->serial = StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap, stream_flags);
    if (d->serial == nullptr) {
      destroy(d);
      return nullptr;
    }
    return d;
  }
  // The walker reads headers, the Index and the footer: no filter chain.
  d->walker = StreamDecoderRecord::create_walker();
  if (d->walker != nullptr) d->walker->verify_sha256 = d->verify_sha256;
  d->front = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap, stream_flags));
  // Blocks in flight (room_for_block): one per worker, the one being
  // delivered and the one whose bytes arrive next, beside blocks decoded
  // and waiting for their turn.
  d->entry_capacity = 2 * d->thread_count + 4;
  d->entries = static_cast<BlockEntry*>(std::calloc(d->entry_capacity, sizeof(BlockEntry)));
  d->out_scratch = static_cast<uint8_t*>(std::malloc(grid));
  d->in_scratch = static_cast<uint8_t*>(std::malloc(input_scratch_size));
  d->header_stage = static_cast<uint8_t*>(std::malloc(header_stage_capacity));
  if (d->walker == nullptr || d->front == nullptr || d->entries == nullptr || d->out_scratch == nullptr || d->in_scratch == nullptr ||
      d->header_stage == nullptr) {
    destroy(d);
    return nullptr;
  }
  d->clear();
  return d;
}

void ParallelDecoder::destroy(ParallelDecoder* decoder) {
  if (decoder == nullptr) return;
  auto* d = static_cast<ParallelRecord*>(decoder);
  if (d->walker != nullptr && d->entries != nullptr) d->clear();
  WorkerPool::destroy(d->pool);
  d->drop_spares();
  StreamDecoder::destroy(d->serial);
  StreamDecoder::destroy(d->walker);
  StreamDecoder::destroy(d->front);
  StreamDecoder::destroy(d->whole);
  std::free(d->entries);
  std::free(d->out_scratch);
  std::free(d->in_scratch);
  std::free(d->header_stage);
  std::free(d);
}

void ParallelDecoder::reset() {
  auto* d = static_cast<ParallelRecord*>(this);
  d->reset_stream();
  d->sequence.finished = false;
  d->start_sequence();
}

void ParallelDecoder::finish() { static_cast<ParallelRecord*>(this)->sequence.finished = true; }

void ParallelRecord::reset_stream() {
  if (serial != nullptr) {
    serial->reset();
    return;
  }
  clear();
}

uint32_t ParallelDecoder::threads() const {
  return static_cast<const ParallelRecord*>(this)->thread_count;
}

DecodeStatus ParallelDecoder::run(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  // Broken buffers: BadBuffers, as from StreamDecoder::run, before anything
  // else and with nothing changed.
  if (buffers_broken(b)) return DecodeStatus::BadBuffers;
  // Through the layer in every case: finish may come in mid-stream, and
  // the layer must have counted the bytes before it.
  return d->run_sequence(b);
}

DecodeStatus ParallelRecord::run_stream(DecodeBuffers& b) {
  if (serial != nullptr) return serial->run(b);
  if (final_status != DecodeStatus::Ok) return final_status;
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  call_output_start = b.output_pos;
  const DecodeStatus status = advance(b, b.input_pos < b.input_size);
  // The serial decoder's rule, applied to what the caller sees.
  const bool moved = b.input_pos != input_on_entry || b.output_pos != output_on_entry;
  return finish_multi_call(status, moved, previous_call_idle, final_status);
}

DecodeStatus ParallelDecoder::run_whole(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  if (buffers_broken(b)) return DecodeStatus::BadBuffers;
  // finish is the one-stream call's own (it tells its SingleCall decoder).
  if (d->sequence.concatenated) return d->run_whole_sequence(b);
  return d->run_whole_stream(b);
}

DecodeStatus ParallelRecord::run_whole_stream(DecodeBuffers& b) {
  // Made at the first single call: streaming callers never pay for it.
  if (whole == nullptr) {
    whole = static_cast<StreamDecoderRecord*>(StreamDecoder::create(
        DictionaryMode::SingleCall, dictionary_cap, verify_sha256 ? flag_verify_sha256 : 0));
    if (whole == nullptr) return DecodeStatus::OutOfMemory;
  }
  if (serial == nullptr) {
    const bool decoded = decode_whole(b);
    clear();  // run goes on with a stream of its own
    if (decoded) return DecodeStatus::StreamEnd;
  }
  // A cut stream is Truncated after finish, as from a StreamDecoder (set
  // here: decode_whole may have used `whole` for blocks, which resets it).
  if (sequence.finished) {
    whole->finish();
  } else {
    whole->reset();
  }
  return whole->run(b);
}

}  // namespace unpack

