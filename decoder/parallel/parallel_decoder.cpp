// The coordinator of block-parallel decoding (parallel_state.h tells how it
// works): the walker over the stream's structure, each entry's route and
// stages, the hand-out of held blocks to the workers, and the public face
// of ParallelDecoder. Delivery is in front.cpp, where the stream's bytes
// are and how far input is taken ahead in read_ahead.cpp.
#include <cstdlib>
#include <cstring>
#include <new>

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
  BlockShape shape;
  if (walker->measure_block(header, check_id, dictionary_cap, shape) != DecodeStatus::Ok || !shape.whole ||
      shape.compressed_size > plausible_data_size(shape.uncompressed_size)) {
    close_batch();
    e.route = Route::Measure;
    ++count;
    walk = Walk::Barrier;
    return false;
  }
  const uint64_t data = shape.compressed_size;
  e.length = shape.length;
  e.uncompressed_size = shape.uncompressed_size;
  if (!walker->record_block(shape.unpadded_size, shape.uncompressed_size)) {
    // The sums pass what a stream can hold: the serial decoder fails at
    // this block's end, after all of its output.
    close_batch();
    e.route = Route::Front;
    ++count;
    scan_pos += e.length;
    walk = Walk::Failed;
    walk_status = DecodeStatus::CorruptData;
    try_hold(e);
    return false;
  }
  // Stored data (no smaller than its output) is a copy: a hand-off, a
  // buffer and a second copy cost more than the caller's thread copying
  // it straight from the input, and so does holding it once it is larger
  // than the caches keep (streamed_stored_block). The stream's first block
  // streams through the front, so that output starts at once; small blocks
  // go out in batches; very fast ones gain nothing from a worker.
  const bool first_block = e.offset == stream_header_size;
  const bool stored = data >= e.uncompressed_size;
  const bool small = !first_block && !stored && e.uncompressed_size < policy.batch_floor;
  if (small && count > 0 && join_batch(entry(count - 1), e.length, e.uncompressed_size)) {
    scan_pos += e.length;
    return true;
  }
  close_batch();
  if (stored && !first_block && e.uncompressed_size >= streamed_stored_block) {
    e.route = Route::Stream;
  } else if (stored || first_block || e.uncompressed_size / policy.worker_ratio > data) {
    e.route = Route::Front;
  } else {
    e.route = shape.bcj_filter == 0 ? Route::WorkerEarly : Route::Worker;
  }
  ++count;
  scan_pos += e.length;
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

// ---------------------------------------------------------------------------
// Stages

// An entry closes: its route, decided here once from what add_block chose
// (Stream, Front, or a worker). A batch of less work than a hand-off is
// worth stays on the caller's thread; a batch needs all its bytes before a
// worker begins; a block that would take more than half the window is never
// held for a worker (it would leave the others nothing).
void ParallelRecord::plan(BlockEntry& e) {
  if (e.stage == Stage::Batching) {
    if (e.uncompressed_size < policy.worker_output && e.blocks < policy.worker_jobs) e.route = Route::Front;
    // A whole batch of blocks of a few bytes each: reading their headers
    // here costs about what decoding them does, so no worker can gain
    // anything. The rest of the stream goes to the front as one serial
    // decode once the blocks in flight are out, and so does this batch:
    // starting the workers for it would cost more than decoding it.
    if (policy.tiny_serial && e.blocks == batch_blocks && e.uncompressed_size < policy.worker_output &&
        walk == Walk::Blocks && mode == Mode::Blocks) {
      e.route = Route::Front;
      mode = Mode::DrainThenSerial;
    }
    if (e.route == Route::WorkerEarly && e.blocks > 1) e.route = Route::Worker;
  }
  if (!e.on_front() && e.length + e.uncompressed_size > window() / 2) e.route = Route::Front;
  e.stage = Stage::Planned;
}

// Planned -> WithWorker: an output area of the declared size, and the job.
bool ParallelRecord::submit(BlockEntry& e) {
  if (e.output == nullptr) {
    // An empty block still gets an area of its own (never written).
    e.output = spares.take(static_cast<size_t>(e.uncompressed_size), e.output_capacity);
    if (e.output == nullptr) return false;
  }
  const bool complete = e.offset + e.length <= consumed;
  const uint64_t present = consumed > e.offset ? consumed - e.offset : 0;
  e.job.input = e.input;
  e.job.input_size = static_cast<size_t>(e.length);
  e.job.output = e.output;
  e.job.output_size = static_cast<size_t>(e.uncompressed_size);
  e.job.check_id = check_id;
  e.job.blocks = e.blocks;
  e.job.input_pending = complete ? 0 : static_cast<size_t>(e.length - present);
  e.job.input_cut = false;
  e.stage = Stage::WithWorker;
  pool->submit(&e.job);
  return true;
}

// WithWorker -> Decoded or Refused once the pool says the job ended: the one
// place that asks the pool how a job stands.
JobState ParallelRecord::poll(BlockEntry& e) {
  const JobState state = pool->state(&e.job, false);
  if (state == JobState::Succeeded) e.stage = Stage::Decoded;
  if (state == JobState::Failed) e.stage = Stage::Refused;
  return state;
}

// WithWorker -> Planned (taken back before a worker began it), Decoded or
// Refused: the job is the caller's again.
JobState ParallelRecord::settle(BlockEntry& e) {
  const JobState state = pool->reclaim(&e.job);
  e.stage = state == JobState::Succeeded ? Stage::Decoded
                                         : state == JobState::Failed ? Stage::Refused : Stage::Planned;
  return state;
}

// -> Fronting: the front decodes the first entry, from its first block on.
void ParallelRecord::take_over(BlockEntry& e) {
  if (count == 1) close_batch();  // the front takes it as it stands
  spares.give(e.output, e.output_capacity);
  e.output = nullptr;
  e.stage = Stage::Fronting;
  front->begin_block(check_id);
  cursor.pos = e.offset;
  cursor.first_step = true;
  cursor.blocks_done = 0;
}

// The ring at its full size, once the workers start: one entry per worker,
// the one being delivered and the one whose bytes arrive next, beside
// blocks decoded and waiting for their turn. No job is with the pool yet,
// so the entries may move. False when memory runs out (the ring stays).
bool ParallelRecord::grow_entries() {
  const uint32_t capacity = 2 * thread_count + 4;
  if (capacity <= entry_capacity) return true;
  auto* grown = static_cast<BlockEntry*>(std::calloc(capacity, sizeof(BlockEntry)));
  if (grown == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) grown[i] = entry(i);
  std::free(entries);
  entries = grown;
  entry_capacity = capacity;
  first = 0;
  return true;
}

// Hands held blocks to the workers: those whose bytes are all in, and the
// next one while its bytes arrive (WorkerEarly: the worker decodes them as
// they come; a branch converter's single-call form needs the whole block).
void ParallelRecord::dispatch() {
  // Jobs at once: one per worker, less one while the front decodes a block
  // itself (it is a decoder too; more would share the CPUs and slow the
  // block that is delivered next).
  uint32_t busy = 0;
  held_back = false;
  const uint32_t allowed = count != 0 && (fronting() || entry(0).on_front()) ? thread_count - 1 : thread_count;
  for (uint32_t i = 0; i < count; ++i) {
    BlockEntry& e = entry(i);
    if (!e.sized()) return;
    if (e.input == nullptr) {
      try_hold(e);
      if (e.input == nullptr) continue;
    }
    const bool complete = e.offset + e.length <= consumed;
    if (e.stage == Stage::WithWorker) poll(e);
    if (e.stage == Stage::WithWorker || e.worker_done()) {
      if (e.stage == Stage::WithWorker) {
        ++busy;
        held_back = true;  // look again at the next call: when it is done, more may come in
      }
      if (!complete) return;
      continue;
    }
    if (e.stage == Stage::Batching) return;  // the batch may grow yet
    // The block being delivered goes to a worker too once another block is
    // known, unless the front has begun it; a lone block streams through
    // the front.
    if (e.on_front() || e.stage == Stage::Fronting || (i == 0 && count < 2)) {
      if (!complete) return;
      continue;
    }
    if (!complete && e.route != Route::WorkerEarly) return;
    if (busy >= allowed) {
      held_back = true;  // look again at the next call: a worker may be free then
      return;
    }
    if (pool == nullptr) {
      pool = WorkerPool::create(thread_count);
      if (pool == nullptr || !grow_entries()) {
        WorkerPool::destroy(pool);
        pool = nullptr;
        pool_failed = true;
        return;
      }
      dispatch();  // the ring may have moved
      return;
    }
    if (!submit(e)) continue;
    ++busy;
    if (!complete) return;
  }
}

// Nothing the intake, the walk or the hand-out look at can have changed:
// the front decodes the one entry in flight from the caller's input, and
// the walker waits for a byte the caller has not given yet or for the
// front to find the entry's end. The common case of blocks that the front
// decodes one after another.
bool ParallelRecord::nothing_to_look_at(const DecodeBuffers& b) {
  if (count != 1 || mode != Mode::Blocks) return false;
  const BlockEntry& e = entry(0);
  if (e.stage != Stage::Fronting || e.input != nullptr) return false;
  return walk == Walk::Barrier || (walk == Walk::Blocks && scan_pos >= consumed + (b.input_size - b.input_pos));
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
                         walk, mode, fronting()};
    for (; !(now == settled) && !nothing_to_look_at(b);) {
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
          settled = {b.input, b.input_pos, b.input_size, consumed, scan_pos, count, first, walk, mode,
                     fronting()};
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
    if (e.stage == Stage::WithWorker) pool->reclaim(&e.job);
  }
  while (count > 0) pop_front();
  first = 0;
  consumed = scan_pos = 0;
  walk = Walk::StreamHeader;
  mode = Mode::Blocks;
  walk_status = DecodeStatus::Ok;
  check_id = 0;
  drop_tail();
  cursor = FrontCursor{};
  settled = Settled{};
  settled.count = ~0u;  // matches no state: the next call looks
  reads_since_front = 0;
  scratch_begin = scratch_end = 0;
  staging.header_offset = staging.piece_offset = 0;
  staging.header_size = staging.piece_size = 0;
  pending_status = DecodeStatus::Ok;
  final_status = DecodeStatus::Ok;
  previous_call_idle = false;
  walker->reset();
}

ParallelDecoder* ParallelDecoder::create(const ParallelOptions& options) {
  void* memory = std::calloc(1, sizeof(ParallelRecord));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) ParallelRecord;
  d->dictionary_cap = options.dictionary_cap ? options.dictionary_cap : default_dictionary_cap;
  const uint32_t cpus = available_cpus();
  uint32_t threads = options.threads ? options.threads : cpus;
  // More workers than CPUs to run them only cost memory and start-up time.
  const uint32_t most = cpus < max_threads / threads_per_cpu ? threads_per_cpu * cpus : max_threads;
  if (threads > most) threads = most;
  d->thread_count = threads > 1 ? threads : 0;
  d->budget = options.memory_budget ? options.memory_budget
                                    : default_memory_budget(d->dictionary_cap);
  d->policy = standard_policy;
  d->peek_input = options.peek_input;
  d->peek_context = options.peek_context;
  if (d->thread_count == 0) {
    d->serial = StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap);
    if (d->serial == nullptr) {
      destroy(d);
      return nullptr;
    }
    return d;
  }
  // The walker reads headers, the Index and the footer: no filter chain.
  d->walker = StreamDecoderRecord::create_walker();
  d->front = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap));
  // A few entries until a block goes to a worker (grow_entries).
  d->entry_capacity = entries_before_workers;
  d->entries = static_cast<BlockEntry*>(std::calloc(d->entry_capacity, sizeof(BlockEntry)));
  d->out_scratch = static_cast<uint8_t*>(std::malloc(grid));
  d->staging.piece = static_cast<uint8_t*>(std::malloc(input_scratch_size));
  d->staging.header = static_cast<uint8_t*>(std::malloc(header_stage_capacity));
  if (d->walker == nullptr || d->front == nullptr || d->entries == nullptr || d->out_scratch == nullptr ||
      d->staging.piece == nullptr || d->staging.header == nullptr) {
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
  d->spares.drop_all();
  StreamDecoder::destroy(d->serial);
  StreamDecoder::destroy(d->walker);
  StreamDecoder::destroy(d->front);
  StreamDecoder::destroy(d->whole);
  std::free(d->entries);
  std::free(d->out_scratch);
  std::free(d->staging.piece);
  std::free(d->staging.header);
  std::free(d);
}

void ParallelDecoder::reset() {
  auto* d = static_cast<ParallelRecord*>(this);
  if (d->serial != nullptr) {
    d->serial->reset();
    return;
  }
  d->clear();
}

uint32_t ParallelDecoder::threads() const {
  return static_cast<const ParallelRecord*>(this)->thread_count;
}

namespace {
// Positions past the sizes: BadBuffers, as from StreamDecoder::run, before
// anything else and with nothing changed.
bool buffers_broken(const DecodeBuffers& b) {
  return b.input_pos > b.input_size || b.output_pos > b.output_size;
}
}  // namespace

DecodeStatus ParallelDecoder::run(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  if (buffers_broken(b)) return DecodeStatus::BadBuffers;
  if (d->serial != nullptr) return d->serial->run(b);
  if (d->final_status != DecodeStatus::Ok) return d->final_status;
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  d->call_output_start = b.output_pos;
  const DecodeStatus status = d->advance(b, b.input_pos < b.input_size);
  // The serial decoder's rule, applied to what the caller sees.
  const bool moved = b.input_pos != input_on_entry || b.output_pos != output_on_entry;
  return finish_multi_call(status, moved, d->previous_call_idle, d->final_status);
}

DecodeStatus ParallelDecoder::run_whole(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  if (buffers_broken(b)) return DecodeStatus::BadBuffers;
  // Made at the first single call: streaming callers never pay for it.
  if (d->whole == nullptr) {
    d->whole = static_cast<StreamDecoderRecord*>(
        StreamDecoder::create(DictionaryMode::SingleCall, d->dictionary_cap));
    if (d->whole == nullptr) return DecodeStatus::OutOfMemory;
  }
  if (d->serial != nullptr) return d->whole->run(b);
  const bool decoded = d->decode_whole(b);
  d->clear();  // run goes on with a stream of its own
  return decoded ? DecodeStatus::StreamEnd : d->whole->run(b);
}

}  // namespace unpack
