// The checkpoint index's records and state image, to bytes and back.
#include "checkpoint/index_format.h"

#include <cstring>

#include "container/checks.h"

namespace unpack {

// Tries the properties bytes upward from 0 and stops at the first whose dictionary is large
// enough. With the standard LZMA2 sizes of 4, 6 and 8 KiB for 0, 1 and 2, a payload of 5000 bytes
// gives 1. If none before max_lzma2_properties fits, that limit is returned without comparing its
// size.
uint8_t payload_dictionary_properties(uint32_t decoded_size) {
  uint8_t p = 0;
  while (p < max_lzma2_properties && lzma2_dictionary_size(p) < decoded_size) ++p;
  return p;
}

// The offsets must stay in step with read_state_image. They also decide the state digest, so
// moving a field changes the digest of every state.
void write_state_image(const ChunkStartState& c, const FilterStartState& f, uint8_t* image) {
  put32(image, c.write_index);
  put32(image + 4, c.filled);
  image[8] = c.awaiting_props;
  image[9] = c.lc;
  image[10] = c.lp;
  image[11] = c.pb;
  put32(image + 12, c.history_state);
  for (int i = 0; i < 4; ++i) put32(image + 16 + 4 * i, c.recent_distances[i]);
  // The estimates are walked as one flat array, which covers them exactly only while match_flags
  // is the first member and the struct holds nothing but BitEstimates.
  const BitEstimate* e = &c.estimates.match_flags[0][0];
  uint8_t* p = image + 32;
  for (size_t i = 0; i < estimate_count; ++i, p += 2) put16(p, e[i]);
  put32(p, f.convert_offset);
  put32(p + 4, f.x86_history);
  p[8] = f.tail_size;
  // The whole tail array is copied, used or not; read_state_image refuses an image whose unused
  // bytes are not zero.
  std::memcpy(p + 9, f.tail, sizeof f.tail);
}

bool read_state_image(const uint8_t* image, ChunkStartState& c, FilterStartState& f) {
  std::memset(&c, 0, sizeof c);
  std::memset(&f, 0, sizeof f);
  c.write_index = get32(image);
  c.filled = get32(image + 4);
  c.awaiting_props = image[8];
  c.lc = image[9];
  c.lp = image[10];
  c.pb = image[11];
  c.history_state = get32(image + 12);
  for (int i = 0; i < 4; ++i) c.recent_distances[i] = get32(image + 16 + 4 * i);
  BitEstimate* e = &c.estimates.match_flags[0][0];
  const uint8_t* p = image + 32;
  for (size_t i = 0; i < estimate_count; ++i, p += 2) e[i] = get16(p);
  f.convert_offset = get32(p);
  f.x86_history = get32(p + 4);
  f.tail_size = p[8];
  // Without this check an oversized count would skip the loop below and be accepted.
  if (f.tail_size > sizeof f.tail) return false;
  std::memcpy(f.tail, p + 9, sizeof f.tail);
  // A tail is as long as it says: the rest is zeros, as capture leaves it.
  for (size_t i = f.tail_size; i < sizeof f.tail; ++i) {
    if (f.tail[i] != 0) return false;
  }
  return true;
}

// Hashes the serialized bytes rather than the structs, so padding and host byte order cannot
// affect the digest.
uint64_t state_digest(const uint8_t* image) { return crc64_compute(image, state_image_size, 0); }

// The bytes AC 02 give 0x2C + (2 << 7) = 300. Longer encodings than needed pass too: 80 00 reads
// as 0. On failure the cursor and value keep what was reached so far.
bool get_varint(const uint8_t* p, size_t& cursor, size_t end, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (cursor == end) return false;
    const uint8_t byte = p[cursor++];
    // The tenth byte has room for bit 63 alone; anything above 1 would overflow or ask for an
    // eleventh byte.
    if (shift == 63 && byte > 1) return false;
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void write_header(const IndexHeader& h, uint8_t* out) {
  std::memcpy(out, checkpoint_magic, sizeof checkpoint_magic);
  put32(out + 8, h.version);
  put32(out + 12, h.flags);
  put64(out + 16, h.index_size);
  put64(out + 24, h.xz_size);
  put64(out + 32, h.xz_index_digest);
  put64(out + 40, h.xz_decoded_size);
  put64(out + 48, h.xz_block_count);
  put32(out + 56, h.piece_log2);
  put32(out + 60, h.block_records);
  put32(out + 64, h.checkpoint_records);
  put32(out + 68, h.block_table_crc);
  put32(out + 72, h.checkpoint_table_crc);
  // Must come last: it covers the 76 bytes before it, including both table CRCs, which the caller
  // has to have filled in.
  put32(out + 76, crc32_compute(out, 76, 0));
}

bool read_header(const uint8_t* in, IndexHeader& h) {
  if (std::memcmp(in, checkpoint_magic, sizeof checkpoint_magic) != 0) return false;
  h.version = get32(in + 8);
  h.flags = get32(in + 12);
  h.index_size = get64(in + 16);
  h.xz_size = get64(in + 24);
  h.xz_index_digest = get64(in + 32);
  h.xz_decoded_size = get64(in + 40);
  h.xz_block_count = get64(in + 48);
  h.piece_log2 = get32(in + 56);
  h.block_records = get32(in + 60);
  h.checkpoint_records = get32(in + 64);
  h.block_table_crc = get32(in + 68);
  h.checkpoint_table_crc = get32(in + 72);
  // The fields of h are already set when this fails, so they count only after true. Version and
  // flags are handed back unjudged.
  return index_crc_matches(crc32_compute(in, 76, 0), get32(in + 76));
}

void write_indexed_block(const IndexedBlock& b, uint8_t* out) {
  put64(out, b.block);
  put64(out + 8, b.compressed_offset);
  put64(out + 16, b.unpadded_size);
  put64(out + 24, b.uncompressed_size);
  put64(out + 32, b.check_digest);
  put64(out + 40, b.end_digest);
  put32(out + 48, b.first_checkpoint);
  put32(out + 52, b.checkpoint_count);
  put32(out + 56, b.header_size);
  out[60] = b.lzma2_properties;
  out[61] = b.filter_id;
  out[62] = b.check_id;
  // Reserved bytes are written as zeros so that equal records give equal bytes.
  out[63] = 0;
  put32(out + 64, b.piece_count);
  put32(out + 68, 0);
}

void read_indexed_block(const uint8_t* in, IndexedBlock& b) {
  b.block = get64(in);
  b.compressed_offset = get64(in + 8);
  b.unpadded_size = get64(in + 16);
  b.uncompressed_size = get64(in + 24);
  b.check_digest = get64(in + 32);
  b.end_digest = get64(in + 40);
  b.first_checkpoint = get32(in + 48);
  b.checkpoint_count = get32(in + 52);
  b.header_size = get32(in + 56);
  b.lzma2_properties = in[60];
  b.filter_id = in[61];
  b.check_id = in[62];
  b.piece_count = get32(in + 64);
  // Points into the caller's buffer, which must outlive b. The CRCs follow the fixed part, so a
  // record with 3 pieces takes 72 + 3 * 4 = 84 bytes.
  b.piece_crcs = in + block_record_size;
}

void write_checkpoint_entry(const CheckpointEntry& c, uint8_t* out) {
  put64(out, c.output_offset);
  put64(out + 8, c.lzma2_offset);
  put64(out + 16, c.input_offset);
  put64(out + 24, c.state_digest);
  put64(out + 32, c.payload_offset);
  put32(out + 40, c.payload_size);
  put32(out + 44, c.payload_decoded_size);
  put32(out + 48, c.payload_crc);
  put32(out + 52, c.head_crc);
  put32(out + 56, c.block_record);
  put32(out + 60, 0);
}

// Copies the fields as stored; the reserved last four bytes are not looked at.
void read_checkpoint_entry(const uint8_t* in, CheckpointEntry& c) {
  c.output_offset = get64(in);
  c.lzma2_offset = get64(in + 8);
  c.input_offset = get64(in + 16);
  c.state_digest = get64(in + 24);
  c.payload_offset = get64(in + 32);
  c.payload_size = get32(in + 40);
  c.payload_decoded_size = get32(in + 44);
  c.payload_crc = get32(in + 48);
  c.head_crc = get32(in + 52);
  c.block_record = get32(in + 56);
}

}  // namespace unpack
