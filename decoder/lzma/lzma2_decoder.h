// LZMA2 chunk decoder: parses chunk headers byte by byte, applies the resets
// each control byte demands, and drives the range and symbol decoders over
// each chunk's compressed bytes, straight from the caller's input when at
// least input_margin bytes are there, else through a small staging area.
#ifndef UNPACK_LZMA_LZMA2_DECODER_H
#define UNPACK_LZMA_LZMA2_DECODER_H

#include <cstddef>
#include <cstdint>

#include "lzma/dictionary.h"
#include "lzma/lzma_decoder.h"
#include "lzma/range_decoder.h"
#include "unpack_decoder.h"

namespace unpack {

enum class ChunkPhase : uint32_t {
  ControlByte = 0,
  UnpackedHigh = 1,
  UnpackedLow = 2,
  PackedHigh = 3,
  PackedLow = 4,
  PropertiesByte = 5,
  RangeInit = 6,
  LzmaData = 7,
  StoredData = 8,
  // Stopped before a chunk's control byte (stop_at_chunk_starts): run
  // returns Ok at once, reading nothing, until the caller sets ControlByte.
  ChunkStart = 9,
};

// Readable bytes that must lie at and after the range decoder's source_limit
// whenever symbols are decoded: at most 20 for one symbol, 1 for the final
// refill.
constexpr size_t input_margin = 21;
constexpr size_t staging_capacity = 3 * input_margin;   // 63
constexpr size_t staging_fill_limit = 2 * input_margin;  // 42

// LZMA2 properties byte: the dictionary size it declares, 4 KiB to 3 GiB
// for the accepted values 0 to max_lzma2_properties.
constexpr uint8_t max_lzma2_properties = 39;
constexpr uint32_t lzma2_dictionary_size(uint8_t properties) {
  return (2u + (properties & 1u)) << (properties / 2 + 11);
}

// Memory for a window (or any large buffer written once from start to end):
// from 2 MiB up, 2 MiB aligned and offered for transparent huge pages.
// Released with std::free; null when it cannot be had.
uint8_t* allocate_window(size_t size);

// Internal result of a decoding pass after which run goes on.
constexpr DecodeStatus pass_continues = static_cast<DecodeStatus>(0xFFFFFFFEu);

struct Lzma2Decoder;

// Runs one decoding pass of the symbol loop in place of
// LzmaDecoder::decode_symbols, with the same result.
using SymbolPass = bool (*)(Lzma2Decoder& decoder);

// Everything an Lzma2Decoder holds at a chunk start, besides the bytes of its
// window, in a canonical form: a decoder restored from it (resume) goes on
// from there exactly as the one it was taken from (capture). While
// properties are awaited (a chunk that resets the dictionary came last, and
// the next LZMA chunk must bring new properties, which restart the model),
// the model, the history and the properties are meaningless and held as
// zeros, so that two decoders at the same place capture the same record
// whatever they decoded before the block.
struct ChunkStartState {
  uint32_t write_index;  // window index of the next byte
  uint32_t filled;       // window bytes that hold history
  uint8_t awaiting_props;
  uint8_t lc, lp, pb;
  uint32_t history_state;
  uint32_t recent_distances[4];
  LzmaDecoder::Estimates estimates;
};

struct Lzma2Decoder {
  RangeDecoder range_decoder;
  Dictionary dictionary;
  ChunkPhase chunk_phase;
  ChunkPhase phase_after_sizes;
  uint32_t unpacked_left;  // LZMA chunk: uncompressed bytes not yet delivered
  uint32_t packed_left;    // compressed (or stored) bytes not yet consumed
  bool awaiting_dict_reset;
  bool awaiting_props;
  LzmaDecoder symbol_decoder;
  uint32_t staged;  // compressed bytes waiting at the front of staging_area
  uint8_t staging_area[staging_capacity];
  // For the checkpoint layer; null and false in plain decoding (create
  // zeroes them). symbol_pass, when set, runs every decoding pass instead
  // of the plain loop, and finds its own state through symbol_pass_context.
  // stop_at_chunk_starts makes run stop before the control byte of every
  // chunk after a complete one (phase ChunkStart; not before a block's
  // first chunk, which prepare sets up).
  SymbolPass symbol_pass;
  void* symbol_pass_context;
  bool stop_at_chunk_starts;

  // Null when memory runs out. Preallocated mode allocates the window here.
  static Lzma2Decoder* create(DictionaryMode mode, uint32_t dictionary_cap);
  static void destroy(Lzma2Decoder* decoder);

  // Per block, with the LZMA2 properties byte (dictionary size): Ok,
  // UnsupportedOptions (above 39), MemoryLimitExceeded or OutOfMemory.
  DecodeStatus prepare(uint8_t properties);

  // Ok (input used up or output full), StreamEnd (end-of-data byte read;
  // input_pos just after it) or CorruptData.
  DecodeStatus run(DecodeBuffers& b);

  // At a chunk start (phase ChunkStart, or ControlByte after a complete
  // chunk, with the block's dictionary reset behind it), the state to
  // resume from. Defined in the checkpoint layer's library.
  void capture(ChunkStartState& state) const;
  // Puts a decoder that prepare has set up for the block (its window
  // allocated) at the chunk start that `state` describes, window all zeros:
  // the caller then places the history bytes that the following chunks
  // refer to (window_index_behind) and runs it from that chunk's control
  // byte. CorruptData, with the decoder unusable until the next prepare,
  // for a record that no decoder could have captured for this window.
  DecodeStatus resume(const ChunkStartState& state);
  // The window index of the byte `back` places behind the next one to be
  // written (back 1: the last byte written), 1 <= back <= wrap_index.
  size_t window_index_behind(uint64_t back) const {
    const size_t w = dictionary.write_index;
    return back <= w ? w - static_cast<size_t>(back) : w + dictionary.wrap_index - static_cast<size_t>(back);
  }

 private:
  DecodeStatus decode_pass(DecodeBuffers& b);
  bool run_symbols() {
    return symbol_pass != nullptr ? symbol_pass(*this)
                                  : symbol_decoder.decode_symbols(range_decoder, dictionary);
  }
};

}  // namespace unpack

#endif
