// Differential check of the block-parallel decoder against the serial one,
// shared by the fuzz target and the replay test:
//   - both fed as unpack feeds them (4096-byte input pieces refilled when
//     used up, 4096 bytes of output room emptied when full) must agree
//     exactly: status, output, warnings, and at StreamEnd the input taken;
//   - in pieces the fuzz bytes choose, the parallel decoder must agree with
//     the serial decoder in the same pieces (compare_multi);
//   - its single-call entry must agree with a SingleCall run.
//
// Input layout: byte 0 chooses the threads (low two bits: 1 to 4), the
// memory budget (bits 2-4, from "the default" down to nothing held) and
// whether every block goes to the workers however small (bit 5: one block
// per job; bits 5 and 6: in batches; else as unpack does: small blocks in
// batches, the cheapest kept on the caller's thread); the rest is
// stream_check.h's layout (schedule length, schedule, stream).
#ifndef UNPACK_FUZZ_PARALLEL_CHECK_H
#define UNPACK_FUZZ_PARALLEL_CHECK_H

#include <algorithm>
#include <cstring>
#include <string>

#include "parallel/parallel_state.h"
#include "stream_check.h"
#include "unpack_parallel.h"

namespace unpack {
namespace fuzz {

struct UnpackRun {
  DecodeStatus status = DecodeStatus::Ok;
  std::vector<uint8_t> output;
  size_t consumed = 0;
  int warnings = 0;
  bool capped = false;  // stopped at output_cap
};

// unpack's loop over any decoder with run(DecodeBuffers&); it ends at the
// first final status, after output_cap bytes, or (a guard) after three
// calls in a row that moved nothing.
template <typename Decoder>
UnpackRun unpack_loop(Decoder* d, const uint8_t* data, size_t size,
                      size_t output_cap = ~size_t{0}) {
  constexpr size_t piece = 4096;
  UnpackRun r;
  uint8_t in[piece];
  uint8_t out[piece];
  DecodeBuffers b = {in, 0, 0, out, 0, piece};
  size_t fed = 0;
  int idle = 0;
  for (;;) {
    if (b.input_pos == b.input_size) {
      const size_t n = std::min(piece, size - fed);
      if (n != 0) std::memcpy(in, data + fed, n);
      fed += n;
      b.input_pos = 0;
      b.input_size = n;
    }
    const size_t in_before = b.input_pos;
    const size_t out_before = b.output_pos;
    const DecodeStatus s = d->run(b);
    r.consumed += b.input_pos - in_before;
    idle = (b.input_pos != in_before || b.output_pos != out_before) ? 0 : idle + 1;
    if (b.output_pos == piece || s != DecodeStatus::Ok) {
      r.output.insert(r.output.end(), out, out + b.output_pos);
      b.output_pos = 0;
    }
    if (s == DecodeStatus::UnsupportedCheck) {
      ++r.warnings;
      continue;
    }
    if (s != DecodeStatus::Ok || idle > 2) {
      r.status = s;
      return r;
    }
    if (r.output.size() > output_cap) {
      r.capped = true;
      return r;
    }
  }
}

// Input taken ahead is the parallel decoder's to take: the amount must
// agree only where the stream ended.
inline bool same_run(const UnpackRun& a, const UnpackRun& b) {
  if (a.capped || b.capped) {
    const size_t n = std::min(a.output.size(), b.output.size());
    return std::equal(a.output.begin(), a.output.begin() + static_cast<long>(n), b.output.begin());
  }
  return a.status == b.status && a.output == b.output && a.warnings == b.warnings &&
         (a.status != DecodeStatus::StreamEnd || a.consumed == b.consumed);
}

inline std::string describe_run(const UnpackRun& r) {
  return std::string(status_name(r.status)) + " with " + std::to_string(r.output.size()) +
         " bytes out, " + std::to_string(r.consumed) + " in, " + std::to_string(r.warnings) +
         " warnings";
}

// A parallel decoder as the setting byte says; null when memory runs out.
// every_block: 0 as unpack does (small blocks batched, the cheapest kept on
// the caller's thread), 1 every block to the workers alone, 2 in batches.
inline ParallelDecoder* make_fuzz_parallel(const ParallelOptions& options, int every_block,
                                           uint32_t flags = 0) {
  ParallelDecoder* d = ParallelDecoder::create(options, flags);
  if (d != nullptr && every_block != 0) hand_every_block_to_workers(d, every_block == 2);
  return d;
}

inline ParallelOptions fuzz_parallel_options(uint8_t setting) {
  static const uint64_t budgets[8] = {0, uint64_t{4} << 20, uint64_t{1} << 20, 256u << 10,
                                      64u << 10, 16u << 10, 1024, 1};
  ParallelOptions o = {};
  o.threads = 1 + (setting & 3u);
  o.memory_budget = budgets[(setting >> 2) & 7u];
  o.dictionary_cap = fuzz_dictionary_cap;
  return o;
}

inline std::string check_parallel_bytes(const ParallelOptions& options, int every_block,
                                        const uint8_t* stream, size_t size,
                                        const uint8_t* schedule, size_t schedule_size) {
  const std::string setting = "threads " + std::to_string(options.threads) + ", budget " +
                              std::to_string(options.memory_budget) +
                              (every_block == 1 ? ", every block to workers: "
                               : every_block == 2 ? ", every block to workers in batches: " : ": ");
  // As unpack feeds them.
  StreamDecoder* serial = StreamDecoder::create(DictionaryMode::Dynamic, fuzz_dictionary_cap);
  ParallelDecoder* parallel = make_fuzz_parallel(options, every_block);
  if (serial == nullptr || parallel == nullptr) {
    StreamDecoder::destroy(serial);
    ParallelDecoder::destroy(parallel);
    return "create failed";
  }
  const UnpackRun expected = unpack_loop(serial, stream, size, fuzz_output_cap);
  const UnpackRun got = unpack_loop(parallel, stream, size, fuzz_output_cap);
  StreamDecoder::destroy(serial);
  ParallelDecoder::destroy(parallel);
  if (!same_run(got, expected)) {
    return setting + "fed like unpack: " + describe_run(got) + "; serial " + describe_run(expected);
  }

  // In the fuzz bytes' pieces.
  const Outcome reference = decode_multi_call(DictionaryMode::Dynamic, stream, size,
                                              PieceSchedule(schedule, schedule_size));
  parallel = make_fuzz_parallel(options, every_block);
  if (parallel == nullptr) return "create failed";
  const Outcome pieces =
      decode_multi_call(parallel, stream, size, PieceSchedule(schedule, schedule_size));
  ParallelDecoder::destroy(parallel);
  if (!pieces.fault.empty()) return setting + "fuzz pieces: " + pieces.fault;
  if (!reference.capped && !pieces.capped) {
    std::string diff = compare_multi(setting + "parallel vs serial in the same pieces", pieces, reference);
    if (!diff.empty()) return diff;
  }

  // Every stream of the input, told where it ends: as the serial decoder
  // with the same flags, in the same pieces.
  const uint32_t flags = flag_concatenated | flag_verify_sha256;
  serial = StreamDecoder::create(DictionaryMode::Dynamic, fuzz_dictionary_cap, flags);
  parallel = make_fuzz_parallel(options, every_block, flags);
  if (serial == nullptr || parallel == nullptr) {
    StreamDecoder::destroy(serial);
    ParallelDecoder::destroy(parallel);
    return "create failed";
  }
  const Outcome all_serial = decode_multi_call(serial, stream, size, PieceSchedule(schedule, schedule_size),
                                               fuzz_output_cap, true);
  const Outcome all_parallel = decode_multi_call(parallel, stream, size, PieceSchedule(schedule, schedule_size),
                                                 fuzz_output_cap, true);
  StreamDecoder::destroy(serial);
  ParallelDecoder::destroy(parallel);
  if (!all_parallel.fault.empty()) return setting + "concatenated: " + all_parallel.fault;
  if (!all_serial.capped && !all_parallel.capped) {
    std::string diff = compare_multi(setting + "concatenated, parallel vs serial", all_parallel, all_serial);
    if (!diff.empty()) return diff;
  }

  // One call, with exactly the room the stream needs when it decodes, else
  // a fixed area.
  size_t area = 65536;
  if (expected.status == DecodeStatus::StreamEnd && !expected.capped) area = expected.output.size();
  for (size_t room : {area, area + 1, area > 0 ? area - 1 : 0}) {
    const Outcome single = decode_single_call(stream, size, room);
    parallel = make_fuzz_parallel(options, every_block);
    if (parallel == nullptr) return "create failed";
    std::unique_ptr<uint8_t[]> in(new uint8_t[size ? size : 1]);
    std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
    if (size != 0) std::memcpy(in.get(), stream, size);
    DecodeBuffers b = {in.get(), 0, size, out.get(), 0, room};
    const DecodeStatus s = parallel->run_whole(b);
    ParallelDecoder::destroy(parallel);
    const bool same_output = s != DecodeStatus::StreamEnd ||
                             (b.output_pos == single.output.size() &&
                              std::equal(single.output.begin(), single.output.end(), out.get()));
    if (s != single.status || b.input_pos != single.consumed || !same_output ||
        (s != DecodeStatus::StreamEnd && b.output_pos != 0)) {
      return setting + "single call (area " + std::to_string(room) + "): " + status_name(s) +
             " with " + std::to_string(b.output_pos) + " bytes out, " + std::to_string(b.input_pos) +
             " in; SingleCall " + status_name(single.status);
    }
  }
  return "";
}

inline std::string check_parallel(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const ParallelOptions options = fuzz_parallel_options(data[0]);
  const int every_block = (data[0] & 0x20) == 0 ? 0 : (data[0] & 0x40) == 0 ? 1 : 2;
  ++data;
  --size;
  const size_t n = std::min<size_t>(data[0] & 15, size - 1);
  return check_parallel_bytes(options, every_block, data + 1 + n, size - 1 - n, data + 1, n);
}

}  // namespace fuzz
}  // namespace unpack

#endif
