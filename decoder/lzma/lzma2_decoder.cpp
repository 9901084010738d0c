// LZMA2 chunk layer and the dictionary's bulk operations.
#include "lzma/lzma2_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if !defined(UNPACK_SMALL) && defined(__linux__)
#define UNPACK_HUGE_WINDOWS 1
#include <sys/mman.h>
#endif

namespace unpack {

// ---------------------------------------------------------------------------
// Dictionary: the operations that are not on the per-symbol path.

bool Dictionary::copy_match(uint32_t distance, uint32_t& length) {
  if (distance >= filled || distance >= declared_size) return false;
  size_t room = stop_index - write_index;
  size_t count = length < room ? length : room;
  length -= static_cast<uint32_t>(count);
  size_t source = write_index - distance - 1;
  if (distance >= write_index) source += wrap_index;
  copy_window_bytes(window, write_index, source, count, wrap_index);
  write_index += count;
  if (filled < write_index) filled = write_index;
  return true;
}

void Dictionary::copy_stored(DecodeBuffers& b, uint32_t& left) {
  while (left > 0 && b.input_pos < b.input_size && b.output_pos < b.output_size) {
    size_t n = left;
    size_t in = b.input_size - b.input_pos;
    size_t out = b.output_size - b.output_pos;
    size_t space = wrap_index - write_index;
    if (n > in) n = in;
    if (n > out) n = out;
    if (n > space) n = space;
    left -= static_cast<uint32_t>(n);
    std::memcpy(window + write_index, b.input + b.input_pos, n);
    write_index += n;
    if (filled < write_index) filled = write_index;
    if (!single_call()) {
      if (write_index == wrap_index) write_index = 0;
      std::memcpy(b.output + b.output_pos, b.input + b.input_pos, n);
    }
    drained_to = write_index;
    b.output_pos += n;
    b.input_pos += n;
  }
}

size_t Dictionary::drain(DecodeBuffers& b) {
  size_t n = write_index - drained_to;
  if (!single_call()) {
    if (n != 0) std::memcpy(b.output + b.output_pos, window + drained_to, n);
    if (write_index == wrap_index) write_index = 0;
  }
  drained_to = write_index;
  b.output_pos += n;
  return n;
}

// ---------------------------------------------------------------------------
// Window storage

// A fresh window is faulted in one 4 KiB page at a time as decoding first
// writes it, and a stream longer than its dictionary writes all of it: 2048
// page faults for an 8 MiB window, which cost tens of milliseconds on some
// machines, more than the decoding of several megabytes. Windows of 2 MiB
// or more are therefore placed on 2 MiB boundaries and offered to the
// kernel for transparent huge pages (a hint: without them nothing changes).
// The window is released with std::free either way.
uint8_t* allocate_window(size_t size) {
#ifdef UNPACK_HUGE_WINDOWS
  constexpr size_t huge_page = size_t{2} << 20;
  if (size >= huge_page) {
    // Exactly `size` bytes, so that the heap holds no more than the
    // dictionary (a 3 MiB window must not cost 4 MiB); the hint covers
    // the whole 2 MiB pages inside it.
    void* p = nullptr;
    if (posix_memalign(&p, huge_page, size) != 0) return nullptr;
    madvise(p, size & ~(huge_page - 1), MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
  }
#endif
  return static_cast<uint8_t*>(std::malloc(size));
}

// ---------------------------------------------------------------------------
// Lzma2Decoder

Lzma2Decoder* Lzma2Decoder::create(DictionaryMode mode, uint32_t dictionary_cap) {
  void* memory = std::calloc(1, sizeof(Lzma2Decoder));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) Lzma2Decoder;
  d->dictionary.memory_mode = mode;
  d->dictionary.dictionary_cap = dictionary_cap;
  d->dictionary.window = nullptr;
  d->dictionary.capacity = 0;
  if (mode == DictionaryMode::Preallocated) {
    d->dictionary.window = allocate_window(dictionary_cap ? dictionary_cap : 1);
    if (d->dictionary.window == nullptr) {
      std::free(d);
      return nullptr;
    }
  }
  return d;
}

void Lzma2Decoder::destroy(Lzma2Decoder* decoder) {
  if (decoder == nullptr) return;
  if (!decoder->dictionary.single_call()) std::free(decoder->dictionary.window);
  std::free(decoder);
}

DecodeStatus Lzma2Decoder::prepare(uint8_t properties) {
  if (properties > max_lzma2_properties) return DecodeStatus::UnsupportedOptions;
  Dictionary& dict = dictionary;
  dict.declared_size = lzma2_dictionary_size(properties);
  if (!dict.single_call()) {
    if (dict.declared_size > dict.dictionary_cap) return DecodeStatus::MemoryLimitExceeded;
    dict.wrap_index = dict.declared_size;
    if (dict.memory_mode == DictionaryMode::Dynamic && dict.capacity < dict.declared_size) {
      // Nothing of the old contents is carried over: the block's first
      // chunk resets the dictionary.
      std::free(dict.window);
      dict.window = allocate_window(dict.declared_size);
      if (dict.window == nullptr) {
        dict.capacity = 0;
        return DecodeStatus::OutOfMemory;
      }
      dict.capacity = dict.declared_size;
    }
  }
  symbol_decoder.pending_length = 0;
  chunk_phase = ChunkPhase::ControlByte;
  awaiting_dict_reset = true;
  staged = 0;
  return DecodeStatus::Ok;
}

namespace {
inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }
}  // namespace

// One decoding pass of an LZMA chunk. The symbol decoder reads the caller's
// input in place whenever input_margin bytes lie beyond its limit; shorter
// runs wait in staging_area, and the chunk's last bytes are followed there
// by zeros. Returns pass_continues when run may go on, else the status with
// which run returns.
DecodeStatus Lzma2Decoder::decode_pass(DecodeBuffers& b) {
  RangeDecoder& rc = range_decoder;
  dictionary.set_stop(smaller(unpacked_left, b.output_size - b.output_pos));

  bool feeding_done = false;
  if (staged > 0 || packed_left == 0) {
    size_t take = smaller(smaller(staging_fill_limit - staged, packed_left - staged),
                          b.input_size - b.input_pos);
    if (take != 0) std::memcpy(staging_area + staged, b.input + b.input_pos, take);
    size_t total = staged + take;
    bool decode = true;
    if (total == packed_left) {
      std::memset(staging_area + total, 0, staging_capacity - total);
      rc.source_limit = total;
    } else if (total < input_margin) {
      staged = static_cast<uint32_t>(total);
      b.input_pos += take;
      decode = false;
      feeding_done = true;
    } else {
      rc.source_limit = total - input_margin;
    }
    if (decode) {
      rc.source = staging_area;
      rc.source_pos = 0;
      if (!run_symbols()) return DecodeStatus::CorruptData;
      if (rc.source_pos > total) return DecodeStatus::CorruptData;  // read past the chunk
      packed_left -= static_cast<uint32_t>(rc.source_pos);
      if (rc.source_pos < staged) {
        // The bytes copied from the input count as not taken.
        staged -= static_cast<uint32_t>(rc.source_pos);
        std::memmove(staging_area, staging_area + rc.source_pos, staged);
        feeding_done = true;
      } else {
        b.input_pos += rc.source_pos - staged;
        staged = 0;
      }
    }
  }

  if (!feeding_done) {
    if (b.input_size - b.input_pos >= input_margin) {
      rc.source = b.input;
      rc.source_pos = b.input_pos;
      rc.source_limit = (b.input_size - b.input_pos >= size_t{packed_left} + input_margin)
                            ? b.input_pos + packed_left
                            : b.input_size - input_margin;
      if (!run_symbols()) return DecodeStatus::CorruptData;
      size_t used = rc.source_pos - b.input_pos;
      if (used > packed_left) return DecodeStatus::CorruptData;
      packed_left -= static_cast<uint32_t>(used);
      b.input_pos = rc.source_pos;
    }
    if (b.input_size - b.input_pos < input_margin) {
      size_t n = smaller(b.input_size - b.input_pos, packed_left);
      if (n != 0) std::memcpy(staging_area, b.input + b.input_pos, n);
      b.input_pos += n;
      staged = static_cast<uint32_t>(n);
    }
  }

  unpacked_left -= static_cast<uint32_t>(dictionary.drain(b));
  if (unpacked_left == 0) {
    // The chunk must end exactly: no compressed bytes left, no match running
    // past its end, and a range coder that finished cleanly.
    if (packed_left != 0 || symbol_decoder.pending_length != 0 || !rc.at_clean_end()) {
      return DecodeStatus::CorruptData;
    }
    rc.restart();
    chunk_phase = stop_at_chunk_starts ? ChunkPhase::ChunkStart : ChunkPhase::ControlByte;
    return pass_continues;
  }
  if (b.output_pos == b.output_size) return DecodeStatus::Ok;
  // More of the chunk's compressed bytes are needed.
  if (b.input_pos == b.input_size && staged < packed_left) return DecodeStatus::Ok;
  return pass_continues;
}

DecodeStatus Lzma2Decoder::run(DecodeBuffers& b) {
  while (b.input_pos < b.input_size || chunk_phase == ChunkPhase::LzmaData) {
    switch (chunk_phase) {
      case ChunkPhase::ControlByte: {
        const uint32_t c = b.input[b.input_pos++];
        if (c == 0x00) return DecodeStatus::StreamEnd;
        if (c >= 0xE0 || c == 0x01) {
          awaiting_props = true;
          awaiting_dict_reset = false;
          dictionary.restart(b);
        } else if (awaiting_dict_reset) {
          return DecodeStatus::CorruptData;
        }
        if (c >= 0x80) {
          chunk_phase = ChunkPhase::UnpackedHigh;
          unpacked_left = (c & 0x1F) << 16;
          if (c >= 0xC0) {
            awaiting_props = false;
            phase_after_sizes = ChunkPhase::PropertiesByte;
          } else {
            if (awaiting_props) return DecodeStatus::CorruptData;
            phase_after_sizes = ChunkPhase::RangeInit;
            if (c >= 0xA0) symbol_decoder.restart(range_decoder);
          }
        } else {
          if (c > 0x02) return DecodeStatus::CorruptData;
          chunk_phase = ChunkPhase::PackedHigh;
          phase_after_sizes = ChunkPhase::StoredData;
        }
        break;
      }
      case ChunkPhase::UnpackedHigh:
        unpacked_left += uint32_t{b.input[b.input_pos++]} << 8;
        chunk_phase = ChunkPhase::UnpackedLow;
        break;
      case ChunkPhase::UnpackedLow:
        unpacked_left += uint32_t{b.input[b.input_pos++]} + 1;
        chunk_phase = ChunkPhase::PackedHigh;
        break;
      case ChunkPhase::PackedHigh:
        packed_left = uint32_t{b.input[b.input_pos++]} << 8;
        chunk_phase = ChunkPhase::PackedLow;
        break;
      case ChunkPhase::PackedLow:
        packed_left += uint32_t{b.input[b.input_pos++]} + 1;
        chunk_phase = phase_after_sizes;
        break;
      case ChunkPhase::PropertiesByte: {
        // (pb * 5 + lp) * 9 + lc, with lc + lp <= 4.
        const uint32_t p = b.input[b.input_pos++];
        if (p > 224) return DecodeStatus::CorruptData;
        const uint32_t pb = p / 45, lp = p % 45 / 9, lc = p % 9;
        if (lc + lp > 4) return DecodeStatus::CorruptData;
        symbol_decoder.set_properties(lc, lp, pb);
        symbol_decoder.restart(range_decoder);
        chunk_phase = ChunkPhase::RangeInit;
      }
        [[fallthrough]];
      case ChunkPhase::RangeInit:
        if (packed_left < priming_bytes) return DecodeStatus::CorruptData;
        if (!range_decoder.prime(b)) return DecodeStatus::Ok;
        packed_left -= priming_bytes;
        chunk_phase = ChunkPhase::LzmaData;
        [[fallthrough]];
      case ChunkPhase::LzmaData: {
        DecodeStatus status = decode_pass(b);
        if (status != pass_continues) return status;
        break;
      }
      case ChunkPhase::StoredData:
        dictionary.copy_stored(b, packed_left);
        if (packed_left != 0) return DecodeStatus::Ok;
        chunk_phase = stop_at_chunk_starts ? ChunkPhase::ChunkStart : ChunkPhase::ControlByte;
        break;
      case ChunkPhase::ChunkStart:
        return DecodeStatus::Ok;
    }
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
