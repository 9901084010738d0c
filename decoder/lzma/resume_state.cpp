// Capture and resume of an Lzma2Decoder at a chunk start. Built into the
// checkpoint layer's library, its only user, so that programs that merely
// decode carry none of it.
#include <cstring>

#include "lzma/lzma2_decoder.h"

namespace unpack {

namespace {
uint8_t bits_of_mask(uint32_t mask) {
  uint8_t n = 0;
  while (mask != 0) {
    ++n;
    mask >>= 1;
  }
  return n;
}
}  // namespace

void Lzma2Decoder::capture(ChunkStartState& s) const {
  std::memset(&s, 0, sizeof s);
  s.write_index = static_cast<uint32_t>(dictionary.write_index);
  s.filled = static_cast<uint32_t>(dictionary.filled);
  s.awaiting_props = awaiting_props ? 1 : 0;
  if (awaiting_props) return;  // the next LZMA chunk restarts everything else
  s.lc = static_cast<uint8_t>(symbol_decoder.literal_context_bits);
  s.lp = bits_of_mask(symbol_decoder.literal_position_mask);
  s.pb = bits_of_mask(symbol_decoder.position_mask);
  s.history_state = symbol_decoder.history_state;
  std::memcpy(s.recent_distances, symbol_decoder.recent_distances, sizeof s.recent_distances);
  std::memcpy(&s.estimates, &symbol_decoder.estimates, sizeof s.estimates);
}

DecodeStatus Lzma2Decoder::resume(const ChunkStartState& s) {
  Dictionary& dict = dictionary;
  if (dict.single_call() || dict.window == nullptr) return DecodeStatus::CorruptData;
  // The window as a decoder leaves it between chunks: the write position
  // inside it, and history up to it, or the whole window once it wrapped.
  const size_t wrap = dict.wrap_index;
  if (s.write_index >= wrap || s.filled > wrap || s.filled == 0) return DecodeStatus::CorruptData;
  if (s.filled != s.write_index && s.filled != wrap) return DecodeStatus::CorruptData;
  if (s.awaiting_props > 1) return DecodeStatus::CorruptData;
  if (!s.awaiting_props) {
    if (s.lc + s.lp > 4 || s.pb > 4 || s.history_state >= history_states) {
      return DecodeStatus::CorruptData;
    }
    // The symbol loop trusts the distances it decoded: a literal after a
    // match reads the byte at the latest one unchecked.
    for (uint32_t d : s.recent_distances) {
      if (d >= dict.declared_size || d >= s.filled) return DecodeStatus::CorruptData;
    }
    const BitEstimate* e = &s.estimates.match_flags[0][0];
    for (size_t i = 0; i < sizeof s.estimates / sizeof(BitEstimate); ++i) {
      if (e[i] < 31 || e[i] > estimate_scale - 31) return DecodeStatus::CorruptData;
    }
  }

  std::memset(dict.window, 0, wrap);
  dict.write_index = dict.drained_to = dict.stop_index = s.write_index;
  dict.filled = s.filled;
  range_decoder.restart();
  LzmaDecoder& lz = symbol_decoder;
  lz.set_properties(s.lc, s.lp, s.pb);
  lz.history_state = s.history_state;
  std::memcpy(lz.recent_distances, s.recent_distances, sizeof lz.recent_distances);
  std::memcpy(&lz.estimates, &s.estimates, sizeof lz.estimates);
  lz.pending_length = 0;
  awaiting_props = s.awaiting_props != 0;
  awaiting_dict_reset = false;
  staged = 0;
  chunk_phase = ChunkPhase::ControlByte;
  return DecodeStatus::Ok;
}

}  // namespace unpack
