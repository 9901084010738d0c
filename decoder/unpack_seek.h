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
//     and reading that skips forward keep the next blocks decoding ahead on
//     worker threads while the caller consumes: as many as keep every
//     worker busy, within the memory budget.
//   - A range that spans several blocks is decoded on several threads, the
//     blocks that it covers whole straight into the caller's buffer; the
//     others are decoded whole into a cache (or, for a block larger than
//     the budget, by one decoder on the caller's thread).
//   - Cost inside one block: reading at offset X of a block decodes the
//     block from its start, so a file of one large block (what
//     single-threaded encoders write) costs, for a read at X, the decoding
//     of X bytes (and, verified, of the rest of the block: see below);
//     files cut into blocks (multi-threaded encoders) cost one block per
//     random read.
//
// Verification (set_verification). The check that proves a block's bytes
// stands at the block's end, so a range that ends inside a block proves
// nothing by itself. The rule:
//   - Verified (the default): a read returns Ok only when every block it
//     touched has been decoded to its end, with its sizes equal to its
//     Index record's and its check matched (CRC32, CRC64, SHA-256; blocks
//     with other check IDs get their sizes checked). A read that
//     fails returns the bytes of the blocks before the failed one, and
//     nothing of that block. Cost: at most one block more than the range
//     needs, paid once per block: a block held in the cache, or one decoded
//     to its end before, costs nothing more; a block larger than the budget
//     is decoded once to its end to prove it, then again up to each range
//     (reading such a block from its start to its end costs two decodes).
//   - Unverified: a read gives the bytes of the range as decoding delivers
//     them, without decoding past the range; a block is verified only when
//     the range reaches its end. Damage before the range's end still fails
//     the read (with the bytes before the damage, as a streaming decoder
//     gives them). For callers that verify otherwise, or read a block to
//     its end anyway (a whole file, in order).
// A read touches every block whose bytes it includes, every empty block
// at an offset inside [offset, offset + length) and, when the range reaches
// the end of the file, the empty blocks there: an Index record that says a
// block is empty is checked like any other. The outcome of a read depends
// only on the file, the range and the verification mode: not on the
// threads, the budget or the reads before it (a transient OutOfMemory or
// ReadError aside).
//
// Damage: a damaged block fails only the reads that touch it, with the
// status of its fault; every other block stays readable. An Index that
// disagrees with its blocks (a lying Index) fails the reads of the blocks
// it lies about with CorruptData: never wrong bytes, never a read outside
// the file.
//
// Memory per open reader: the tables (40 bytes per block, 64 per stream),
// about 260 KiB of decoders and buffers, one dictionary of at most
// dictionary_cap for the live decoder, the cache and read-ahead, which
// stay within the memory budget (by default sized from the file's blocks:
// see SeekOptions), and about 30 KiB per worker thread. Blocks decoded
// ahead of a sequential read are never more than the workers can use: one
// per worker and one more.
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
  // bytes of blocks handed to workers) may hold together. Blocks larger
  // than the budget are never cached: they are decoded from their start
  // into the caller's buffer. 0: chosen at open from the file's largest
  // block (decoded and compressed), room for one per worker and two more,
  // so that sequential and forward-skipping reads keep every worker busy:
  // at least default_seek_budget (64 MiB), at most seek_budget_ceiling
  // (1 GiB) and at most default_memory_budget (a quarter of physical
  // memory, within the process's limits). memory_budget() tells the choice.
  uint64_t memory_budget;
  // Largest dictionary a block may ask for; larger ones fail the reads of
  // that block with MemoryLimitExceeded. 0: 64 MiB (67108864).
  uint32_t dictionary_cap;
};

constexpr uint64_t default_seek_budget = uint64_t{64} << 20;
constexpr uint64_t seek_budget_ceiling = uint64_t{1} << 30;

// What a read proves before it returns Ok (see "Verification" above).
enum class SeekVerification : uint32_t {
  Verified = 0,    // every block touched decoded to its end and checked
  Unverified = 1,  // the range as decoded; a block checked when the range reaches its end
};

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
  // The memory budget in force (the one given, or the one chosen at open).
  uint64_t memory_budget() const;
  // Verified (the default) or Unverified, for the reads that follow.
  void set_verification(SeekVerification mode);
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
  //     Verified (the default): every block the range touched was decoded
  //     to its end and checked (see "Verification" above).
  //   Any other status: the range touched a block that failed
  //     (CorruptData, UnsupportedOptions, MemoryLimitExceeded, OutOfMemory,
  //     ReadError); the first `done` bytes were written: those of the
  //     blocks before the failed one (verified when the mode is) and,
  //     Unverified only, the bytes of the failed block that decoding gave
  //     before it met the damage (like a streaming decoder's output before
  //     an error: suspect). The buffer after them is unspecified. The
  //     failure belongs to that block: reads elsewhere still work.
  //   BadBuffers: buffer is null while length is not 0; nothing is done.
  // Blocks with a check type other than None, CRC32, CRC64 and SHA-256
  // have their sizes checked but not their check: a caller should warn, as
  // unpack does (SeekStream::check tells each stream's type).
  DecodeStatus read(uint64_t offset, uint8_t* buffer, size_t length, size_t& done);

  SeekReader(const SeekReader&) = delete;
  SeekReader& operator=(const SeekReader&) = delete;

 protected:
  SeekReader() = default;
  ~SeekReader() = default;
};

// ---------------------------------------------------------------------------
// Salvage: nothing that can be recovered is lost.
//
// A Salvager reads a damaged .xz file and gives back, as one sequence of
// bytes read in order, everything of its decoded contents that decodes and
// verifies, each block at its place; the bytes of a damaged block become
// zeros of its recorded size or, where its size is unknown, its decoded
// prefix (unverified). Every damaged range is listed with where it stands
// in the output and in the file.
//
// How blocks are found: when the file's Indexes and footers are sound (the
// open of a SeekReader succeeds), every block is placed by its Index record
// and decoded on the workers as a SeekReader does (verified, whole blocks),
// and a damaged block's size is its record's. When they are damaged or
// missing (a download cut short, a damaged tail), the file is walked
// forward from its start instead: Stream Header, then Block Headers, which
// carry their own CRC32, each block decoded to its end and verified. A
// damaged block whose header gives its Compressed Size is stepped over; one
// without it, or a damaged header, is followed by a scan for the next
// plausible Block Header (its CRC32 right), Stream Footer or Stream Header.
// Sizes then come from the Block Headers (Uncompressed Size), or are
// unknown.
//
// Use: open (or open_fd), then read until a read gives fewer bytes than
// asked for, writing what it gives; damage_count and damage tell the
// damaged ranges found so far (they grow as reading goes on); close. A file
// lost nothing when, at the end, damage_count is 0. For example, from C
// (unpack_salvage_*), Python's unpack.salvage(path, out) is:
//
//   unpack_salvager *s; uint8_t buf[1 << 20]; size_t done;
//   unpack_salvage_open_fd(fd, NULL, &s);         // UNPACK_OK, or not .xz
//   do {
//     if (unpack_salvage_read(s, buf, sizeof buf, &done) != UNPACK_OK) break;  // out of memory
//     write(out_fd, buf, done);
//   } while (done == sizeof buf);
//   for (uint64_t i = 0; i < unpack_salvage_damage_count(s); ++i) { unpack_salvage_damage_info(s, i, &d); ... }
//   unpack_salvage_close(s);
//
// Memory: a SeekReader's, with its budget; the forward walk holds one
// verified block up to the budget before giving it out, and decodes a
// larger one twice (once to verify it, once to give it). Threads and the
// read callback: as for SeekReader.

// One damaged range.
struct SalvageDamage {
  uint64_t uncompressed_offset;  // where what stands for it begins in the salvaged bytes
  uint64_t uncompressed_size;    // how many bytes stand for it there
  uint64_t compressed_offset;    // the file bytes that could not be used
  uint64_t compressed_size;
  DecodeStatus status;           // the fault: CorruptData, UnsupportedOptions,
                                 // MemoryLimitExceeded, ReadError
  // True: the size is the block's (its record's or its header's) and the
  // bytes are zeros. False: its size is unknown; the bytes are what
  // decoding gave before the damage (none for a damaged header, or for
  // bytes that are no block at all).
  bool size_known;
};

class UNPACK_API Salvager {
 public:
  // Opens `file_size` bytes read through read_at: Ok, or BadFormat (the
  // file does not begin with the .xz magic), OutOfMemory, ReadError (its
  // first bytes cannot be read); BadBuffers when read_at or salvager is
  // null. Damage anywhere else is no reason to fail.
  static DecodeStatus open(ReadAt read_at, void* context, uint64_t file_size, const SeekOptions& options,
                           Salvager** salvager);
  // The same over a descriptor, as SeekReader::open_fd.
  static DecodeStatus open_fd(int fd, const SeekOptions& options, Salvager** salvager);
  static void close(Salvager* salvager);

  // Ok when the Indexes placed the blocks; otherwise what was wrong with
  // them (the status of SeekReader::open), and the blocks are found by
  // walking forward.
  DecodeStatus index_status() const;
  // The next salvaged bytes into buffer: Ok, with done < length only at the
  // end (done = 0 after it). OutOfMemory: nothing more can be done now.
  // BadBuffers: buffer is null while length is not 0.
  DecodeStatus read(uint8_t* buffer, size_t length, size_t& done);
  uint64_t damage_count() const;
  // Fills `out` for damaged range number `index`, in file order; false
  // when there is no such range.
  bool damage(uint64_t index, SalvageDamage& out) const;

  Salvager(const Salvager&) = delete;
  Salvager& operator=(const Salvager&) = delete;

 protected:
  Salvager() = default;
  ~Salvager() = default;
};

}  // namespace unpack

#endif  // UNPACK_SEEK_H
