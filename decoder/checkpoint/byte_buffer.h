// A growable array of bytes for the checkpoint layer's builder, on the C
// library's allocator (the library uses no C++ runtime). append and
// reserve return false, and change nothing, when memory runs out.
#ifndef UNPACK_CHECKPOINT_BYTE_BUFFER_H
#define UNPACK_CHECKPOINT_BYTE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace unpack {

struct ByteBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data); }

  [[nodiscard]] bool reserve(size_t wanted) {
    if (wanted <= capacity) return true;
    size_t c = capacity < 4096 ? 4096 : capacity;
    while (c < wanted) {
      if (c > SIZE_MAX / 2) return false;
      c *= 2;
    }
    void* grown = std::realloc(data, c);
    if (grown == nullptr) return false;
    data = static_cast<uint8_t*>(grown);
    capacity = c;
    return true;
  }
  [[nodiscard]] bool append(const void* bytes, size_t n) {
    if (n > SIZE_MAX - size || !reserve(size + n)) return false;
    if (n != 0) std::memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
  // Room for n more bytes at the end, counted in size; null when memory
  // runs out.
  uint8_t* extend(size_t n) {
    if (n > SIZE_MAX - size || !reserve(size + n)) return nullptr;
    uint8_t* p = data + size;
    size += n;
    return p;
  }
  void clear() { size = 0; }
  // Hands the bytes over (the caller frees them with std::free).
  uint8_t* release() {
    uint8_t* p = data;
    data = nullptr;
    size = capacity = 0;
    return p;
  }
};

}  // namespace unpack

#endif
