// Where the stream's bytes are (held blocks, the header stage, the caller's
// input), how far input is taken ahead of the decoders, and the buffers
// that hold blocks in flight within the memory budget.
#include <cstdlib>
#include <cstring>

#include "parallel/parallel_state.h"

namespace unpack {

// ---------------------------------------------------------------------------
// Where stream bytes are

// The taken byte at `offset` (below the watermark) where a held block or
// the header stage keeps it, and in `run` how many follow it there up to
// the watermark; null when nobody holds it.
const uint8_t* ParallelRecord::held_at(uint64_t offset, size_t& run) {
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (e.input == nullptr || offset < e.offset || offset >= e.offset + e.length) continue;
    run = smaller(e.offset + e.length, consumed) - offset;
    return e.input + (offset - e.offset);
  }
  const uint64_t stage_end = staging.header_offset + staging.header_size;
  if (offset < staging.header_offset || offset >= stage_end) return nullptr;
  run = smaller(stage_end, consumed) - offset;
  return staging.header + (offset - staging.header_offset);
}

// A pointer to [offset, offset + n) when one place holds all of it.
const uint8_t* ParallelRecord::locate(uint64_t offset, size_t n, const DecodeBuffers& b) {
  if (offset >= consumed) {
    const uint64_t at = offset - consumed;
    if (at + n > b.input_size - b.input_pos) return nullptr;
    return b.input + b.input_pos + at;
  }
  size_t run = 0;
  const uint8_t* p = held_at(offset, run);
  return p != nullptr && run >= n ? p : nullptr;
}

// Copies [offset, offset + n) from wherever its parts are; false when some
// byte is not readable.
bool ParallelRecord::copy_stream(uint64_t offset, size_t n, uint8_t* to, const DecodeBuffers& b) {
  while (n > 0) {
    size_t part = n;
    const uint8_t* from = offset >= consumed ? locate(offset, n, b) : held_at(offset, part);
    if (from == nullptr || part == 0) return false;
    if (part > n) part = n;
    std::memcpy(to, from, part);
    to += part;
    offset += part;
    n -= part;
  }
  return true;
}

// Stream bytes do not change: what the piece holds serves again (the front
// reads one piece many times when little input makes much output).
const uint8_t* ParallelRecord::view_elsewhere(uint64_t offset, size_t n, const DecodeBuffers& b) {
  const uint8_t* p = locate(offset, n, b);
  if (p != nullptr) return p;
  if (offset >= staging.piece_offset && offset + n <= staging.piece_offset + staging.piece_size) {
    return staging.piece + (offset - staging.piece_offset);
  }
  staging.piece_size = 0;
  if (!copy_stream(offset, n, staging.piece, b)) return nullptr;
  staging.piece_offset = offset;
  staging.piece_size = n;
  return staging.piece;
}

// Whether the stream bytes from `from` to the watermark, already taken, are
// all still in the header stage (the bytes of a block about to be held).
bool ParallelRecord::staged(uint64_t from) {
  return staging.header_size != 0 && staging.header_offset <= from &&
         staging.header_offset + staging.header_size >= consumed;
}

// ---------------------------------------------------------------------------
// Reading ahead

// How far input may be taken ahead of the decoders: through the blocks held
// from the watermark on, and through the Block Header the walker reads next.
uint64_t ParallelRecord::consume_limit(const DecodeBuffers& b) {
  uint64_t x = consumed;
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (!e.sized()) return x;  // its end is unknown: the front takes it
    if (e.offset + e.length <= x) continue;
    // Not held, or noise (a worker gave up on it while its bytes arrived):
    // the front takes it.
    const bool refused = e.stage == Stage::Refused ||
                         (e.stage == Stage::Fronting && e.job.state == JobState::Failed);
    if (e.input == nullptr || refused) return x;
    x = e.offset + e.length;
  }
  if (walk == Walk::Blocks && mode == Mode::Blocks && x >= scan_pos && room_for_block() && !pool_failed) {
    // The header's size byte says how many bytes it has; the Index
    // Indicator (0x00) is left for the walker.
    // (Taken already, it is in the header stage: no block holds it yet.)
    const uint8_t* size_byte = locate(scan_pos, 1, b);
    if (size_byte == nullptr) return x;
    if (*size_byte != 0 && x < scan_pos + block_header_size(*size_byte)) {
      x = scan_pos + block_header_size(*size_byte);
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
      // A worker decoding it as it arrives gets the bytes at once.
      if (holder->stage == Stage::WithWorker && holder->job.input_pending != 0) {
        pool->supply(&holder->job, static_cast<size_t>(consumed + n - holder->offset));
      }
    } else {
      // A Block Header nobody holds yet.
      if (staging.header_size == 0 || staging.header_offset + staging.header_size != consumed) {
        staging.header_offset = consumed;
        staging.header_size = 0;
      }
      n = smaller(header_stage_capacity - staging.header_size, n);
      if (n == 0) return;
      std::memcpy(staging.header + staging.header_size, from, n);
      staging.header_size += n;
    }
    consumed += n;
    b.input_pos += n;
  }
}

// What the blocks in flight hold: a held block its input buffer and, unless
// the front decodes it, its output (the buffer once it has one, else the
// declared size); and the last delivered block's bytes when they are kept.
uint64_t ParallelRecord::held() {
  uint64_t total = cursor.tail_capacity;
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (e.input == nullptr) continue;
    total += e.input_capacity;
    if (e.output != nullptr) {
      total += e.output_capacity;
    } else if (!e.on_front()) {
      total += e.uncompressed_size;
    }
  }
  return total;
}

// What blocks in flight may hold: the budget, within the window.
uint64_t ParallelRecord::window() { return budget < window_cap ? budget : window_cap; }

// True when `cost` more bytes fit, dropping spare buffers if that makes
// them fit.
bool ParallelRecord::make_room(uint64_t cost) {
  const uint64_t limit = window();
  if (cost > limit) return false;
  const uint64_t in_flight = held();
  while (in_flight + spares.bytes > limit - cost && spares.drop_one()) {
  }
  return in_flight + spares.bytes <= limit - cost;
}

// Holds a sized block's bytes (and reserves its output, when a worker is
// to decode it) when the window and the allocator allow; otherwise the
// front decodes it when its turn comes, straight from the caller's input.
void ParallelRecord::try_hold(BlockEntry& e) {
  if (e.input != nullptr || e.route == Route::Stream || e.stage == Stage::Fronting || pool_failed ||
      thread_count == 0) {
    return;
  }
  // Bytes of it already taken must all still be in the stage.
  if (consumed > e.offset && !staged(e.offset)) return;
  // A batch gets a buffer that later blocks can join.
  const uint64_t bytes = e.stage == Stage::Batching && e.length < batch_input ? batch_input : e.length;
  const uint64_t cost = bytes + (e.on_front() ? 0 : e.uncompressed_size);
  if (cost > window() / 2 || !make_room(cost)) return;
  e.input = spares.take(static_cast<size_t>(bytes), e.input_capacity);
  if (e.input == nullptr) return;
  if (consumed > e.offset) {
    std::memcpy(e.input, staging.header + (e.offset - staging.header_offset),
                static_cast<size_t>(consumed - e.offset));
  }
}

}  // namespace unpack
