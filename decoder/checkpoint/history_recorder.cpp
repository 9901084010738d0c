// The indexing pass's watcher of the symbol loop, and the watched loop's one
// instantiation.
#include "checkpoint/history_recorder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "checkpoint/index_format.h"
#include "lzma/symbol_loop.h"

namespace unpack {

bool HistorySet::add(uint64_t back, uint64_t length, const uint8_t* data) {
  if (range_count > 0) {
    HistoryRange& last = ranges[range_count - 1];
    if (last.back - last.length == back) {  // continues the last range
      if (!bytes.append(data, static_cast<size_t>(length))) return false;
      last.length += length;
      return true;
    }
  }
  if (range_count == range_capacity) {
    const size_t c = range_capacity < 256 ? 256 : range_capacity * 2;
    void* grown = std::realloc(ranges, c * sizeof(HistoryRange));
    if (grown == nullptr) return false;
    ranges = static_cast<HistoryRange*>(grown);
    range_capacity = c;
  }
  if (!bytes.append(data, static_cast<size_t>(length))) return false;
  ranges[range_count++] = {back, length};
  return true;
}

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
  run_count = 0;
  bytes.clear();
  failed = false;
  start = position;
  start_index = dict.write_index;
  active = true;
  // The first literal's context is the byte before the stretch.
  record(d.window_index_behind(1), 1);
  return !failed;
}

// The history of two consecutive stretches of one block as one: the
// earlier stretch's, and the later one's bytes from before the earlier
// stretch's start (`shift` bytes earlier than its own).
bool HistorySet::merge(const HistorySet& earlier, const HistorySet& later, uint64_t shift, HistorySet& out) {
  out.clear();
  size_t ia = 0, ib = 0;
  uint64_t a_offset = 0, b_offset = 0;
  uint64_t below = UINT64_MAX;  // every back distance emitted so far is at least this
  while (ib < later.range_count && later.ranges[ib].back <= shift) {
    b_offset += later.ranges[ib].length;
    ++ib;
  }
  while (ia < earlier.range_count || ib < later.range_count) {
    uint64_t back, length;
    const uint8_t* data;
    const bool take_a =
        ib == later.range_count ||
        (ia < earlier.range_count && earlier.ranges[ia].back >= later.ranges[ib].back - shift);
    if (take_a) {
      back = earlier.ranges[ia].back;
      length = earlier.ranges[ia].length;
      data = earlier.bytes.data + a_offset;
      a_offset += length;
      ++ia;
    } else {
      back = later.ranges[ib].back - shift;
      length = later.ranges[ib].length;
      data = later.bytes.data + b_offset;
      b_offset += length;
      ++ib;
      // Only the part before the earlier stretch's start (back >= 1).
      if (length > back) length = back;
    }
    // Skip what an earlier range already gave.
    if (back >= below) {
      const uint64_t skip = back - below + 1;
      if (skip >= length) continue;
      back -= skip;
      length -= skip;
      data += skip;
    }
    if (!out.add(back, length, data)) return false;
    below = back - length + 1;
  }
  return true;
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
  // Most reads are of bytes recorded already, or of a run none of whose
  // bytes is: one look at the run's bits (a word or two) tells.
  const size_t end = index + count;
  size_t i = index;
  while (i < end) {
    const size_t word = i / 64;
    const unsigned bit = i % 64;
    const size_t span = end - i < 64 - bit ? end - i : 64 - bit;
    const uint64_t mask = (span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1)) << bit;
    const uint64_t seen_bits = seen[word] & mask;
    if (seen_bits == mask) {
      i += span;
      continue;
    }
    // The first byte not recorded yet, and the run of such bytes from it
    // inside this word.
    const uint64_t fresh = ~seen[word] & mask;
    const unsigned first_bit = static_cast<unsigned>(__builtin_ctzll(fresh));
    const uint64_t from_first = fresh >> first_bit;
    const unsigned run = ~from_first == 0 ? 64 - first_bit : static_cast<unsigned>(__builtin_ctzll(~from_first));
    const size_t first = word * 64 + first_bit;
    const size_t n = run;
    seen[word] |= (run == 64 ? ~uint64_t{0} : ((uint64_t{1} << run) - 1)) << first_bit;
    i = first + n;
    if (run_count > 0) {
      Run& last = runs[run_count - 1];
      if (last.index + last.length == first && last.offset + last.length == bytes.size) {
        if (!bytes.append(window + first, n)) {
          failed = true;
          return;
        }
        last.length += static_cast<uint32_t>(n);
        continue;
      }
    }
    if (run_count == run_capacity) {
      const size_t c = run_capacity < 1024 ? 1024 : run_capacity * 2;
      void* grown = std::realloc(runs, c * sizeof(Run));
      if (grown == nullptr) {
        failed = true;
        return;
      }
      runs = static_cast<Run*>(grown);
      run_capacity = c;
    }
    const uint32_t offset = static_cast<uint32_t>(bytes.size);
    if (!bytes.append(window + first, n)) {
      failed = true;
      return;
    }
    runs[run_count++] = {static_cast<uint32_t>(first), static_cast<uint32_t>(n), offset};
  }
}

namespace {

// Writes history ranges, the farthest first, as a payload holds them:
// adjacent ones as one, each after the first by its gap from the one
// before, and their number in front.
class RangeWriter {
 public:
  explicit RangeWriter(ByteBuffer& out) : out_(out), count_at_(out.size) {
    ok_ = out_.extend(max_varint_size) != nullptr;
  }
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
  [[nodiscard]] bool finish() {
    flush();
    if (!ok_) return false;
    // The count in the room left for it, the ranges moved up behind it.
    uint8_t count[max_varint_size];
    const size_t n = put_varint(count, count_);
    uint8_t* at = out_.data + count_at_;
    std::memmove(at + n, at + max_varint_size, out_.size - count_at_ - max_varint_size);
    std::memcpy(at, count, n);
    out_.size -= max_varint_size - n;
    return true;
  }

 private:
  void flush() {
    if (!have_ || !ok_) return;
    put(count_ == 0 ? back_ : previous_end_ - back_);
    put(length_);
    previous_end_ = back_ - length_;
    ++count_;
    have_ = false;
  }
  void put(uint64_t v) {
    uint8_t* p = out_.extend(max_varint_size);
    if (p == nullptr) {
      ok_ = false;
      return;
    }
    out_.size -= max_varint_size - put_varint(p, v);
  }

  ByteBuffer& out_;
  size_t count_at_;
  bool ok_ = true;
  bool have_ = false;
  uint64_t back_ = 0, length_ = 0, previous_end_ = 0, count_ = 0;
};

// Back distance of window index i from the stretch's start.
struct BackOrder {
  size_t start_index;
  size_t wrap;
  uint64_t back(size_t i) const { return i < start_index ? start_index - i : start_index + wrap - i; }
};

}  // namespace

bool HistoryRecorder::write(ByteBuffer& out, uint64_t& bytes_written) {
  bytes_written = 0;
  if (failed) return false;
  // Runs in the order of their places, the farthest first: by window index
  // from the stretch's start on, wrapping (the key is the index rotated so
  // that the start comes first).
  const size_t start_at = start_index;
  const size_t w = wrap;
  std::sort(runs, runs + run_count, [start_at, w](const Run& a, const Run& b) {
    const size_t ka = a.index >= start_at ? a.index - start_at : a.index + w - start_at;
    const size_t kb = b.index >= start_at ? b.index - start_at : b.index + w - start_at;
    return ka < kb;
  });
  const BackOrder order{start_index, wrap};
  RangeWriter ranges(out);
  for (size_t k = 0; k < run_count; ++k) ranges.add(order.back(runs[k].index), runs[k].length);
  if (!ranges.finish()) return false;
  for (size_t k = 0; k < run_count; ++k) {
    if (!out.append(bytes.data + runs[k].offset, runs[k].length)) return false;
    bytes_written += runs[k].length;
  }
  return true;
}

bool HistorySet::write(ByteBuffer& out) const {
  RangeWriter writer(out);
  for (size_t i = 0; i < range_count; ++i) writer.add(ranges[i].back, ranges[i].length);
  return writer.finish() && out.append(bytes.data, bytes.size);
}

bool recording_pass(Lzma2Decoder& d) {
  auto& recorder = *static_cast<HistoryRecorder*>(d.symbol_pass_context);
  recorder.pass_index = d.dictionary.write_index;
  const bool ok = decode_symbols_watched(d.symbol_decoder, d.range_decoder, d.dictionary, recorder);
  recorder.pass_position += d.dictionary.write_index - recorder.pass_index;
  return ok;
}

}  // namespace unpack
