// The record behind a ParallelDecoder, shared by the files of the parallel
// layer: parallel_decoder.cpp (the walker, the hand-out to workers, delivery
// and the public face), read_ahead.cpp (where stream bytes are kept and how
// far input is taken ahead) and single_call.cpp (run_whole).
//
// Block-parallel decoding: a walker reads the stream's structure ahead of
// the output, blocks whose headers give both sizes are held and handed to
// worker threads, and the caller's thread delivers in stream order,
// decoding itself whatever no worker has decoded.
//
// Three container decoders do the work, all with the container's own code:
//   walker  reads the Stream Header, then the Index and Stream Footer; every
//           block is counted into it (record_block) without passing through
//           it, so the Index is matched exactly as in a serial decode.
//   front   decodes the block being delivered on the caller's thread, in
//           Dynamic mode, straight into the caller's output: a block nobody
//           else decoded, one without sizes, or one a worker failed on.
//   workers decode held blocks, each in SingleCall mode into a buffer of
//           the block's declared size (worker_pool.cpp).
// A worker's success proves the block: it decoded to exactly the declared
// sizes with its check verified, so its bytes are what the serial decoder
// delivers. Anything else and the front decodes the block again in the
// serial decoder's own pieces, which reproduces the serial result exactly,
// output before the failure included.
//
// Stream offsets count from the stream's first byte. `consumed` is the
// watermark: every input byte before it has been taken from the caller,
// and is held (in a block's buffer, or in header_stage) as long as anyone
// may read it again. Input is taken ahead of the decoders only through held
// blocks and the Block Header the walker reads next, never into the Index:
// the walker reads the Index and the footer once every block is out, and
// takes exactly the bytes a serial decode takes.
#ifndef UNPACK_PARALLEL_PARALLEL_STATE_H
#define UNPACK_PARALLEL_PARALLEL_STATE_H

#include <cstddef>
#include <cstdint>

#include "container/stream_state.h"
#include "parallel/worker_pool.h"
#include "unpack_parallel.h"

namespace unpack {

// The serial reference: input in pieces of this size from the stream's first
// byte, output room in pieces of this size from its first output byte.
constexpr size_t grid = 4096;
constexpr uint32_t default_dictionary_cap = 64u << 20;
// The front decoder's views may need a whole piece copied together.
constexpr size_t input_scratch_size = grid;

enum class Walk : uint32_t {
  StreamHeader = 0,  // the walker reads the Stream Header
  Blocks = 1,        // at scan_pos: a Block Header or the Index Indicator
  Barrier = 2,       // the last entry's end is known only once the front has decoded it
  Index = 3,         // the walker reads the Index and the Stream Footer
  Done = 4,          // the footer was verified
  Failed = 5,        // the walker stopped with walk_status
};

enum class Front : uint32_t {
  Progress = 0,    // something moved; look again
  NeedInput = 1,   // return to the caller for input
  NeedOutput = 2,  // return to the caller for output room
  Finished = 3,    // the stream's status is decided
};

struct BlockEntry {
  uint64_t offset;             // of the Block Header
  uint64_t length;             // Block Header through Check field (sized entries)
  uint64_t uncompressed_size;  // declared (sized entries)
  bool sized;                  // a sound header with both sizes: the end is known
  bool never_hold;             // the stream's one block: it streams like a serial decode
  bool submitted;              // the job is with the pool
  bool decoded;                // the pool said Succeeded (no need to ask again)
  uint8_t* input;              // the block's bytes when held, else null
  uint8_t* output;             // a worker's output, allocated at submission
  size_t input_capacity;       // of the buffers, which may be larger (reused)
  size_t output_capacity;
  uint64_t delivered;          // bytes of `output` handed out
  BlockJob job;
};

struct ParallelRecord final : ParallelDecoder {
  uint32_t thread_count;      // workers to start; 0: `serial` does everything
  uint64_t budget;
  uint32_t dictionary_cap;
  bool (*peek_input)(void*, uint64_t, uint8_t*);
  void* peek_context;

  StreamDecoder* serial;  // when thread_count is 0
  StreamDecoderRecord* walker;
  StreamDecoderRecord* front;
  StreamDecoderRecord* whole;  // SingleCall: run_whole's serial path (made by its first call)
  WorkerPool* pool;
  bool pool_failed;  // no worker could be started: nothing is held any more

  BlockEntry* entries;  // ring, in stream order, from the one being delivered
  uint32_t entry_capacity;
  uint32_t first;
  uint32_t count;

  uint64_t consumed;  // the watermark (see above)
  uint64_t scan_pos;  // where the walker goes on
  Walk walk;
  DecodeStatus walk_status;
  uint32_t check_id;

  bool front_active;   // `front` has begun the first entry
  uint64_t front_pos;  // its input position
  uint64_t out_offset;  // output bytes handed out
  uint8_t* out_scratch;  // front output awaiting the caller's room
  size_t scratch_begin;
  size_t scratch_end;
  uint8_t* in_scratch;
  uint8_t* header_stage;  // Block Header bytes taken before anyone holds them
  uint64_t stage_offset;
  size_t stage_size;
  // Buffers of delivered blocks, kept for the next ones: fresh memory costs
  // a page fault per page at first touch, which matters when many blocks
  // of the same size go through. Counted in the budget too.
  static constexpr uint32_t spare_limit = 16;
  uint8_t* spares[spare_limit];
  size_t spare_capacity[spare_limit];
  uint32_t spare_count;
  uint64_t spare_bytes;

  DecodeStatus pending_status;  // the front's failure, once its output is out
  DecodeStatus final_status;
  bool previous_call_idle;

  BlockEntry& entry(uint32_t i) { return entries[(first + i) % entry_capacity]; }

  // Streaming.
  DecodeStatus advance(DecodeBuffers& b, bool offered_input);
  size_t visible(uint64_t offset, const DecodeBuffers& b);
  const uint8_t* locate(uint64_t offset, size_t n, const DecodeBuffers& b);
  bool copy_stream(uint64_t offset, size_t n, uint8_t* to, const DecodeBuffers& b);
  const uint8_t* view(uint64_t offset, size_t n, const DecodeBuffers& b);
  void take(DecodeBuffers& b, uint64_t position);
  uint64_t consume_limit(const DecodeBuffers& b);
  void intake(DecodeBuffers& b);
  DecodeStatus step_walker(DecodeBuffers& b, size_t limit, size_t& taken);
  DecodeStatus walk_stream(DecodeBuffers& b);
  bool add_block(const uint8_t* header, size_t header_size);
  void try_hold(BlockEntry& e);
  uint64_t held();
  bool make_room(uint64_t cost);
  uint8_t* take_buffer(size_t size, size_t& capacity);
  void give_buffer(uint8_t* buffer, size_t capacity);
  void drop_spares();
  void dispatch();
  Front advance_front(DecodeBuffers& b, bool offered_input, DecodeStatus& status);
  Front step_front(DecodeBuffers& b, bool offered_input);
  void pop_front();
  void flush_scratch(DecodeBuffers& b);
  void clear();
  // Single call.
  bool decode_whole(DecodeBuffers& b);
};

constexpr size_t header_stage_capacity = max_block_header_size;

inline size_t smaller(uint64_t a, uint64_t b) { return static_cast<size_t>(a < b ? a : b); }


}  // namespace unpack

#endif
