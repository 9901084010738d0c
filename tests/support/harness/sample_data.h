// Sample block contents for seeds and sweeps: machine-code-like bytes with
// call and branch patterns for every converter, text with long repeats, and
// noise. Deterministic.
#ifndef UNPACK_FUZZ_SAMPLE_DATA_H
#define UNPACK_FUZZ_SAMPLE_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unpack {
namespace fuzz {

// Instruction-like bytes: x86 E8/E9 calls with small operands, PowerPC bl,
// ARM BL, Thumb BL pairs, SPARC call and IA-64 branch bundles, between runs
// of repeated filler, so every converter finds something to rewrite and
// LZMA finds matches.
inline std::vector<uint8_t> code_bytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  while (out.size() < n) {
    uint32_t r = next();
    uint32_t v = next();
    switch (r % 8) {
      case 0: out.insert(out.end(), {0xE8, uint8_t(v), uint8_t(v >> 8), 0x00, 0x00}); break;
      case 1: out.insert(out.end(), {0xE9, uint8_t(v), 0xFF, 0xFF, 0xFF}); break;
      case 2: out.insert(out.end(), {0x48, uint8_t(v >> 8), uint8_t(v), 0x01}); break;
      case 3: out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), 0x00, 0xEB}); break;
      case 4: out.insert(out.end(), {uint8_t(v), 0xF0, uint8_t(v >> 8), 0xF8}); break;
      case 5: out.insert(out.end(), {0x40, 0x00, uint8_t(v >> 8), uint8_t(v)}); break;
      case 6:
        out.insert(out.end(), {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(v), 0x10, 0x00, 0x50});
        break;
      default:
        for (uint32_t k = 0; k < 4 + v % 24; ++k) out.push_back(static_cast<uint8_t>(0x90 + k % 3));
        break;
    }
  }
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> repetitive_text(size_t n, uint32_t seed = 1) {
  static const char* const words[] = {"block ", "index ", "stream ", "check ", "padding ",
                                      "footer ", "header ", "chunk ", "window ", "match "};
  std::vector<uint8_t> out;
  while (out.size() < n) {
    seed = seed * 1103515245u + 12345u;
    const char* w = words[(seed >> 16) % 10];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
  }
  out.resize(n);
  return out;
}

}  // namespace fuzz
}  // namespace unpack

#endif
