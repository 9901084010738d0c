// Fixed-width loads and stores for the branch converters. memcpy compiles to
// one unaligned move; the swap is a single instruction where it is needed.
#ifndef UNPACK_BCJ_BYTE_ORDER_H
#define UNPACK_BCJ_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

namespace unpack {
namespace bcj {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint32_t from_le32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t from_be32(uint32_t v) { return v; }
#else
inline uint32_t from_le32(uint32_t v) { return v; }
inline uint32_t from_be32(uint32_t v) { return __builtin_bswap32(v); }
#endif

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return from_le32(v);
}

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return from_be32(v);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  v = from_le32(v);
  std::memcpy(p, &v, 4);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  v = from_be32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace bcj
}  // namespace unpack

#endif
