// The coordinator of block-parallel decoding (parallel_state.h tells how it
// works): each entry's route and stages, the hand-out of held blocks to the
// workers, the run loop and the public face of ParallelDecoder. The walker
// is in walker.cpp, delivery in front.cpp, where the stream's bytes are and
// how far input is taken ahead in read_ahead.cpp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "parallel/parallel_state.h"

namespace unpack {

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
  e.job.verify_sha256 = verify_sha256;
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
    if (scratch_begin != scratch_end) {
      flush_scratch(b);
      if (scratch_begin != scratch_end) return DecodeStatus::Ok;
    }
    if (pending_status != DecodeStatus::Ok) return pending_status;
    DecodeStatus status = DecodeStatus::Ok;
    Front step = Front::Progress;
    if (nothing_to_look_at(b)) {
      // Nothing is read ahead either: the front goes on with its entry.
      reads_since_front = 0;
      step = front_waits(b, offered_input);
      if (step == Front::Progress) step = step_front(b, offered_input);
    } else {
      step = look_and_advance(b, offered_input, status);
      if (status == DecodeStatus::UnsupportedCheck) return status;
    }
    switch (step) {
      case Front::Progress: break;
      case Front::NeedInput:
      case Front::NeedOutput: return DecodeStatus::Ok;
      case Front::Finished: return status;
    }
  }
}

// One turn of the run loop but for the front's fast path: the intake, the
// walk and the hand-out, reading ahead, then the first entry's turn.
// `status` is UnsupportedCheck from the walk (to be returned at once), or
// the stream's status once it is Finished.
ParallelRecord::Front ParallelRecord::look_and_advance(DecodeBuffers& b, bool offered_input,
                                                       DecodeStatus& status) {
  // Take input, walk and hand out blocks for as long as anything moves;
  // not again while nothing they look at has changed (a call per 4 KiB
  // of output must cost next to nothing beside the decoding).
  const Settled now = {b.input, b.input_pos, b.input_size, consumed, scan_pos, count, first,
                       walk, mode, fronting()};
  for (; !(now == settled);) {
    const uint64_t consumed_before = consumed;
    const uint64_t scan_before = scan_pos;
    const uint32_t count_before = count;
    const Walk walk_before = walk;
    intake(b);
    const DecodeStatus s = walk_stream(b);
    dispatch();
    if (s == DecodeStatus::UnsupportedCheck) {
      status = s;
      return Front::Progress;
    }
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
    return Front::NeedInput;
  }
  reads_since_front = 0;
  return advance_front(b, offered_input, reading_ahead, status);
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

ParallelDecoder* ParallelDecoder::create(const ParallelOptions& options) { return create(options, 0); }

// One copy of the creation code, compiled for size (it runs once): the form
// without flags calls it rather than have it inlined.
__attribute__((noinline, cold)) ParallelDecoder* ParallelDecoder::create(const ParallelOptions& options,
                                                                         uint32_t flags) {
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
  const uint32_t most = cpus < max_threads / threads_per_cpu ? threads_per_cpu * cpus : max_threads;
  if (threads > most) threads = most;
  d->thread_count = threads > 1 ? threads : 0;
  d->budget = options.memory_budget ? options.memory_budget
                                    : default_memory_budget(d->dictionary_cap);
  d->policy = standard_policy;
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

__attribute__((cold)) void ParallelDecoder::destroy(ParallelDecoder* decoder) {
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
