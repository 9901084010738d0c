// unpack_parallel.h - block-parallel .xz decoding on several threads.
//
// The optional parallel layer of the decoding library: its own static
// library (CMake target unpack::parallel, which links unpack::decoder and
// the platform's threads), and part of the shared library. The C interface
// (unpack_decoder_c.h) has it too. It decodes one
// .xz stream like StreamDecoder (unpack_decoder.h), with the same calling
// discipline, statuses and results, but it decodes the stream's blocks on
// worker threads while earlier blocks are still being delivered.
//
// Which blocks run in parallel: .xz files written by multi-threaded encoders
// are cut into blocks whose headers carry both the compressed and the
// uncompressed size. Such a block can be decoded apart from the others: the
// decoder reads ahead in the input, keeps each such block's bytes, and
// hands it to a worker, which decodes it into a buffer of its declared size
// as its bytes arrive (once they are all in, with a branch converter).
// Output is handed out strictly in stream order. The stream's first block
// is decoded on the caller's thread, straight into the caller's output, so
// that output starts at once; so is the block being delivered when no
// worker has taken it. Blocks of less than 32 KiB of output go to the
// workers in batches of consecutive blocks (up to 128 KiB of output, 512
// blocks or 128 KiB of input); a batch of less than 32 KiB and 64 blocks,
// a block that decodes faster than fresh memory comes (over 32 times its
// compressed size), and a block larger than half the window (below) stay
// on the caller's thread, with only their compressed bytes read ahead.
// Stored data (a block whose data is no smaller than its output: a copy)
// stays on the caller's thread too, and from 64 KiB on is not even read
// ahead: the caller's thread copies it straight from the input, as the
// serial decoder does.
// Once a whole batch of blocks of a few bytes each has gone by, the rest of
// the stream is decoded on the caller's thread as the serial decoder does:
// their headers cost as much to read as to decode. Blocks whose headers
// lack a size, or declare more data than LZMA2 writes for their output
// (more than the output plus 1/32 plus 1 KiB), go the serial way too, and
// nothing after such a block is read before it has been decoded. A stream
// of one block therefore decodes as StreamDecoder does, with no thread
// started; with a peek_input callback (see ParallelOptions) nothing is read
// ahead either.
//
// Results: exactly those of a StreamDecoder in Dynamic mode with the same
// dictionary_cap: the same output bytes, the same status and, at StreamEnd,
// the same input position (just past the Stream Footer; nothing after it is
// consumed). A failure in a block delivers every byte before it and nothing
// of later blocks; when several blocks are damaged the first one counts.
// The bytes delivered before a failure are those the serial decoder
// delivers when it is fed the stream in 4096-byte pieces and 4096 bytes of
// output room (counted from the stream's first byte and first output byte),
// the way the unpack program feeds it: a block that a worker could not
// decode is decoded again on the caller's thread in exactly those pieces.
// With other piece sizes the serial decoder's own output before a failure
// depends on the pieces; the parallel decoder still uses 4096-byte pieces
// wherever the caller's input allows.
//
// Threads: ParallelOptions::threads workers, at most 4 per CPU in the
// process's affinity mask and never more than 1024, started when the first
// block is handed out, stopped by destroy; no more blocks are handed out at
// once than there are workers (one less while the caller's thread decodes
// a block itself). With one thread (or one CPU in the process's affinity
// mask, when threads is 0) no thread is ever started and every call goes
// straight to a StreamDecoder: `taskset -c 0 unpack` is the serial decoder.
// One decoder is used by one thread at a time; separate decoders are
// independent.
//
// Memory: blocks in flight are the one being delivered, one per worker and
// one more whose bytes arrive next. What they hold, the window, is at most
// the memory budget and never more than 1 GiB: the bytes of every block
// read ahead plus the output of every block a worker decodes (a block held
// counts its compressed size and, unless the caller's thread decodes it,
// its uncompressed size from the moment its header is read). A block that
// does not fit waits, and when it comes to be delivered is decoded on the
// caller's thread without a buffer; memory that cannot be allocated
// likewise means fewer blocks at once, down to the serial path, never a
// failure that the serial decoder would not report. On top of the window:
// about 30 KiB per worker, the caller's thread's decoder (30 KiB plus a
// dictionary of at most dictionary_cap) and 12 KiB of buffers. A stream of
// one block costs what the serial decoder costs, but for about 12 KiB.
//
// Like the rest of the library it never throws, never prints and never
// aborts on bad input.
#ifndef UNPACK_PARALLEL_H
#define UNPACK_PARALLEL_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Settings of a ParallelDecoder. Zero in a field means its default, so a
// record filled with zeros gives the defaults.
struct ParallelOptions {
  // Worker threads. 0: as many as CPUs in the process's affinity mask
  // (available_cpus). 1: no threads, the serial decoder. Larger values are
  // lowered to 4 per CPU in the affinity mask, and to 1024.
  uint32_t threads;
  // Bytes that blocks in flight may hold (within the 1 GiB window). 0:
  // default_memory_budget().
  uint64_t memory_budget;
  // Largest dictionary a block may ask for, as for StreamDecoder::create.
  // 0: 64 MiB (67108864), what unpack uses.
  uint32_t dictionary_cap;
  // Optional: reads the byte `offset` bytes after the stream's first byte,
  // without consuming anything, into *byte, and returns true; false when it
  // cannot (the byte is beyond the end, or the input cannot be read out of
  // order). Called on the caller's thread during run. With it, the decoder
  // reads ahead past the first block only when another block follows it, so
  // a one-block stream costs no read-ahead memory. A program that reads a
  // regular file can answer with pread(). Null: read ahead regardless.
  // With flag_concatenated the offset counts from the first byte of the
  // input (the file's first byte, as the decoder has been given it since
  // create or reset), whichever stream is being decoded.
  bool (*peek_input)(void* context, uint64_t offset, uint8_t* byte);
  void* peek_context;
};

// CPUs in the calling thread's affinity mask (at least 1).
UNPACK_API uint32_t available_cpus();

// The default memory budget: a quarter of physical memory, lowered so that
// the address-space (RLIMIT_AS) and data (RLIMIT_DATA) limits keep room for
// what the process already uses, a dictionary of dictionary_cap bytes and
// the workers' stacks. 0 when the limits leave no room.
UNPACK_API uint64_t default_memory_budget(uint32_t dictionary_cap);

class UNPACK_API ParallelDecoder {
 public:
  // Returns a new decoder or null when memory runs out. Threads start only
  // when the first block is handed to them.
  static ParallelDecoder* create(const ParallelOptions& options);
  // The same with creation flags (flag_concatenated, flag_verify_sha256, as
  // for StreamDecoder::create): null also for a bit outside known_flags;
  // flags 0 gives exactly the decoder above. The results stay those of a
  // StreamDecoder with the same flags.
  static ParallelDecoder* create(const ParallelOptions& options, uint32_t flags);

  // Stops the workers (a block being decoded is finished first, so this
  // may take as long as decoding one block), releases everything. Accepts
  // null. Any moment is fine, in mid-stream too.
  static void destroy(ParallelDecoder* decoder);

  // Abandons the current stream (as destroy, without releasing the
  // decoder) and prepares for a new one (with flag_concatenated: the first
  // stream of a new input); forgets finish.
  void reset();

  // Says that the input is finished, exactly as StreamDecoder::finish, for
  // run and run_whole alike: the bytes in a call's input area are then all
  // there is, and a cut stream gives Truncated.
  void finish();

  // Multi-call decoding, exactly as StreamDecoder::run in Dynamic mode:
  // input and output in pieces of any size; Ok (call again), StreamEnd,
  // UnsupportedCheck (once, a warning), or an error status, final until
  // reset. NoProgress on the second call in a row that moved neither
  // position; BadBuffers, with nothing changed, for positions past their
  // sizes. Input is consumed ahead of the output it yields, as far as
  // the memory budget allows; the call may wait for a worker. So a call
  // may take all the input offered and give no output yet (Ok): the next
  // call gives it, with more input or without.
  DecodeStatus run(DecodeBuffers& buffers);

  // Single-call decoding, exactly as StreamDecoder::run in SingleCall mode:
  // the whole stream in the input and an output area large enough for all
  // of it; on any status but StreamEnd the positions are put back. Blocks
  // with both sizes are decoded in parallel straight into the output area.
  // No dictionary is allocated and dictionary_cap is ignored, as in
  // SingleCall mode. The first call makes a SingleCall decoder (30 KiB):
  // OutOfMemory, nothing moved, when that fails.
  DecodeStatus run_whole(DecodeBuffers& buffers);

  // Worker threads this decoder may use (0 when it decodes serially).
  uint32_t threads() const;

  ParallelDecoder(const ParallelDecoder&) = delete;
  ParallelDecoder& operator=(const ParallelDecoder&) = delete;

 protected:
  ParallelDecoder() = default;
  ~ParallelDecoder() = default;
};

}  // namespace unpack

#endif  // UNPACK_PARALLEL_H
