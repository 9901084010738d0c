// Opening a file: its layout, walked from its end by the container's walk
// (container/file_walk.h), becomes the reader's tables, and every block
// starts with nothing known of its decoding.
#include <cstdlib>

#include "seek/seek_state.h"

namespace unpack {

DecodeStatus SeekRecord::read_bytes(uint64_t offset, uint8_t* to, size_t n) {
  if (n == 0) return DecodeStatus::Ok;
  return read_at(context, offset, to, n) ? DecodeStatus::Ok : DecodeStatus::ReadError;
}

DecodeStatus SeekRecord::walk_file() {
  forget_file();
  DecodeStatus s = layout.walk(read_at, context, file_size);
  if (s != DecodeStatus::Ok) return s;
  if (layout.block_count > SIZE_MAX / sizeof(BlockProgress)) {
    s = DecodeStatus::OutOfMemory;
  } else {
    // One more, so that a file without blocks has a table too.
    progress = static_cast<BlockProgress*>(
        std::calloc(static_cast<size_t>(layout.block_count) + 1, sizeof(BlockProgress)));
    if (progress == nullptr) s = DecodeStatus::OutOfMemory;
  }
  if (s != DecodeStatus::Ok) {
    forget_file();
    return s;
  }
  streams = layout.streams;
  stream_total = layout.stream_count;
  blocks = layout.blocks;
  block_total = layout.block_count;
  decoded_size = layout.decoded_size;
  return DecodeStatus::Ok;  // calloc: every failure is Ok (0)
}

void SeekRecord::forget_file() {
  layout.release();
  std::free(progress);
  progress = nullptr;
  streams = nullptr;
  blocks = nullptr;
  stream_total = block_total = decoded_size = 0;
}

}  // namespace unpack
