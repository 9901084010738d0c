/*
 * Codes bytes as range-coded LZMA chunks, either by searching for matches or from a list of
 * symbols. In the first way append fills a sliding buffer, encode_chunk consumes it from cur_, and
 * skip passes bytes over uncoded but leaves them as match sources. The search shares hash heads
 * and a chain of buffer positions, which shift_window renumbers when it drops old bytes. The
 * probability model carries on from one chunk to the next, while the range coder starts afresh in
 * each.
 */
#include "lzma_encoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bcj/byte_order.h"

namespace unpack {
namespace writer {
namespace {

constexpr uint32_t min_match = 2;
constexpr uint32_t max_match = 273;
// A range-coded symbol never takes more than about 20 bytes; keep a margin so
// the run never outgrows the chunk's packed limit.
constexpr uint32_t symbol_margin = 32;

// Gives 1 for 0 and 1, 8 for 5, and stops at 2^31 for anything larger.
uint32_t round_up_pow2(uint64_t v) {
  uint32_t r = 1;
  while (r < v && r < (1u << 31)) r <<= 1;
  return r;
}

}  // namespace

void require_valid(const LzmaProps& p) {
  if (!p.valid()) throw std::invalid_argument("LZMA properties need lc + lp <= 4 and pb <= 4");
}

// ---------------------------------------------------------------------------
// Match-finding encoder

template <typename T>
void LargeArray<T>::assign(size_t n) {
  release();
  // At least one byte, so that a null pointer from malloc can only mean failure.
  size_t bytes = std::max<size_t>(n * sizeof(T), 1);
  constexpr size_t huge_page = size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= huge_page) {
    // Whole huge pages only: 3 MiB becomes 4 MiB. size_ still records the n asked for.
    bytes = (bytes + huge_page - 1) & ~(huge_page - 1);
    if (posix_memalign(&p, huge_page, bytes) != 0) p = nullptr;
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  // The finder depends on the zeros: an entry of 0 in its tables means no position.
  std::memset(p, 0, bytes);
  data_ = static_cast<T*>(p);
  size_ = n;
}

template <typename T>
void LargeArray<T>::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

// The member templates are defined in this source file, so a further element type needs its own
// line here.
template class LargeArray<uint8_t>;
template class LargeArray<uint32_t>;

// With an 8 MiB dictionary and no size hint, the chain gets 2^23 entries and the hash 22 bits. A
// hint of 1000 bytes brings the chain down to its minimum of 4096 entries, the hash to 12 bits and
// the buffer to 5096 bytes.
LzmaEncoder::LzmaEncoder(uint32_t dictionary_size, uint64_t size_hint, const EncoderTuning& tuning)
    : tuning_(tuning), dictionary_size_(dictionary_size) {
  tuning_.nice_length = std::clamp<uint32_t>(tuning_.nice_length, 8, max_match);
  if (tuning_.chain_depth == 0) tuning_.chain_depth = 1;
  // The finder's reach: the dictionary, capped at 64 MiB, and no more than
  // the input when its size is known.
  uint64_t reach = std::min<uint64_t>(dictionary_size, 64u << 20);
  if (size_hint != 0) reach = std::min<uint64_t>(reach, size_hint);
  uint32_t chain_size = round_up_pow2(std::max<uint64_t>(reach, 4096));
  window_ = static_cast<uint32_t>(std::min<uint64_t>(chain_size, dictionary_size));
  // Works as a mask only because chain_size is a power of two.
  chain_mask_ = chain_size - 1;
  hash_bits_ = 12;
  // About two positions of the window per bucket: on data without matches
  // the chains then hold few collisions to walk.
  while (hash_bits_ < 22 && (2u << hash_bits_) < chain_size) ++hash_bits_;
  // Room for the reach behind the cursor plus more than one whole chunk
  // (2 MiB) ahead of it.
  full_capacity_ = static_cast<size_t>(chain_size) + (4u << 20);
  uint64_t capacity = full_capacity_;
  if (size_hint != 0) capacity = std::min<uint64_t>(capacity, size_hint + 4096);
  buf_.assign(capacity);
  head2_.assign(65536);
  head3_.assign(65536);
  head4_.assign(size_t{1} << hash_bits_);
  chain_.assign(chain_size);
  model_.reset_state();
  rc_.restart();
}

// May take fewer than n bytes, even none when the buffer is full of uncoded input. The caller must
// then code or skip some and offer the rest again.
size_t LzmaEncoder::append(const uint8_t* data, size_t n) {
  if (end_ + n > buf_.size()) shift_window();
  if (end_ == buf_.size() && buf_.size() < full_capacity_) {
    // More input than the size hint announced: take the full window.
    LargeArray<uint8_t> bigger;
    bigger.assign(full_capacity_);
    // Offsets stay the same in the larger buffer, so the finder's tables remain valid.
    std::memcpy(bigger.data(), buf_.data(), end_);
    buf_.swap(bigger);
  }
  size_t take = std::min(n, buf_.size() - end_);
  if (take != 0) std::memcpy(buf_.data() + end_, data, take);
  end_ += take;
  return take;
}

// Keeps window_ bytes behind the cursor and moves the rest to the front. What the positions lose
// abs_base_ gains, so abs_base_ + p still names the same byte and chain slots, indexed by that
// sum, stay where they are.
void LzmaEncoder::shift_window() {
  size_t keep_from = cur_ > window_ ? cur_ - window_ : 0;
  // next_insert_ may not fall below zero in the subtraction further down.
  keep_from = std::min(keep_from, next_insert_);
  if (keep_from == 0) return;
  std::memmove(buf_.data(), buf_.data() + keep_from, end_ - keep_from);
  end_ -= keep_from;
  cur_ -= keep_from;
  next_insert_ -= keep_from;
  abs_base_ += keep_from;
  uint32_t s = static_cast<uint32_t>(keep_from);
  auto rebase = [s](LargeArray<uint32_t>& v) {
    // Entries hold position + 1. After a shift by 1000, entry 1001 (position 1000) becomes 1, and
    // entry 1000, whose byte is gone, becomes 0, the empty mark.
    for (uint32_t& x : v) x = x > s ? x - s : 0;
  };
  rebase(head2_);
  rebase(head3_);
  rebase(head4_);
  rebase(chain_);
}

// Only moves the origin from which encode_chunk counts positions; the buffer and the finder's
// tables are left as they are.
void LzmaEncoder::reset_dictionary() {
  dict_start_abs_ = abs_base_ + cur_;
}

namespace {

struct Hashes {
  uint32_t h2, h3, h4;
};

// Needs four readable bytes at b.
inline Hashes hashes_at(const uint8_t* b, uint32_t bits4) {
  // In little-endian order, as the match lengths are read: the same
  // matches, and streams, on every host.
  const uint32_t v = bcj::load_le32(b);
  // h2 is the two bytes themselves, so head2_ has no collisions. h3 and h4 are the top bits of a
  // product and can collide, which is why find compares bytes.
  return {v & 0xFFFF, ((v & 0xFFFFFF) * 2654435761u) >> 16, (v * 2654435761u) >> (32 - bits4)};
}

}  // namespace

inline void LzmaEncoder::insert(size_t p) {
  Hashes h = hashes_at(buf_.data() + p, hash_bits_);
  uint32_t here = static_cast<uint32_t>(p + 1);
  // The old head must go into the chain before the next line overwrites it, or the older positions
  // with this hash are lost.
  chain_[(abs_base_ + p) & chain_mask_] = head4_[h.h4];
  head4_[h.h4] = here;
  head3_[h.h3] = here;
  head2_[h.h2] = here;
}

void LzmaEncoder::insert_up_to(size_t p) {
  // Hashing reads four bytes, so with end_ at 10 the last position inserted is 6. Later ones
  // before p are passed over for good, as next_insert_ still moves to p.
  size_t stop = std::min(p, end_ >= 4 ? end_ - 3 : 0);
  for (size_t q = next_insert_; q < stop; ++q) insert(q);
  if (p > next_insert_) next_insert_ = p;
}

// Returns the longest match found, with distance 0 meaning the byte just before p. It also inserts
// p, so a second call for the same p meets p itself first and finds nothing; encode_chunk
// therefore caches its look ahead.
LzmaEncoder::Found LzmaEncoder::find(size_t p, uint32_t avail) {
  insert_up_to(p);
  Found best = {0, 0};
  if (p + 4 > end_) return best;
  const uint8_t* b = buf_.data();
  const uint8_t* cur = b + p;
  size_t lowest = min_pos();
  size_t reach = std::min<uint32_t>(window_, dictionary_size_);
  if (p - lowest < reach) reach = p - lowest;
  Hashes h = hashes_at(cur, hash_bits_);
  uint32_t nice = std::min(tuning_.nice_length, avail);
  // The newest 2- and 3-byte prefixes give short matches at short distances.
  for (uint32_t head : {head2_[h.h2], head3_[h.h3]}) {
    if (head == 0 || avail < 2) continue;
    size_t c = head - 1;
    if (c >= p || p - c > reach || b[c] != cur[0] || b[c + 1] != cur[1]) continue;
    uint32_t len = encoder::common_prefix_length(b + c, cur, 2, avail);
    if (len > best.length) best = {len, static_cast<uint32_t>(p - c - 1)};
  }
  uint32_t next = head4_[h.h4];
  uint32_t depth = tuning_.chain_depth;
  size_t prev = p;
  bool good = false;
  while (next != 0 && depth-- > 0 && best.length < nice) {
    size_t c = next - 1;
    // Chain slots are reused after chain_size positions, so a link may lead to a newer position.
    // Insisting that each step goes further back ends the walk there.
    if (c >= prev || p - c > reach) break;
    prev = c;
    // A candidate can only beat the best length if it also agrees at that offset, so this byte is
    // tested first to spare most full comparisons.
    if (b[c + best.length] == cur[best.length] && b[c] == cur[0] && b[c + 1] == cur[1]) {
      uint32_t len = encoder::common_prefix_length(b + c, cur, 2, avail);
      if (len > best.length) {
        best = {len, static_cast<uint32_t>(p - c - 1)};
        // A good match already: search less for a better one.
        if (!good && len >= nice / 2) {
          good = true;
          // Done once per search: with nice at 64, a match of 32 cuts 40 remaining steps to 10.
          depth /= 4;
        }
      }
    }
    next = chain_[(abs_base_ + c) & chain_mask_];
  }
  // Inserted only after the search, so that p is not its own candidate.
  uint32_t here = static_cast<uint32_t>(p + 1);
  chain_[(abs_base_ + p) & chain_mask_] = head4_[h.h4];
  head4_[h.h4] = here;
  head3_[h.h3] = here;
  head2_[h.h2] = here;
  next_insert_ = p + 1;
  return best;
}

// Here the result's distance is an index from 0 to 3 into the recent distances. On equal lengths
// the lowest index wins.
LzmaEncoder::Found LzmaEncoder::best_repeat(size_t p, uint32_t avail) const {
  Found best = {0, 0};
  if (avail < 2) return best;
  size_t behind = p - min_pos();
  const uint8_t* b = buf_.data();
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t d = model_.recent_distances[i];
    if (d >= behind || d >= dictionary_size_) continue;
    const uint8_t* src = b + p - d - 1;
    if (src[0] != b[p] || src[1] != b[p + 1]) continue;
    uint32_t len = encoder::common_prefix_length(src, b + p, 2, avail);
    if (len > best.length) best = {len, i};
  }
  return best;
}

// Returns how many input bytes were coded, which is less than max_unpacked when input runs out or
// the packed limit is near. packed is replaced, not extended.
uint32_t LzmaEncoder::encode_chunk(uint32_t max_unpacked, uint32_t max_packed,
                                   std::vector<uint8_t>& packed) {
  rc_.restart();
  const size_t start = cur_;
  const size_t limit = cur_ + std::min<size_t>(max_unpacked, end_ - cur_);
  const uint8_t* b = buf_.data();
  Found cached = {0, 0};
  size_t cached_pos = SIZE_MAX;
  // Literals in a row without a match; after skip_after of them the finder
  // looks at every second, fourth, ... position, up to every sixteenth.
  constexpr uint32_t skip_after = 256;
  // A run of 600 gives the mask 3, every fourth position. The run must be at least skip_after, or
  // the subtraction wraps; the condition below tests that first.
  auto skip_mask = [](uint32_t run) { return (2u << std::min<uint32_t>((run - skip_after) / 256, 3)) - 1; };
  uint32_t misses = 0;
  while (cur_ < limit && rc_.pending_size() + symbol_margin <= max_packed) {
    const size_t p = cur_;
    const uint32_t avail = static_cast<uint32_t>(std::min<size_t>(max_match, limit - p));
    const uint64_t position = abs_base_ + p - dict_start_abs_;
    Found m = {0, 0};
    if (cached_pos == p) {
      m = cached;
    } else if (misses < skip_after || (misses & skip_mask(misses)) == 0) {
      m = find(p, avail);
    } else {
      // Deep in data without matches: search only every few positions and
      // leave the others out of the finder, as they are unlikely sources.
      next_insert_ = std::max(next_insert_, p + 1);
    }
    Found rep = best_repeat(p, avail);
    uint32_t length = 0;
    bool use_rep = false;
    // A repeat codes no distance, so it wins even when one byte shorter: 5 against 6, but not yet
    // against 7.
    if (rep.length >= tuning_.nice_length || (rep.length >= 2 && rep.length + 1 >= m.length)) {
      use_rep = true;
    } else if (m.length >= tuning_.nice_length) {
      // take it
    } else {
      // Short matches far away cost more than the literals they replace.
      if (m.length == 2 && m.distance >= 128) m.length = 0;
      if (m.length == 3 && m.distance >= (1u << 15)) m.length = 0;
      // The farther the match, the more length a repeat may give up: 5 beats 7 from distance 512,
      // and 8 from 32768.
      if (rep.length >= 2 && ((rep.length + 2 >= m.length && m.distance >= (1u << 9)) ||
                              (rep.length + 3 >= m.length && m.distance >= (1u << 15)))) {
        use_rep = true;
      } else if (m.length >= 2 && m.length < tuning_.nice_length / 2 && tuning_.lazy &&
                 p + 1 < limit) {
        // Only a short match is worth a look one byte further.
        uint32_t avail1 = static_cast<uint32_t>(std::min<size_t>(max_match, limit - p - 1));
        cached = find(p + 1, avail1);
        cached_pos = p + 1;
        Found rep1 = best_repeat(p + 1, avail1);
        // For a match of 6 at distance 100, a match of 7 one byte on is preferred up to distance
        // 12927, where distance >> 7 is still 100.
        if (cached.length > m.length + 1 ||
            (cached.length == m.length + 1 && (cached.distance >> 7) <= m.distance) ||
            (cached.length >= m.length && cached.distance < (m.distance >> 7)) ||
            (rep1.length >= 2 && rep1.length + 1 >= m.length)) {
          m.length = 0;  // a literal now, the better match from the next byte
        }
      }
    }
    if (use_rep) {
      length = rep.length;
      model_.encode_repeat(rc_, props_, position, rep.distance, length);
    } else if (m.length >= 2) {
      length = m.length;
      model_.encode_match(rc_, props_, position, m.distance, length);
    } else {
      length = 1;
      size_t lowest = min_pos();
      uint8_t prev = p > lowest ? b[p - 1] : 0;
      uint32_t d0 = model_.recent_distances[0];
      // After a dictionary reset the latest distance may point before the first usable byte; the
      // literal is then coded with a match byte of 0.
      bool rep0_ok = d0 < p - lowest && d0 < dictionary_size_;
      if (tuning_.short_repeats && rep0_ok && b[p - d0 - 1] == b[p]) {
        model_.encode_short_repeat(rc_, props_, position);
      } else {
        uint8_t match_byte = rep0_ok ? b[p - d0 - 1] : 0;
        model_.encode_literal(rc_, props_, position, prev, b[p], match_byte);
      }
    }
    // Short repeats and literals coded in place of a rejected match count as misses too.
    misses = length == 1 && m.length < 2 ? misses + 1 : 0;
    cur_ = p + length;
  }
  // Puts the bytes inside the last match into the finder, so that later chunks can refer to them.
  insert_up_to(cur_);
  rc_.flush();
  if (rc_.failed()) throw std::bad_alloc();
  packed.assign(rc_.data(), rc_.data() + rc_.size());
  return static_cast<uint32_t>(cur_ - start);
}

// Leaves the model and its recent distances untouched; n is cut to the input at hand.
void LzmaEncoder::skip(uint32_t n) {
  cur_ += std::min<size_t>(n, end_ - cur_);
  insert_up_to(cur_);
}

// ---------------------------------------------------------------------------
// Scripted encoder

std::vector<uint8_t> ScriptEncoder::encode(const std::vector<Symbol>& symbols) {
  RangeEncoder rc;
  rc.restart();
  auto byte_at = [this](uint64_t distance) -> uint8_t {
    uint64_t filled = output_.size() - dict_start_;
    // A distance beyond the data reads as 0 instead of being refused, so scripts can code such
    // distances.
    return distance < filled ? output_[output_.size() - distance - 1] : 0;
  };
  for (const Symbol& s : symbols) {
    if ((s.kind == Symbol::Match || s.kind == Symbol::Repeat) && (s.length < 2 || s.length > 273))
      throw std::invalid_argument("match length outside 2..273");
    if (s.kind == Symbol::Repeat && s.value > 3)
      throw std::invalid_argument("recent-distance index above 3");
    uint64_t position = output_.size() - dict_start_;
    switch (s.kind) {
      case Symbol::Literal: {
        uint8_t prev = position > 0 ? output_.back() : 0;
        model_.encode_literal(rc, props_, position, prev, static_cast<uint8_t>(s.value),
                              byte_at(model_.recent_distances[0]));
        output_.push_back(static_cast<uint8_t>(s.value));
        break;
      }
      case Symbol::Match:
        model_.encode_match(rc, props_, position, s.value, s.length);
        break;
      case Symbol::Repeat:
        model_.encode_repeat(rc, props_, position, s.value, s.length);
        break;
      case Symbol::ShortRepeat:
        model_.encode_short_repeat(rc, props_, position);
        break;
    }
    if (s.kind != Symbol::Literal) {
      uint32_t d = model_.recent_distances[0];
      // Copying byte by byte lets a match overlap its own output: after "a", distance 0 and length
      // 4 add "aaaa".
      for (uint32_t i = 0; i < s.length; ++i) output_.push_back(byte_at(d));
    }
  }
  rc.flush();
  if (rc.failed()) throw std::bad_alloc();
  return std::vector<uint8_t>(rc.data(), rc.data() + rc.size());
}

}  // namespace writer
}  // namespace unpack
