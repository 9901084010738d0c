// The record behind a ParallelDecoder, shared by the files of the parallel
// layer: walker.cpp (the walk over the stream's structure, the entries it
// adds), parallel_decoder.cpp (each entry's route and stages, the hand-out
// to workers, the run loop, the public face), front.cpp (delivery in stream
// order, byte-exact at a failure), read_ahead.cpp (where stream bytes are
// kept and how far input is taken ahead), single_call.cpp (run_whole) and
// stream_sequence.cpp (concatenated streams and finish, above all of it).
//
// Each entry (one block, or a batch of small consecutive ones) has a Route,
// decided once when it closes, and a Stage; nothing else records where it
// stands.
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
#include "threads/buffer_pool.h"
#include "threads/worker_pool.h"
#include "unpack_parallel.h"

namespace unpack {

// The serial reference: input in pieces of this size from the stream's first
// byte, output room in pieces of this size from its first output byte.
constexpr size_t grid = 4096;

// What is worth a worker. Handing a job over costs a few microseconds (a
// buffer, a lock, a thread woken) and its output a second copy. Blocks of
// less output than batch_floor are handed out in batches of consecutive
// blocks, each batch closed at batch_output bytes of output, batch_blocks
// blocks or batch_input bytes of input (about half a millisecond of
// decoding); a batch that stays below both worker_output of output and
// worker_jobs blocks is decoded on the caller's thread. Output more than
// worker_ratio times larger than its input decodes (long matches, at
// gigabytes a second) faster than fresh memory for it can be faulted in:
// such a block is decoded on the caller's thread too. With tiny_serial, a
// whole batch of blocks of a few bytes each sends the rest of the stream to
// the caller's thread as one serial decode.
struct Policy {
  uint64_t batch_floor;
  uint64_t worker_output;
  uint32_t worker_jobs;
  uint64_t worker_ratio;
  bool tiny_serial;
};
constexpr Policy standard_policy = {32u << 10, 32u << 10, 64, 32, true};
// For tests and fuzzing, so that small streams exercise the workers: every
// sized block but the stream's first goes to them, however small or fast,
// one block per job, or in batches of consecutive blocks.
constexpr Policy every_block_policy = {0, 0, 0, ~uint64_t{0}, false};
constexpr Policy every_batch_policy = {~uint64_t{0}, 0, 0, ~uint64_t{0}, false};

// Stored data from this size on is never held: the front copies it
// straight from the caller's input. Holding it costs a second copy, cheap
// while the block stays in the caches, as dear as the decoding beyond.
constexpr uint64_t streamed_stored_block = 64u << 10;
constexpr uint64_t batch_output = 128u << 10;
constexpr uint32_t batch_blocks = 512;
constexpr size_t batch_input = 128u << 10;
// The window of blocks in flight: never more than this many bytes held,
// however large the budget; a block that would take more than half of it
// is not held at all. More gains nothing: a worker decodes one block at a
// time, and fresh memory costs more than it saves.
constexpr uint64_t window_cap = uint64_t{1} << 30;
// While input is read ahead, the front decodes one piece every this many
// calls that took a piece of input.
constexpr uint32_t reads_per_front_step = 64;
constexpr uint32_t default_dictionary_cap = 64u << 20;
// Workers: at most 4 per CPU in the affinity mask, and never more than
// max_threads (documented in unpack_parallel.h).
constexpr uint32_t max_threads = 1024;
constexpr uint32_t threads_per_cpu = 4;
// The front decoder's views may need a whole piece copied together.
constexpr size_t input_scratch_size = grid;
// Entries before the first block goes to a worker: the one being
// delivered, the next ones being read. The ring grows to its full size
// (two per worker and four more) when the workers start.
constexpr uint32_t entries_before_workers = 4;

// The walker's own stages.
enum class Walk : uint32_t {
  StreamHeader = 0,  // the walker reads the Stream Header
  Blocks = 1,        // at scan_pos: a Block Header or the Index Indicator
  Barrier = 2,       // the last entry's end is known only once the front has decoded it
  Index = 3,         // the walker reads the Index and the Stream Footer
  Done = 4,          // the footer was verified
  Failed = 5,        // the walker stopped with walk_status
};

// How the whole decoder goes on.
enum class Mode : uint32_t {
  Blocks = 0,      // block by block, as the walker finds them
  DrainThenSerial = 1,  // tiny blocks: the rest goes to the front once the entries are out
  Serial = 2,      // the front decodes the rest of the stream, as the serial decoder
};

// Which way an entry's blocks go, decided once, when the entry closes.
enum class Route : uint8_t {
  Measure = 0,      // a header without both sizes (or unsound): the front decodes the
                    // block and so finds its end; the walk waits for it
  Stream = 1,       // the front decodes it straight from the caller's input, never held
                    // (the stream's one block; stored data, which is only a copy)
  Front = 2,        // its input is held, the front decodes it (first, small or fast blocks)
  Worker = 3,       // a worker decodes it once all its bytes are in
  WorkerEarly = 4,  // a worker may begin before its bytes are in (one block, no branch
                    // converter)
};

// Where an entry stands.
enum class Stage : uint8_t {
  Batching = 0,    // a batch that may still take the next block
  Planned = 1,     // closed, its route decided; not with a worker
  WithWorker = 2,  // submitted; the pool has not said it ended
  Decoded = 3,     // the pool said Succeeded: its output is ready
  Refused = 4,     // the pool said Failed: the front decodes it again
  Fronting = 5,    // the front decodes it (it is the first entry)
};

struct BlockEntry {
  uint64_t offset;             // of the Block Header
  uint64_t length;             // Block Header through Check field (sized entries)
  uint64_t uncompressed_size;  // declared (sized entries)
  Route route;
  Stage stage;
  uint32_t blocks;             // consecutive blocks in the entry (a batch: more than one)
  uint8_t* input;              // the block's bytes when held, else null
  uint8_t* output;             // a worker's output, allocated at submission
  size_t input_capacity;       // of the buffers, which may be larger (reused)
  size_t output_capacity;
  uint64_t delivered;          // bytes of `output` handed out
  BlockJob job;

  bool sized() const { return route != Route::Measure; }
  // Decoded on the caller's thread: only its input is held, never its output.
  bool on_front() const { return route <= Route::Front; }
  // The pool has said how its job ended.
  bool worker_done() const { return stage == Stage::Decoded || stage == Stage::Refused; }
};

// Where the front decoder stands against the serial decoder's pieces: its
// input position, the output handed out, and what the serial decoder's call
// would be doing at a block's first step.
struct FrontCursor {
  uint64_t pos;         // its input position (stream offset)
  uint64_t out_offset;  // output bytes handed out
  // Where the serial decoder's call stands when the output last filled a
  // whole piece of `grid` bytes: the call goes on into the next block with
  // no output room while its input piece lasts (fill_piece, the piece's
  // index, is where it was). Unknown when a worker delivered that output:
  // the block's bytes are kept (tail_*) to find the piece if it matters.
  enum class Fill : uint32_t { None = 0, Piece = 1, Unknown = 2 };
  Fill fill;
  uint64_t fill_piece;
  bool first_step;       // the front's next step is its first into the block
  uint32_t blocks_done;  // blocks of the first entry the front has decoded
  uint64_t tail_offset;
  uint64_t tail_length;
  uint64_t tail_out_start;
  uint64_t tail_size;
  uint8_t* tail_input;
  size_t tail_capacity;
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
  Mode mode;
  bool fronting;
  bool operator==(const Settled& o) const {
    return input == o.input && input_pos == o.input_pos && input_size == o.input_size &&
           consumed == o.consumed && scan_pos == o.scan_pos && count == o.count && first == o.first &&
           walk == o.walk && mode == o.mode && fronting == o.fronting;
  }
};

// The stream bytes taken ahead of the decoders, beside held blocks: the
// Block Header the walker reads next, and a piece copied together for the
// front.
struct Staging {
  uint8_t* header;  // Block Header bytes taken before anyone holds them
  uint64_t header_offset;
  size_t header_size;
  uint8_t* piece;  // in_scratch: the front's input piece, when split
  uint64_t piece_offset;
  size_t piece_size;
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
  uint32_t thread_count;  // workers to start; 0: `serial` does everything
  bool verify_sha256;     // flag_verify_sha256, for every decoder below
  StreamSequence sequence;
  Policy policy;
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
  Mode mode;
  DecodeStatus walk_status;
  uint32_t check_id;

  FrontCursor cursor;
  uint8_t* out_scratch;  // front output awaiting the caller's room
  size_t scratch_begin;
  size_t scratch_end;
  Staging staging;
  // Buffers of delivered blocks, kept for the next ones. Counted in the
  // budget too.
  BufferPool spares;

  DecodeStatus pending_status;  // the front's failure, once its output is out
  DecodeStatus final_status;
  bool previous_call_idle;
  // Calls that returned for more input to read ahead while the front had
  // output to give: every few, the front goes on, so that output starts
  // at once and a failing reader is noticed.
  uint32_t reads_since_front;
  Settled settled;
  size_t call_output_start;  // output_pos when the current run call began
  bool held_back;            // a worker is busy: its end may let more blocks in

  BlockEntry& entry(uint32_t i) {
    const uint32_t k = first + i;  // i < entry_capacity: no division on this path
    return entries[k < entry_capacity ? k : k - entry_capacity];
  }
  bool fronting() { return count != 0 && entry(0).stage == Stage::Fronting; }

  // The walker (walker.cpp). Members marked noinline are used within one
  // file, yet emitted anyway as members: inlined, their code would be there
  // twice (the layer's code budget).
  [[gnu::noinline]] DecodeStatus step_walker(DecodeBuffers& b, size_t limit, size_t& taken);
  DecodeStatus walk_stream(DecodeBuffers& b);
  bool add_block(const uint8_t* header);
  bool room_for_block();
  [[gnu::noinline]] bool join_batch(BlockEntry& batch, uint64_t length, uint64_t uncompressed_size);
  // Changes of an entry's stage, one function each.
  void plan(BlockEntry& e);       // Batching -> Planned: the route
  bool submit(BlockEntry& e);     // Planned -> WithWorker
  JobState poll(BlockEntry& e);   // WithWorker -> Decoded or Refused (asks the pool)
  JobState settle(BlockEntry& e);  // WithWorker -> Planned (taken back), Decoded or Refused
  void take_over(BlockEntry& e);  // -> Fronting
  void close_batch();
  void dispatch();
  [[gnu::cold]] bool grow_entries();  // once per decoder: compiled for size
  DecodeStatus advance(DecodeBuffers& b, bool offered_input);
  bool nothing_to_look_at(const DecodeBuffers& b);
  [[gnu::cold]] void clear();  // once per stream: compiled for size

  // Where stream bytes are, reading ahead, memory (read_ahead.cpp).
  // Contiguous bytes readable from `offset` on: held ones, then the caller's.
  size_t visible(uint64_t offset, const DecodeBuffers& b) const {
    const uint64_t end = consumed + (b.input_size - b.input_pos);
    return offset < end ? static_cast<size_t>(end - offset) : 0;
  }
  // [offset, offset + n) in one piece: straight from the caller's input when
  // it is there (the front's every step), else view_elsewhere.
  const uint8_t* view(uint64_t offset, size_t n, const DecodeBuffers& b) {
    if (offset >= consumed && offset - consumed + n <= b.input_size - b.input_pos) {
      return b.input + b.input_pos + (offset - consumed);
    }
    return view_elsewhere(offset, n, b);
  }
  // A decoder read up to `position`: the caller's bytes before it are taken.
  void take(DecodeBuffers& b, uint64_t position) {
    if (position <= consumed) return;
    b.input_pos += static_cast<size_t>(position - consumed);
    consumed = position;
  }
  const uint8_t* view_elsewhere(uint64_t offset, size_t n, const DecodeBuffers& b);
  const uint8_t* held_at(uint64_t offset, size_t& run);
  const uint8_t* locate(uint64_t offset, size_t n, const DecodeBuffers& b);
  bool copy_stream(uint64_t offset, size_t n, uint8_t* to, const DecodeBuffers& b);
  bool staged(uint64_t from);
  uint64_t consume_limit(const DecodeBuffers& b);
  void intake(DecodeBuffers& b);
  void try_hold(BlockEntry& e);
  uint64_t held();
  bool make_room(uint64_t cost);
  uint64_t window();

  // Delivery in stream order (front.cpp).
  enum class Front : uint32_t {
    Progress = 0,    // something moved; look again
    NeedInput = 1,   // return to the caller for input
    NeedOutput = 2,  // return to the caller for output room
    Finished = 3,    // the stream's status is decided
  };
  Front look_and_advance(DecodeBuffers& b, bool offered_input, DecodeStatus& status);
  Front advance_front(DecodeBuffers& b, bool offered_input, bool reading_ahead, DecodeStatus& status);
  [[gnu::noinline]] Front deliver_decoded(BlockEntry& e, DecodeBuffers& b);
  Front step_front(DecodeBuffers& b, bool offered_input);
  // What step_front returns at once, found without calling it: the caller's
  // output is full, or no input is there (half of all steps when the front
  // copies stored data); Progress when it has a step to make.
  Front front_waits(const DecodeBuffers& b, bool offered_input) const {
    if (cursor.first_step) return Front::Progress;
    const size_t room = grid - static_cast<size_t>(cursor.out_offset % grid);
    if (room != 0 && b.output_pos == b.output_size && b.output_pos != call_output_start) {
      return Front::NeedOutput;
    }
    return offered_input && visible(cursor.pos, b) == 0 ? Front::NeedInput : Front::Progress;
  }
  [[gnu::noinline]] size_t first_room(uint64_t position, bool& tentative);
  [[gnu::cold]] uint64_t tail_fill_piece();  // the failure path only: compiled for size
  void drop_tail() {
    if (cursor.tail_input == nullptr) return;
    spares.give(cursor.tail_input, cursor.tail_capacity);
    cursor.tail_input = nullptr;
    cursor.tail_capacity = 0;
  }
  void pop_front();
  void flush_scratch(DecodeBuffers& b);

  // Single call (single_call.cpp).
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

// For tests and fuzzing (every_block_policy, every_batch_policy).
inline void hand_every_block_to_workers(ParallelDecoder* decoder, bool batched) {
  static_cast<ParallelRecord*>(decoder)->policy = batched ? every_batch_policy : every_block_policy;
}

inline size_t smaller(uint64_t a, uint64_t b) { return static_cast<size_t>(a < b ? a : b); }

}  // namespace unpack

#endif
