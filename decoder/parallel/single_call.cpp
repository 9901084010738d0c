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

  // First pass: the blocks, their places and their output offsets.
  uint64_t pos = stream_header_size;
  uint64_t out_total = 0;
  size_t blocks = 0;
  uint8_t* out_area = b.output + b.output_pos;
  const uint64_t out_room = b.output_size - b.output_pos;
  BlockJob* jobs = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    pos = stream_header_size;
    out_total = 0;
    size_t k = 0;
    for (;;) {
      if (pos >= in_size) {
        std::free(jobs);
        return false;
      }
      if (in[pos] == 0x00) break;
      const size_t header_size = (size_t{in[pos]} + 1) * 4;
      if (in_size - pos < header_size) {
        std::free(jobs);
        return false;
      }
      BlockHeaderFields f;
      const bool sound = walker->parse_block_header(in + pos, header_size, f) == DecodeStatus::Ok &&
                         f.compressed_size < (uint64_t{1} << 62) &&
                         f.uncompressed_size < (uint64_t{1} << 62);
      if (!sound) {
        std::free(jobs);
        return false;
      }
      const uint64_t length = header_size + f.compressed_size + (4 - f.compressed_size % 4) % 4 +
                              check_size_by_id[check];
      if (length > in_size - pos || f.uncompressed_size > out_room - out_total) {
        std::free(jobs);
        return false;
      }
      if (pass == 1) {
        jobs[k].input = in + pos;
        jobs[k].input_size = static_cast<size_t>(length);
        // An empty block's area is never written; any pointer will do.
        jobs[k].output = out_area + out_total;
        jobs[k].output_size = static_cast<size_t>(f.uncompressed_size);
        jobs[k].check_id = check;
        jobs[k].verify_sha256 = verify_sha256;
        jobs[k].blocks = 1;
        jobs[k].state = JobState::Idle;
        if (!walker->record_block(header_size + f.compressed_size + check_size_by_id[check],
                                  f.uncompressed_size)) {
          std::free(jobs);
          return false;
        }
      }
      ++k;
      pos += length;
      out_total += f.uncompressed_size;
    }
    if (pass == 0) {
      if (k < 2) return false;  // one block gains nothing from threads
      blocks = k;
      jobs = static_cast<BlockJob*>(std::calloc(blocks, sizeof(BlockJob)));
      if (jobs == nullptr) return false;
    }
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
