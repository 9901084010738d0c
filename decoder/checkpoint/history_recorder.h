// The indexing pass's record of a stretch's history: which bytes before the
// stretch's start its symbols read (match and repeat sources, the match
// bytes of literals after a match, the byte before its first symbol), each
// copied out of the window the first time it is read. A byte can be read
// only while it is inside the window, so no second copy of the window is
// needed: a bit per window byte tells whether it is recorded already.
//
// The recorder is the symbol loop's watcher (symbol_loop.h); its pass
// function (recording_pass) is the Lzma2Decoder's symbol_pass during the
// indexing pass.
#ifndef UNPACK_CHECKPOINT_HISTORY_RECORDER_H
#define UNPACK_CHECKPOINT_HISTORY_RECORDER_H

#include <cstddef>
#include <cstdint>

#include "checkpoint/byte_buffer.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {

// A stretch's history, sorted: ranges of bytes before the stretch's start,
// from the farthest to the nearest, and their bytes in the same order.
// Positions are counted back from the stretch's start: back 1 is the byte
// just before it.
struct HistoryRange {
  uint64_t back;  // of the range's first (farthest) byte
  uint64_t length;
};

struct HistorySet {
  HistoryRange* ranges = nullptr;
  size_t range_count = 0;
  size_t range_capacity = 0;
  ByteBuffer bytes;

  HistorySet() = default;
  HistorySet(const HistorySet&) = delete;
  HistorySet& operator=(const HistorySet&) = delete;
  ~HistorySet() { std::free(ranges); }
  void clear() {
    range_count = 0;
    bytes.clear();
  }
  [[nodiscard]] bool add(uint64_t back, uint64_t length, const uint8_t* data);
  // The histories of two consecutive stretches of one block as one (the
  // earlier stretch's start is `shift` bytes before the later's): the
  // earlier's, and those bytes of the later's that lie before the earlier
  // stretch's start, each once, the farthest first.
  [[nodiscard]] static bool merge(const HistorySet& earlier, const HistorySet& later, uint64_t shift,
                                  HistorySet& out);
  // Appends the history as a payload holds it after its state image
  // (index_format.h): the ranges, then their bytes.
  [[nodiscard]] bool write(ByteBuffer& out) const;
};

struct HistoryRecorder {
  // The block-relative LZMA2 position of window index pass_index: the
  // builder sets it at every chunk start, recording_pass keeps it across
  // the passes of a chunk.
  uint64_t pass_position = 0;
  size_t pass_index = 0;
  // The open stretch; nothing is recorded while active is false.
  bool active = false;
  bool failed = false;  // memory ran out: the record is incomplete
  uint64_t start = 0;      // its start, block-relative
  size_t start_index = 0;  // the window index of that position
  const uint8_t* window = nullptr;
  size_t wrap = 0;
  uint64_t* seen = nullptr;  // a bit per window byte: recorded already
  size_t seen_words = 0;
  // Runs of recorded bytes in the order they were first read.
  struct Run {
    uint32_t index;   // window index of the first byte
    uint32_t length;
    uint32_t offset;  // of its bytes in `bytes` (they are at most a window)
  };
  Run* runs = nullptr;
  size_t run_count = 0;
  size_t run_capacity = 0;
  ByteBuffer bytes;

  HistoryRecorder() = default;
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;
  ~HistoryRecorder() {
    std::free(seen);
    std::free(runs);
  }
  // Opens a stretch at block-relative position `position`, the decoder
  // standing at a chunk start with `position` bytes decoded: forgets the
  // last stretch and records the byte before the new one.
  [[nodiscard]] bool open(const Lzma2Decoder& d, uint64_t position);
  void close() { active = false; }
  // Gives back the memory of the runs and their bytes (after write).
  void release_runs() {
    std::free(runs);
    runs = nullptr;
    run_count = run_capacity = 0;
    std::free(bytes.release());
  }
  // Appends the history of the open (or just closed) stretch as a payload
  // holds it after its state image: its ranges sorted, then their bytes;
  // `bytes_written` is the number of history bytes.
  [[nodiscard]] bool write(ByteBuffer& out, uint64_t& bytes_written);

  // The symbol loop's watcher.
  void match_byte(size_t pos, uint32_t distance) { copy(pos, distance, 1); }
  void copy(size_t pos, uint32_t distance, size_t count) {
    if (!active) return;
    const uint64_t since = pass_position + (pos - pass_index) - start;
    if (distance < since) return;  // the source lies inside the stretch
    const uint64_t before = uint64_t{distance} + 1 - since;  // bytes of it before the start
    size_t source = pos - distance - 1;
    if (distance >= pos) source += wrap;
    record(source, before < count ? static_cast<size_t>(before) : count);
  }

 private:
  void record(size_t index, size_t count);
  void record_run(size_t index, size_t count);
};

// Runs one decoding pass with the recorder as the symbol loop's watcher;
// the decoder's symbol_pass_context is the recorder.
bool recording_pass(Lzma2Decoder& decoder);

}  // namespace unpack

#endif
