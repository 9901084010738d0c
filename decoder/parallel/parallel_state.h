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
// What is worth a worker. Handing a job over costs a few microseconds (a
// buffer, a lock, a thread woken) and its output a second copy. Blocks of
// less output than smallest_worker_block are handed out in batches of
// consecutive blocks, each batch closed at batch_output bytes of output,
// batch_blocks blocks or batch_input bytes of input (about half a
// millisecond of decoding); a batch that stays below both
// smallest_worker_block of output and worker_blocks blocks is decoded on
// the caller's thread.
constexpr uint64_t smallest_worker_block = 32u << 10;
constexpr uint64_t batch_output = 128u << 10;
constexpr uint32_t batch_blocks = 512;
constexpr size_t batch_input = 128u << 10;
constexpr uint32_t worker_blocks = 64;
// Output this many times larger than its input decodes (long matches, at
// gigabytes a second) faster than fresh memory for it can be faulted in:
// such a block is decoded on the caller's thread too.
constexpr uint64_t largest_worker_ratio = 32;
// The window of blocks in flight: never more than this many bytes held,
// however large the budget; a block that would take more than half of it
// is not held at all. More gains nothing: a worker decodes one block at a
// time, and fresh memory costs more than it saves.
constexpr uint64_t window_cap = uint64_t{1} << 30;
// While input is read ahead, the front decodes one piece every this many
// calls that took a piece of input.
constexpr uint32_t reads_per_front_step = 64;
constexpr uint32_t default_dictionary_cap = 64u << 20;
// Workers: at most 4 per CPU in the affinity mask, and never more than this.
constexpr uint32_t max_threads = 1024;
// The front decoder's views may need a whole piece copied together.
constexpr size_t input_scratch_size = grid;

enum class Walk : uint32_t {
  StreamHeader = 0,  // the walker reads the Stream Header
  Blocks = 1,        // at scan_pos: a Block Header or the Index Indicator
  Barrier = 2,       // the last entry's end is known only once the front has decoded it
  Index = 3,         // the walker reads the Index and the Stream Footer
  Done = 4,          // the footer was verified
  Failed = 5,        // the walker stopped with walk_status
  Serial = 6,        // tiny blocks: the rest goes to the front once the entries are out
  Front = 7,         // the front decodes the rest of the stream, as the serial decoder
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
  bool front_only;             // decoded on the caller's thread (first, small or fast
                               // blocks): only its input is held, never its output
  bool open;                   // a batch that may still take the next block
  bool streamable;             // no branch converter: a worker may begin before its bytes are in
  bool failed;                 // its worker gave up while its bytes arrived: read no more ahead
  uint32_t blocks;             // consecutive blocks in the entry (a batch: more than one)
  bool submitted;              // the job is with the pool
  bool decoded;                // the pool said Succeeded (no need to ask again)
  bool finished;               // the pool said Succeeded or Failed
  uint8_t* input;              // the block's bytes when held, else null
  uint8_t* output;             // a worker's output, allocated at submission
  size_t input_capacity;       // of the buffers, which may be larger (reused)
  size_t output_capacity;
  uint64_t delivered;          // bytes of `output` handed out
  BlockJob job;
};

// What the walk, the intake and the hand-out last looked at, when they
// found nothing to do.
struct Settled {
  const uint8_t* input;
  size_t input_pos;
  size_t input_size;
  uint64_t consumed;
  uint64_t scan_pos;
  uint32_t count;
  uint32_t first;
  Walk walk;
  bool front_active;
  bool operator==(const Settled& o) const {
    return input == o.input && input_pos == o.input_pos && input_size == o.input_size &&
           consumed == o.consumed && scan_pos == o.scan_pos && count == o.count && first == o.first &&
           walk == o.walk && front_active == o.front_active;
  }
};

// The public face's layer over the one-stream decoder (stream_sequence.cpp):
// concatenated streams with the padding between them (flag_concatenated),
// and the end of the input (finish), which turns a cut stream into
// Truncated. It sees only what the caller sees: the bytes taken, the
// statuses and the positions; the one-stream decoder below knows nothing of
// it but that its peek offsets are shifted to the current stream's start.
enum class Sequence : uint32_t {
  InStream = 0,  // the one-stream decoder has the current stream
  Padding = 1,   // after a stream's footer: zero bytes, then the next stream or the end
};

struct StreamSequence {
  bool concatenated;  // flag_concatenated
  bool finished;      // finish was called (until reset)
  Sequence stage;
  uint64_t taken;         // input bytes taken since reset: the file offset of the next one
  uint64_t stream_start;  // file offset of the current stream's first byte
  uint64_t padding;       // zero bytes since the last footer
  // The first bytes of the current stream, to tell a cut Stream Header
  // from input that is no stream at all.
  uint8_t head[6];
  DecodeStatus final_status;
  bool previous_call_idle;  // for calls that end in Padding
  // The caller's peek function, which counts from the file's first byte.
  bool (*peek_input)(void*, uint64_t, uint8_t*);
  void* peek_context;
};

struct ParallelRecord final : ParallelDecoder {
  uint32_t thread_count;      // workers to start; 0: `serial` does everything
  bool verify_sha256;         // flag_verify_sha256, for every decoder below
  StreamSequence sequence;
  uint64_t batch_floor;       // smallest_worker_block (blocks below it are batched)
  uint64_t worker_output;     // smallest_worker_block: less, and a batch stays on the front
  uint32_t worker_jobs;       // worker_blocks: ...unless it has this many blocks
  uint64_t worker_ratio;      // largest_worker_ratio
  bool tiny_serial;           // a full batch of tiny blocks sends the rest to the front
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
  uint64_t scratch_offset;  // the stream bytes in_scratch holds
  size_t scratch_size;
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

  // Where the serial decoder's call stands when the output last filled a
  // whole piece of `grid` bytes: the call goes on into the next block with
  // no output room while its input piece lasts (fill_piece, the piece's
  // index, is where it was). Unknown when a worker delivered that output:
  // the block's bytes are kept (tail_*) to find the piece if it matters.
  enum class Fill : uint32_t { None = 0, Piece = 1, Unknown = 2 };
  Fill fill;
  uint64_t fill_piece;
  bool first_step;  // the front's next step is its first into the block
  uint32_t front_blocks_done;  // blocks of the first entry the front has decoded
  uint64_t tail_offset;
  uint64_t tail_length;
  uint64_t tail_out_start;
  uint64_t tail_size;
  uint8_t* tail_input;
  size_t tail_capacity;
  // Calls that returned for more input to read ahead while the front had
  // output to give: every few, the front goes on, so that output starts
  // at once and a failing reader is noticed.
  uint32_t reads_since_front;
  Settled settled;
  size_t call_output_start;  // output_pos when the current run call began
  bool held_back;            // a worker is busy: its end may let more blocks in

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
  bool room_for_block();
  bool join_batch(BlockEntry& batch, uint64_t length, uint64_t uncompressed_size);
  void close_batch();
  void try_hold(BlockEntry& e);
  uint64_t held();
  bool make_room(uint64_t cost);
  uint8_t* take_buffer(size_t size, size_t& capacity);
  void give_buffer(uint8_t* buffer, size_t capacity);
  void drop_spares();
  void dispatch();
  Front advance_front(DecodeBuffers& b, bool offered_input, bool reading_ahead, DecodeStatus& status);
  Front step_front(DecodeBuffers& b, bool offered_input);
  size_t first_room(uint64_t position, bool& tentative);
  uint64_t tail_fill_piece();
  void drop_tail();
  uint64_t window();
  void pop_front();
  void flush_scratch(DecodeBuffers& b);
  void clear();
  // Single call.
  bool decode_whole(DecodeBuffers& b);
  // One stream, as run, run_whole and reset do it without flags.
  DecodeStatus run_stream(DecodeBuffers& b);
  DecodeStatus run_whole_stream(DecodeBuffers& b);
  void reset_stream();
  // The layer of StreamSequence (stream_sequence.cpp), for a decoder with
  // flag_concatenated or after finish: run and run_whole over every stream
  // of the input, on the one-stream calls above.
  DecodeStatus run_sequence(DecodeBuffers& b);
  DecodeStatus run_whole_sequence(DecodeBuffers& b);
  // Sets up the layer at creation and at reset (flags and the caller's
  // peek function kept), the one-stream decoder's peek offsets shifted.
  void start_sequence();
};

constexpr size_t header_stage_capacity = max_block_header_size;

// For tests and fuzzing, so that small streams exercise the workers: every
// sized block but the stream's first goes to them, however small or fast,
// one block per job, or (batched) in batches of consecutive blocks.
inline void hand_every_block_to_workers(ParallelDecoder* decoder, bool batched) {
  auto* d = static_cast<ParallelRecord*>(decoder);
  d->batch_floor = batched ? ~uint64_t{0} : 0;
  d->worker_output = 0;
  d->worker_jobs = 0;
  d->worker_ratio = ~uint64_t{0};
  d->tiny_serial = false;
}

inline size_t smaller(uint64_t a, uint64_t b) { return static_cast<size_t>(a < b ? a : b); }


}  // namespace unpack

#endif
