// The indexing pass's watcher of the symbol loop, and the watched loop's one
// instantiation.
#include "checkpoint/history_recorder.h"

#include <cstdlib>
#include <cstring>

#include "checkpoint/index_format.h"
#include "lzma/symbol_loop.h"

namespace unpack {

// Restarts the recorder at a chunk start. The window is circular, so write_index is both the next
// byte to be overwritten and the farthest one back; gathering starts there with a whole window
// left. Each step must then run between before_step and after_step, and take_payload ends the
// stretch. The bitmap grows only for a larger window but is cleared each time, since marks belong
// to one stretch.
bool HistoryRecorder::open(const Lzma2Decoder& d, uint64_t position) {
  const Dictionary& dict = d.dictionary;
  window = dict.window;
  wrap = dict.wrap_index;
  const size_t words = (wrap + 63) / 64;
  if (words > seen_words) {
    std::free(seen);
    seen = static_cast<uint64_t*>(std::malloc(words * sizeof(uint64_t)));
    seen_words = seen == nullptr ? 0 : words;
    if (seen == nullptr) return false;
  }
  std::memset(seen, 0, words * sizeof(uint64_t));
  history.begin();
  recorded = 0;
  failed = false;
  start = position;
  start_index = dict.write_index;
  gather_index = start_index;
  gather_left = wrap;
  // Must be zero before the record call below, or record_run would copy into a zone left from the
  // last stretch.
  zone_size = 0;
  active = true;
  // The first literal's context is the byte before the stretch.
  record(d.window_index_behind(1), 1);
  return !failed;
}

// The sizes go to zero with the pointers, so the next open or step allocates afresh and a repeated
// call frees only null pointers.
void HistoryRecorder::release() {
  std::free(seen);
  seen = nullptr;
  seen_words = 0;
  std::free(zone);
  zone = nullptr;
  zone_capacity = zone_size = 0;
  history.release();
  active = false;
}

bool HistoryRecorder::before_step(const Dictionary& dict, size_t output) {
  zone_size = 0;
  if (!active || gather_left == 0 || failed) return true;
  window = dict.window;
  // gather_index has to be where the step will write: after_step measures the step's progress from
  // it.
  if (dict.write_index % wrap != gather_index) {
    failed = true;  // the window moved without the recorder
    return false;
  }
  size_t n = output + zone_margin;
  if (n > gather_left) n = gather_left;
  if (n > zone_capacity) {
    // Freed and allocated anew rather than resized, because the old zone's contents are no longer
    // needed.
    std::free(zone);
    zone = static_cast<uint8_t*>(std::malloc(n));
    zone_capacity = zone == nullptr ? 0 : n;
    if (zone == nullptr) {
      failed = true;
      return false;
    }
  }
  // Only the bytes marked so far: those the step marks first are put aside
  // as it marks them (keep_in_zone).
  const size_t first = n < wrap - gather_index ? n : wrap - gather_index;
  // The zone is linear while the window wraps. With wrap 1000, gather_index 900 and n 300, window
  // bytes 900 to 999 go to zone 0 to 99, and bytes 0 to 199 to zone 100 to 299.
  for_each_marked(gather_index, first, [&](size_t at, size_t run) {
    std::memcpy(zone + (at - gather_index), window + at, run);
  });
  for_each_marked(0, n - first, [&](size_t at, size_t run) { std::memcpy(zone + first + at, window + at, run); });
  zone_size = n;
  return true;
}

void HistoryRecorder::keep_in_zone(size_t word, uint64_t fresh) {
  while (fresh != 0) {
    const size_t at = word * 64 + static_cast<size_t>(__builtin_ctzll(fresh));
    fresh &= fresh - 1;
    // The distance from gather_index, across the wrap if need be: with wrap 1000 and gather_index
    // 900, window byte 50 has zone offset 150.
    const size_t offset = at >= gather_index ? at - gather_index : at + wrap - gather_index;
    if (offset < zone_size) zone[offset] = window[at];
  }
}

void HistoryRecorder::after_step(const Dictionary& dict) {
  if (zone_size == 0) return;
  const size_t now = dict.write_index % wrap;
  // Progress is known only modulo wrap, so a step that wrote a full window would look like none;
  // step_output keeps steps shorter than that.
  size_t advance = now >= gather_index ? now - gather_index : now + wrap - gather_index;
  if (advance > zone_size) {
    // Running past the zone is an error only if old bytes remained beyond it. When the zone held
    // all that was left, the excess fell on the stretch's own output, and the advance is just cut
    // to the zone.
    if (zone_size < gather_left) failed = true;  // bytes were overwritten unseen
    advance = zone_size;
  }
  const size_t first = advance < wrap - gather_index ? advance : wrap - gather_index;
  gather(zone, gather_index, first);
  gather(zone + first, 0, advance - first);
  gather_index = (gather_index + advance) % wrap;
  gather_left -= advance;
  zone_size = 0;
}

// These bytes have not been overwritten yet, so they are read from the window itself. Afterwards
// gather_left is 0 and later steps need no zone.
void HistoryRecorder::gather_rest() {
  if (gather_left == 0) return;
  const size_t first = gather_left < wrap - gather_index ? gather_left : wrap - gather_index;
  gather(window + gather_index, gather_index, first);
  gather(window, 0, gather_left - first);
  gather_index = (gather_index + gather_left) % wrap;
  gather_left = 0;
}

void HistoryRecorder::gather(const uint8_t* from, size_t index, size_t n) {
  for_each_marked(index, n, [&](size_t at, size_t run) {
    // With start_index 300 and wrap 1000, byte 299 is 1 back, byte 0 is 300 back, byte 999 is 301
    // back and byte 300 is 1000 back, the farthest.
    const uint64_t back = at < start_index ? start_index - at : start_index + wrap - at;
    history.add(back, run, from + (at - index));
  });
}

bool HistoryRecorder::take_payload(const uint8_t* image, ByteBuffer& out, uint64_t& bytes_written) {
  gather_rest();
  // Read before finish, which puts the image and ranges into the same buffer and then gives it
  // away.
  bytes_written = history.bytes.size;
  return !failed && history.finish(image, out);
}

bool HistoryWriter::finish(const uint8_t* image, ByteBuffer& out) {
  // The range writer finishes first because that closes its last range and settles ranges.size,
  // used just below.
  if (!ok || !range_writer.finish()) return false;
  // The state image and the ranges in front of the bytes, in place.
  const size_t front = state_image_size + ranges.size;
  const size_t n = bytes.size;
  if (bytes.extend(front) == nullptr) return false;
  std::memmove(bytes.data + front, bytes.data, n);
  std::memcpy(bytes.data, image, state_image_size);
  std::memcpy(bytes.data + state_image_size, ranges.data, ranges.size);
  std::free(out.data);
  // Size and capacity are copied before release, which resets both to zero.
  out.size = bytes.size;
  out.capacity = bytes.capacity;
  out.data = bytes.release();
  std::free(ranges.release());
  return true;
}

namespace {

// A payload's history ranges one at a time, the farthest first (the payload
// checked whole first).
class PayloadRanges {
 public:
  bool open(const uint8_t* payload, size_t size, uint64_t window) {
    uint64_t total = 0;
    // This pass checks the payload and sums the lengths; the total locates the history bytes,
    // which fill the payload's end. The later varint reads can therefore ignore their results.
    if (!for_each_history_range(payload, size, window,
                                [&](uint64_t, uint64_t length, const uint8_t*) { total += length; })) {
      return false;
    }
    payload_ = payload;
    size_ = size;
    cursor_ = state_image_size;
    (void)get_varint(payload, cursor_, size, left_);
    data_ = payload + size - total;
    return true;
  }
  bool more() const { return left_ > 0; }
  // The next range (more() must hold).
  void next() {
    uint64_t first = 0;
    (void)get_varint(payload_, cursor_, size_, first);
    (void)get_varint(payload_, cursor_, size_, length);
    // The first range stores its distance, later ones the gap from the previous end. After back
    // 500 and length 20 the end is 480, so a gap of 80 gives back 400.
    back = started_ ? previous_end_ - first : first;
    started_ = true;
    previous_end_ = back - length;
    data = data_;
    data_ += length;
    --left_;
  }
  uint64_t back = 0, length = 0;
  const uint8_t* data = nullptr;

 private:
  const uint8_t* payload_ = nullptr;
  size_t size_ = 0;
  size_t cursor_ = 0;
  uint64_t left_ = 0;
  uint64_t previous_end_ = 0;
  bool started_ = false;
  const uint8_t* data_ = nullptr;
};

}  // namespace

bool merge_histories(const uint8_t* earlier, size_t earlier_size, const uint8_t* later, size_t later_size,
                     uint64_t shift, uint64_t window, HistoryWriter& out) {
  PayloadRanges a, b;
  if (!a.open(earlier, earlier_size, window) || !b.open(later, later_size, window)) return false;
  // The heads of both, the later's counted from the earlier stretch's start
  // and cut there; a later range wholly inside the earlier stretch is none.
  bool have_a = false, have_b = false;
  uint64_t b_back = 0, b_length = 0;
  auto next_a = [&] {
    have_a = a.more();
    if (have_a) a.next();
  };
  auto next_b = [&] {
    have_b = false;
    while (!have_b && b.more()) {
      b.next();
      if (b.back <= shift) continue;
      b_back = b.back - shift;
      // With shift 100, a range at back 120 of length 50 becomes back 20, length 20; its other 30
      // bytes lie inside the earlier stretch.
      b_length = b.length < b_back ? b.length : b_back;
      have_b = true;
    }
  };
  next_a();
  next_b();
  uint64_t below = UINT64_MAX;  // the nearest byte written so far (its back distance)
  while (have_a || have_b) {
    uint64_t back, length;
    const uint8_t* data;
    // Taking the larger distance keeps the output farthest first. The head's fields are copied out
    // before next_a or next_b replaces them.
    if (have_a && (!have_b || a.back >= b_back)) {
      back = a.back;
      length = a.length;
      data = a.data;
      next_a();
    } else {
      back = b_back;
      length = b_length;
      data = b.data;
      next_b();
    }
    // Skip what an earlier range already gave.
    if (back >= below) {
      // After back 500, length 20, below is 481. A range at back 490, length 30, skips 10 bytes
      // and continues at back 480 with length 20.
      const uint64_t skip = back - below + 1;
      if (skip >= length) continue;
      back -= skip;
      length -= skip;
      data += skip;
    }
    out.add(back, length, data);
    below = back - length + 1;
  }
  // Covers only failed appends of bytes; a failure in the range writer shows when the caller calls
  // finish.
  return out.ok;
}

void HistoryRecorder::record(size_t index, size_t count) {
  while (count > 0) {
    const size_t n = count < wrap - index ? count : wrap - index;
    record_run(index, n);
    count -= n;
    index = 0;
  }
}

void HistoryRecorder::record_run(size_t index, size_t count) {
  const size_t end = index + count;
  size_t i = index;
  while (i < end) {
    // Most reads are of bytes marked already: one look at their bits tells.
    const WordSpan w = word_span(i, end);
    // Only bits not yet set count, so recorded holds each byte once however often it is read.
    const uint64_t fresh = w.mask & ~seen[w.word];
    if (fresh != 0) {
      recorded += static_cast<uint64_t>(__builtin_popcountll(fresh));
      seen[w.word] |= fresh;
      if (zone_size != 0) keep_in_zone(w.word, fresh);
    }
    i += w.span;
  }
}

void RangeWriter::begin(ByteBuffer& out) {
  out_ = &out;
  count_at_ = out.size;
  have_ = false;
  back_ = length_ = previous_end_ = count_ = 0;
  ok_ = out.extend(max_varint_size) != nullptr;
}

bool RangeWriter::finish() {
  flush();
  if (!ok_) return false;
  // The count in the room left for it, the ranges moved up behind it.
  uint8_t count[max_varint_size];
  const size_t n = put_varint(count, count_);
  // Taken after flush, which may have moved the buffer.
  uint8_t* at = out_->data + count_at_;
  std::memmove(at + n, at + max_varint_size, out_->size - count_at_ - max_varint_size);
  std::memcpy(at, count, n);
  out_->size -= max_varint_size - n;
  return true;
}

void RangeWriter::flush() {
  if (!have_ || !ok_) return;
  // Must run before previous_end_ is updated, as the gap is measured from the range before.
  put(count_ == 0 ? back_ : previous_end_ - back_);
  put(length_);
  previous_end_ = back_ - length_;
  ++count_;
  have_ = false;
}

void RangeWriter::put(uint64_t v) {
  // Takes room for the longest varint, then gives back what the value did not use.
  uint8_t* p = out_->extend(max_varint_size);
  if (p == nullptr) {
    ok_ = false;
    return;
  }
  out_->size -= max_varint_size - put_varint(p, v);
}

bool recording_pass(Lzma2Decoder& d) {
  auto& recorder = *static_cast<HistoryRecorder*>(d.symbol_pass_context);
  // Ties pass_position to this pass's first window index, so copy can turn an index into a
  // position. The sum after the pass relies on write_index not wrapping within it: from 200 to 260
  // adds 60.
  recorder.pass_index = d.dictionary.write_index;
  const bool ok = decode_symbols_watched(d.symbol_decoder, d.range_decoder, d.dictionary, recorder);
  recorder.pass_position += d.dictionary.write_index - recorder.pass_index;
  return ok;
}

}  // namespace unpack
