// LZMA encoder: the adaptive model and symbol coder, a hash-chain match
// finder with lazy matching over a sliding input window, per-kind symbol
// statistics, and a scripted encoder that codes exactly the symbols a test
// lists (valid or not).
#ifndef UNPACK_WRITER_LZMA_ENCODER_H
#define UNPACK_WRITER_LZMA_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "encoder/lzma_model.h"

namespace unpack {
namespace writer {

// The model, the symbol coder and the range encoder are the library's
// (decoder/encoder), shared with the checkpoint layer's payload encoder.
using encoder::distance_slot;
using encoder::EncoderStats;
using encoder::Estimate;
using encoder::estimate_initial;
using encoder::LengthModel;
using encoder::LzmaModel;
using encoder::LzmaProps;
using encoder::RangeEncoder;
using encoder::symbol_kind_count;
using encoder::SymbolKind;

// Throws std::invalid_argument unless p.valid(): the coder's tables have
// room for lc + lp <= 4 only. (A properties byte a decoder must reject can
// still be written with append_lzma_chunk, which does not check, or by
// patching.)
void require_valid(const LzmaProps& p);

struct EncoderTuning {
  uint32_t chain_depth = 16;   // candidates examined per position
  uint32_t nice_length = 64;   // a match this long is taken at once
  bool lazy = true;            // look one byte ahead before taking a match
  bool short_repeats = true;   // one-byte repeats where the byte agrees
};

// Zero-filled array for the encoder's large tables, on transparent huge
// pages where the system offers them (fewer page faults on big windows).
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { release(); }
  void assign(size_t n);
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  void swap(LargeArray& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

 private:
  void release();
  T* data_ = nullptr;
  size_t size_ = 0;
};

// The match-finding LZMA encoder over a sliding window. Input is appended
// between chunks; each encode_chunk call codes one range-coded run.
class LzmaEncoder {
 public:
  // dictionary_size: the declared dictionary; matches never reach further.
  // size_hint: total input expected (0 if unknown) to keep small jobs small.
  LzmaEncoder(uint32_t dictionary_size, uint64_t size_hint, const EncoderTuning& tuning);

  // Copies up to n bytes into the window; returns how many fit. Makes room
  // by dropping history the dictionary no longer reaches, so bytes before
  // cursor() stay valid only until the next append.
  size_t append(const uint8_t* data, size_t n);
  size_t pending() const { return end_ - cur_; }  // appended, not yet encoded
  size_t room() const { return buf_.size() - end_; }
  const uint8_t* cursor() const { return buf_.data() + cur_; }

  // The resets a chunk's control byte announces, applied on the encoder side.
  void reset_dictionary();
  void reset_state() { model_.reset_state(); }
  void set_props(const LzmaProps& p) {
    require_valid(p);
    props_ = p;
  }
  const LzmaProps& props() const { return props_; }

  // Codes symbols for at most max_unpacked of the pending bytes, stopping
  // early so that the flushed run stays within max_packed bytes. Returns the
  // bytes covered; the flushed run is in packed.
  uint32_t encode_chunk(uint32_t max_unpacked, uint32_t max_packed, std::vector<uint8_t>& packed);

  // Passes over n pending bytes that go out uncoded (stored chunk): they
  // enter the dictionary and the match finder, the model is untouched.
  void skip(uint32_t n);

  // The model (estimates, state, distances, stats) before a chunk, to roll
  // back when that chunk is replaced by a stored one.
  const LzmaModel& model() const { return model_; }
  void restore(const LzmaModel& m) { model_ = m; }
  const EncoderStats& stats() const { return model_.stats; }

 private:
  struct Found {
    uint32_t length;
    uint32_t distance;
  };
  void insert(size_t p);
  void insert_up_to(size_t p);
  Found find(size_t p, uint32_t avail);
  Found best_repeat(size_t p, uint32_t avail) const;
  void shift_window();
  size_t min_pos() const {
    return dict_start_abs_ > abs_base_ ? static_cast<size_t>(dict_start_abs_ - abs_base_) : 0;
  }

  EncoderTuning tuning_;
  LzmaProps props_;
  LzmaModel model_;
  RangeEncoder rc_;
  uint32_t dictionary_size_;
  uint32_t window_;       // farthest match source the finder considers
  uint32_t chain_mask_;
  uint32_t hash_bits_;
  // Table entries are buffer positions + 1, 0 for none.
  LargeArray<uint8_t> buf_;
  size_t full_capacity_ = 0;    // the window behind the cursor and room for chunks ahead
  LargeArray<uint32_t> head2_;  // newest position of each 2-byte prefix
  LargeArray<uint32_t> head3_;  // newest position of each hashed 3-byte prefix
  LargeArray<uint32_t> head4_;  // newest position of each hashed 4-byte prefix, heads of chain_
  LargeArray<uint32_t> chain_;  // earlier position with the same 4-byte hash, by absolute position & chain_mask_
  size_t cur_ = 0;
  size_t end_ = 0;
  size_t next_insert_ = 0;
  uint64_t abs_base_ = 0;        // absolute input offset of buf_[0]
  uint64_t dict_start_abs_ = 0;  // absolute offset of the last dictionary reset
};

// One symbol of a scripted run. For Literal the coder decides plain or
// matched from the history state, as a decoder will.
struct Symbol {
  enum Kind : uint32_t { Literal, Match, Repeat, ShortRepeat } kind;
  uint32_t value;   // the byte, the zero-based distance, or the recent-distance index
  uint32_t length;  // Match and Repeat: 2..273
  static Symbol literal(uint8_t b) { return {Literal, b, 1}; }
  static Symbol match(uint32_t distance, uint32_t length) { return {Match, distance, length}; }
  static Symbol repeat(uint32_t index, uint32_t length) { return {Repeat, index, length}; }
  static Symbol short_repeat() { return {ShortRepeat, 0, 1}; }
};

// Codes exactly the symbols given, also ones a decoder must reject (a
// repeat before any byte, a distance beyond the data). It follows the bytes
// a decoder would produce so that literal contexts and match bytes stay in
// step; bytes a rejected symbol would copy are taken as 0.
class ScriptEncoder {
 public:
  explicit ScriptEncoder(const LzmaProps& props = LzmaProps()) : props_(props) {
    require_valid(props);
    model_.reset_state();
  }
  void reset_dictionary() { dict_start_ = output_.size(); }
  void reset_state() { model_.reset_state(); }
  void set_props(const LzmaProps& p) {
    require_valid(p);
    props_ = p;
  }
  // One range-coded run (an LZMA chunk's compressed bytes), flushed.
  // Throws std::invalid_argument for a length outside 2..273 or a
  // recent-distance index above 3.
  std::vector<uint8_t> encode(const std::vector<Symbol>& symbols);
  // Everything a decoder outputs for the runs so far.
  const std::vector<uint8_t>& output() const { return output_; }
  const EncoderStats& stats() const { return model_.stats; }

 private:
  LzmaProps props_;
  LzmaModel model_;
  std::vector<uint8_t> output_;
  size_t dict_start_ = 0;
};

}  // namespace writer
}  // namespace unpack

#endif
