// Check of the checkpoint index reader (decoder/checkpoint) against the
// streaming decoder, shared by the fuzz target and the tests: an index,
// whatever its bytes, opens only when it fits the file, and reads through
// it give the file's own bytes or an error, never other bytes.
//
// The reference: each block of the file decoded from its header by the
// container's block code; a block counts as known when its decoded bytes
// match its stored Check field (so that a mutated .xz, which the fuzzing
// build decodes without checks, proves nothing). Reads (chosen by the fuzz
// bytes) of known blocks through the index must give, for the bytes they
// say are done, exactly the reference's bytes; the reader reads only
// inside the file.
//
// Input layout: byte 0: number of reads (low 3 bits); four bytes per read
// (two for the offset as a fraction of the file's decoded size, two for
// the length, in 64-byte units); four bytes, little-endian, the .xz file's
// size; the .xz file; the index.
#ifndef UNPACK_FUZZ_CHECKPOINT_CHECK_H
#define UNPACK_FUZZ_CHECKPOINT_CHECK_H

#include <cstring>
#include <string>
#include <vector>

#include "checkpoint/index_reader.h"
#include "checkpoint/stretch_decoder.h"
#include "container/checks.h"
#include "container/file_walk.h"
#include "container/stream_state.h"

namespace unpack {
namespace fuzz {

// Blocks beyond this many decoded bytes are not used (a fuzzed Index can
// promise anything).
constexpr uint64_t checkpoint_block_cap = uint64_t{8} << 20;

struct CheckedFile {
  const uint8_t* bytes;
  size_t size;
  std::string fault;
};

inline bool read_checked_file(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto* f = static_cast<CheckedFile*>(context);
  if (offset > f->size || length > f->size - offset) {
    f->fault = "a read outside the file: " + std::to_string(length) + " bytes at " + std::to_string(offset);
    return false;
  }
  if (length != 0) std::memcpy(buffer, f->bytes + offset, length);
  return true;
}

// Block `b` decoded alone; empty unless its check matches (CRC32 or CRC64).
inline std::vector<uint8_t> known_block(const CheckedFile& file, const WalkedBlock& b) {
  std::vector<uint8_t> out;
  if ((b.check_id != 1 && b.check_id != 4) || b.uncompressed_size > checkpoint_block_cap) return out;
  StreamDecoderRecord* d = static_cast<StreamDecoderRecord*>(StreamDecoder::create(DictionaryMode::Dynamic, 64u << 20));
  if (d == nullptr) return out;
  d->begin_block(b.check_id);
  out.resize(static_cast<size_t>(b.uncompressed_size) + 1);
  DecodeBuffers buffers = {file.bytes + b.compressed_offset, 0, static_cast<size_t>(b.length()), out.data(), 0,
                           out.size()};
  const DecodeStatus s = d->step(buffers);
  const size_t produced = buffers.output_pos;
  StreamDecoder::destroy(d);
  out.resize(produced);
  if (s != DecodeStatus::StreamEnd || produced != b.uncompressed_size) return {};
  const uint8_t* stored = file.bytes + b.check_offset();
  if (b.check_id == 1) {
    if (crc32_compute(out.data(), out.size(), 0) != read_le32(stored)) return {};
  } else {
    const uint64_t crc = crc64_compute(out.data(), out.size(), 0);
    for (int i = 0; i < 8; ++i) {
      if (stored[i] != static_cast<uint8_t>(crc >> (8 * i))) return {};
    }
  }
  return out;
}

inline std::string check_checkpoint(const uint8_t* data, size_t size) {
  if (size < 5) return "";
  const size_t reads = data[0] & 7;
  size_t at = 1 + 4 * reads;
  if (size < at + 4) return "";
  const uint32_t xz_size = read_le32(data + at);
  at += 4;
  if (xz_size > size - at) return "";
  CheckedFile file = {data + at, xz_size, ""};
  const uint8_t* index_bytes = data + at + xz_size;
  const size_t index_size = size - at - xz_size;

  FileLayout layout = {};
  if (layout.walk(read_checked_file, &file, file.size) != DecodeStatus::Ok) {
    layout.release();
    return file.fault;
  }
  std::string fault;
  CheckpointIndex* index = nullptr;
  const IndexVerdict verdict = CheckpointIndex::open(index_bytes, index_size, layout, &index);
  if ((verdict == IndexVerdict::Usable) != (index != nullptr)) fault = "open gave an index with another verdict";
  StretchDecoder* decoder = index != nullptr ? StretchDecoder::create(0) : nullptr;
  for (size_t r = 0; decoder != nullptr && r < reads && fault.empty() && layout.decoded_size > 0; ++r) {
    const uint8_t* p = data + 1 + 4 * r;
    const uint64_t offset = layout.decoded_size * (uint64_t{p[0]} | uint64_t{p[1]} << 8) >> 16;
    const uint64_t b = layout.find_block(offset);
    if (b == layout.block_count) continue;
    const WalkedBlock& w = layout.blocks[b];
    const IndexedBlock* entry = index->find_block(b);
    if (entry == nullptr) continue;
    const std::vector<uint8_t> known = known_block(file, w);
    const uint64_t from = offset - w.uncompressed_offset;
    uint64_t length = 64 * (uint64_t{p[2]} | uint64_t{p[3]} << 8);
    if (length > w.uncompressed_size - from) length = w.uncompressed_size - from;
    if (w.uncompressed_size > checkpoint_block_cap) continue;
    std::vector<uint8_t> out(static_cast<size_t>(length) + 1);
    size_t done = 0;
    const DecodeStatus s = decoder->read(*index, static_cast<uint32_t>(entry - index->blocks), read_checked_file,
                                         &file, from, out.data(), static_cast<size_t>(length), done);
    if (!file.fault.empty()) {
      fault = file.fault;
    } else if (done > length || (s == DecodeStatus::Ok && done != length)) {
      fault = "a read reported " + std::to_string(done) + " of " + std::to_string(length) + " bytes done";
    } else if (!known.empty() && std::memcmp(out.data(), known.data() + from, done) != 0) {
      fault = "a read through the index gave bytes other than the file's at block offset " + std::to_string(from);
    }
  }
  StretchDecoder::destroy(decoder);
  CheckpointIndex::close(index);
  layout.release();
  if (fault.empty()) fault = file.fault;
  return fault;
}

}  // namespace fuzz
}  // namespace unpack

#endif
