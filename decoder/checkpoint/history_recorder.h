// The indexing pass's record of a stretch's history: which bytes before the
// stretch's start its symbols read (match and repeat sources, the match
// bytes of literals after a match, the byte before its first symbol). A
// byte can be read only while it is inside the window, so no second copy of
// the window is needed: a bit per window byte marks what was read, and the
// marked bytes are gathered before the window overwrites them.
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

// Writes history ranges, the farthest first, as a payload holds them:
// adjacent ones as one, each after the first by its gap from the one
// before, and their number in front (in room kept for it at begin).
class RangeWriter {
 public:
  void begin(ByteBuffer& out);
  void add(uint64_t back, uint64_t length) {
    if (have_ && back_ - length_ == back) {
      length_ += length;
      return;
    }
    flush();
    back_ = back;
    length_ = length;
    have_ = true;
  }
  [[nodiscard]] bool finish();

 private:
  void flush();
  void put(uint64_t v);

  ByteBuffer* out_ = nullptr;
  size_t count_at_ = 0;
  bool ok_ = true;
  bool have_ = false;
  uint64_t back_ = 0, length_ = 0, previous_end_ = 0, count_ = 0;
};

// A payload being written: its history ranges and their bytes, added the
// farthest first (positions counted back from the stretch's start: back 1
// is the byte just before it), then the state image put in front.
struct HistoryWriter {
  ByteBuffer bytes;
  ByteBuffer ranges;
  RangeWriter range_writer;
  bool ok = true;

  void begin() {
    bytes.clear();
    ranges.clear();
    range_writer.begin(ranges);
    ok = true;
  }
  void add(uint64_t back, uint64_t length, const uint8_t* data) {
    range_writer.add(back, length);
    if (!bytes.append(data, static_cast<size_t>(length))) ok = false;
  }
  // Hands the payload over in `out` (the state image, the ranges, the
  // bytes); the writer's buffers go with it.
  [[nodiscard]] bool finish(const uint8_t* image, ByteBuffer& out);
  void release() {
    std::free(bytes.release());
    std::free(ranges.release());
  }
};

// The histories of two consecutive stretches of one block as one, written
// to `out` (begun): the earlier stretch's, and those bytes of the later
// one's that lie before the earlier stretch's start (`shift` bytes before
// the later's), each once, the farthest first. Both come as payloads
// (state image, then history) of a block whose dictionary is `window`;
// false when one is malformed or memory ran out.
[[nodiscard]] bool merge_histories(const uint8_t* earlier, size_t earlier_size, const uint8_t* later,
                                   size_t later_size, uint64_t shift, uint64_t window, HistoryWriter& out);

// Where window indexes [i, end) meet i's word of the recorder's bitmap: the
// word, how many of them lie in it, and their bits.
struct WordSpan {
  size_t word;
  size_t span;
  uint64_t mask;
};

inline WordSpan word_span(size_t i, size_t end) {
  const unsigned bit = i % 64;
  const size_t span = end - i < 64 - bit ? end - i : 64 - bit;
  return {i / 64, span, (span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1)) << bit};
}

// The recorder marks the bytes a stretch reads in a bit per window byte and
// copies none of them then. It gathers them in window order instead, which
// is the payload's order (the farthest first): the bytes that each decoding
// step overwrites (the marked bytes of its zone are put aside before it, and
// those it marks there itself as it marks them; all are gathered after it),
// and at the stretch's end those still in the window. So a stretch's history is held once, already sorted.
struct HistoryRecorder {
  // The block-relative LZMA2 position of window index pass_index: the
  // builder sets it at every chunk start, recording_pass keeps it across
  // the passes of a chunk.
  uint64_t pass_position = 0;
  size_t pass_index = 0;
  // The open stretch; nothing is recorded while active is false.
  bool active = false;
  bool failed = false;  // memory ran out, or a step wrote past its zone
  uint64_t start = 0;      // its start, block-relative
  size_t start_index = 0;  // the window index of that position
  const uint8_t* window = nullptr;
  size_t wrap = 0;
  uint64_t* seen = nullptr;  // a bit per window byte: read by the stretch
  size_t seen_words = 0;
  uint64_t recorded = 0;     // bytes marked so far
  // Gathering: the window index of the next byte before the stretch's start
  // still to gather, and how many such bytes are left (0 once the stretch
  // has overwritten them all, or the dictionary was reset).
  size_t gather_index = 0;
  size_t gather_left = 0;
  // The zone of the coming step: the window bytes from gather_index that
  // the step may overwrite, where marked (the others are not copied).
  uint8_t* zone = nullptr;
  size_t zone_capacity = 0;
  size_t zone_size = 0;
  // The gathered bytes, in window order, and their ranges.
  HistoryWriter history;

  HistoryRecorder() = default;
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;
  ~HistoryRecorder() { release(); }
  // Opens a stretch at block-relative position `position`, the decoder
  // standing at a chunk start with `position` bytes decoded: forgets the
  // last stretch and records the byte before the new one.
  [[nodiscard]] bool open(const Lzma2Decoder& d, uint64_t position);
  void close() { active = false; }
  // Gives back all the recorder's memory (its next open takes it again).
  void release();

  // The most output a decoding step may be given so that what it writes
  // into the window (its output and at most the branch converter's 16
  // staged bytes) stays within its zone, which is shorter than the window.
  static constexpr size_t zone_margin = 64;
  size_t step_output(size_t capacity) const {
    if (!active || gather_left == 0) return capacity;
    return wrap - 2 * zone_margin < capacity ? wrap - 2 * zone_margin : capacity;
  }
  // Around each decoding step while the stretch is open: the zone the step
  // of at most `output` bytes may overwrite is copied aside, and after the
  // step the marked bytes of what it did overwrite are gathered from that
  // copy.
  [[nodiscard]] bool before_step(const Dictionary& dict, size_t output);
  void after_step(const Dictionary& dict);
  // The dictionary is about to be reset: what is left before the stretch's
  // start is gathered now.
  void before_reset() { gather_rest(); }

  // Hands over the open (or just closed) stretch's payload in `out`: the
  // state image, its ranges, then their bytes; `bytes_written` is the
  // number of history bytes. The recorder's buffers go with it.
  [[nodiscard]] bool take_payload(const uint8_t* image, ByteBuffer& out, uint64_t& bytes_written);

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
  // Out of the symbol loop: most reads never come here, and the loop keeps
  // its registers.
  __attribute__((noinline)) void record(size_t index, size_t count);
  void record_run(size_t index, size_t count);
  // Gathers the marked bytes of window indexes [index, index + n) (no wrap)
  // whose contents are at `from`.
  void gather(const uint8_t* from, size_t index, size_t n);
  // Newly marked bytes (the bits `fresh` of bitmap word `word`) that lie in
  // the coming step's zone are copied into it while the window holds them.
  void keep_in_zone(size_t word, uint64_t fresh);
  // visit(index, length) for each run of marked bytes in window indexes
  // [index, index + n) (no wrap), in order; most words are all clear.
  template <class Visit>
  void for_each_marked(size_t index, size_t n, Visit&& visit) const {
    const size_t end = index + n;
    size_t i = index;
    while (i < end) {
      const WordSpan w = word_span(i, end);
      const uint64_t marked = seen[w.word] & w.mask;
      if (marked == 0) {
        i += w.span;
        continue;
      }
      const unsigned first_bit = static_cast<unsigned>(__builtin_ctzll(marked));
      const uint64_t from_first = marked >> first_bit;
      const unsigned run = ~from_first == 0 ? 64 - first_bit : static_cast<unsigned>(__builtin_ctzll(~from_first));
      const size_t first = w.word * 64 + first_bit;
      visit(first, static_cast<size_t>(run));
      i = first + run;
    }
  }
  void gather_rest();
};

// Runs one decoding pass with the recorder as the symbol loop's watcher;
// the decoder's symbol_pass_context is the recorder.
bool recording_pass(Lzma2Decoder& decoder);

}  // namespace unpack

#endif
