// unpack_seek.h - random access into .xz files: read any range of the
// decoded bytes by decoding only the blocks it touches, and list a file's
// streams and blocks without decoding anything.
//
// The seekable reader of the decoding library: its own static library
// (CMake target unpack::seek, which links unpack::parallel and
// unpack::decoder), and part of the shared library. The C interface
// (unpack_decoder_c.h, unpack_seek_*) offers the same.
//
// How it works: every .xz stream ends with an Index that gives each block's
// compressed size (its Unpadded Size) and its uncompressed size. Opening
// walks the file from its end: each Stream Footer, the Index before it, the
// Stream Header that the Index's sizes lead back to, and the Stream Padding
// between streams (runs of zero bytes, a multiple of four long, that may
// follow any stream, including the last). From that table any decoded
// offset maps to one block, which is decoded alone from its Block Header.
// Files of several concatenated streams read as one sequence of bytes, the
// streams' decoded bytes in file order, as `cat a.xz b.xz > c.xz` makes it.
//
// Reading: read(offset, buffer, length) decodes only the blocks the range
// touches. Every block is decoded by the container's own block code, from
// its header, with its sizes checked against its Index record and its check
// verified at its end.
//   - Sequential reading (a read that starts where the previous one ended)
//     goes on with the live block decoder and never decodes a byte twice;
//     the next blocks are decoded ahead on worker threads, within the
//     memory budget, while the caller consumes.
//   - Other reads decode whole blocks into a cache (or, for a block larger
//     than the budget, decode it from its start up to the range); a range
//     that spans several blocks is decoded on several threads, the blocks
//     that it covers whole straight into the caller's buffer.
//   - Cost inside one block: reading at offset X of a block decodes the
//     block from its start, so a file of one large block (what
//     single-threaded encoders write) costs, for a read at X, the decoding
//     of X bytes (or of the whole block when it fits the budget and is
//     cached); files cut into blocks (multi-threaded encoders) cost one
//     block per random read.
//
// Damage: a damaged block fails only the reads that touch it, with the
// status of its fault; every other block stays readable. A block is known
// damaged once decoding has met the damage: a read of a block's beginning
// may succeed while damage further on has not been decoded yet; the bytes
// it returns are exactly what a streaming decode delivers there. An Index
// that disagrees with its blocks (a lying Index) fails the reads of the
// blocks it lies about with CorruptData: never wrong bytes, never a read
// outside the file.
//
// Memory per open reader: the tables (40 bytes per block, 64 per stream),
// about 260 KiB of decoders and buffers, one dictionary of at most
// dictionary_cap for the live decoder, the cache and read-ahead, which
// stay within memory_budget (64 MiB by default), and about 30 KiB per
// worker thread.
//
// Threads: worker threads start when the first block is handed to them and
// stop in close. The read callback is only ever called on the caller's
// thread, during an open or a read call (or block_header), never from a
// worker and never after the call returned; workers get bytes already read.
// One reader is used by one thread at a time; separate readers are
// independent.
//
// Like the rest of the library it never throws, never prints and never
// aborts on bad input.
#ifndef UNPACK_SEEK_H
#define UNPACK_SEEK_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Reads exactly `length` bytes at `offset` of the file into `buffer`;
// true on success, false on any failure (an I/O error, fewer bytes than
// asked for), which the reader reports as DecodeStatus::ReadError.
using ReadAt = bool (*)(void* context, uint64_t offset, uint8_t* buffer, size_t length);

// Settings of a SeekReader. Zero in a field means its default, so a record
// filled with zeros gives the defaults.
struct SeekOptions {
  // Worker threads. 0: as many as CPUs in the process's affinity mask
  // (available_cpus). 1: none, everything on the caller's thread.
  uint32_t threads;
  // Bytes that the cache of decoded blocks and the read-ahead (compressed
  // bytes of blocks handed to workers) may hold together. 0: 64 MiB
  // (default_seek_budget). Blocks larger than the budget are never cached:
  // they are decoded from their start into the caller's buffer.
  // Sequential reading keeps every worker busy only when the budget holds
  // a block (decoded and compressed) per worker and one more: with 64 MiB
  // one 24 MiB block decodes ahead, so 8 threads read such a file at a
  // third of the block-parallel decoder's speed; about 320 MiB keeps pace.
  uint64_t memory_budget;
  // Largest dictionary a block may ask for; larger ones fail the reads of
  // that block with MemoryLimitExceeded. 0: 64 MiB (67108864).
  uint32_t dictionary_cap;
};

constexpr uint64_t default_seek_budget = uint64_t{64} << 20;

// Numbering: stream and block indexes count from 0 (people count from 1:
// unpack-seek --list shows index + 1). File offsets count from the file's
// first byte; decoded offsets count the decoded bytes of all streams in
// file order.

// A stream of the file.
struct SeekStream {
  uint64_t compressed_offset;    // file offset of its Stream Header
  uint64_t compressed_size;      // Stream Header through Stream Footer
  uint64_t uncompressed_offset;  // decoded offset of its first decoded byte
  uint64_t uncompressed_size;
  uint64_t padding;              // bytes of Stream Padding that follow it
  uint64_t first_block;          // index (from 0) of its first block
  uint64_t block_count;
  uint32_t check;                // check type ID, 0 to 15
};

// A block of the file, as its stream's Index describes it. unpack-seek
// --list shows these offsets as its file offsets, and as stream offsets
// the same less its stream's compressed_offset and uncompressed_offset.
struct SeekBlock {
  uint64_t compressed_offset;    // file offset of its Block Header
  uint64_t uncompressed_offset;  // decoded offset of its first decoded byte
  uint64_t unpadded_size;        // Block Header + compressed data + Check field
  uint64_t uncompressed_size;
  uint64_t stream;               // index (from 0) of its stream
};

// What a Block Header says.
struct SeekBlockHeader {
  uint32_t header_size;        // bytes of the Block Header, 12 to 1024
  uint32_t filter_count;       // 1 (LZMA2) or 2 (a branch converter, then LZMA2)
  uint64_t filters[2];         // Filter IDs in chain order (0x04..0x09 converters, 0x21 LZMA2)
  uint32_t dictionary_size;    // from the LZMA2 properties byte
  uint64_t compressed_size;    // as the header declares it; all ones when absent
  uint64_t uncompressed_size;  // as the header declares it; all ones when absent
};

class UNPACK_API SeekReader {
 public:
  // Opens a file of `file_size` bytes read through read_at: walks it from
  // its end and checks every Stream Footer (its CRC32, its magic), every
  // Index (its CRC32, its length against the footer's Backward Size, its
  // records' sizes fitting the bytes before it exactly), every Stream
  // Header (its magic, its CRC32, its flags equal to the footer's) and the
  // Stream Padding (zero bytes, a multiple of four). Reads nothing of the
  // blocks. On success stores the reader in *reader and returns Ok;
  // otherwise stores null and returns BadFormat (the file does not begin
  // with the .xz magic), CorruptData (a damaged or inconsistent footer,
  // Index, header or padding; a file too short for a stream),
  // UnsupportedOptions (reserved Stream Flags bits), OutOfMemory or
  // ReadError.
  static DecodeStatus open(ReadAt read_at, void* context, uint64_t file_size,
                           const SeekOptions& options, SeekReader** reader);
  // The same over an open file descriptor of a regular file or a block
  // device, read with pread (size from fstat, or the device's size). The
  // descriptor stays the caller's and must stay open until close; its file
  // offset is not used. ReadError for anything that cannot be read at any
  // offset (a pipe, a terminal, a socket).
  static DecodeStatus open_fd(int fd, const SeekOptions& options, SeekReader** reader);
  // Stops the workers (a block being decoded is finished first) and
  // releases everything. Accepts null.
  static void close(SeekReader* reader);

  // The file's decoded size (all streams), and the tables.
  uint64_t size() const;
  uint64_t stream_count() const;
  uint64_t block_count() const;  // all streams
  // Fill `out` for the stream / block at `index` (from 0); false (out
  // unchanged) when there is no such index.
  bool stream(uint64_t index, SeekStream& out) const;
  bool block(uint64_t index, SeekBlock& out) const;
  // Reads the header of the block at `index` (from 0), and nothing else, and tells what it
  // says: Ok; BadBuffers for no such block; CorruptData (a damaged
  // header, or one that does not fit the block's Index record),
  // UnsupportedOptions (a filter chain this decoder cannot decode), or
  // ReadError.
  DecodeStatus block_header(uint64_t index, SeekBlockHeader& out);

  // Decodes the bytes at decoded offsets [offset, offset + length) into
  // buffer and stores in `done` how many it wrote.
  //   Ok: every byte that exists was written; done < length only when the
  //     range passes the end (a range wholly past the end: done = 0, Ok).
  //   Any other status: the range touched a block that failed
  //     (CorruptData, UnsupportedOptions, MemoryLimitExceeded, OutOfMemory,
  //     ReadError); the first `done` bytes were written: those of the
  //     blocks before the failed one are verified, those of the failed
  //     block are what decoding gave before it met the damage (like a
  //     streaming decoder's output before an error: not verified, to be
  //     treated as suspect). The buffer after them is unspecified. The
  //     failure belongs to that block: reads elsewhere still work.
  //   BadBuffers: buffer is null while length is not 0; nothing is done.
  // Blocks with a check type other than None, CRC32 and CRC64 are decoded
  // without verification.
  DecodeStatus read(uint64_t offset, uint8_t* buffer, size_t length, size_t& done);

  SeekReader(const SeekReader&) = delete;
  SeekReader& operator=(const SeekReader&) = delete;

 protected:
  SeekReader() = default;
  ~SeekReader() = default;
};

}  // namespace unpack

#endif  // UNPACK_SEEK_H
