// Branch-converter (BCJ) filter stage: sits between the block layer and the
// LZMA2 decoder, converts the decoded bytes of a block back in place, and
// holds back in a 16-byte buffer a tail that could still start an
// instruction until more data arrives.
//
// Between calls: staging_ready <= staging_size <= 16, and staging_size <= 15
// whenever staging_ready is 0 (no converter leaves more than 15 bytes
// unprocessed: 4 for x86, 15 for IA-64, 3 for the others), so a decode into
// `staging` always has room for at least one byte. The staged bytes continue
// the block's output exactly where the caller's output left off: the ready
// (final) bytes first, then the unconverted ones.
#ifndef UNPACK_BCJ_FILTER_STAGE_H
#define UNPACK_BCJ_FILTER_STAGE_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

struct Lzma2Decoder;

// BCJ Filter IDs, one per converter.
constexpr uint32_t bcj_filter_x86 = 0x04;
constexpr uint32_t bcj_filter_powerpc = 0x05;
constexpr uint32_t bcj_filter_ia64 = 0x06;
constexpr uint32_t bcj_filter_arm = 0x07;
constexpr uint32_t bcj_filter_arm_thumb = 0x08;
constexpr uint32_t bcj_filter_sparc = 0x09;

constexpr size_t bcj_staging_capacity = 16;

// The most bytes each converter can leave unprocessed at the end of what it
// was offered (a start that could still be an instruction).
constexpr size_t bcj_max_unprocessed(uint32_t filter_id) {
  return filter_id == bcj_filter_x86 ? 4 : filter_id == bcj_filter_ia64 ? 15 : 3;
}

// A stage's state at an LZMA2 chunk start, in a canonical form that does
// not depend on how the caller's output was cut: the converter's counter
// and history, and the decoded bytes that it has not processed yet (the
// last tail_size bytes that the LZMA2 layer produced). Bytes converted but
// not yet handed over are the caller's business, not part of it.
struct FilterStartState {
  uint32_t convert_offset;
  uint32_t x86_history;
  uint8_t tail_size;
  uint8_t tail[bcj_staging_capacity - 1];
};

struct BcjFilterStage {
  uint32_t filter_id;          // 0x04 to 0x09
  DecodeStatus last_status;    // of the most recent Lzma2Decoder::run
  bool single_call_mode;
  uint32_t convert_offset;     // block offset of the first unprocessed byte (wraps)
  uint32_t x86_history;        // x86 converter state carried between calls
  uint8_t* saved_output;       // caller's output fields, parked while
  size_t saved_output_pos;     //   the buffers point at `staging`
  size_t saved_output_size;
  size_t staging_ready;        // final bytes at the front of `staging`
  size_t staging_size;         // all bytes in `staging`
  uint8_t staging[bcj_staging_capacity];

  // Null when the allocation fails. Only single_call_mode is set; prepare
  // must come before the first run. Released with release().
  static BcjFilterStage* create(bool single_call);
  // Frees the record (it owns nothing else). Accepts null.
  static void release(BcjFilterStage* stage);

  // Per block, with the first byte of the BCJ Filter ID: Ok (0x04 to 0x09;
  // the stage starts empty at block offset 0) or UnsupportedOptions (the
  // stage is left unchanged).
  DecodeStatus prepare(uint8_t id);
  // The Filter IDs that prepare accepts.
  static bool accepts(uint8_t id) { return id >= bcj_filter_x86 && id <= bcj_filter_sparc; }

  // Decodes through chunk_decoder into the caller's buffers and converts
  // the new bytes in place. Ok: call again with more input or output room.
  // StreamEnd: the LZMA2 data has ended and every byte of the block has
  // been delivered. Other statuses come unchanged from the LZMA2 layer.
  // output, output_pos and output_size describe the caller's area again
  // whenever this returns; output_pos never goes below its value on entry.
  DecodeStatus run(Lzma2Decoder* chunk_decoder, DecodeBuffers& b);

  // Applies the converter that filter_id selects to bytes[cursor, end),
  // then advances cursor and convert_offset by the count processed.
  void convert_range(uint8_t* bytes, size_t& cursor, size_t end);

  // Copies as many ready bytes as fit to the caller's output area and moves
  // the rest of `staging` to its front.
  void drain_ready(DecodeBuffers& b);

  // The state to resume from, while the LZMA2 layer stands at a chunk
  // start; and, on a stage that prepare has set up for the block, resuming
  // it: its next output byte is then the first of the tail. CorruptData for
  // a tail longer than the converter can leave. Defined in the checkpoint
  // layer's library.
  void capture(FilterStartState& state) const;
  DecodeStatus resume(const FilterStartState& state);
};

// Converters: rewrite in place every recognised instruction wholly inside
// bytes[0, n) and return the count processed from the start; the rest must
// be offered again followed by the data after it. They read
// stage.convert_offset (the block offset of bytes[0]) and never change it;
// convert_x86 also reads and updates stage.x86_history.
size_t convert_x86(BcjFilterStage& stage, uint8_t* bytes, size_t n);
size_t convert_powerpc(BcjFilterStage& stage, uint8_t* bytes, size_t n);
size_t convert_ia64(BcjFilterStage& stage, uint8_t* bytes, size_t n);
size_t convert_arm(BcjFilterStage& stage, uint8_t* bytes, size_t n);
size_t convert_arm_thumb(BcjFilterStage& stage, uint8_t* bytes, size_t n);
size_t convert_sparc(BcjFilterStage& stage, uint8_t* bytes, size_t n);

}  // namespace unpack

#endif
