/*
 * Damages written streams in a controlled way and forges index records that match the real ones in
 * their sums and chained CRC32. offset_of and chunk_offset turn a StreamLayout into byte
 * positions; patch writes one byte and can have refix_crc recompute the CRC32 of the structure
 * around it. The layout must describe the stream being edited, since positions come from it and
 * not from the bytes. The forging works on running sums, solves for the free bits in them and
 * turns the result back into records.
 */
#include "faults.h"

#include <algorithm>
#include <stdexcept>

#include "container/checks.h"

namespace unpack {
namespace writer {
namespace {

// Sums the bytes in [from, to) and stores the result little-endian at `at`, where four bytes must
// already exist.
void store_crc(std::vector<uint8_t>& s, uint64_t from, uint64_t to, uint64_t at) {
  uint32_t c = crc32_of(s.data() + from, static_cast<size_t>(to - from));
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(c >> (8 * i));
}

using SizePairs = std::vector<std::pair<uint64_t, uint64_t>>;

// The CRC32 chained over the sums after each record: the image of both sums
// (8 bytes each, little-endian), the CRC so far and four zero bytes, taken
// from the CRC so far. Affine over GF(2) in the bits of the sums.
uint32_t chained_crc_of_sums(const SizePairs& partial_sums) {
  uint32_t crc = 0;
  for (const auto& sums : partial_sums) {
    uint8_t image[24] = {};
    for (int i = 0; i < 8; ++i) {
      image[i] = static_cast<uint8_t>(sums.first >> (8 * i));
      image[8 + i] = static_cast<uint8_t>(sums.second >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
    crc = crc32_compute(image, sizeof image, crc);
  }
  return crc;
}

SizePairs partial_sums_of(const SizePairs& records) {
  SizePairs sums;
  uint64_t u = 0, c = 0;
  // Braced initialisers run left to right and each assignment yields the new total: {5, 1}, {7, 2}
  // gives {5, 1}, {12, 3}.
  for (const auto& r : records) sums.push_back({u += r.first, c += r.second});
  return sums;
}

// Inverse of partial_sums_of. Unsigned subtraction keeps it exact even where a sum has passed
// 2^64.
SizePairs records_of(const SizePairs& partial_sums) {
  SizePairs records;
  uint64_t u = 0, c = 0;
  for (const auto& s : partial_sums) {
    records.push_back({s.first - u, s.second - c});
    u = s.first;
    c = s.second;
  }
  return records;
}

}  // namespace

SizePairs forge_index_records(const SizePairs& real, bool wrap_sums) {
  const size_t n = real.size();
  // The wrapping layout needs two free partial sums before the fixed last one.
  if (n < 3) throw std::invalid_argument("forge_index_records needs three records or more");
  const SizePairs real_sums = partial_sums_of(real);
  const uint64_t u_total = real_sums.back().first, c_total = real_sums.back().second;

  // Every partial sum but the last is free in its low `width` bits and fixed
  // above them at a base that keeps every record within (0, 2^63).
  unsigned width = 16;
  // Takes the widest ranges whose end, (n - 1) * 2^width, does not pass the smaller total, which
  // keeps the last record from going below zero. Three records and totals of 4096 give width 11,
  // or 44 free bits.
  if (!wrap_sums) {
    width = 0;
    while ((n - 1) << (width + 1) <= std::min(u_total, c_total)) ++width;
  }
  SizePairs base(real_sums);
  for (size_t k = 0; k + 1 < n; ++k) {
    uint64_t b = uint64_t{k} << width;  // partial sum k in [k, k + 1) * 2^width
    if (wrap_sums) {
      // 2^63 - 2^20, then past 2^64: 2^64 - 2^21 + (k - 1) * 2^17.
      b = k == 0 ? (uint64_t{1} << 63) - (uint64_t{1} << 20)
                 : uint64_t{0} - (uint64_t{1} << 21) + (uint64_t{k - 1} << 17);
    }
    base[k] = {b, b};
  }

  // The CRC32 of base with one free bit flipped, against base's: one column
  // of the linear system, kept in a basis by pivot bit with the set of free
  // bits (at most 64) that makes it.
  struct Row {
    uint32_t value = 0;
    uint64_t bits = 0;
  };
  // Variables run through the bits of one sum, then of its partner, then of the next pair: with
  // width 16, var 37 is bit 5 of sums[1].first.
  auto flip = [&](SizePairs& sums, unsigned var) {
    const size_t k = var / (2 * width);
    uint64_t& sum = (var / width) % 2 == 0 ? sums[k].first : sums[k].second;
    sum ^= uint64_t{1} << (var % width);
  };
  const unsigned vars = static_cast<unsigned>(std::min<size_t>(64, 2 * width * (n - 1)));
  const uint32_t crc_of_base = chained_crc_of_sums(base);
  Row basis[32];
  uint64_t null_combination = 0;  // free bits that change nothing, if any
  for (unsigned var = 0; var < vars; ++var) {
    SizePairs flipped = base;
    flip(flipped, var);
    // The XOR with the base CRC removes the constant part and leaves this bit's linear effect.
    Row row{chained_crc_of_sums(flipped) ^ crc_of_base, uint64_t{1} << var};
    for (int bit = 31; bit >= 0 && row.value != 0; --bit) {
      if ((row.value >> bit & 1) == 0) continue;
      if (basis[bit].value == 0) {
        basis[bit] = row;
        row.value = 0;
        // Clearing the bits marks the row as stored; otherwise the test after the loop would take
        // it for a null combination.
        row.bits = 0;
      } else {
        row.value ^= basis[bit].value;
        row.bits ^= basis[bit].bits;
      }
    }
    // The row was reduced to zero, so flipping these bits together leaves the CRC32 as it was.
    if (row.bits != 0 && null_combination == 0) null_combination = row.bits;
  }
  Row wanted{chained_crc_of_sums(real_sums) ^ crc_of_base, 0};
  for (int bit = 31; bit >= 0; --bit) {
    if ((wanted.value >> bit & 1) == 0) continue;
    // No pivot exists for this bit, so no choice of free bits reaches the wanted CRC32.
    if (basis[bit].value == 0) throw std::invalid_argument("no colliding index records found");
    wanted.value ^= basis[bit].value;
    wanted.bits ^= basis[bit].bits;
  }

  // The first solution can be the real records themselves; adding the null combination then gives
  // another one with the same CRC32.
  for (uint64_t bits : {wanted.bits, wanted.bits ^ null_combination}) {
    SizePairs sums = base;
    for (unsigned var = 0; var < vars; ++var) {
      if (bits >> var & 1) flip(sums, var);
    }
    const SizePairs forged = records_of(sums);
    if (forged == real) continue;
    for (const auto& r : forged) {
      if (r.first >> 63 != 0 || r.second >> 63 != 0) throw std::logic_error("forged record above 2^63");
    }
    if (sums.back() != real_sums.back() || chained_crc_of_sums(sums) != chained_crc_of_sums(real_sums)) {
      throw std::logic_error("forged records do not collide");
    }
    return forged;
  }
  throw std::invalid_argument("no colliding index records other than the real ones");
}

uint64_t offset_of(const StreamLayout& l, Field f, size_t block) {
  const BlockLayout* b = block < l.blocks.size() ? &l.blocks[block] : nullptr;
  // Throws only when a block field is asked for, so that stream fields can still be found in a
  // stream without blocks.
  auto need_block = [b]() -> const BlockLayout& {
    if (b == nullptr) throw std::out_of_range("no such block");
    return *b;
  };
  switch (f) {
    case Field::HeaderMagic: return l.header_offset;
    case Field::HeaderFlags0: return l.header_offset + 6;
    case Field::HeaderCheckType: return l.header_offset + 7;
    case Field::HeaderCrc: return l.header_offset + 8;
    case Field::BlockHeaderSize: return need_block().header_offset;
    case Field::BlockFlags: return need_block().header_offset + 1;
    case Field::BlockFirstField: return need_block().header_offset + 2;
    case Field::BlockHeaderCrc: return need_block().header_offset + need_block().header_size - 4;
    case Field::BlockData: return need_block().data_offset;
    case Field::BlockPadding:
      if (need_block().padding_size == 0) throw std::out_of_range("block has no padding");
      return b->data_offset + b->compressed_size;
    case Field::BlockCheck: return need_block().check_offset;
    case Field::IndexIndicator: return l.index_offset;
    case Field::IndexRecordCount: return l.index_offset + 1;
    case Field::IndexCrc: return l.index_offset + l.index_size - 4;
    case Field::FooterCrc: return l.footer_offset;
    case Field::FooterBackwardSize: return l.footer_offset + 4;
    case Field::FooterFlags0: return l.footer_offset + 8;
    case Field::FooterCheckType: return l.footer_offset + 9;
    case Field::FooterMagic: return l.footer_offset + 10;
  }
  return 0;
}

uint64_t chunk_offset(const StreamLayout& l, size_t block, size_t chunk) {
  return l.blocks.at(block).data_offset + l.blocks.at(block).chunks.at(chunk).offset;
}

void refix_crc(std::vector<uint8_t>& s, const StreamLayout& l, uint64_t offset) {
  if (offset < l.header_offset + 12) {
    // The sum covers only the two flags bytes, so a patched magic does not change it.
    store_crc(s, l.header_offset + 6, l.header_offset + 8, l.header_offset + 8);
    return;
  }
  for (const BlockLayout& b : l.blocks) {
    if (offset >= b.header_offset && offset < b.header_offset + b.header_size) {
      // The size comes from the layout, so a patched size byte does not move the CRC.
      uint64_t crc_at = b.header_offset + b.header_size - 4;
      store_crc(s, b.header_offset, crc_at, crc_at);
      return;
    }
  }
  if (offset >= l.index_offset && offset < l.index_offset + l.index_size) {
    uint64_t crc_at = l.index_offset + l.index_size - 4;
    store_crc(s, l.index_offset, crc_at, crc_at);
    return;
  }
  if (offset >= l.footer_offset && offset < l.footer_offset + 12) {
    // Here the CRC comes first and covers the six bytes after it.
    store_crc(s, l.footer_offset + 4, l.footer_offset + 10, l.footer_offset);
  }
}

void patch(std::vector<uint8_t>& s, const StreamLayout& l, uint64_t offset, uint8_t value,
           bool fix_crc) {
  // at() throws std::out_of_range beyond the end. With fix_crc, a value put into a CRC field
  // itself is overwritten again.
  s.at(offset) = value;
  if (fix_crc) refix_crc(s, l, offset);
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& s, size_t n) {
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<ptrdiff_t>(std::min(n, s.size())));
}

std::vector<uint8_t> make_stream_header(uint8_t flags0, uint8_t check_type) {
  std::vector<uint8_t> h = {0xFD, '7', 'z', 'X', 'Z', 0x00, flags0, check_type, 0, 0, 0, 0};
  store_crc(h, 6, 8, 8);
  return h;
}

std::vector<uint8_t> make_block_header(const std::vector<uint8_t>& fields, int size_byte) {
  std::vector<uint8_t> h(1 + fields.size(), 0);
  for (size_t i = 0; i < fields.size(); ++i) h[1 + i] = fields[i];
  while ((h.size() + 4) % 4 != 0) h.push_back(0x00);
  // With four field bytes, the 5 bytes so far are padded to 8, and 12 / 4 - 1 = 2 is stored. A
  // given size_byte changes only this value, not the real length, and the CRC32 is taken after it
  // is set.
  h[0] = size_byte >= 0 ? static_cast<uint8_t>(size_byte) : static_cast<uint8_t>((h.size() + 4) / 4 - 1);
  h.resize(h.size() + 4);
  store_crc(h, 0, h.size() - 4, h.size() - 4);
  return h;
}

}  // namespace writer
}  // namespace unpack
