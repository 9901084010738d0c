// Temporary stand-in until the branch-converter stage lands: blocks that name
// a BCJ filter are refused.
#include "bcj/filter_stage.h"

#include <cstdlib>

namespace unpack {

BcjFilterStage* BcjFilterStage::create(bool single_call) {
  auto* s = static_cast<BcjFilterStage*>(std::calloc(1, sizeof(BcjFilterStage)));
  if (s != nullptr) s->single_call_mode = single_call;
  return s;
}

void BcjFilterStage::release(BcjFilterStage* stage) { std::free(stage); }

DecodeStatus BcjFilterStage::prepare(uint8_t) { return DecodeStatus::UnsupportedOptions; }

DecodeStatus BcjFilterStage::run(Lzma2Decoder*, DecodeBuffers&) { return DecodeStatus::CorruptData; }

}  // namespace unpack
