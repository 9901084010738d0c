// The compressed bytes of a stretch of the .xz file, read through the
// caller's ReadAt in pieces as a decoder consumes them front to back.
#ifndef UNPACK_CHECKPOINT_FILE_INPUT_H
#define UNPACK_CHECKPOINT_FILE_INPUT_H

#include <cstddef>
#include <cstdint>

#include "container/file_walk.h"
#include "unpack_decoder.h"

namespace unpack {

struct FileInput {
  ReadAt read_at = nullptr;
  void* context = nullptr;
  uint8_t* data = nullptr;  // capacity bytes, the caller's
  size_t capacity = 0;
  uint64_t offset = 0;  // file offset of data[0]
  size_t size = 0;      // bytes read into data
  size_t pos = 0;       // the next unconsumed one
  uint64_t end = 0;     // where the stretch ends in the file

  // Reads from file offset `from` on, up to `to`.
  void start(uint64_t from, uint64_t to) {
    offset = from;
    end = to;
    size = pos = 0;
  }
  // Once data is used up, the next piece; nothing at the stretch's end.
  // ReadError when the read fails.
  DecodeStatus refill() {
    if (pos < size) return DecodeStatus::Ok;
    const uint64_t next = offset + size;
    if (next >= end) return DecodeStatus::Ok;
    const size_t n = static_cast<size_t>(end - next < capacity ? end - next : capacity);
    if (!read_at(context, next, data, n)) return DecodeStatus::ReadError;
    offset = next;
    size = n;
    pos = 0;
    return DecodeStatus::Ok;
  }
  uint64_t position() const { return offset + pos; }
  bool exhausted() const { return pos == size && offset + size == end; }
};

}  // namespace unpack

#endif
