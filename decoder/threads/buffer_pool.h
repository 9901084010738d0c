// Buffers kept for reuse by the layers that hold blocks in flight (the
// parallel decoder's read-ahead, the seekable reader's cache): fresh memory
// costs a page fault per page at first touch, which matters when many
// blocks of about the same size go through. A kept buffer serves a new size
// when it is large enough and not much larger (buffer_serves); the owner
// counts kept buffers in its memory budget and gives them up first.
#ifndef UNPACK_THREADS_BUFFER_POOL_H
#define UNPACK_THREADS_BUFFER_POOL_H

#include <cstddef>
#include <cstdint>

namespace unpack {

// The reuse rule: at least `size` bytes, and at most a quarter more.
inline bool buffer_serves(size_t capacity, size_t size) {
  return capacity >= size && capacity - size <= size / 4;
}

// A few kept buffers. A plain record: all zeros is an empty pool. Used by
// one thread at a time.
struct BufferPool {
  static constexpr uint32_t limit = 16;
  uint8_t* buffers[limit];
  size_t capacities[limit];
  uint32_t count;
  uint64_t bytes;  // the capacities of the kept buffers, summed

  // The smallest kept buffer that serves `size` (0 counts as 1), else a new
  // one (allocate_window); null when memory runs out. `capacity` is what
  // the buffer holds, to give it back with.
  uint8_t* take(size_t size, size_t& capacity);
  // Keeps a buffer (null is ignored), or frees it when the pool is full.
  void give(uint8_t* buffer, size_t capacity);
  // Frees the most recently kept buffer; false when none is kept.
  bool drop_one();
  void drop_all();
};

}  // namespace unpack

#endif
