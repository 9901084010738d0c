/*
 * Builds reproducible test bytes: the same size and seed give the same output, because the choices
 * come from a TestRandom seeded by the caller. random_data draws each byte separately, while
 * symbol_rich_data and text_data append pieces of varying length until the size is reached and
 * then cut off the excess.
 */
#include "fixtures.h"

#include <algorithm>
#include <string>

namespace unpack {
namespace writer {

std::vector<uint8_t> random_data(size_t size, uint64_t seed) {
  TestRandom r(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(r.next() >> 56);
  return out;
}

std::vector<uint8_t> symbol_rich_data(size_t size, uint64_t seed) {
  TestRandom r(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 300);
  // Newest distance first. The starting values lie within the 16 bytes that must exist before a
  // copy is made.
  uint64_t recent[4] = {1, 2, 3, 4};
  while (out.size() < size) {
    uint32_t op = r.below(16);
    size_t pos = out.size();
    if (pos < 16 || op < 5) {
      uint32_t n = 1 + r.below(12);
      for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(r.next() >> 56));
    } else if (op < 10) {
      // A new distance, log-uniform over what exists.
      uint32_t bits = 1 + r.below(64 - static_cast<uint32_t>(__builtin_clzll(pos)));
      // At pos 1000, bits is 1 to 10 and d runs from 1 to at most 1024 before the clamp to 1000.
      // Drawing the bit count first keeps short distances common.
      uint64_t d = 1 + (r.next() & ((uint64_t{1} << bits) - 1));
      if (d > pos) d = pos;
      uint32_t len = 3 + (r.below(4) == 0 ? r.below(300) : r.below(12));
      // Bytewise, so a copy longer than its distance repeats bytes it has just written.
      for (uint32_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
      std::copy_backward(recent, recent + 3, recent + 4);
      recent[0] = d;
      out.push_back(static_cast<uint8_t>(r.next() >> 56));  // break the copy
    } else if (op < 14) {
      // The same distance as one of the last four copies.
      uint32_t k = r.below(4);
      uint64_t d = std::min<uint64_t>(recent[k], pos);
      uint32_t len = 2 + r.below(20);
      for (uint32_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
      std::swap(recent[0], recent[k]);
      out.push_back(static_cast<uint8_t>(r.next() >> 56));
    } else {
      // One byte again from the last distance, between fresh bytes.
      uint64_t d = std::min<uint64_t>(recent[0], pos);
      out.push_back(out[out.size() - d]);
      out.push_back(static_cast<uint8_t>(r.next() >> 56));
    }
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> text_data(size_t size, uint64_t seed) {
  static const char* const words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with",
      "be", "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which",
      "but", "have", "an", "had", "they", "you", "were", "their", "one", "all", "we",
      "can", "her", "has", "there", "been", "if", "more", "when", "will", "would", "who",
      "so", "no", "decoder", "stream", "block", "index", "window", "dictionary", "match",
      "literal", "distance", "length", "chunk", "header", "footer", "checksum", "filter"};
  TestRandom r(seed);
  std::string s;
  s.reserve(size + 32);
  size_t n = sizeof words / sizeof words[0];
  while (s.size() < size) {
    uint32_t w = r.below(static_cast<uint32_t>(n));
    // Scales the index by a random fraction below one, so it never grows and leans towards the
    // front of the list.
    w = w * r.below(static_cast<uint32_t>(n)) / static_cast<uint32_t>(n);  // skew to common words
    s += words[w];
    uint32_t p = r.below(20);
    s += p == 0 ? ".\n" : (p == 1 ? ", " : " ");
  }
  s.resize(size);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace writer
}  // namespace unpack
