// Kept buffers (buffer_pool.h).
#include "threads/buffer_pool.h"

#include <cstdlib>

#include "lzma/lzma2_decoder.h"

namespace unpack {

// Hands out kept buffers by best fit and takes them back, with the first `count` entries of both
// arrays filled and `bytes` equal to their summed capacities.
uint8_t* BufferPool::take(size_t size, size_t& capacity) {
  if (size == 0) size = 1;
  uint32_t best = count;
  for (uint32_t i = 0; i < count; ++i) {
    // For size 1000, capacities from 1000 to 1250 serve, and the smallest wins.
    if (buffer_serves(capacities[i], size) && (best == count || capacities[i] < capacities[best])) {
      best = i;
    }
  }
  if (best != count) {
    uint8_t* buffer = buffers[best];
    capacity = capacities[best];
    bytes -= capacity;
    --count;
    // The last entry fills the hole, so the kept ones stay contiguous.
    buffers[best] = buffers[count];
    capacities[best] = capacities[count];
    return buffer;
  }
  capacity = size;
  return allocate_window(size);
}

void BufferPool::give(uint8_t* buffer, size_t capacity) {
  if (buffer == nullptr) return;
  if (count == limit) {
    std::free(buffer);
    return;
  }
  buffers[count] = buffer;
  capacities[count] = capacity;
  ++count;
  bytes += capacity;
}

bool BufferPool::drop_one() {
  if (count == 0) return false;
  --count;
  bytes -= capacities[count];
  std::free(buffers[count]);
  return true;
}

void BufferPool::drop_all() {
  while (drop_one()) {
  }
}

}  // namespace unpack
