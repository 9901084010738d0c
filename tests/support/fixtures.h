// Deterministic test data for the writer and the decoder's round trips.
#ifndef UNPACK_WRITER_FIXTURES_H
#define UNPACK_WRITER_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unpack {
namespace writer {

// Small deterministic generator (xorshift64*), the same on every platform.
class TestRandom {
 public:
  explicit TestRandom(uint64_t seed) : s_(seed * 2 + 1) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ull;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t s_;
};

// Data that makes the encoder use every symbol kind: random literals,
// copies from log-uniform distances (every distance slot the size allows),
// copies at the last four distances used, and single bytes repeated from
// the last distance.
std::vector<uint8_t> symbol_rich_data(size_t size, uint64_t seed);

// Incompressible bytes.
std::vector<uint8_t> random_data(size_t size, uint64_t seed);

// English-like text of the given size (a few hundred distinct words).
std::vector<uint8_t> text_data(size_t size, uint64_t seed);

}  // namespace writer
}  // namespace unpack

#endif
