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

  // Null when memory runs out. Preallocated mode allocates the window here.
  static Lzma2Decoder* create(DictionaryMode mode, uint32_t dictionary_cap);
  static void destroy(Lzma2Decoder* decoder);

  // Per block, with the LZMA2 properties byte (dictionary size): Ok,
  // UnsupportedOptions (above 39), MemoryLimitExceeded or OutOfMemory.
  DecodeStatus prepare(uint8_t properties);

  // Ok (input used up or output full), StreamEnd (end-of-data byte read;
  // input_pos just after it) or CorruptData.
  DecodeStatus run(DecodeBuffers& b);

 private:
  DecodeStatus decode_pass(DecodeBuffers& b);
};

}  // namespace unpack

#endif
