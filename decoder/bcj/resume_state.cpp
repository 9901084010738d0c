// Capture and resume of the branch-converter stage at an LZMA2 chunk start.
// Built into the checkpoint layer's library, its only user.
#include <cstring>

#include "bcj/filter_stage.h"

namespace unpack {

void BcjFilterStage::capture(FilterStartState& s) const {
  std::memset(&s, 0, sizeof s);
  s.convert_offset = convert_offset;
  s.x86_history = x86_history;
  // The bytes from staging_ready on have not been converted yet.
  s.tail_size = static_cast<uint8_t>(staging_size - staging_ready);
  std::memcpy(s.tail, staging + staging_ready, s.tail_size);
}

DecodeStatus BcjFilterStage::resume(const FilterStartState& s) {
  if (s.tail_size > bcj_max_unprocessed(filter_id)) return DecodeStatus::CorruptData;
  convert_offset = s.convert_offset;
  x86_history = s.x86_history;
  last_status = DecodeStatus::Ok;
  staging_ready = 0;
  staging_size = s.tail_size;
  std::memcpy(staging, s.tail, s.tail_size);
  return DecodeStatus::Ok;
}

}  // namespace unpack
