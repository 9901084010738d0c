// Fixed-width loads and stores in a fixed byte order, whatever the host's:
// for the branch converters, and for the encoder's match finders and the
// checkpoint payloads' hashes (so that they find the same matches and write
// the same bytes on every host). memcpy compiles to one unaligned move; the
// swap is a single instruction where it is needed.
#ifndef UNPACK_BCJ_BYTE_ORDER_H
#define UNPACK_BCJ_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

namespace unpack {
namespace bcj {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
inline uint32_t from_le32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t from_le64(uint64_t v) { return __builtin_bswap64(v); }
inline uint32_t from_be32(uint32_t v) { return v; }
#else
inline uint32_t from_le32(uint32_t v) { return v; }
inline uint64_t from_le64(uint64_t v) { return v; }
inline uint32_t from_be32(uint32_t v) { return __builtin_bswap32(v); }
#endif

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return from_le32(v);
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return from_le64(v);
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
