// The walk of a whole .xz file from its end, without decoding any block:
// each Stream Footer, the Index before it, the Stream Header that the
// Index's sizes lead back to, and the Stream Padding between streams. The
// result is the table of the file's streams and blocks and a digest of its
// Indexes and footers, which tells a file from another or from a changed
// copy of itself wherever its blocks' sizes or checks' places differ.
//
// Every structure is checked by the container's own code (the footer
// checks, the Index reader through begin_index, the Stream Header), exactly
// as a streaming decode checks them.
#ifndef UNPACK_CONTAINER_FILE_WALK_H
#define UNPACK_CONTAINER_FILE_WALK_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Reads exactly `length` bytes at `offset` of the file into `buffer`; true
// on success, false on any failure. (The same type as in unpack_seek.h.)
using ReadAt = bool (*)(void* context, uint64_t offset, uint8_t* buffer, size_t length);

struct WalkedStream {
  uint64_t compressed_offset;  // of its Stream Header
  uint64_t compressed_size;    // Stream Header through Stream Footer
  uint64_t index_offset;       // of its Index Indicator
  uint64_t padding;            // bytes of Stream Padding after it
  uint64_t uncompressed_offset;
  uint64_t uncompressed_size;
  uint64_t first_block;
  uint64_t block_count;
  uint32_t check_id;
};

struct WalkedBlock {
  uint64_t compressed_offset;  // of its Block Header
  uint64_t unpadded_size;      // the Index record's two sizes
  uint64_t uncompressed_offset;
  uint64_t uncompressed_size;
  uint32_t stream;
  uint32_t check_id;
  // The block's bytes in the file (Block Padding included) and the offset
  // of its Check field.
  uint64_t length() const { return (unpadded_size + 3) & ~uint64_t{3}; }
  uint64_t check_offset() const;
};

struct FileLayout {
  uint64_t file_size;
  uint64_t decoded_size;
  // CRC64 chained over the bytes of every stream's Index (Indicator through
  // CRC32) and Stream Footer, from the last stream to the first.
  uint64_t index_digest;
  WalkedStream* streams;  // in file order
  uint64_t stream_count;
  WalkedBlock* blocks;  // in file order
  uint64_t block_count;

  // Walks the file: Ok, or BadFormat (it does not begin with the .xz magic),
  // CorruptData (a damaged or inconsistent footer, Index, header or
  // padding; a file too short for a stream), UnsupportedOptions (reserved
  // Stream Flags bits), OutOfMemory or ReadError. Releases what it held
  // before; on failure the tables are empty.
  DecodeStatus walk(ReadAt read_at, void* context, uint64_t file_size);
  void release();
  // The block that holds decoded offset `offset` (block_count when none).
  uint64_t find_block(uint64_t offset) const;
};

}  // namespace unpack

#endif
