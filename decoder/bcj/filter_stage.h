// Branch-converter (BCJ) filter stage: sits between the block layer and the
// LZMA2 decoder, converts the decoded bytes of a block back in place, and
// holds back in a 16-byte buffer a tail that could still start an
// instruction until more data arrives.
#ifndef UNPACK_BCJ_FILTER_STAGE_H
#define UNPACK_BCJ_FILTER_STAGE_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

struct Lzma2Decoder;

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
  uint8_t staging[16];

  // Null when the allocation fails. Released with release().
  static BcjFilterStage* create(bool single_call);
  static void release(BcjFilterStage* stage);

  // Per block, with the BCJ Filter ID byte: Ok or UnsupportedOptions.
  DecodeStatus prepare(uint8_t id);

  // Decodes through chunk_decoder into the caller's buffers and converts.
  DecodeStatus run(Lzma2Decoder* chunk_decoder, DecodeBuffers& b);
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
