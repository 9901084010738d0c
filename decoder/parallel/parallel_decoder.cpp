// Block-parallel decoding: a walker reads the stream's structure ahead of
// the output, blocks whose headers give both sizes are held and handed to
// worker threads, and the caller's thread delivers in stream order,
// decoding itself whatever no worker has decoded.
//
// Three container decoders do the work, all with the container's own code:
//   walker  reads the Stream Header, then the Index and Stream Footer; every
//           block is counted into it (record_block) without passing through
//           it, so the Index is matched exactly as in a serial decode.
//   front   decodes the block being delivered on the caller's thread, in
//           Dynamic mode, straight into the caller's output: a block nobody
//           else decoded, one without sizes, or one a worker failed on.
//   workers decode held blocks, each in SingleCall mode into a buffer of
//           the block's declared size (worker_pool.cpp).
// A worker's success proves the block: it decoded to exactly the declared
// sizes with its check verified, so its bytes are what the serial decoder
// delivers. Anything else and the front decodes the block again in the
// serial decoder's own pieces, which reproduces the serial result exactly,
// output before the failure included.
//
// Stream offsets count from the stream's first byte. `consumed` is the
// watermark: every input byte before it has been taken from the caller,
// and is held (in a block's buffer, or in header_stage) as long as anyone
// may read it again. Input is taken ahead of the decoders only through held
// blocks and the Block Header the walker reads next, never into the Index:
// the walker reads the Index and the footer once every block is out, and
// takes exactly the bytes a serial decode takes.
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/checks.h"
#include "container/stream_state.h"
#include "lzma/lzma2_decoder.h"
#include "parallel/worker_pool.h"
#include "unpack_parallel.h"

namespace unpack {

namespace {

// The serial reference: input in pieces of this size from the stream's first
// byte, output room in pieces of this size from its first output byte.
constexpr size_t grid = 4096;
constexpr uint32_t default_dictionary_cap = 64u << 20;
// The front decoder's views may need a whole piece copied together.
constexpr size_t input_scratch_size = grid;

enum class Walk : uint32_t {
  StreamHeader = 0,  // the walker reads the Stream Header
  Blocks = 1,        // at scan_pos: a Block Header or the Index Indicator
  Barrier = 2,       // the last entry's end is known only once the front has decoded it
  Index = 3,         // the walker reads the Index and the Stream Footer
  Done = 4,          // the footer was verified
  Failed = 5,        // the walker stopped with walk_status
};

enum class Front : uint32_t {
  Progress = 0,    // something moved; look again
  NeedInput = 1,   // return to the caller for input
  NeedOutput = 2,  // return to the caller for output room
  Finished = 3,    // the stream's status is decided
};

struct BlockEntry {
  uint64_t offset;             // of the Block Header
  uint64_t length;             // Block Header through Check field (sized entries)
  uint64_t uncompressed_size;  // declared (sized entries)
  bool sized;                  // a sound header with both sizes: the end is known
  bool never_hold;             // the stream's one block: it streams like a serial decode
  bool submitted;              // the job is with the pool
  bool decoded;                // the pool said Succeeded (no need to ask again)
  uint8_t* input;              // the block's bytes when held, else null
  uint8_t* output;             // a worker's output, allocated at submission
  size_t input_capacity;       // of the buffers, which may be larger (reused)
  size_t output_capacity;
  uint64_t delivered;          // bytes of `output` handed out
  uint64_t reserved;           // budget this entry holds
  BlockJob job;
};

struct ParallelRecord final : ParallelDecoder {
  uint32_t thread_count;      // workers to start; 0: `serial` does everything
  uint64_t budget;
  uint32_t dictionary_cap;
  bool (*peek_input)(void*, uint64_t, uint8_t*);
  void* peek_context;

  StreamDecoder* serial;  // when thread_count is 0
  StreamDecoderRecord* walker;
  StreamDecoderRecord* front;
  StreamDecoderRecord* whole;  // SingleCall: run_whole's serial path
  WorkerPool* pool;
  bool pool_failed;  // no worker could be started: nothing is held any more

  BlockEntry* entries;  // ring, in stream order, from the one being delivered
  uint32_t entry_capacity;
  uint32_t first;
  uint32_t count;

  uint64_t consumed;  // the watermark (see above)
  uint64_t scan_pos;  // where the walker goes on
  Walk walk;
  DecodeStatus walk_status;
  uint32_t check_id;

  bool front_active;   // `front` has begun the first entry
  uint64_t front_pos;  // its input position
  uint64_t out_offset;  // output bytes handed out
  uint8_t* out_scratch;  // front output awaiting the caller's room
  size_t scratch_begin;
  size_t scratch_end;
  uint8_t* in_scratch;
  uint8_t* header_stage;  // Block Header bytes taken before anyone holds them
  uint64_t stage_offset;
  size_t stage_size;
  uint64_t held;  // budget in use by blocks in flight
  // Buffers of delivered blocks, kept for the next ones: fresh memory costs
  // a page fault per page at first touch, which matters when many blocks
  // of the same size go through. Counted in the budget too.
  static constexpr uint32_t spare_limit = 16;
  uint8_t* spares[spare_limit];
  size_t spare_capacity[spare_limit];
  uint32_t spare_count;
  uint64_t spare_bytes;

  DecodeStatus pending_status;  // the front's failure, once its output is out
  DecodeStatus final_status;
  bool previous_call_idle;

  BlockEntry& entry(uint32_t i) { return entries[(first + i) % entry_capacity]; }

  // Streaming.
  DecodeStatus advance(DecodeBuffers& b, bool offered_input);
  size_t visible(uint64_t offset, const DecodeBuffers& b);
  const uint8_t* locate(uint64_t offset, size_t n, const DecodeBuffers& b);
  bool copy_stream(uint64_t offset, size_t n, uint8_t* to, const DecodeBuffers& b);
  const uint8_t* view(uint64_t offset, size_t n, const DecodeBuffers& b);
  void take(DecodeBuffers& b, uint64_t position);
  uint64_t consume_limit(const DecodeBuffers& b);
  void intake(DecodeBuffers& b);
  DecodeStatus walk_stream(DecodeBuffers& b);
  bool add_block(const uint8_t* header, size_t header_size);
  void try_hold(BlockEntry& e);
  bool make_room(uint64_t cost);
  uint8_t* take_buffer(size_t size, size_t& capacity);
  void give_buffer(uint8_t* buffer, size_t capacity);
  void drop_spares();
  void dispatch();
  Front advance_front(DecodeBuffers& b, bool offered_input, DecodeStatus& status);
  Front step_front(DecodeBuffers& b, bool offered_input);
  void pop_front();
  void flush_scratch(DecodeBuffers& b);
  void clear();
  // Single call.
  bool decode_whole(DecodeBuffers& b);
};

constexpr size_t header_stage_capacity = max_block_header_size;

size_t smaller(uint64_t a, uint64_t b) { return static_cast<size_t>(a < b ? a : b); }

}  // namespace

// ---------------------------------------------------------------------------
// Where stream bytes are

// Contiguous bytes readable from `offset` on: held ones, then the caller's.
size_t ParallelRecord::visible(uint64_t offset, const DecodeBuffers& b) {
  const uint64_t end = consumed + (b.input_size - b.input_pos);
  return offset < end ? static_cast<size_t>(end - offset) : 0;
}

// A pointer to [offset, offset + n) when one place holds all of it.
const uint8_t* ParallelRecord::locate(uint64_t offset, size_t n, const DecodeBuffers& b) {
  if (offset >= consumed) {
    const uint64_t at = offset - consumed;
    if (at + n > b.input_size - b.input_pos) return nullptr;
    return b.input + b.input_pos + at;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (e.input == nullptr || offset < e.offset || offset >= e.offset + e.length) continue;
    if (offset + n > e.offset + e.length || offset + n > consumed) return nullptr;
    return e.input + (offset - e.offset);
  }
  if (offset >= stage_offset && offset + n <= stage_offset + stage_size && offset + n <= consumed) {
    return header_stage + (offset - stage_offset);
  }
  return nullptr;
}

// Copies [offset, offset + n) from wherever its parts are; false when some
// byte is not readable.
bool ParallelRecord::copy_stream(uint64_t offset, size_t n, uint8_t* to, const DecodeBuffers& b) {
  while (n > 0) {
    size_t part = 0;
    const uint8_t* from = nullptr;
    if (offset >= consumed) {
      part = n;
      from = locate(offset, part, b);
    } else {
      // The longest run inside one holder.
      for (uint32_t i = 0; i < count && from == nullptr; ++i) {
        const BlockEntry& e = entry(i);
        if (e.input == nullptr || offset < e.offset || offset >= e.offset + e.length) continue;
        part = smaller(smaller(e.offset + e.length, consumed) - offset, n);
        from = e.input + (offset - e.offset);
      }
      if (from == nullptr && offset >= stage_offset && offset < stage_offset + stage_size) {
        part = smaller(smaller(stage_offset + stage_size, consumed) - offset, n);
        from = header_stage + (offset - stage_offset);
      }
    }
    if (from == nullptr || part == 0) return false;
    std::memcpy(to, from, part);
    to += part;
    offset += part;
    n -= part;
  }
  return true;
}

const uint8_t* ParallelRecord::view(uint64_t offset, size_t n, const DecodeBuffers& b) {
  const uint8_t* p = locate(offset, n, b);
  if (p != nullptr) return p;
  return copy_stream(offset, n, in_scratch, b) ? in_scratch : nullptr;
}

// A decoder read up to `position`: the caller's bytes before it are taken.
void ParallelRecord::take(DecodeBuffers& b, uint64_t position) {
  if (position <= consumed) return;
  b.input_pos += static_cast<size_t>(position - consumed);
  consumed = position;
}

// ---------------------------------------------------------------------------
// Reading ahead

// How far input may be taken ahead of the decoders: through the blocks held
// from the watermark on, and through the Block Header the walker reads next.
uint64_t ParallelRecord::consume_limit(const DecodeBuffers& b) {
  uint64_t x = consumed;
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (!e.sized) return x;  // its end is unknown: the front takes it
    if (e.offset + e.length <= x) continue;
    if (e.input == nullptr) return x;  // not held: the front takes it
    x = e.offset + e.length;
  }
  if (walk == Walk::Blocks && x >= scan_pos && count < entry_capacity && !pool_failed) {
    // The header's size byte says how many bytes it has; the Index
    // Indicator (0x00) is left for the walker.
    uint8_t size_byte;
    if (scan_pos >= stage_offset && scan_pos < stage_offset + stage_size && scan_pos < consumed) {
      size_byte = header_stage[scan_pos - stage_offset];
    } else if (scan_pos >= consumed && visible(scan_pos, b) > 0) {
      size_byte = b.input[b.input_pos + (scan_pos - consumed)];
    } else {
      return x;
    }
    if (size_byte != 0 && x < scan_pos + (uint64_t{size_byte} + 1) * 4) {
      x = scan_pos + (uint64_t{size_byte} + 1) * 4;
    }
  }
  return x;
}

void ParallelRecord::intake(DecodeBuffers& b) {
  for (;;) {
    const uint64_t limit = consume_limit(b);
    const size_t available = b.input_size - b.input_pos;
    if (consumed >= limit || available == 0) return;
    size_t n = smaller(limit - consumed, available);
    const uint8_t* from = b.input + b.input_pos;
    BlockEntry* holder = nullptr;
    for (uint32_t i = 0; i < count && holder == nullptr; ++i) {
      BlockEntry& e = entry(i);
      if (e.input != nullptr && consumed >= e.offset && consumed < e.offset + e.length) holder = &e;
    }
    if (holder != nullptr) {
      n = smaller(holder->offset + holder->length - consumed, n);
      std::memcpy(holder->input + (consumed - holder->offset), from, n);
    } else {
      // A Block Header nobody holds yet.
      if (stage_size == 0 || stage_offset + stage_size != consumed) {
        stage_offset = consumed;
        stage_size = 0;
      }
      n = smaller(header_stage_capacity - stage_size, n);
      if (n == 0) return;
      std::memcpy(header_stage + stage_size, from, n);
      stage_size += n;
    }
    consumed += n;
    b.input_pos += n;
  }
}

// ---------------------------------------------------------------------------
// The walker

DecodeStatus ParallelRecord::walk_stream(DecodeBuffers& b) {
  uint8_t header[max_block_header_size];
  for (;;) {
    switch (walk) {
      case Walk::StreamHeader: {
        // Only the Stream Header: the walker must not go on into a block.
        const size_t n = smaller(stream_header_size - scan_pos, visible(scan_pos, b));
        const uint8_t* in = n != 0 ? view(scan_pos, n, b) : nullptr;
        if (in == nullptr) return DecodeStatus::Ok;
        DecodeBuffers wb = {in, 0, n, out_scratch, 0, 0};
        const DecodeStatus s = walker->step(wb);
        scan_pos += wb.input_pos;
        take(b, scan_pos);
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
        if (count == entry_capacity) return DecodeStatus::Ok;
        if (!copy_stream(scan_pos, 1, header, b)) return DecodeStatus::Ok;
        if (header[0] == 0x00) {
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
        const size_t n = smaller(grid - scan_pos % grid, visible(scan_pos, b));
        const uint8_t* in = n != 0 ? view(scan_pos, n, b) : nullptr;
        if (in == nullptr) return DecodeStatus::Ok;
        DecodeBuffers wb = {in, 0, n, out_scratch, 0, 0};
        const DecodeStatus s = walker->step(wb);
        scan_pos += wb.input_pos;
        take(b, scan_pos);
        if (s == DecodeStatus::StreamEnd) {
          walk = Walk::Done;
          return DecodeStatus::Ok;
        }
        if (s != DecodeStatus::Ok) {
          walk = Walk::Failed;
          walk_status = s;
          return DecodeStatus::Ok;
        }
        if (wb.input_pos == 0) return DecodeStatus::Ok;
        break;
      }
      case Walk::Barrier:
      case Walk::Done:
      case Walk::Failed:
        return DecodeStatus::Ok;
    }
  }
}

// Adds the block whose header starts at scan_pos. A sound header with both
// sizes is counted into the walker at once and the walk goes on after it;
// any other header waits for the front decoder to find the block's end (or
// its fault). False when the walk stops here.
bool ParallelRecord::add_block(const uint8_t* header, size_t header_size) {
  BlockEntry& e = entry(count);
  std::memset(&e, 0, sizeof e);
  e.offset = scan_pos;
  BlockHeaderFields fields;
  const bool sound =
      walker->parse_block_header(header, header_size, fields) == DecodeStatus::Ok &&
      header_padding_is_zero(header, fields.padding_start, header_size - 4) &&
      fields.lzma2_properties <= max_lzma2_properties &&
      lzma2_dictionary_size(fields.lzma2_properties) <= dictionary_cap;
  // Sizes beyond 2^62 are no real block's, and keep the sums below from
  // wrapping.
  constexpr uint64_t sane = uint64_t{1} << 62;
  if (sound && fields.compressed_size < sane && fields.uncompressed_size < sane) {
    const uint64_t data = fields.compressed_size;
    const uint64_t check = check_size_by_id[check_id];
    e.sized = true;
    e.length = header_size + data + ((4 - data % 4) % 4) + check;
    e.uncompressed_size = fields.uncompressed_size;
    walker->record_block(header_size + data + check, e.uncompressed_size);
    ++count;
    scan_pos += e.length;
    if (count == 1 && peek_input != nullptr) {
      // The stream's only block streams through the front like a serial
      // decode, without being read ahead.
      uint8_t next;
      if (peek_input(peek_context, scan_pos, &next) && next == 0x00) e.never_hold = true;
    }
    try_hold(e);
    return true;
  }
  ++count;
  walk = Walk::Barrier;
  return false;
}

// True when `cost` more bytes fit the budget, dropping spare buffers if
// that makes them fit.
bool ParallelRecord::make_room(uint64_t cost) {
  if (cost > budget) return false;
  while (held + spare_bytes > budget - cost && spare_count > 0) {
    --spare_count;
    spare_bytes -= spare_capacity[spare_count];
    std::free(spares[spare_count]);
  }
  return held + spare_bytes <= budget - cost;
}

// A spare buffer of at least `size` bytes (and not much more), else a new one.
uint8_t* ParallelRecord::take_buffer(size_t size, size_t& capacity) {
  if (size == 0) size = 1;
  uint32_t best = spare_count;
  for (uint32_t i = 0; i < spare_count; ++i) {
    if (spare_capacity[i] >= size && spare_capacity[i] - size <= size / 4 &&
        (best == spare_count || spare_capacity[i] < spare_capacity[best])) {
      best = i;
    }
  }
  if (best != spare_count) {
    uint8_t* buffer = spares[best];
    capacity = spare_capacity[best];
    spare_bytes -= capacity;
    --spare_count;
    spares[best] = spares[spare_count];
    spare_capacity[best] = spare_capacity[spare_count];
    return buffer;
  }
  capacity = size;
  return allocate_window(size);
}

void ParallelRecord::give_buffer(uint8_t* buffer, size_t capacity) {
  if (buffer == nullptr) return;
  if (spare_count == spare_limit) {
    std::free(buffer);
    return;
  }
  spares[spare_count] = buffer;
  spare_capacity[spare_count] = capacity;
  ++spare_count;
  spare_bytes += capacity;
}

void ParallelRecord::drop_spares() {
  while (spare_count > 0) std::free(spares[--spare_count]);
  spare_bytes = 0;
}

// Holds a sized block's bytes (and reserves its output) when the budget and
// the allocator allow; otherwise the front decodes it when its turn comes.
void ParallelRecord::try_hold(BlockEntry& e) {
  if (e.input != nullptr || e.never_hold || pool_failed || thread_count == 0) return;
  if (front_active && &e == &entry(0)) return;
  // Bytes of it already taken must all still be in the stage.
  if (consumed > e.offset &&
      (stage_size == 0 || stage_offset > e.offset || stage_offset + stage_size < consumed)) {
    return;
  }
  if (!make_room(e.length + e.uncompressed_size)) return;
  e.input = take_buffer(static_cast<size_t>(e.length), e.input_capacity);
  if (e.input == nullptr) return;
  if (consumed > e.offset) {
    std::memcpy(e.input, header_stage + (e.offset - stage_offset),
                static_cast<size_t>(consumed - e.offset));
  }
  e.reserved = e.input_capacity + e.uncompressed_size;
  held += e.reserved;
}

// Hands every held block whose bytes are all in to the workers.
void ParallelRecord::dispatch() {
  for (uint32_t i = 0; i < count; ++i) {
    BlockEntry& e = entry(i);
    if (!e.sized) return;
    if (e.input == nullptr) {
      try_hold(e);
      if (e.input == nullptr) continue;
    }
    if (e.offset + e.length > consumed) return;
    // The block being delivered goes to a worker too once another block is
    // known, unless the front has begun it; a lone block streams through
    // the front.
    if (e.submitted || (i == 0 && (front_active || count < 2))) continue;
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
      // A reused buffer may be a little larger than reserved.
      e.reserved += e.output_capacity - e.uncompressed_size;
      held += e.output_capacity - e.uncompressed_size;
    }
    e.job.input = e.input;
    e.job.input_size = static_cast<size_t>(e.length);
    e.job.output = e.output;
    e.job.output_size = static_cast<size_t>(e.uncompressed_size);
    e.job.check_id = check_id;
    e.submitted = true;
    pool->submit(&e.job);
  }
}

// ---------------------------------------------------------------------------
// Delivery

void ParallelRecord::pop_front() {
  BlockEntry& e = entry(0);
  give_buffer(e.input, e.input_capacity);
  give_buffer(e.output, e.output_capacity);
  held -= e.reserved;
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

Front ParallelRecord::advance_front(DecodeBuffers& b, bool offered_input, DecodeStatus& status) {
  if (count == 0) {
    if (walk == Walk::Done || walk == Walk::Failed) {
      status = walk == Walk::Done ? DecodeStatus::StreamEnd : walk_status;
      return Front::Finished;
    }
    return Front::NeedInput;  // the walker waits for bytes
  }
  BlockEntry& e = entry(0);
  if (!e.submitted && !front_active && e.input != nullptr && count >= 2 && !pool_failed &&
      e.offset + e.length > consumed && offered_input) {
    return Front::NeedInput;  // a worker takes it once its bytes are in
  }
  if (e.submitted) {
    JobState state = e.decoded ? JobState::Succeeded : pool->state(&e.job, false);
    if (state == JobState::Queued && pool->withdraw(&e.job)) {
      state = JobState::Idle;  // nobody started it: decode it here, without a buffer
    } else if (state == JobState::Queued || state == JobState::Running) {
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
    e.reserved -= e.output_capacity - e.uncompressed_size;
    held -= e.output_capacity - e.uncompressed_size;
    e.output = nullptr;
  }
  if (!front_active) {
    front->begin_block(check_id);
    front_active = true;
    front_pos = e.offset;
  }
  return step_front(b, offered_input);
}

// One call of the front decoder with the serial decoder's limits: input to
// the next multiple of `grid` in the stream, output room to the next
// multiple of `grid` in the output.
Front ParallelRecord::step_front(DecodeBuffers& b, bool offered_input) {
  const uint64_t grid_end = (front_pos / grid + 1) * grid;
  const size_t n = smaller(grid_end - front_pos, visible(front_pos, b));
  // An empty piece only when the caller has none to give (at its end).
  if (n == 0 && offered_input) return Front::NeedInput;
  const uint8_t* in = n != 0 ? view(front_pos, n, b) : in_scratch;
  if (in == nullptr) return Front::NeedInput;
  const size_t room = grid - static_cast<size_t>(out_offset % grid);
  const bool direct = b.output_size - b.output_pos >= room;
  uint8_t* out = direct ? b.output + b.output_pos : out_scratch;
  DecodeBuffers fb = {in, 0, n, out, 0, room};
  const DecodeStatus s = front->step(fb);
  front_pos += fb.input_pos;
  take(b, front_pos);
  out_offset += fb.output_pos;
  if (direct) {
    b.output_pos += fb.output_pos;
  } else {
    scratch_begin = 0;
    scratch_end = fb.output_pos;
  }
  if (s == DecodeStatus::StreamEnd) {
    if (!entry(0).sized) {
      // The walk goes on after the block the front has just measured.
      walker->record_block(front->blocks_digest.unpadded_sum, front->blocks_digest.uncompressed_sum);
      scan_pos = front_pos;
      walk = Walk::Blocks;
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

    // Take input, walk and hand out blocks for as long as anything moves.
    for (;;) {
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
        break;
      }
    }
    // Read ahead first: while more is wanted, let the caller refill (unless
    // it has no more to give).
    if (offered_input && b.input_pos == b.input_size && consume_limit(b) > consumed) {
      return DecodeStatus::Ok;
    }

    DecodeStatus status = DecodeStatus::Ok;
    switch (advance_front(b, offered_input, status)) {
      case Front::Progress: break;
      case Front::NeedInput:
      case Front::NeedOutput: return DecodeStatus::Ok;
      case Front::Finished: return status;
    }
  }
}

// ---------------------------------------------------------------------------
// Single call

// Decodes every block straight into the caller's area when all of them have
// both sizes; false (nothing decided) for anything else, which the serial
// SingleCall decoder then decodes.
bool ParallelRecord::decode_whole(DecodeBuffers& b) {
  const uint8_t* in = b.input + b.input_pos;
  const size_t in_size = b.input_size - b.input_pos;
  clear();  // a single call is a stream of its own
  if (in_size < stream_header_size) return false;
  DecodeBuffers hb = {in, 0, stream_header_size, out_scratch, 0, 0};
  if (walker->step(hb) != DecodeStatus::Ok) return false;  // UnsupportedCheck included
  const uint32_t check = walker->check_id;

  // First pass: the blocks, their places and their output offsets.
  uint64_t pos = stream_header_size;
  uint64_t out_total = 0;
  size_t blocks = 0;
  uint8_t* out_area = b.output + b.output_pos;
  const uint64_t out_room = b.output_size - b.output_pos;
  BlockJob* jobs = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    pos = stream_header_size;
    out_total = 0;
    size_t k = 0;
    for (;;) {
      if (pos >= in_size) {
        std::free(jobs);
        return false;
      }
      if (in[pos] == 0x00) break;
      const size_t header_size = (size_t{in[pos]} + 1) * 4;
      if (in_size - pos < header_size) {
        std::free(jobs);
        return false;
      }
      BlockHeaderFields f;
      const bool sound = walker->parse_block_header(in + pos, header_size, f) == DecodeStatus::Ok &&
                         f.compressed_size < (uint64_t{1} << 62) &&
                         f.uncompressed_size < (uint64_t{1} << 62);
      if (!sound) {
        std::free(jobs);
        return false;
      }
      const uint64_t length = header_size + f.compressed_size + (4 - f.compressed_size % 4) % 4 +
                              check_size_by_id[check];
      if (length > in_size - pos || f.uncompressed_size > out_room - out_total) {
        std::free(jobs);
        return false;
      }
      if (pass == 1) {
        jobs[k].input = in + pos;
        jobs[k].input_size = static_cast<size_t>(length);
        // An empty block's area is never written; any pointer will do.
        jobs[k].output = out_area + out_total;
        jobs[k].output_size = static_cast<size_t>(f.uncompressed_size);
        jobs[k].check_id = check;
        jobs[k].state = JobState::Idle;
        walker->record_block(header_size + f.compressed_size + check_size_by_id[check],
                             f.uncompressed_size);
      }
      ++k;
      pos += length;
      out_total += f.uncompressed_size;
    }
    if (pass == 0) {
      if (k < 2) return false;  // one block gains nothing from threads
      blocks = k;
      jobs = static_cast<BlockJob*>(std::calloc(blocks, sizeof(BlockJob)));
      if (jobs == nullptr) return false;
    }
  }

  // Workers take the blocks from the front; this thread from the back
  // (withdrawn jobs are Idle again, and decoded here).
  bool decoded = true;
  if (pool == nullptr && !pool_failed) {
    pool = WorkerPool::create(thread_count);
    if (pool == nullptr) pool_failed = true;
  }
  if (pool != nullptr) {
    for (size_t k = 0; k < blocks; ++k) pool->submit(&jobs[k]);
  }
  for (size_t k = blocks; k-- > 0;) {
    if (pool != nullptr && !pool->withdraw(&jobs[k])) continue;
    if (!decode_block_job(whole, jobs[k])) decoded = false;
  }
  for (size_t k = 0; k < blocks && pool != nullptr; ++k) {
    const JobState state = pool->state(&jobs[k], true);
    if (state != JobState::Idle && state != JobState::Succeeded) decoded = false;
  }
  std::free(jobs);
  if (!decoded) return false;

  // The Index and the footer, exactly as the serial decoder reads them.
  DecodeBuffers ib = {in + pos, 0, in_size - static_cast<size_t>(pos), out_scratch, 0, 0};
  if (walker->step(ib) != DecodeStatus::StreamEnd) return false;
  b.input_pos += static_cast<size_t>(pos) + ib.input_pos;
  b.output_pos += static_cast<size_t>(out_total);
  return true;
}

// ---------------------------------------------------------------------------
// The public face

void ParallelRecord::clear() {
  // No worker may be left with a buffer that is about to be freed.
  for (uint32_t i = 0; i < count; ++i) {
    BlockEntry& e = entry(i);
    if (e.submitted && !pool->withdraw(&e.job)) pool->state(&e.job, true);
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
  scratch_begin = scratch_end = 0;
  stage_offset = 0;
  stage_size = 0;
  held = 0;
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
  uint32_t threads = options.threads ? options.threads : available_cpus();
  d->thread_count = threads > 1 ? threads : 0;
  d->budget = options.memory_budget ? options.memory_budget
                                    : default_memory_budget(d->dictionary_cap);
  d->peek_input = options.peek_input;
  d->peek_context = options.peek_context;
  if (d->thread_count == 0) {
    d->serial = StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap);
    d->whole = static_cast<StreamDecoderRecord*>(
        StreamDecoder::create(DictionaryMode::SingleCall, d->dictionary_cap));
    if (d->serial == nullptr || d->whole == nullptr) {
      destroy(d);
      return nullptr;
    }
    return d;
  }
  d->walker = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap));
  d->front = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap));
  d->whole = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::SingleCall, d->dictionary_cap));
  // Blocks in flight: enough to keep every worker busy while the front
  // delivers, bounded anyway by the budget.
  d->entry_capacity = 4 * d->thread_count + 4;
  d->entries = static_cast<BlockEntry*>(std::calloc(d->entry_capacity, sizeof(BlockEntry)));
  d->out_scratch = static_cast<uint8_t*>(std::malloc(grid));
  d->in_scratch = static_cast<uint8_t*>(std::malloc(input_scratch_size));
  d->header_stage = static_cast<uint8_t*>(std::malloc(header_stage_capacity));
  if (d->walker == nullptr || d->front == nullptr || d->whole == nullptr ||
      d->entries == nullptr || d->out_scratch == nullptr || d->in_scratch == nullptr ||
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
  if (d->serial != nullptr) {
    d->serial->reset();
    return;
  }
  d->clear();
}

uint32_t ParallelDecoder::threads() const {
  return static_cast<const ParallelRecord*>(this)->thread_count;
}

DecodeStatus ParallelDecoder::run(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  if (d->serial != nullptr) return d->serial->run(b);
  if (d->final_status != DecodeStatus::Ok) return d->final_status;
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  DecodeStatus status = d->advance(b, b.input_pos < b.input_size);
  // The serial decoder's no-progress rule, applied to the caller's view.
  if (status == DecodeStatus::Ok && b.input_pos == input_on_entry &&
      b.output_pos == output_on_entry) {
    if (d->previous_call_idle) status = DecodeStatus::NoProgress;
    d->previous_call_idle = true;
  } else {
    d->previous_call_idle = false;
  }
  if (status != DecodeStatus::Ok && status != DecodeStatus::UnsupportedCheck) {
    d->final_status = status;
  }
  return status;
}

DecodeStatus ParallelDecoder::run_whole(DecodeBuffers& b) {
  auto* d = static_cast<ParallelRecord*>(this);
  if (d->serial != nullptr) return d->whole->run(b);
  const bool decoded = d->decode_whole(b);
  d->clear();  // run goes on with a stream of its own
  return decoded ? DecodeStatus::StreamEnd : d->whole->run(b);
}

}  // namespace unpack
