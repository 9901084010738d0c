// The reader of checkpoint indexes, which trusts nothing in them: open
// checks the header, the tables' CRC32s, that every record fits the .xz
// file as its walk found it (container/file_walk.h) and fits the others;
// load checks a payload's CRC32, its decoded size, its state image against
// the state digest and its history ranges against the block's window.
// Decoding from a checkpoint then checks the output piece by piece
// (stretch_decoder.h).
//
// This is the interface through which the random-access layer reads a file
// with its index: open the index once over the file's layout (and, before
// relying on a block's record, verify_block), then read ranges of a block
// with a StretchDecoder. An open index never changes: any number of
// threads may read through it at once.
#ifndef UNPACK_CHECKPOINT_INDEX_READER_H
#define UNPACK_CHECKPOINT_INDEX_READER_H

#include <cstddef>
#include <cstdint>

#include "checkpoint/index_format.h"
#include "container/file_walk.h"
#include "unpack_decoder.h"

namespace unpack {

// What open makes of an index, for the caller to tell its user: only
// Usable gives an index; with the others the file is read without one.
enum class IndexVerdict : uint32_t {
  Usable = 0,
  NotAnIndex = 1,    // it does not begin with the checkpoint index magic
  NewerVersion = 2,  // a format version this reader does not know
  Damaged = 3,       // cut short, a check that fails, or records that contradict themselves
  OtherFile = 4,     // it describes another file, or this one before it changed
  OutOfMemory = 5,
};

// Where decoding resumes at a checkpoint: the layers' states and the
// payload that holds the history (for_each_history_range walks it; load
// checked it).
struct StretchStart {
  ChunkStartState chunk;
  FilterStartState filter;
  const uint8_t* payload;
  size_t payload_size;
  uint64_t window;  // the block's dictionary size
};

struct CheckpointIndex {
  IndexHeader header;
  uint8_t* data;  // a copy of the whole index
  size_t size;
  IndexedBlock* blocks;  // header.block_records
  CheckpointEntry* checkpoints;  // header.checkpoint_records

  // Opens the index in data[0, size) (copied) for the file whose layout is
  // given. *out is null unless the verdict is Usable.
  static IndexVerdict open(const uint8_t* data, size_t size, const FileLayout& layout,
                           CheckpointIndex** out);
  static void close(CheckpointIndex* index);

  uint64_t piece_size() const { return uint64_t{1} << header.piece_log2; }
  // The record of the file's block `block`, or null when the index has
  // none for it (the block is then read from its start).
  const IndexedBlock* find_block(uint64_t block) const;
  // The number of the block record's checkpoint to start a read of its
  // output offset `offset` from: the last at or before it; the record's
  // first_checkpoint - 1 when there is none (start at the block's start).
  int64_t checkpoint_before(const IndexedBlock& block, uint64_t offset) const;
  // Reads a block's Check field from the .xz file: Usable when it is the
  // one the index was built with, OtherFile when the block changed (same
  // sizes, other contents). When the read itself fails, read_failed is set
  // and nothing is known (the verdict is then Damaged).
  IndexVerdict verify_block(const IndexedBlock& block, ReadAt read_at, void* context, bool& read_failed) const;
  // Decompresses and checks checkpoint k's payload into `payload` (grown
  // as needed, the caller's to free): Ok, CorruptData (the index is
  // damaged or forged) or OutOfMemory. `start` points into the payload.
  // The index does not change: threads may load from one index at once.
  DecodeStatus load(uint32_t k, StretchStart& start, uint8_t*& payload, size_t& payload_capacity) const;
};

}  // namespace unpack

#endif
