// Range encoder: the encoding twin of the decoder's range decoder. Bits are
// coded against adaptive 11-bit estimates or as direct bits of even odds;
// bytes leave through a one-byte cache so that a carry can still ripple into
// bytes already produced. The output grows on the C library's allocator;
// failed() tells when it could not (the run is then incomplete).
//
// Used by the checkpoint layer's payload encoder and by the test writer
// (tests/support), which both code symbols through LzmaModel.
#ifndef UNPACK_ENCODER_RANGE_ENCODER_H
#define UNPACK_ENCODER_RANGE_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace unpack {
namespace encoder {

// Estimate of the probability of a 0 bit on a 2048 scale; starts at 1024.
using Estimate = uint16_t;
constexpr Estimate estimate_initial = 1024;

class RangeEncoder {
 public:
  RangeEncoder() = default;
  RangeEncoder(const RangeEncoder&) = delete;
  RangeEncoder& operator=(const RangeEncoder&) = delete;
  ~RangeEncoder() { std::free(out_); }

  // Starts a fresh range-coded run, as at the beginning of every LZMA chunk.
  void restart() {
    low_ = 0;
    span_ = 0xFFFFFFFFu;
    cache_ = 0;
    cache_size_ = 1;
    size_ = 0;
    failed_ = false;
  }

  // A bit leaves span at least 2^24 * 31 / 2048 wide, so one shift of eight
  // bits brings it back above 2^24.
  void encode_bit(Estimate& p, uint32_t bit) {
    uint32_t split = (span_ >> 11) * p;
    if (bit == 0) {
      span_ = split;
      p = static_cast<Estimate>(p + ((2048 - p) >> 5));
    } else {
      low_ += split;
      span_ -= split;
      p = static_cast<Estimate>(p - (p >> 5));
    }
    if (span_ < (1u << 24)) {
      span_ <<= 8;
      shift_low();
    }
  }

  // count bits of value, most significant first, at even odds.
  void encode_direct(uint32_t value, unsigned count) {
    while (count-- > 0) {
      span_ >>= 1;
      if ((value >> count) & 1) low_ += span_;
      if (span_ < (1u << 24)) {
        span_ <<= 8;
        shift_low();
      }
    }
  }

  // A bit tree of `bits` levels, most significant bit first (nodes 1..2^bits-1).
  void encode_tree(Estimate* tree, unsigned bits, uint32_t value) {
    uint32_t node = 1;
    while (bits-- > 0) {
      uint32_t bit = (value >> bits) & 1;
      encode_bit(tree[node], bit);
      node = 2 * node + bit;
    }
  }

  // A bit tree read least significant bit first.
  void encode_reverse_tree(Estimate* tree, unsigned bits, uint32_t value) {
    uint32_t node = 1;
    for (unsigned i = 0; i < bits; ++i) {
      uint32_t bit = (value >> i) & 1;
      encode_bit(tree[node], bit);
      node = 2 * node + bit;
    }
  }

  // Bytes the run will occupy once flushed: everything produced so far, the
  // cached byte with its pending 0xFF run, and the four bytes of low.
  uint64_t pending_size() const { return size_ + cache_size_ + 4; }

  // Ends the run; the decoder then finishes with its coded value at 0. The
  // run is data()[0, size()).
  void flush() {
    for (int i = 0; i < 5; ++i) shift_low();
  }

  const uint8_t* data() const { return out_; }
  size_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  void shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t byte = cache_;
      do {
        put(static_cast<uint8_t>(byte + carry));
        byte = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  void put(uint8_t byte) {
    if (size_ == capacity_ && !grow()) return;
    out_[size_++] = byte;
  }

  bool grow() {
    const size_t c = capacity_ < 65536 ? 65536 + 64 : capacity_ * 2;
    void* p = std::realloc(out_, c);
    if (p == nullptr) {
      failed_ = true;
      return false;
    }
    out_ = static_cast<uint8_t*>(p);
    capacity_ = c;
    return true;
  }

  uint64_t low_ = 0;
  uint32_t span_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  uint8_t* out_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace encoder
}  // namespace unpack

#endif
