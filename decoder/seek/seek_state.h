// The record behind a SeekReader, shared by the files of the random-access
// layer:
//   file_layout.cpp  open: the file's layout (the walk from its end through
//                    footers, Indexes, Stream Headers and Stream Padding,
//                    container/file_walk.h) and the blocks' progress;
//   live_block.cpp   the live decoder: one block decoded on the caller's
//                    thread, from its header, straight into the caller's
//                    buffer, and continued by the next read;
//   block_cache.cpp  whole blocks decoded into buffers (the cache, and the
//                    read-ahead for workers) within the memory budget;
//   checkpoint_reads.cpp  blocks with checkpoints (a checkpoint index in
//                    use): ranges decoded from the nearest checkpoint,
//                    stretches decoded on workers, the index set aside
//                    for a block where it fails;
//   seek_reader.cpp  the public face and the read planner.
//
// Three kinds of decoders, all with the container's own code:
//   live    Dynamic mode (a dictionary of at most dictionary_cap): the
//           block being read sequentially, or one the cache cannot take,
//           or one that failed elsewhere and must tell why;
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

#include "checkpoint/stretch_decoder.h"
#include "container/checks.h"
#include "container/file_walk.h"
#include "container/stream_state.h"
#include "threads/worker_pool.h"
#include "unpack_seek.h"

namespace unpack {

enum class CheckpointUse : uint8_t { Unchecked = 0, Usable = 1, SetAside = 2 };

// The tables are the file's layout, as the walk from its end found it
// (container/file_walk.h); what the reader learns of each block as it
// reads is kept beside them.
using StreamRecord = WalkedStream;
using BlockRecord = WalkedBlock;

struct BlockProgress {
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
  // Its record in the checkpoint index in use, once its Check field was
  // found to be the index's (Usable), or set aside (read without it).
  CheckpointUse checkpoints;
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

// A stretch of a block with checkpoints, or part of one, decoded from its
// checkpoint by a StretchDecoder: on a worker, from the stretch's
// compressed bytes read here first (the input), into a buffer of the
// cache or straight into the caller's buffer (direct, for the read in
// progress). A slot keeps its buffers and its decoder (and so the
// decoder's dictionary) when freed; all of them count in the budget.
enum class StretchState : uint32_t { Free = 0, Pending = 1, Ready = 2 };

struct StretchSlot {
  StretchState state;
  bool direct;
  bool submitted;  // Pending and with the pool
  uint64_t block;
  uint32_t record;   // the block's record in the index
  uint32_t stretch;  // 0: from the block's start; k: from its k-th checkpoint
  uint64_t from;     // block-relative output [from, to) it decodes
  uint64_t to;
  uint8_t* output;   // `buffer`, or the caller's
  uint8_t* buffer;
  size_t buffer_capacity;
  uint8_t* input;    // file bytes [input_offset, input_offset + input_size)
  size_t input_capacity;
  uint64_t input_offset;
  size_t input_size;
  StretchDecoder* decoder;
  uint64_t decoder_cost;  // what the decoder holds, about
  CheckpointIndex* index;
  // Of its decoding: NoProgress until it ran, ReadError when it needed
  // bytes past its input (it is then decoded again here, through read_at).
  DecodeStatus status;
  uint64_t last_use;
  BlockJob job;
};

// Waits until the job of `slot` (one of the `count` slots at `slots`) is
// done, decoding queued jobs here in the meantime rather than idling: its
// own when no worker has taken it, else the queued one that `ahead` ranks
// first (ahead(a, b): a before b), each by run_here(slot) on this thread.
// The state the pool gave when a worker finished the job (Succeeded or
// Failed); Idle when it was decoded here, or never submitted.
template <typename Slot, typename Ahead, typename RunHere>
JobState wait_helping(WorkerPool& pool, Slot& slot, Slot* slots, uint32_t count, Ahead ahead, RunHere run_here) {
  while (slot.submitted) {
    const JobState state = pool.state(&slot.job, false);
    if (state == JobState::Succeeded || state == JobState::Failed) {
      slot.submitted = false;
      return state;
    }
    Slot* help = nullptr;
    if (state == JobState::Queued && pool.withdraw(&slot.job)) {
      help = &slot;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        Slot& s = slots[i];
        if (s.submitted && &s != &slot && (help == nullptr || ahead(s, *help)) &&
            pool.state(&s.job, false) == JobState::Queued) {
          help = &s;
        }
      }
      if (help != nullptr && !pool.withdraw(&help->job)) help = nullptr;
    }
    if (help == nullptr) {
      pool.state(&slot.job, true);
      continue;
    }
    help->submitted = false;
    run_here(*help);
  }
  return JobState::Idle;
}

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

  // The layout's tables (streams and blocks point into it) and each
  // block's progress.
  FileLayout layout;
  StreamRecord* streams;
  uint64_t stream_total;
  BlockRecord* blocks;
  uint64_t block_total;
  uint64_t decoded_size;
  BlockProgress* progress;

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

  // The checkpoint index in use (null: none), the caller's own decoder for
  // reads from it, the slots of stretches, and the blocks set aside.
  CheckpointIndex* index;
  StretchDecoder* own_stretch;
  StretchSlot* stretch_slots;
  uint32_t stretch_capacity;
  uint64_t set_aside;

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

  // file_layout.cpp. forget_file empties the tables (a walk that failed).
  DecodeStatus walk_file();
  void forget_file();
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

  // checkpoint_reads.cpp. indexed: the block's record when reads of it go
  // through the index (its Check field read first when not yet known: a
  // ReadError then is in status), else null.
  CheckpointStatus use_index(const uint8_t* data, size_t size);
  void drop_index();
  const IndexedBlock* indexed(uint64_t block, DecodeStatus& status);
  DecodeStatus deliver_indexed(uint64_t block, uint64_t from, uint64_t to, uint8_t* out, bool sequential,
                               bool forward, uint64_t& written);
  void plan_stretches(uint64_t block, const IndexedBlock& b, uint64_t from, uint64_t to, uint8_t* out, bool forward);
  void plan_first_stretches(uint64_t block, uint64_t from, uint64_t to, uint8_t* out);
  StretchSlot* find_stretch(uint64_t block, uint32_t stretch, uint64_t from, uint64_t to);
  JobStart start_stretch(uint64_t block, const IndexedBlock& b, uint32_t stretch, uint64_t from, uint64_t to,
                         uint8_t* direct_output, bool ahead);
  DecodeStatus settle_stretch(StretchSlot& slot);
  void drop_stretches(uint64_t block);
  bool prefetch_stretches(uint64_t block, const IndexedBlock& b, uint32_t from_stretch, uint32_t& ahead,
                          uint32_t wanted);
  uint32_t stretches_ahead();
  bool decoded_already(StretchSlot& slot);
  uint32_t workers_from(uint64_t block, const IndexedBlock& b, uint64_t at);
  // Stretches that reading on keeps queued: two per worker, so that the
  // workers never wait for the reader (jobs run in the order queued, and
  // only a read queues more); whole blocks, one per worker and one more.
  uint32_t stretches_wanted() const { return 2 * thread_count; }
  bool make_stretch_room(uint64_t needed, const StretchSlot* keep, uint64_t block, uint32_t stretch, bool ahead);
  uint64_t stretches_held() const;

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
