// Where the stream's bytes are (held blocks, the header stage, the caller's
// input), how far input is taken ahead of the decoders, and the buffers
// that hold blocks in flight within the memory budget.
#include <cstdlib>
#include <cstring>

#include "lzma/lzma2_decoder.h"
#include "parallel/parallel_state.h"

namespace unpack {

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

// Stream bytes do not change: what in_scratch holds serves again (the
// front reads one piece many times when little input makes much output).
const uint8_t* ParallelRecord::view(uint64_t offset, size_t n, const DecodeBuffers& b) {
  const uint8_t* p = locate(offset, n, b);
  if (p != nullptr) return p;
  if (offset >= scratch_offset && offset + n <= scratch_offset + scratch_size) {
    return in_scratch + (offset - scratch_offset);
  }
  scratch_size = 0;
  if (!copy_stream(offset, n, in_scratch, b)) return nullptr;
  scratch_offset = offset;
  scratch_size = n;
  return in_scratch;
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
    if (e.input == nullptr || e.failed) return x;  // not held, or noise: the front takes it
    x = e.offset + e.length;
  }
  if (walk == Walk::Blocks && x >= scan_pos && room_for_block() && !pool_failed) {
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
      // A worker decoding it as it arrives gets the bytes at once.
      if (holder->submitted && holder->job.input_pending != 0) {
        pool->supply(&holder->job, static_cast<size_t>(consumed + n - holder->offset));
      }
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

// What the blocks in flight hold: a held block its input buffer and, unless
// the front decodes it, its output (the buffer once it has one, else the
// declared size); and the last delivered block's bytes when they are kept.
uint64_t ParallelRecord::held() {
  uint64_t total = tail_capacity;
  for (uint32_t i = 0; i < count; ++i) {
    const BlockEntry& e = entry(i);
    if (e.input == nullptr) continue;
    total += e.input_capacity;
    if (e.output != nullptr) {
      total += e.output_capacity;
    } else if (!e.front_only) {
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
// A block that would take more than half the window is never held: a
// worker on it would leave the others nothing, and reading it ahead only
// costs memory.
void ParallelRecord::try_hold(BlockEntry& e) {
  if (e.input != nullptr || e.never_hold || pool_failed || thread_count == 0) return;
  if (front_active && &e == &entry(0)) return;
  // Bytes of it already taken must all still be in the stage.
  if (consumed > e.offset &&
      (stage_size == 0 || stage_offset > e.offset || stage_offset + stage_size < consumed)) {
    return;
  }
  if (!e.front_only && e.length + e.uncompressed_size > window() / 2) e.front_only = true;
  // A batch gets a buffer that later blocks can join.
  const uint64_t bytes = e.open && e.length < batch_input ? batch_input : e.length;
  const uint64_t cost = bytes + (e.front_only ? 0 : e.uncompressed_size);
  if (cost > window() / 2 || !make_room(cost)) return;
  e.input = spares.take(static_cast<size_t>(bytes), e.input_capacity);
  if (e.input == nullptr) return;
  if (consumed > e.offset) {
    std::memcpy(e.input, header_stage + (e.offset - stage_offset),
                static_cast<size_t>(consumed - e.offset));
  }
}

}  // namespace unpack
