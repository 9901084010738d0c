// Hand-built .xz streams for tests and seeds: every block holds its bytes in
// stored LZMA2 chunks, so the decoded output is known without an encoder.
// Blocks may name a branch converter (the stored bytes then pass through it),
// carry their sizes in the Block Header, and use any check type.
#ifndef UNPACK_FUZZ_HAND_STREAM_H
#define UNPACK_FUZZ_HAND_STREAM_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "container/checks.h"

namespace unpack {
namespace fuzz {

using Bytes = std::vector<uint8_t>;

struct HandBlock {
  Bytes data;                    // stored as it is; the block decodes to it
                                 // unless a branch converter rewrites some of it
  uint8_t bcj_id = 0;            // 0: LZMA2 alone; 0x04 to 0x09: a converter first
  bool sizes_in_header = false;  // Compressed and Uncompressed Size fields
  uint8_t dict_prop = 0;         // LZMA2 properties byte (0: 4 KiB)
  size_t chunk_size = 65536;     // stored bytes per chunk, 1 to 65536
};


inline void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_multibyte(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// LZMA2 data of stored chunks: the first resets the dictionary (0x01), the
// others keep it (0x02); then the end byte.
inline Bytes stored_lzma2(const Bytes& data, size_t chunk_size) {
  Bytes out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = data.size() - pos < chunk_size ? data.size() - pos : chunk_size;
    out.push_back(pos == 0 ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
    pos += n;
  }
  out.push_back(0x00);
  return out;
}

inline Bytes stream_header_bytes(uint8_t check_type) {
  Bytes out = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check_type};
  put_le32(out, crc32_compute(out.data() + 6, 2, 0));
  return out;
}

// The check field of a block whose decoded bytes are `decoded`; unverified
// types get zeros.
inline Bytes check_field(uint8_t check_type, const Bytes& decoded) {
  Bytes out;
  if (check_type == 1) {
    put_le32(out, crc32_compute(decoded.data(), decoded.size(), 0));
  } else if (check_type == 4) {
    uint64_t c = crc64_compute(decoded.data(), decoded.size(), 0);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
  } else {
    out.assign(check_size_by_id[check_type & 15], 0);
  }
  return out;
}

// The Index (one record of Unpadded and Uncompressed Size per block) and the
// Stream Footer.
inline Bytes index_and_footer(uint8_t check_type,
                              const std::vector<std::pair<uint64_t, uint64_t>>& records) {
  Bytes index = {0x00};
  put_multibyte(index, records.size());
  for (const auto& r : records) {
    put_multibyte(index, r.first);
    put_multibyte(index, r.second);
  }
  while (index.size() % 4 != 0) index.push_back(0x00);
  put_le32(index, crc32_compute(index.data(), index.size(), 0));
  Bytes footer;
  put_le32(footer, 0);
  put_le32(footer, static_cast<uint32_t>(index.size() / 4 - 1));
  footer.push_back(0x00);
  footer.push_back(check_type);
  uint32_t crc = crc32_compute(footer.data() + 4, 6, 0);
  for (int i = 0; i < 4; ++i) footer[i] = static_cast<uint8_t>(crc >> (8 * i));
  footer.push_back('Y');
  footer.push_back('Z');
  index.insert(index.end(), footer.begin(), footer.end());
  return index;
}

// A whole stream. `decoded` gives each block's decoded bytes for the check
// field when a converter changes them (defaults to the stored bytes).
inline Bytes hand_stream(uint8_t check_type, const std::vector<HandBlock>& blocks,
                         const std::vector<Bytes>* decoded = nullptr) {
  Bytes out = stream_header_bytes(check_type);
  struct Record {
    uint64_t unpadded;
    uint64_t uncompressed;
  };
  std::vector<Record> records;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const HandBlock& blk = blocks[i];
    const Bytes& plain = decoded ? (*decoded)[i] : blk.data;
    Bytes lzma2 = stored_lzma2(blk.data, blk.chunk_size);
    Bytes header = {0x00, static_cast<uint8_t>((blk.bcj_id ? 0x01 : 0x00) |
                                               (blk.sizes_in_header ? 0xC0 : 0x00))};
    if (blk.sizes_in_header) {
      put_multibyte(header, lzma2.size());
      put_multibyte(header, plain.size());
    }
    if (blk.bcj_id) {
      header.push_back(blk.bcj_id);
      header.push_back(0x00);
    }
    header.push_back(0x21);
    header.push_back(0x01);
    header.push_back(blk.dict_prop);
    while ((header.size() + 4) % 4 != 0) header.push_back(0x00);
    header[0] = static_cast<uint8_t>((header.size() + 4) / 4 - 1);
    put_le32(header, crc32_compute(header.data(), header.size(), 0));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), lzma2.begin(), lzma2.end());
    for (size_t k = lzma2.size(); k % 4 != 0; ++k) out.push_back(0x00);
    Bytes check = check_field(check_type, plain);
    out.insert(out.end(), check.begin(), check.end());
    records.push_back({header.size() + lzma2.size() + check.size(), plain.size()});
  }
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (const Record& r : records) pairs.push_back({r.unpadded, r.uncompressed});
  Bytes tail = index_and_footer(check_type, pairs);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Deterministic filler: lower-case text (no x86, PowerPC, ARM, ARM-Thumb or
// SPARC branch among it, so those converters leave it as it is) or
// arbitrary bytes.
inline Bytes text_bytes(size_t n, uint32_t seed = 1) {
  static const char words[] = "the index must match the blocks and every byte counts ";
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(words[(i + (seed >> 28)) % (sizeof words - 1)]);
  }
  return out;
}

inline Bytes noise_bytes(size_t n, uint32_t seed = 7) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    out[i] = static_cast<uint8_t>(seed);
  }
  return out;
}

}  // namespace fuzz
}  // namespace unpack

#endif
