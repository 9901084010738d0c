// run_whole: a whole stream in memory, its blocks decoded in parallel
// straight into the caller's output area when every one of them declares
// its sizes; anything else goes to the serial SingleCall decoder.
#include <cstdlib>

#include "container/checks.h"
#include "parallel/parallel_state.h"

namespace unpack {

// Decodes every block straight into the caller's area when all of them have
// both sizes; false (nothing decided) for anything else, which the serial
// SingleCall decoder then decodes.
bool ParallelRecord::decode_whole(DecodeBuffers& b) {
  const uint8_t* in = b.input + b.input_pos;
  const size_t in_size = b.input_size - b.input_pos;
  clear();  // a single call is a stream of its own
  if (in_size < stream_header_size) return false;
  DecodeBuffers hb = {in, 0, stream_header_size, out_scratch, 0, 0};
  if (walker->step(hb) != DecodeStatus::Ok) return false;  // UnsupportedCheck included
  const uint32_t check = walker->check_id;

  // One pass over the blocks: their places and their output offsets. The
  // jobs' table grows as blocks come (a stream of n blocks needs at least
  // n * 12 bytes of input, so it stays within a small part of the input).
  uint64_t pos = stream_header_size;
  uint64_t out_total = 0;
  uint8_t* out_area = b.output + b.output_pos;
  const uint64_t out_room = b.output_size - b.output_pos;
  BlockJob* jobs = nullptr;
  size_t blocks = 0;
  size_t job_capacity = 0;
  for (;;) {
    if (pos < in_size && in[pos] == 0x00) break;  // the Index
    // SingleCall decoders take any dictionary: the output area is the window.
    BlockShape shape;
    const bool sound = pos < in_size && block_header_size(in[pos]) <= in_size - pos &&
                       walker->measure_block(in + pos, check, no_dictionary_cap, shape) == DecodeStatus::Ok &&
                       shape.whole && shape.length <= in_size - pos &&
                       shape.uncompressed_size <= out_room - out_total;
    if (!sound || !walker->record_block(shape.unpadded_size, shape.uncompressed_size)) {
      std::free(jobs);
      return false;
    }
    if (blocks == job_capacity) {
      job_capacity = job_capacity != 0 ? 2 * job_capacity : 16;
      void* grown = std::realloc(jobs, job_capacity * sizeof(BlockJob));
      if (grown == nullptr) {
        std::free(jobs);
        return false;
      }
      jobs = static_cast<BlockJob*>(grown);
    }
    BlockJob& job = jobs[blocks++];
    job = BlockJob{};
    job.input = in + pos;
    job.input_size = static_cast<size_t>(shape.length);
    // An empty block's area is never written; any pointer will do.
    job.output = out_area + out_total;
    job.output_size = static_cast<size_t>(shape.uncompressed_size);
    job.check_id = check;
    job.verify_sha256 = verify_sha256;
    job.blocks = 1;
    pos += shape.length;
    out_total += shape.uncompressed_size;
  }
  if (blocks < 2) {  // one block gains nothing from threads
    std::free(jobs);
    return false;
  }

  // Workers take the blocks from the front; this thread from the back
  // (withdrawn jobs are Idle again, and decoded here).
  bool decoded = true;
  if (pool == nullptr && !pool_failed) {
    pool = WorkerPool::create(thread_count);
    if (pool == nullptr) pool_failed = true;
  }
  if (pool != nullptr) {
    for (size_t k = 0; k < blocks; ++k) pool->submit(&jobs[k]);
  }
  for (size_t k = blocks; k-- > 0;) {
    if (pool != nullptr && !pool->withdraw(&jobs[k])) continue;
    if (!decode_block_job(whole, jobs[k])) decoded = false;
  }
  for (size_t k = 0; k < blocks && pool != nullptr; ++k) {
    const JobState state = pool->state(&jobs[k], true);
    if (state != JobState::Idle && state != JobState::Succeeded) decoded = false;
  }
  std::free(jobs);
  if (!decoded) return false;

  // The Index and the footer, exactly as the serial decoder reads them.
  DecodeBuffers ib = {in + pos, 0, in_size - static_cast<size_t>(pos), out_scratch, 0, 0};
  if (walker->step(ib) != DecodeStatus::StreamEnd) return false;
  b.input_pos += static_cast<size_t>(pos) + ib.input_pos;
  b.output_pos += static_cast<size_t>(out_total);
  return true;
}

}  // namespace unpack
