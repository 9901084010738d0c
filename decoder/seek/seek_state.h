// The record behind a SeekReader, shared by the files of the random-access
// layer:
//   file_layout.cpp  open: the walk from the file's end through footers,
//                    Indexes, Stream Headers and Stream Padding into the
//                    tables of streams and blocks;
//   live_block.cpp   the live decoder: one block decoded on the caller's
//                    thread, from its header, straight into the caller's
//                    buffer, and continued by the next read;
//   block_cache.cpp  whole blocks decoded into buffers (the cache, and the
//                    read-ahead for workers) within the memory budget;
//   seek_reader.cpp  the public face and the read planner.
//
// Three kinds of decoders, all with the container's own code:
//   live    Dynamic mode (a dictionary of at most dictionary_cap): the
//           block being read sequentially, or one the cache cannot take,
//           or one that failed elsewhere and must tell why; it also walks
//           the Indexes at open (begin_index);
//   whole   SingleCall mode, on the caller's thread: whole blocks into the
//           cache, and the parse of Block Headers;
//   workers SingleCall mode, one per worker thread (threads/worker_pool.h):
//           whole blocks whose bytes the caller's thread has read.
// A block decoded whole is proven: its sizes are its Index record's and its
// check matched. The live decoder checks the same at the block's end.
//
// Offsets: `compressed` offsets count file bytes, `uncompressed` ones the
// file's decoded bytes (all streams in file order); block-relative offsets
// count the block's decoded bytes.
#ifndef UNPACK_SEEK_SEEK_STATE_H
#define UNPACK_SEEK_SEEK_STATE_H

#include <cstddef>
#include <cstdint>

#include "container/checks.h"
#include "container/stream_state.h"
#include "threads/worker_pool.h"
#include "unpack_seek.h"

namespace unpack {

struct StreamRecord {
  uint64_t compressed_offset;  // of its Stream Header
  uint64_t compressed_size;    // Stream Header through Stream Footer
  uint64_t uncompressed_offset;
  uint64_t uncompressed_size;
  uint64_t padding;  // Stream Padding after it
  uint64_t first_block;
  uint64_t block_count;
  uint32_t check_id;
};

struct BlockRecord {
  uint64_t compressed_offset;  // of its Block Header
  uint64_t uncompressed_offset;
  uint64_t unpadded_size;  // the Index record's two sizes
  uint64_t uncompressed_size;
  uint32_t stream;
  // Ok until decoding has met damage in the block: then the status of its
  // fault, and how many of its bytes the live decoder gave before it met
  // it (a read that needs no more of the block, unverified, still gets
  // them). Failures that may pass (OutOfMemory, ReadError) are not kept.
  DecodeStatus failure;
  uint64_t failure_at;
  // Decoded to its end once, with its sizes and check matched: a read of
  // it that does not reach its end need not decode past its range again.
  bool verified;
  // A job decoding it whole failed (damage, or workers that cannot run, as
  // in a child after fork): it is not handed to a worker again.
  bool job_failed;
};

// The block's bytes in the file: the Block Padding makes the compressed data
// a multiple of four, and every Check field size is one.
inline uint64_t block_length(const BlockRecord& b) { return padded_block_length(b.unpadded_size); }

// The Index's own rule on a measured Block Header: the header and the Check
// field fit the record's Unpadded Size, and the sizes the header declares
// are the record's.
inline bool shape_matches_record(const BlockShape& shape, const BlockRecord& r, uint32_t check_id) {
  const uint64_t check_size = check_size_by_id[check_id];
  return r.unpadded_size >= shape.header_size + check_size &&
         (shape.compressed_size == size_absent ||
          shape.compressed_size == r.unpadded_size - shape.header_size - check_size) &&
         (shape.uncompressed_size == size_absent || shape.uncompressed_size == r.uncompressed_size);
}

// A buffer holding one whole block: decoded (Ready), or being decoded from
// its compressed bytes (Pending). A direct slot decodes into the caller's
// buffer for the read in progress and is freed before that read returns.
// A slot owns its two buffers and keeps them when it is freed, for a later
// block of about the same size: fresh memory costs a page fault per page
// at first touch. Kept buffers count in the budget like the others, and go
// first when room is needed.
enum class SlotState : uint32_t { Free = 0, Pending = 1, Ready = 2 };

struct CacheSlot {
  SlotState state;
  bool direct;
  bool submitted;    // Pending and with the pool (not decoded here)
  JobState outcome;  // of a Pending slot decoded here, or once settled
  uint64_t block;
  uint64_t last_use;
  uint8_t* output;  // where the block decodes: `buffer`, or the caller's buffer
  uint8_t* buffer;  // decoded bytes
  size_t buffer_capacity;
  uint8_t* input;  // compressed bytes
  size_t input_capacity;
  BlockJob job;
};

// Why start_job gave no slot: the budget or the slots are full for now (a
// later try may succeed), or the block is the live decoder's to decode.
enum class JobStart : uint32_t { Started = 0, NoRoom = 1, Refused = 2 };

constexpr uint64_t no_block = ~uint64_t{0};
constexpr uint32_t default_seek_dictionary_cap = 64u << 20;
// Compressed bytes read per call of the read callback for the live decoder,
// and the walk at open; decoded bytes discarded per step when a read starts
// inside a block.
constexpr size_t live_input_capacity = size_t{128} << 10;
constexpr size_t skip_capacity = size_t{64} << 10;

struct SeekRecord final : SeekReader {
  ReadAt read_at;
  void* context;
  uint64_t file_size;
  int fd;  // open_fd's descriptor, read by read_fd (context points here)
  uint32_t thread_count;  // workers to start; 0: none
  uint64_t budget;
  uint32_t dictionary_cap;
  SeekVerification verification;

  StreamRecord* streams;
  uint64_t stream_total;
  BlockRecord* blocks;
  uint64_t block_total;
  uint64_t decoded_size;

  // The live decoder, its place, and the compressed bytes read ahead for it.
  StreamDecoderRecord* live;
  uint64_t live_block;  // no_block when it is in none
  uint64_t live_in;     // file offset of its next input byte
  uint64_t live_end;    // file offset its input must not reach: the block's end
  uint64_t live_out;    // decoded bytes of the block delivered so far
  uint8_t* input;       // live_input_capacity bytes
  uint64_t input_offset;
  size_t input_size;
  uint8_t* skip;  // skip_capacity bytes

  StreamDecoderRecord* whole;
  WorkerPool* pool;
  bool pool_failed;
  CacheSlot* slots;
  uint32_t slot_capacity;
  uint64_t use_clock;

  // Where a sequential read begins: the end of the last read that succeeded;
  // and whether the last read began there or after it.
  uint64_t next_sequential;
  bool went_forward;

  // seek_reader.cpp: a record with no file yet (null when memory runs
  // out), and the file it reads (use_fd: ReadError for a descriptor that
  // cannot be read at any offset); create_over does both, over read_at or,
  // when it is null, over fd.
  static SeekRecord* create(const SeekOptions& options);
  void use_file(ReadAt function, void* function_context, uint64_t size);
  DecodeStatus use_fd(int descriptor);
  static DecodeStatus create_over(ReadAt read_at, void* context, uint64_t file_size, int fd,
                                  const SeekOptions& options, SeekRecord** record);

  // file_layout.cpp
  DecodeStatus walk_file();
  DecodeStatus read_bytes(uint64_t offset, uint8_t* to, size_t n);

  // live_block.cpp. live_read delivers block-relative bytes [from, to) of
  // `block` into out (through the live decoder, which goes on from where it
  // is when it can); with to_end it decodes on to the block's end, and
  // checks it, after `to`. A read that ends at the block's end checks it
  // in any case.
  DecodeStatus live_read(uint64_t block, uint64_t from, uint64_t to, uint8_t* out, bool to_end,
                         uint64_t& written);
  DecodeStatus live_step(uint8_t* out, size_t room, size_t& produced);
  void live_start(uint64_t offset, uint64_t end, uint32_t check_id);
  DecodeStatus live_run(uint64_t from, uint64_t to, uint64_t stop, uint8_t* out, size_t piece, uint64_t& written);
  uint64_t live_prefix(uint64_t offset, uint64_t end, uint32_t check_id, uint64_t good, uint64_t from, uint64_t to,
                       uint8_t* out);
  DecodeStatus live_finish();
  void live_drop() { live_block = no_block; }
  DecodeStatus block_failed(uint64_t block, DecodeStatus status);

  // block_cache.cpp
  CacheSlot* find_slot(uint64_t block);
  JobStart start_job(uint64_t block, uint8_t* direct_output, uint64_t pin_from, uint64_t pin_to,
                     bool on_worker);
  JobState settle(CacheSlot& slot);
  void free_slot(CacheSlot& slot);
  void release_direct_slots();
  void prefetch(uint64_t from_block, uint64_t pin_from);
  CacheSlot* choose_slot(size_t input_size, size_t buffer_size, uint64_t pin_from, uint64_t pin_to);
  bool make_room(uint64_t needed, const CacheSlot* keep, uint64_t pin_from, uint64_t pin_to);
  uint64_t held() const;
  bool ensure_pool();

  // seek_reader.cpp
  void choose_budget(uint64_t given);
  DecodeStatus check_header(uint64_t block, const uint8_t* bytes, size_t available, uint32_t dictionary_limit,
                            BlockShape& shape);
  uint64_t find_block(uint64_t offset) const;
  bool touches(uint64_t block, uint64_t end) const {
    const BlockRecord& r = blocks[block];
    return r.uncompressed_offset < end || (end == decoded_size && r.uncompressed_offset == end);
  }
  bool live_can_go_on(uint64_t block, uint64_t from) const {
    return live_block == block && live_out <= from;
  }
  void plan(uint64_t from_block, uint64_t last, uint64_t& planned, uint64_t offset, uint64_t end,
            uint8_t* buffer, bool sequential);
  DecodeStatus deliver(uint64_t block, uint64_t from, uint64_t to, uint8_t* out, bool sequential,
                       uint64_t& written);
};

// A failure that says something about the block itself (kept), as opposed to
// one of the moment (memory, the read callback).
inline bool lasting_failure(DecodeStatus s) {
  return s != DecodeStatus::OutOfMemory && s != DecodeStatus::ReadError;
}

}  // namespace unpack

#endif
