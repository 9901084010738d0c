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

// Copies `count` window bytes from `source` to `destination`, in increasing
// order and with the effect of one byte at a time: where the source run
// overlaps the bytes being written it repeats them (distance + 1 below the
// length), and a source that reaches `wrap` goes on at index 0. The
// destination never wraps. Bytes outside [destination, destination +
// count) are never written, so the history ahead of the write position
// stays intact. Wide moves serve the common cases; each is correct only
// under the distance it tests.
#if defined(__GNUC__) || defined(__clang__)
#define UNPACK_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define UNPACK_ALWAYS_INLINE inline
#endif

UNPACK_ALWAYS_INLINE void copy_window_bytes(uint8_t* window, size_t destination, size_t source,
                                            size_t count, size_t wrap) {
  if (source >= destination) {
    // The source lies ahead, up to the window's end: it is read before the
    // destination can reach it, as in a forward move. Past the end the
    // source goes on at index 0, behind the destination.
    size_t first = wrap - source;
    if (first > count) first = count;
    std::memmove(window + destination, window + source, first);
    if (first == count) return;
    destination += first;
    count -= first;
    source = 0;
  }
  uint8_t* dst = window + destination;
  const uint8_t* src = window + source;
#ifndef UNPACK_SMALL
  const size_t distance = destination - source;  // zero-based distance + 1
  if (distance >= 16) {
    // Every byte a move reads lies before the bytes it writes or among
    // those that earlier moves wrote: the last, overlapping 16-byte move
    // reads destination bytes up to count - 17 at most.
    if (count >= 16) {
      size_t k = 0;
      do {
        std::memcpy(dst + k, src + k, 16);
        k += 16;
      } while (k + 16 < count);
      std::memcpy(dst + count - 16, src + count - 16, 16);
    } else if (count >= 8) {
      uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + count - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + count - 8, &b, 8);
    } else if (count >= 4) {
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + count - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + count - 4, &b, 4);
    } else {
      dst[0] = src[0];
      dst[count - 1] = src[count - 1];
      dst[count >> 1] = src[count >> 1];
    }
    return;
  }
  if (distance == 1) {
    std::memset(dst, *src, count);
    return;
  }
#endif
  // Short distances: the pattern repeats every `distance` bytes.
  for (size_t k = 0; k < count; ++k) dst[k] = src[k];
}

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
