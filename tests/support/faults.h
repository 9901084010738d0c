// Fault injection for hostile streams: edit one byte of a written stream
// with or without fixing the CRC32 that covers it, find the fields a test
// wants to damage, truncate, and build headers by hand.
#ifndef UNPACK_WRITER_FAULTS_H
#define UNPACK_WRITER_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "stream_writer.h"

namespace unpack {
namespace writer {

enum class Field {
  HeaderMagic,        // Stream Header offset 0
  HeaderFlags0,       // first Stream Flags byte (reserved)
  HeaderCheckType,    // second Stream Flags byte
  HeaderCrc,
  BlockHeaderSize,    // the size byte of block `block`
  BlockFlags,
  BlockFirstField,    // the byte after Block Flags (a size field or the first Filter Flags)
  BlockHeaderCrc,
  BlockData,          // first byte of the LZMA2 data
  BlockPadding,       // first Block Padding byte (only if the block has padding)
  BlockCheck,
  IndexIndicator,
  IndexRecordCount,
  IndexCrc,
  FooterCrc,
  FooterBackwardSize,
  FooterFlags0,
  FooterCheckType,
  FooterMagic,
};

// Offset of a field in a stream described by layout.
uint64_t offset_of(const StreamLayout& layout, Field field, size_t block = 0);

// Offset of chunk `chunk`'s control byte in block `block`.
uint64_t chunk_offset(const StreamLayout& layout, size_t block, size_t chunk);

// Recomputes the CRC32 of the structure that holds offset (Stream Header,
// a Block Header, the Index or the Stream Footer). Block data is covered by
// the Check, which is not recomputed.
void refix_crc(std::vector<uint8_t>& stream, const StreamLayout& layout, uint64_t offset);

// stream[offset] = value; then refix_crc when fix_crc is true.
void patch(std::vector<uint8_t>& stream, const StreamLayout& layout, uint64_t offset,
           uint8_t value, bool fix_crc);
inline void patch(std::vector<uint8_t>& stream, const StreamLayout& layout, Field field,
                  uint8_t value, bool fix_crc, size_t block = 0) {
  patch(stream, layout, offset_of(layout, field, block), value, fix_crc);
}

// The first n bytes.
std::vector<uint8_t> truncated(const std::vector<uint8_t>& stream, size_t n);

// A 12-byte Stream Header with the given flags bytes and a correct CRC32.
std::vector<uint8_t> make_stream_header(uint8_t flags0, uint8_t check_type);

// Index records (Unpadded Size, Uncompressed Size) that differ from `real`
// (three records or more) but that an index check made of wrapping 64-bit
// sums and a CRC32 chained over the sums after each record cannot tell from
// them: the same sums and the same CRC32, found by solving the CRC32's
// linear equations over GF(2). With wrap_sums two records near 2^63 make
// the sums pass 2^64 on the way; without, every partial sum stays between 0
// and the real totals, which must then be a few KiB or more to leave enough
// free bits. Every record stays below 2^63, as the format requires. Throws
// std::invalid_argument when no such records are found.
std::vector<std::pair<uint64_t, uint64_t>> forge_index_records(
    const std::vector<std::pair<uint64_t, uint64_t>>& real, bool wrap_sums);

// A Block Header from its fields (flags byte onward, without the size byte
// and CRC32): the size byte is derived (fields padded with zeros to a
// multiple of four) unless size_byte is given, and a correct CRC32 ends it.
std::vector<uint8_t> make_block_header(const std::vector<uint8_t>& fields, int size_byte = -1);

}  // namespace writer
}  // namespace unpack

#endif
