// Differential check of the random-access reader (unpack_seek.h) against
// the streaming decoder, and against itself on one thread, shared by the
// fuzz target and the tests.
//
// The reference: every stream the reader found is decoded by a
// StreamDecoder from that stream's first byte, in 8-byte pieces of input, so
// that each block's end is seen on its own: its place in the file, its two
// sizes, where its bytes lie in the stream's output and whether its check
// was passed. Then reads (chosen by the fuzz bytes: any offset, sequential
// runs, block and stream boundaries, lengths from nothing to the whole
// file) must keep these rules:
//   - the reader never reads outside the file, and only on the caller's
//     thread (the callback checks both);
//   - a read that succeeds gives, for every block it touches that the
//     streaming decode delivered from the same place in the file, the
//     streaming decode's bytes, and none beyond those the block holds when
//     its data decodes to its end;
//   - a read that succeeds, verified (and unverified for every block whose
//     end it reaches), touched only blocks that the streaming decode
//     decoded to their ends, checks passed, with the sizes of their Index
//     records: no lying record (an "empty" block that holds bytes, a size
//     that is not the block's) and no damaged block gives success;
//   - in a stream that decodes completely, and ends where its Footer says,
//     every read succeeds: a lying Index is the only thing that fails reads,
//     and a complete decode proves the Index right (a stream that ends
//     early, an empty one with more bytes before the Footer that the reader
//     found, is not the stream the reader reads);
//   - a second reader on one thread with no budget (every block through the
//     live decoder), given the same reads, gives exactly the same results:
//     status, count and bytes, success or not. Threads and budgets never
//     change an outcome.
// Blocks the streaming decode never reached (after a damaged one) are the
// reader's own business: nothing to compare them with but the second
// reader.
//
// Input layout: byte 0: threads (low two bits: 1 to 4), memory budget
// (bits 2-4, from the default down to 1 byte) and verification (bit 5 set:
// unverified); byte 1: number of reads (low four bits); three bytes per
// read; then the file.
#ifndef UNPACK_FUZZ_SEEK_CHECK_H
#define UNPACK_FUZZ_SEEK_CHECK_H

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/stream_state.h"
#include "stream_check.h"

namespace unpack {
namespace fuzz {
// Failures of the moment (memory, the read callback), which may differ
// from one reader to another.
inline bool lasting_failure_status(DecodeStatus s) {
  return s != DecodeStatus::OutOfMemory && s != DecodeStatus::ReadError;
}
}  // namespace fuzz
}  // namespace unpack
#include "unpack_seek.h"

namespace unpack {
namespace fuzz {

// Output of each stream's reference decode beyond this is not compared.
constexpr size_t seek_reference_cap = size_t{1} << 20;
// A read asks for at most this much (a lying Index can make a file huge).
constexpr uint64_t seek_read_cap = uint64_t{4} << 20;

struct MemoryFile {
  const uint8_t* bytes;
  size_t size;
  pthread_t owner;
  std::string fault;
};

inline bool read_memory_file(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto* f = static_cast<MemoryFile*>(context);
  if (!pthread_equal(pthread_self(), f->owner)) {
    f->fault = "the read callback was called from another thread";
    return false;
  }
  if (offset > f->size || length > f->size - offset) {
    f->fault = "a read outside the file: " + std::to_string(length) + " bytes at " + std::to_string(offset) +
               " of " + std::to_string(f->size);
    return false;
  }
  if (length != 0) std::memcpy(buffer, f->bytes + offset, length);
  return true;
}

struct ReferenceBlock {
  uint64_t compressed_offset;  // in the file
  uint64_t unpadded_size;
  uint64_t uncompressed_size;  // what it decoded to (so far, for the last)
  uint64_t output_offset;      // of its first byte in the stream's output
  bool complete;               // its data ended (its check may still be wrong)
  bool verified;               // its Block Padding and check were passed too
};

struct ReferenceStream {
  DecodeStatus status = DecodeStatus::Ok;
  bool capped = false;  // stopped at seek_reference_cap
  std::vector<uint8_t> output;
  std::vector<ReferenceBlock> blocks;
  uint64_t reached = 0;  // file offset after the last block whose data ended
  uint64_t end = 0;      // file offset where the decode stopped
};

// The streaming decode of the stream at `start`, block by block.
inline ReferenceStream decode_reference(const uint8_t* file, size_t size, uint64_t start,
                                        uint32_t dictionary_cap) {
  ReferenceStream r;
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, dictionary_cap, flag_verify_sha256);
  if (d == nullptr) {
    r.status = DecodeStatus::OutOfMemory;
    return r;
  }
  const auto* record = static_cast<const StreamDecoderRecord*>(d);
  size_t pos = static_cast<size_t>(start);
  size_t out = 0;
  uint64_t block_start = start + stream_header_size;
  IndexDigest before = {};
  for (;;) {
    // Room grows with the output, up to the cap.
    if (r.output.size() - out < 4096) r.output.resize(std::min(out + 65536, seek_reference_cap));
    const size_t n = std::min<size_t>(8, size - pos);
    DecodeBuffers b = {file + pos, 0, n, r.output.data(), out, r.output.size()};
    const DecodeStatus s = d->run(b);
    pos += b.input_pos;
    out = b.output_pos;
    if (record->blocks_seen > r.blocks.size()) {
      ReferenceBlock blk;
      blk.compressed_offset = block_start;
      blk.unpadded_size = record->blocks_digest.unpadded_sum - before.unpadded_sum;
      blk.uncompressed_size = record->blocks_digest.uncompressed_sum - before.uncompressed_sum;
      blk.output_offset = before.uncompressed_sum;
      blk.complete = true;
      blk.verified = false;
      r.blocks.push_back(blk);
      block_start += (blk.unpadded_size + 3) & ~uint64_t{3};
      before = record->blocks_digest;
    }
    // Once the phases are past a block's padding and check, it is proven.
    if (!r.blocks.empty() && record->phase != ContainerPhase::SkipBlockPadding &&
        record->phase != ContainerPhase::VerifyBlockCheck && r.blocks.back().complete) {
      r.blocks.back().verified = true;
    }
    if (s == DecodeStatus::UnsupportedCheck) continue;
    if (s != DecodeStatus::Ok) {
      r.status = s;
      break;
    }
    if (out == seek_reference_cap) {
      r.capped = true;
      break;
    }
  }
  StreamDecoder::destroy(d);
  r.output.resize(out);
  // The block the decode stopped in, with what it delivered of it.
  if (r.status != DecodeStatus::StreamEnd && out > before.uncompressed_sum) {
    r.blocks.push_back({block_start, 0, out - before.uncompressed_sum, before.uncompressed_sum, false, false});
  }
  r.reached = block_start;
  r.end = pos;
  return r;
}

inline SeekVerification fuzz_seek_mode(uint8_t setting) {
  return setting & 0x20 ? SeekVerification::Unverified : SeekVerification::Verified;
}

inline SeekOptions fuzz_seek_options(uint8_t setting) {
  static const uint64_t budgets[8] = {0, uint64_t{16} << 20, uint64_t{1} << 20, 256u << 10,
                                      64u << 10, 4096, 1024, 1};
  SeekOptions o = {};
  o.threads = 1 + (setting & 3u);
  o.memory_budget = budgets[(setting >> 2) & 7u];
  o.dictionary_cap = fuzz_dictionary_cap;
  return o;
}

// Bytes [from, to) of block `index` as a successful read gave them, at `got`:
// "" when they agree with the reference.
inline std::string compare_block(const SeekReader& reader, const std::vector<ReferenceStream>& refs,
                                 uint64_t index, uint64_t from, uint64_t to, const uint8_t* got) {
  SeekBlock b;
  reader.block(index, b);
  const ReferenceStream& ref = refs[b.stream];
  for (const ReferenceBlock& rb : ref.blocks) {
    if (rb.compressed_offset != b.compressed_offset) continue;
    // Bytes the block does not hold at all. (Where a damaged block's
    // output stops depends on the pieces its decoder is given: past the
    // streaming decode's last byte of it nothing is known.)
    if (rb.complete && to > rb.uncompressed_size) {
      return "block " + std::to_string(index) + ": a read succeeded up to byte " + std::to_string(to) +
             " of a block that decodes to " + std::to_string(rb.uncompressed_size);
    }
    const uint64_t known = std::min(to, rb.uncompressed_size);
    for (uint64_t i = from; i < known; ++i) {
      if (got[i - from] != ref.output[rb.output_offset + i]) {
        return "block " + std::to_string(index) + ": byte " + std::to_string(i) +
               " differs from the streaming decode";
      }
    }
    return "";
  }
  return "";
}

// Whether a read of [offset, end) touches block `b` (see unpack_seek.h):
// it includes some of its bytes, or the block is empty and stands inside
// the range, or at the file's end that the range reaches.
inline bool read_touches(const SeekBlock& b, uint64_t offset, uint64_t end, uint64_t size) {
  if (b.uncompressed_size != 0) return b.uncompressed_offset < end && b.uncompressed_offset + b.uncompressed_size > offset;
  return b.uncompressed_offset >= offset && (b.uncompressed_offset < end || (end == size && b.uncompressed_offset == end));
}

// A block that a read returned as proven: "" when the streaming decode
// agrees (or never got that far). `after_checked` says the read also
// touched the block before it in its stream, or that it is the stream's
// first.
inline std::string check_proven(const SeekReader& reader, const std::vector<ReferenceStream>& refs, uint64_t index,
                                bool after_checked) {
  SeekBlock b;
  reader.block(index, b);
  const ReferenceStream& ref = refs[b.stream];
  const std::string which = "block " + std::to_string(index) + ": ";
  for (const ReferenceBlock& rb : ref.blocks) {
    if (rb.compressed_offset != b.compressed_offset) continue;
    if (!rb.complete || !rb.verified) return which + "proven, but the streaming decode fails in it";
    if (rb.uncompressed_size != b.uncompressed_size || rb.unpadded_size != b.unpadded_size) {
      return which + "proven, but its record's sizes are not the block's";
    }
    return "";
  }
  // No block of the streaming decode begins there, though it decoded past
  // that place: the record puts a block where there is none. That is the
  // reader's fault only when the read had the block before it too: a good
  // block that a lying record places inside another block's data (an
  // uncompressed chunk can hold one) is, to a read of it alone, a good
  // block, and only decoding the blocks before it shows otherwise.
  if (after_checked && b.compressed_offset < ref.reached) {
    return which + "proven, but no block begins where its record says";
  }
  return "";
}

// One read, checked; `done` and `status` are what the reader said, and the
// serial reader must say the same.
inline std::string check_read(SeekReader& reader, SeekReader* serial, const std::vector<ReferenceStream>& refs,
                              bool verified, uint64_t offset, uint64_t length, uint64_t& next) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length ? length : 1]);
  size_t done = 0;
  const DecodeStatus s = reader.read(offset, buffer.get(), static_cast<size_t>(length), done);
  const std::string where = "read of " + std::to_string(length) + " at " + std::to_string(offset) + ": ";
  const uint64_t size = reader.size();
  const uint64_t exists = offset >= size ? 0 : std::min(length, size - offset);
  if (done > exists) return where + "more bytes than exist";
  if (s == DecodeStatus::Ok && done != exists) return where + "Ok with bytes missing";
  if (serial != nullptr) {
    std::unique_ptr<uint8_t[]> again(new uint8_t[length ? length : 1]);
    size_t serial_done = 0;
    const DecodeStatus t = serial->read(offset, again.get(), static_cast<size_t>(length), serial_done);
    const bool transient = !lasting_failure_status(s) || !lasting_failure_status(t);
    if (!transient && (t != s || serial_done != done || std::memcmp(again.get(), buffer.get(), done) != 0)) {
      return where + status_name(s) + " with " + std::to_string(done) + " bytes, but on one thread " + status_name(t) +
             " with " + std::to_string(serial_done);
    }
  }
  // The bytes delivered (all of them on success, those before the failure
  // otherwise), block by block.
  const uint64_t end = offset + done;
  for (uint64_t k = 0; k < reader.block_count() && done != 0; ++k) {
    SeekBlock b;
    reader.block(k, b);
    const uint64_t b_end = b.uncompressed_offset + b.uncompressed_size;
    if (b_end <= offset || b.uncompressed_offset >= end) continue;
    const uint64_t from = std::max(offset, b.uncompressed_offset) - b.uncompressed_offset;
    const uint64_t to = std::min(end, b_end) - b.uncompressed_offset;
    std::string diff = compare_block(reader, refs, k, from, to,
                                     buffer.get() + (b.uncompressed_offset + from - offset));
    if (!diff.empty()) return where + status_name(s) + ", " + diff;
  }
  if (s == DecodeStatus::Ok) {
    // Every block proven that the mode proves (a read of nothing touches
    // nothing).
    bool previous_touched = false;
    for (uint64_t k = 0; k < reader.block_count() && length != 0; ++k) {
      SeekBlock b;
      reader.block(k, b);
      SeekStream st;
      reader.stream(b.stream, st);
      const bool touched = read_touches(b, offset, offset + exists, size);
      const bool after_checked = k == st.first_block || previous_touched;
      previous_touched = touched;
      if (!touched) continue;
      const bool reaches_end = offset + exists >= b.uncompressed_offset + b.uncompressed_size;
      if (!verified && !reaches_end) continue;
      std::string fault = check_proven(reader, refs, k, after_checked);
      if (!fault.empty()) return where + "Ok, " + fault;
    }
  } else {
    // A failure must come from a block whose stream does not decode whole:
    // the one the failure stopped in (or, when it stopped at a block's end,
    // that block, failed at its end, or the next one).
    const uint64_t read_end = offset + exists;
    bool explained = false;
    for (uint64_t k = 0; k < reader.block_count() && !explained; ++k) {
      SeekBlock b;
      reader.block(k, b);
      if (!read_touches(b, offset, read_end, size)) continue;
      SeekStream st;
      reader.stream(b.stream, st);
      const ReferenceStream& ref = refs[b.stream];
      explained = ref.status != DecodeStatus::StreamEnd || ref.end != st.compressed_offset + st.compressed_size;
    }
    if (!explained) {
      return where + status_name(s) + " with " + std::to_string(done) + " bytes, in a stream that decodes completely";
    }
    return "";
  }
  next = offset + done;
  return "";
}

inline std::string check_seek_bytes(const SeekOptions& options, const uint8_t* file, size_t size,
                                    const uint8_t* reads, size_t read_count,
                                    SeekVerification verification = SeekVerification::Verified) {
  MemoryFile memory = {file, size, pthread_self(), ""};
  SeekReader* reader = nullptr;
  const DecodeStatus opened = SeekReader::open(read_memory_file, &memory, size, options, &reader);
  if (!memory.fault.empty()) {
    SeekReader::close(reader);
    return "open: " + memory.fault;
  }
  if (opened != DecodeStatus::Ok) return reader == nullptr ? "" : "open failed but gave a reader";
  reader->set_verification(verification);
  // The same file on one thread, every block through the live decoder.
  SeekOptions one = options;
  one.threads = 1;
  one.memory_budget = 1;
  SeekReader* serial = nullptr;
  if (SeekReader::open(read_memory_file, &memory, size, one, &serial) != DecodeStatus::Ok) {
    SeekReader::close(reader);
    return "opened with threads but not without";
  }
  serial->set_verification(verification);

  // The tables hold together: blocks follow each other in both offsets.
  std::string fault;
  uint64_t expected_offset = 0;
  for (uint64_t i = 0; i < reader->stream_count() && fault.empty(); ++i) {
    SeekStream s;
    reader->stream(i, s);
    if (s.uncompressed_offset != expected_offset) fault = "stream offsets do not follow each other";
    uint64_t u = s.uncompressed_offset;
    for (uint64_t k = s.first_block; k < s.first_block + s.block_count && fault.empty(); ++k) {
      SeekBlock b;
      reader->block(k, b);
      if (b.stream != i || b.uncompressed_offset != u) fault = "block offsets do not follow each other";
      u += b.uncompressed_size;
    }
    expected_offset = u;
  }
  if (fault.empty() && expected_offset != reader->size()) fault = "the blocks do not add up to the size";

  std::vector<ReferenceStream> refs;
  for (uint64_t i = 0; i < reader->stream_count() && fault.empty(); ++i) {
    SeekStream s;
    reader->stream(i, s);
    refs.push_back(decode_reference(file, size, s.compressed_offset, options.dictionary_cap));
  }

  static const uint64_t lengths[16] = {0,     1,     2,      5,      16,     100,    511,    4096,
                                       4097,  16384, 65536,  65537,  131072, 262144, ~0ull,  1u << 20};
  uint64_t next = 0;
  for (size_t i = 0; i < read_count && fault.empty(); ++i) {
    const uint8_t* d = reads + 3 * i;
    const uint32_t mode = d[0] >> 4;
    const uint64_t pick = uint64_t{d[1]} | uint64_t{d[2]} << 8;
    const uint64_t size_now = reader->size();
    uint64_t offset;
    if (mode < 10) {
      offset = (pick * (size_now + 32)) >> 16;
    } else if (mode < 13) {
      offset = next;
    } else if (mode < 15 && reader->block_count() != 0) {
      SeekBlock b;
      reader->block(pick % reader->block_count(), b);
      offset = b.uncompressed_offset - (mode == 13 && b.uncompressed_offset != 0 ? 1 : 0);
    } else if (reader->stream_count() != 0) {
      SeekStream s;
      reader->stream(pick % reader->stream_count(), s);
      offset = s.uncompressed_offset - (s.uncompressed_offset != 0 ? 1 : 0);
    } else {
      offset = 0;
    }
    uint64_t length = lengths[d[0] & 15];
    if (length == ~0ull) length = offset < size_now ? size_now - offset : 1;
    length = std::min(length, seek_read_cap);
    fault = check_read(*reader, serial, refs, verification == SeekVerification::Verified, offset, length, next);
    if (fault.empty() && !memory.fault.empty()) fault = memory.fault;
  }
  SeekReader::close(reader);
  SeekReader::close(serial);
  return fault;
}

inline std::string check_seek(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const SeekOptions options = fuzz_seek_options(data[0]);
  const size_t reads = std::min<size_t>(data[1] & 15, (size - 2) / 3);
  const size_t skip = 2 + 3 * reads;
  return check_seek_bytes(options, data + skip, size - skip, data + 2, reads, fuzz_seek_mode(data[0]));
}

}  // namespace fuzz
}  // namespace unpack

#endif
