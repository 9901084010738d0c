// unpack_checkpoint.h - checkpoint indexes: random access and parallel
// decoding inside the blocks of .xz files, single-block files above all.
//
// The checkpoint layer of the decoding library: its own static library
// (CMake target unpack::checkpoint, which links unpack::decoder), and part
// of the shared library. unpack_decoder_c.h offers the same in C
// (unpack_checkpoint_*).
//
// Why: LZMA2 restarts its range coder at every chunk (at most 2 MiB of
// output), so decoding can resume at a chunk start from a few KiB of state
// (the model's estimates, its history and distances, the branch
// converter's counters) and from the bytes before that place that the
// following output actually refers to, which are few: matches reach back at
// most a dictionary, and only some bytes of it. A checkpoint index holds
// such resumable states (checkpoints) at chunk starts inside the file's
// large blocks, so that a reader can start decoding near any offset, and
// many readers can decode one block's stretches at the same time.
//
// Building: one pass decodes the whole file, exactly as a plain decode does
// (every check verified; a damaged file fails the build), and records
// checkpoints as it goes. Blocks larger than the spacing get checkpoints;
// block starts need none. Where they go:
//   - by default within a size budget: the index holds at most 5 % of the
//     .xz file's size (budget_percent), with checkpoints as close together
//     as the budget allows, and never closer than one per 8 MiB of output;
//   - or at a fixed spacing (every), whatever size that gives.
// The pass costs about a plain serial decode and needs the dictionary,
// what the index holds and a few MiB more (a bit per byte of the
// dictionary among them).
//
// The index file (FORMAT.md in the source tree, decoder/checkpoint, gives
// it byte for byte) is versioned; it is bound to the .xz file it describes
// by the file's size, its decoded size, a CRC64 of its Indexes and Stream
// Footers and, for each block it covers, the block's place, sizes and
// Check field; every part of it carries a CRC32, and each checkpoint's
// payload (its state, and its history bytes as ranges) is LZMA2-compressed
// data that the library's own decoder reads. Readers never trust it: a
// stretch decoded from a checkpoint is checked piece by piece (a CRC32 of
// each MiB of a block's output) before its bytes are handed out, and at
// every checkpoint it passes its decoder's state must equal the one
// recorded there; an index that does not fit the file is set aside.
//
// Like the rest of the library it never throws, never prints and never
// aborts on bad input; one build uses one thread.
#ifndef UNPACK_CHECKPOINT_H
#define UNPACK_CHECKPOINT_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Reads exactly `length` bytes at `offset` of the file into `buffer`;
// true on success, false on any failure (the same type as in
// unpack_seek.h).
using ReadAt = bool (*)(void* context, uint64_t offset, uint8_t* buffer, size_t length);

// Called as the pass goes on, with the compressed bytes decoded so far and
// in all; returning false cancels the build (DecodeStatus::Cancelled).
using CheckpointProgress = bool (*)(void* context, uint64_t done, uint64_t total);

// Settings of a build. Zero in a field means its default, so a record
// filled with zeros gives the defaults.
struct CheckpointOptions {
  // The index's size at most, in percent of the .xz file's size. 0: 5.
  double budget_percent;
  // Fixed spacing in decoded bytes (at least 1 MiB): a checkpoint at the
  // first chunk start at or after every multiple of it inside each block,
  // whatever the index's size; budget_percent is then not used. 0: spacing
  // from the budget.
  uint64_t every;
  // Largest dictionary a block may declare. 0: 64 MiB (67108864).
  uint32_t dictionary_cap;
};

constexpr double default_checkpoint_budget_percent = 5.0;
// The closest spacing that the budget may choose.
constexpr uint64_t min_checkpoint_spacing = uint64_t{8} << 20;

// What a build made.
struct CheckpointReport {
  uint64_t index_size;    // bytes of the index
  uint64_t xz_size;       // of the .xz file
  uint64_t decoded_size;  // of the .xz file
  uint64_t checkpoints;
  uint64_t blocks;              // of the file
  uint64_t blocks_with_checkpoints;
  uint64_t largest_stretch;     // decoded bytes from a restart point to the next
  uint64_t history_bytes;       // history bytes that the checkpoints hold in all
};

// Builds the index of the file read through read_at (file_size bytes) and
// hands it over in *index (allocated with malloc; release it with
// free_checkpoint_index) of *index_size bytes. progress may be null.
// report, when not null, is filled on success.
// Ok; or what a streaming decode of the file gives (BadFormat,
// CorruptData, UnsupportedOptions, MemoryLimitExceeded, OutOfMemory; blocks
// with a check type other than None, CRC32 and CRC64 are decoded without
// verification, as a streaming decode does after its warning), ReadError,
// Cancelled;
// BadBuffers for a null read_at, index or index_size, or options out of
// range (a budget below 0 or above 100, every below 1 MiB).
UNPACK_API DecodeStatus build_checkpoint_index(ReadAt read_at, void* context, uint64_t file_size,
                                               const CheckpointOptions& options,
                                               CheckpointProgress progress, void* progress_context,
                                               uint8_t** index, size_t* index_size,
                                               CheckpointReport* report);

// The same for the file at xz_path, written to index_path through a
// temporary file beside it and a rename, so that an interrupted build
// leaves no half index (and an existing index_path stays as it was until
// the new one replaces it). ReadError when xz_path cannot be read,
// WriteError when the index cannot be written.
UNPACK_API DecodeStatus build_checkpoint_file(const char* xz_path, const char* index_path,
                                              const CheckpointOptions& options,
                                              CheckpointProgress progress, void* progress_context,
                                              CheckpointReport* report);

// Releases an index from build_checkpoint_index. Accepts null.
UNPACK_API void free_checkpoint_index(uint8_t* index);

}  // namespace unpack

#endif  // UNPACK_CHECKPOINT_H
