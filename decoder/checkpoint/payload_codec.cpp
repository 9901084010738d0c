// Payloads to LZMA2 data and back.
#include "checkpoint/payload_codec.h"

#include <cstring>

#include "bcj/byte_order.h"
#include "encoder/lzma_model.h"

#include "checkpoint/index_format.h"
#include "lzma/lzma2_decoder.h"

namespace unpack {

namespace {

constexpr uint32_t hash_bits = 16;
constexpr uint32_t max_length = 273;
constexpr size_t max_chunk_unpacked = size_t{2} << 20;
constexpr uint64_t max_chunk_packed = 65536;
// The most bytes one symbol adds to a range-coded run, with room to spare:
// a chunk ends before its run could pass the packed limit.
constexpr uint64_t symbol_margin = 32;

// In little-endian order on every host: an index is the same bytes
// whichever machine built it.
inline uint32_t hash_at(const uint8_t* p) {
  return (bcj::load_le32(p) * 2654435761u) >> (32 - hash_bits);
}

}  // namespace

bool PayloadEncoder::encode(const uint8_t* data, size_t n, ByteBuffer& out) {
  if (table_ == nullptr) {
    table_ = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) << hash_bits));
    if (table_ == nullptr) return false;
  }
  std::memset(table_, 0, sizeof(uint32_t) << hash_bits);
  encoder::LzmaModel model;
  model.reset_state();
  const encoder::LzmaProps props;
  encoder::RangeEncoder rc;
  size_t pos = 0;
  bool first = true;
  while (pos < n) {
    // One LZMA chunk: the first resets the dictionary and brings the
    // properties; the others go on with the model.
    rc.restart();
    const size_t start = pos;
    const size_t limit = n - pos < max_chunk_unpacked ? n : pos + max_chunk_unpacked;
    while (pos < limit && rc.pending_size() + symbol_margin <= max_chunk_packed) {
      const uint32_t avail = static_cast<uint32_t>(limit - pos < max_length ? limit - pos : max_length);
      const uint32_t rep = model.recent_distances[0];
      const bool rep_valid = rep < pos;
      if (rep_valid && avail >= 2) {
        const uint32_t length = encoder::common_prefix_length(data + pos - rep - 1, data + pos, 0, avail);
        if (length >= 2) {
          model.encode_repeat(rc, props, pos, 0, length);
          pos += length;
          continue;
        }
      }
      uint32_t length = 0, distance = 0;
      if (n - pos >= 4) {
        uint32_t& slot = table_[hash_at(data + pos)];
        const uint32_t candidate = slot;
        slot = static_cast<uint32_t>(pos + 1);
        if (candidate != 0) {
          length = encoder::common_prefix_length(data + candidate - 1, data + pos, 0, avail);
          distance = static_cast<uint32_t>(pos - candidate);
          // A 3-byte match far away costs more than its literals.
          if (length < 3 || (length == 3 && distance >= (1u << 15))) length = 0;
        }
      }
      if (length != 0) {
        model.encode_match(rc, props, pos, distance, length);
        // The match's last positions into the table: the next string
        // often repeats from there.
        for (size_t k = pos + length - 2; k < pos + length && n - k >= 4; ++k) {
          table_[hash_at(data + k)] = static_cast<uint32_t>(k + 1);
        }
        pos += length;
        continue;
      }
      const uint8_t previous = pos > 0 ? data[pos - 1] : 0;
      const uint8_t match_byte = rep_valid ? data[pos - rep - 1] : 0;
      if (rep_valid && match_byte == data[pos]) {
        model.encode_short_repeat(rc, props, pos);
      } else {
        model.encode_literal(rc, props, pos, previous, data[pos], match_byte);
      }
      ++pos;
    }
    rc.flush();
    if (rc.failed()) return false;
    const uint32_t unpacked = static_cast<uint32_t>(pos - start - 1);
    const uint32_t packed = static_cast<uint32_t>(rc.size() - 1);
    const uint8_t header[6] = {static_cast<uint8_t>((first ? 0xE0 : 0x80) | (unpacked >> 16)),
                               static_cast<uint8_t>(unpacked >> 8), static_cast<uint8_t>(unpacked),
                               static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed), props.byte()};
    if (!out.append(header, first ? 6 : 5) || !out.append(rc.data(), rc.size())) return false;
    first = false;
  }
  const uint8_t end = 0x00;
  return out.append(&end, 1);
}

DecodeStatus decode_payload(const uint8_t* data, size_t n, uint8_t* out, size_t decoded_size) {
  if (decoded_size > UINT32_MAX) return DecodeStatus::CorruptData;
  Lzma2Decoder* d = Lzma2Decoder::create(DictionaryMode::SingleCall, 0);
  if (d == nullptr) return DecodeStatus::OutOfMemory;
  DecodeStatus s = d->prepare(payload_dictionary_properties(static_cast<uint32_t>(decoded_size)));
  if (s == DecodeStatus::Ok) {
    DecodeBuffers b = {data, 0, n, out, 0, decoded_size};
    s = d->run(b);
    // The data must end exactly where the payload does, with nothing after.
    s = s == DecodeStatus::StreamEnd && b.input_pos == n && b.output_pos == decoded_size
            ? DecodeStatus::Ok
            : DecodeStatus::CorruptData;
  }
  Lzma2Decoder::destroy(d);
  return s;
}

}  // namespace unpack
