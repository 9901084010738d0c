// Worker threads that decode whole blocks, each into its own output buffer:
// the threads library, shared by the parallel and random-access layers.
//
// A job is one block, or several consecutive ones: all their bytes (Block
// Header through Check field) and an output area of exactly their declared
// uncompressed sizes, which is also the window (each worker owns a
// SingleCall block decoder, so no dictionary is allocated and nothing is
// copied). Jobs run in the order submitted. A one-block job without a
// branch converter may be submitted before all its bytes are there
// (input_pending): the worker decodes what has arrived and waits for the
// rest, which the submitter hands over with supply, or gives up after cut.
//
// All shared state is behind one mutex. A job's buffers belong to the worker
// from submit until its state, read under that mutex, is Succeeded or
// Failed. Everything is allocated by create, on the caller's thread:
// workers never allocate.
#ifndef UNPACK_THREADS_WORKER_POOL_H
#define UNPACK_THREADS_WORKER_POOL_H

#include <cstddef>
#include <cstdint>

namespace unpack {

struct StreamDecoderRecord;

enum class JobState : uint32_t {
  Idle = 0,       // not submitted (or withdrawn)
  Queued = 1,
  Running = 2,
  Succeeded = 3,  // the block decoded to exactly output_size bytes, check verified
  Failed = 4,     // anything else: the caller decodes the block again serially
};

struct BlockJob {
  const uint8_t* input;
  size_t input_size;
  uint8_t* output;     // never null, even for an empty block
  size_t output_size;
  uint32_t check_id;   // of the stream
  bool verify_sha256;  // a SHA-256 check (check_id 10) is verified, not skipped
  // When not 0, the block's Unpadded Size must be exactly this (its Index
  // record, for a reader that knows it); input_size alone pins it only to
  // a multiple of four.
  uint64_t unpadded_size;
  uint32_t blocks;     // blocks in input, one after another; 0 counts as 1
  // Bytes at the end of input not there yet (0: all of it), and whether no
  // more will come; under the pool's mutex once submitted.
  size_t input_pending;
  bool input_cut;
  JobState state;      // under the pool's mutex once submitted
  BlockJob* next;      // queue link
};

// Decodes one job with a SingleCall decoder; true when its blocks decoded
// completely, each with its declared sizes and its check verified, every
// input byte and output byte used and, when a one-block job names one, its
// Unpadded Size. Shared by the workers and callers that help.
bool decode_block_job(StreamDecoderRecord* decoder, const BlockJob& job);

class WorkerPool {
 public:
  // Starts up to `threads` workers; fewer when a thread or its decoder
  // cannot be had. Null when not even one could be started.
  static WorkerPool* create(uint32_t threads);
  // Withdraws queued jobs, waits for running ones, joins every worker.
  static void destroy(WorkerPool* pool);

  uint32_t threads() const;
  void submit(BlockJob* job);
  // Takes a job back if no worker has started it: true, and its state is
  // Idle again. False when it is running or done.
  bool withdraw(BlockJob* job);
  // The job's state; with `wait`, not before it is Succeeded or Failed.
  // Never wait for a job whose input is pending: it may wait for the
  // caller in turn.
  JobState state(const BlockJob* job, bool wait);
  // Takes a submitted job back for good: withdrawn when no worker has
  // started it (Idle, for the caller to decode itself), else cut (no more
  // of its input will come) and waited for (Succeeded or Failed). Its
  // buffers are the caller's again on return.
  JobState reclaim(BlockJob* job);
  // The first `present` bytes of the job's input are there now.
  void supply(BlockJob* job, size_t present);
  // No more of the job's input will come: it fails if it needs more.
  void cut(BlockJob* job);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 protected:
  WorkerPool() = default;
  ~WorkerPool() = default;
};

}  // namespace unpack

#endif
