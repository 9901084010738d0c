// The sliding window of the LZMA2 decompressor: the history that matches copy
// from, and the only path by which decoded bytes reach the caller's output.
//
// Multi-call modes own the window; in SingleCall mode the caller's output
// area is the window and decoded bytes are never copied.
//
// Between operations: drained_to <= write_index <= filled <= wrap_index, and
// the bytes from drained_to to write_index (never wrapped) are decoded bytes
// the caller has not received yet.
#ifndef UNPACK_LZMA_DICTIONARY_H
#define UNPACK_LZMA_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "unpack_decoder.h"

namespace unpack {

struct Dictionary {
  uint8_t* window;      // first byte of the window
  size_t drained_to;    // first window byte not yet handed to the caller
  size_t write_index;   // where the next byte is written
  size_t filled;        // bytes of valid history since the last restart
  size_t stop_index;    // the current pass writes up to, not including, this
  size_t wrap_index;    // end of the usable window
  uint32_t declared_size;   // dictionary size of the current block
  uint32_t dictionary_cap;  // cap given at creation
  uint32_t capacity;        // Dynamic: bytes allocated for the window
  DictionaryMode memory_mode;

  bool single_call() const { return memory_mode == DictionaryMode::SingleCall; }

  // Forget all history (a chunk reset the dictionary). SingleCall places the
  // window at the caller's current output position.
  void restart(const DecodeBuffers& b) {
    if (single_call()) {
      window = b.output + b.output_pos;
      wrap_index = b.output_size - b.output_pos;
    }
    drained_to = write_index = stop_index = filled = 0;
  }

  // Let the coming pass produce at most `allowed` bytes, never past the
  // window's end.
  void set_stop(size_t allowed) {
    stop_index = (wrap_index - write_index <= allowed) ? wrap_index : write_index + allowed;
  }

  bool has_room() const { return write_index < stop_index; }

  // The byte `distance` + 1 places behind write_index (0: the last one).
  uint8_t peek_back(uint32_t distance) const {
    size_t index = write_index - distance - 1;
    if (distance >= write_index) index += wrap_index;
    return filled == 0 ? 0 : window[index];
  }

  void append(uint8_t byte) {
    window[write_index++] = byte;
    if (filled < write_index) filled = write_index;
  }

  // Copy as much of a match as the pass allows; the rest stays in `length`.
  // False (nothing written) when the distance reaches before the history or
  // beyond the declared dictionary size.
  bool copy_match(uint32_t distance, uint32_t& length);

  // Copy up to `left` bytes of a stored chunk from the input through the
  // window to the output.
  void copy_stored(DecodeBuffers& b, uint32_t& left);

  // Deliver the bytes decoded since the last drain; returns their count.
  size_t drain(DecodeBuffers& b);
};

}  // namespace unpack

#endif
