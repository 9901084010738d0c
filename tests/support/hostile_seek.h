// Hostile inputs for the random-access reader, each a small file made with
// the writer and named for the fault it once caused: an Index record that
// says a block is empty, a range that ends inside a damaged block, a record
// claiming 2^40 bytes, a 4 GiB dictionary, the smallest .xz file, a Block
// Header whose Compressed Size disagrees with its record. With each, the
// reads that showed the fault and what they must give, through the public
// interface only (open, read, the tables), so that the rows outlive any
// rework of the reader's insides.
//
// One table for everyone: the seek reader's tests and the C interface's run
// every row, unpack-seek's tests run the files, and fuzz_make_seeds writes
// each row into fuzz/regressions/seek/, which the suite replays through the
// fuzz target's checks.
#ifndef UNPACK_WRITER_HOSTILE_SEEK_H
#define UNPACK_WRITER_HOSTILE_SEEK_H

#include <cstdint>
#include <string>
#include <vector>

#include "unpack_decoder.h"

namespace unpack {
namespace writer {

// One read of a hostile file and its outcome in each verification mode:
// the status, and exactly the bytes it gives (done is their count).
struct HostileRead {
  uint64_t offset;
  uint64_t length;
  DecodeStatus status;  // verified (the default)
  std::vector<uint8_t> bytes;
  DecodeStatus unverified_status;
  std::vector<uint8_t> unverified_bytes;
};

struct HostileSeekFile {
  std::string name;  // the fault, as a file name
  std::vector<uint8_t> file;
  uint64_t size;  // the decoded size the reader finds (its Index's)
  // Every stream's check is one the library verifies; false when a reader
  // must warn that it does not.
  bool checks_verified;
  std::vector<HostileRead> reads;
};

std::vector<HostileSeekFile> hostile_seek_files();

}  // namespace writer
}  // namespace unpack

#endif
