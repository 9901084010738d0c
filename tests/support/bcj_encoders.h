// Branch converters in the encoding direction: relative call and branch
// targets become absolute block offsets, the rewrite a decoder undoes.
// Each converter rewrites what it recognises wholly inside the range and
// returns how many bytes are final; the rest must be offered again followed
// by the next data. At a block's end the unprocessed tail stays as it is.
#ifndef UNPACK_WRITER_BCJ_ENCODERS_H
#define UNPACK_WRITER_BCJ_ENCODERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace unpack {
namespace writer {

enum BcjFilter : uint8_t {
  bcj_none = 0,
  bcj_x86 = 0x04,
  bcj_powerpc = 0x05,
  bcj_ia64 = 0x06,
  bcj_arm = 0x07,
  bcj_arm_thumb = 0x08,
  bcj_sparc = 0x09,
};

// offset: block offset of b[0]. history: the x86 converter's carried state.
size_t encode_x86(uint32_t offset, uint32_t& history, uint8_t* b, size_t n);
size_t encode_powerpc(uint32_t offset, uint8_t* b, size_t n);
size_t encode_ia64(uint32_t offset, uint8_t* b, size_t n);
size_t encode_arm(uint32_t offset, uint8_t* b, size_t n);
size_t encode_arm_thumb(uint32_t offset, uint8_t* b, size_t n);
size_t encode_sparc(uint32_t offset, uint8_t* b, size_t n);

// A block's converter with its carried state.
struct BcjEncoder {
  uint8_t filter_id;
  uint32_t offset = 0;       // block offset of the next unprocessed byte
  uint32_t x86_history = 0;
  explicit BcjEncoder(uint8_t id) : filter_id(id) {}
  // Converts in place; returns the processed count and advances offset.
  size_t convert(uint8_t* b, size_t n);
};

// Converts a whole block's bytes in place.
void bcj_encode(uint8_t filter_id, std::vector<uint8_t>& data);

}  // namespace writer
}  // namespace unpack

#endif
