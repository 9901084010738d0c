// LZMA symbol decoder: the model's restart and the plain symbol loop (the
// loop itself is in symbol_loop.h).
#include "lzma/lzma_decoder.h"

#include "lzma/symbol_loop.h"

namespace unpack {

void LzmaDecoder::restart(RangeDecoder& rc) {
  history_state = 0;
  recent_distances[0] = recent_distances[1] = recent_distances[2] = recent_distances[3] = 0;
  BitEstimate* p = &estimates.match_flags[0][0];
  const size_t n = sizeof(Estimates) / sizeof(BitEstimate);
  for (size_t i = 0; i < n; ++i) p[i] = initial_estimate;
  rc.restart();
}

bool LzmaDecoder::decode_symbols(RangeDecoder& rc, Dictionary& dict) {
  NoSymbolWatch none;
  return decode_symbols_watched(*this, rc, dict, none);
}

}  // namespace unpack
