// Opening and checking a checkpoint index, and loading checkpoints.
#include "checkpoint/index_reader.h"

#include <cstdlib>
#include <cstring>

#include "checkpoint/payload_codec.h"
#include "container/checks.h"

namespace unpack {

namespace {

bool reserved_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Every record against the file and against the others.
IndexVerdict check_records(const CheckpointIndex& x, const FileLayout& layout, size_t tables_end) {
  const uint64_t piece = x.piece_size();
  uint64_t next_block = 0;
  uint32_t next_checkpoint = 0;
  for (uint32_t r = 0; r < x.header.block_records; ++r) {
    const IndexedBlock& b = x.blocks[r];
    // Block numbers must rise strictly, since find_block searches them by halves. The second test
    // also keeps the layout.blocks lookup below within its array.
    if (b.block < next_block || b.block >= layout.block_count) return IndexVerdict::Damaged;
    next_block = b.block + 1;
    const WalkedBlock& w = layout.blocks[b.block];
    // The block as the file's Index has it: another file's index, or this
    // file's before it changed, differs here (or in the digest before).
    if (b.compressed_offset != w.compressed_offset || b.unpadded_size != w.unpadded_size ||
        b.uncompressed_size != w.uncompressed_size || b.check_id != w.check_id) {
      return IndexVerdict::OtherFile;
    }
    // Pieces are counted rounding up: were pieces 4 bytes, a 10-byte block would need (10 + 3) / 4
    // = 3.
    if (b.piece_count != (b.uncompressed_size + piece - 1) / piece) return IndexVerdict::Damaged;
    // The block records split the checkpoint table into consecutive runs with no gap or overlap.
    // next_checkpoint stays at or below the table's count, so the subtraction cannot wrap.
    if (b.first_checkpoint != next_checkpoint || b.checkpoint_count == 0 ||
        b.checkpoint_count > x.header.checkpoint_records - next_checkpoint) {
      return IndexVerdict::Damaged;
    }
    next_checkpoint += b.checkpoint_count;
    if (b.lzma2_properties > max_lzma2_properties || (b.filter_id != 0 && !BcjFilterStage::accepts(b.filter_id))) {
      return IndexVerdict::Damaged;
    }
    // The data of the block: after its header, before its Check field.
    const uint64_t check_size = check_size_by_id[b.check_id];
    // StretchDecoder::start reads the header into a 1024-byte array, so the upper bound matters
    // there. The + 1 demands at least one byte of data between header and Check field.
    if (b.header_size < 12 || b.header_size > 1024 || b.header_size % 4 != 0 ||
        b.unpadded_size < b.header_size + check_size + 1) {
      return IndexVerdict::Damaged;
    }
    const uint64_t data_start = b.compressed_offset + b.header_size;
    const uint64_t data_end = b.compressed_offset + b.unpadded_size - check_size;
    // With these starting values and the strict comparisons below, a checkpoint at output 0 or at
    // the first data byte is refused. Strict order is also what checkpoint_before's search relies
    // on.
    uint64_t last_output = 0, last_input = data_start;
    for (uint32_t k = b.first_checkpoint; k < b.first_checkpoint + b.checkpoint_count; ++k) {
      const CheckpointEntry& c = x.checkpoints[k];
      if (c.block_record != r) return IndexVerdict::Damaged;
      if (c.output_offset <= last_output || c.output_offset >= b.uncompressed_size) return IndexVerdict::Damaged;
      // The difference is the output the filter stage still holds back at the checkpoint; load
      // compares it with the state's tail_size. Testing the order first keeps the unsigned
      // subtraction from wrapping.
      if (c.lzma2_offset < c.output_offset || c.lzma2_offset - c.output_offset > bcj_staging_capacity - 1 ||
          c.lzma2_offset >= b.uncompressed_size + bcj_staging_capacity) {
        return IndexVerdict::Damaged;
      }
      if (b.filter_id == 0 && c.lzma2_offset != c.output_offset) return IndexVerdict::Damaged;
      if (c.input_offset <= last_input || c.input_offset >= data_end) return IndexVerdict::Damaged;
      // Compared by subtraction so that no sum can overflow: in an index of 100 bytes, a payload
      // at 90 may have 10 bytes, and 20 is refused.
      if (c.payload_offset < tables_end || c.payload_offset > x.size ||
          c.payload_size > x.size - c.payload_offset) {
        return IndexVerdict::Damaged;
      }
      // A state, its ranges (two integers of at most five bytes each, one
      // range per two window bytes at most) and at most a window of bytes.
      const uint64_t window = lzma2_dictionary_size(b.lzma2_properties);
      // Ten bytes of integers per two window bytes make 5 per byte, and the history byte itself
      // makes 6. load allocates this size, so the bound also limits its memory.
      if (c.payload_decoded_size < state_image_size ||
          c.payload_decoded_size > state_image_size + max_varint_size + 6 * window) {
        return IndexVerdict::Damaged;
      }
      last_output = c.output_offset;
      last_input = c.input_offset;
    }
  }
  // Checkpoints left over here would belong to no block record.
  if (next_checkpoint != x.header.checkpoint_records) return IndexVerdict::Damaged;
  return IndexVerdict::Usable;
}

}  // namespace

// The header is checked on the caller's bytes before anything is allocated. From the allocation
// on, failures release the partly built index through close, and *out is set once every check has
// passed.
IndexVerdict CheckpointIndex::open(const uint8_t* data, size_t size, const FileLayout& layout,
                                   CheckpointIndex** out) {
  *out = nullptr;
  if (size < sizeof checkpoint_magic || std::memcmp(data, checkpoint_magic, sizeof checkpoint_magic) != 0) {
    return IndexVerdict::NotAnIndex;
  }
  if (size < index_header_size) return IndexVerdict::Damaged;
  IndexHeader h;
  if (!read_header(data, h)) return IndexVerdict::Damaged;
  if (h.version != checkpoint_format_version) {
    return h.version > checkpoint_format_version ? IndexVerdict::NewerVersion : IndexVerdict::Damaged;
  }
  // The recorded size must match exactly, so both a shortened index and one with bytes added are
  // refused.
  if (h.flags != 0 || h.index_size != size) return IndexVerdict::Damaged;
  if (h.xz_size != layout.file_size || h.xz_index_digest != layout.index_digest ||
      h.xz_decoded_size != layout.decoded_size || h.xz_block_count != layout.block_count) {
    return IndexVerdict::OtherFile;
  }
  if (h.piece_log2 < min_piece_log2 || h.piece_log2 > max_piece_log2) return IndexVerdict::Damaged;
  // Bounds both counts before they size the allocations below.
  if (h.block_records > layout.block_count || h.checkpoint_records > size / checkpoint_record_size) {
    return IndexVerdict::Damaged;
  }

  // The block table: fixed records, each followed by its piece CRC32s.
  size_t at = index_header_size;
  const size_t block_table_start = at;
  // Zeroed memory leaves the pointers null, so close can take an index whose arrays were not all
  // allocated.
  auto* x = static_cast<CheckpointIndex*>(std::calloc(1, sizeof(CheckpointIndex)));
  if (x == nullptr) return IndexVerdict::OutOfMemory;
  x->header = h;
  x->size = size;
  x->data = static_cast<uint8_t*>(std::malloc(size));
  // The extra element keeps a count of zero from asking for zero bytes, for which calloc may
  // return null and look like a lack of memory.
  x->blocks = static_cast<IndexedBlock*>(std::calloc(h.block_records + 1, sizeof(IndexedBlock)));
  x->checkpoints = static_cast<CheckpointEntry*>(std::calloc(h.checkpoint_records + 1, sizeof(CheckpointEntry)));
  if (x->data == nullptr || x->blocks == nullptr || x->checkpoints == nullptr) {
    close(x);
    return IndexVerdict::OutOfMemory;
  }
  std::memcpy(x->data, data, size);
  IndexVerdict verdict = IndexVerdict::Damaged;
  for (uint32_t r = 0; r < h.block_records; ++r) {
    if (size - at < block_record_size) goto fail;
    IndexedBlock& b = x->blocks[r];
    read_indexed_block(x->data + at, b);
    if (x->data[at + 63] != 0 || !reserved_zero(x->data + at + 68, 4)) goto fail;
    at += block_record_size;
    // Dividing the bytes left, rather than multiplying the count, avoids overflow and keeps at
    // from passing size.
    if (b.piece_count > (size - at) / 4) goto fail;
    // Points into the index's own copy, so it lives until close. The CRC32s stay as stored bytes,
    // which readers decode with get32.
    b.piece_crcs = x->data + at;
    at += size_t{b.piece_count} * 4;
  }
  // The table's length depends on the piece counts, so its CRC32 can be computed only after the
  // walk, which bounds each step itself.
  if (!index_crc_matches(crc32_compute(x->data + block_table_start, at - block_table_start, 0), h.block_table_crc)) {
    goto fail;
  }
  if (h.checkpoint_records > (size - at) / checkpoint_record_size) goto fail;
  if (!index_crc_matches(crc32_compute(x->data + at, size_t{h.checkpoint_records} * checkpoint_record_size, 0),
                         h.checkpoint_table_crc)) {
    goto fail;
  }
  for (uint32_t k = 0; k < h.checkpoint_records; ++k) {
    read_checkpoint_entry(x->data + at, x->checkpoints[k]);
    if (!reserved_zero(x->data + at + 60, 4)) goto fail;
    at += checkpoint_record_size;
  }
  // at now stands at the end of both tables, the lowest offset a payload may have.
  verdict = check_records(*x, layout, at);
  if (verdict != IndexVerdict::Usable) goto fail;
  *out = x;
  return IndexVerdict::Usable;
fail:
  close(x);
  return verdict;
}

void CheckpointIndex::close(CheckpointIndex* x) {
  if (x == nullptr) return;
  std::free(x->data);
  std::free(x->blocks);
  std::free(x->checkpoints);
  std::free(x);
}

// Finds the first record not below the block asked for. With records for blocks 0, 3 and 7, block
// 3 ends at lo = 1 and matches; block 4 ends at lo = 2, where 7 differs, giving null.
const IndexedBlock* CheckpointIndex::find_block(uint64_t block) const {
  uint32_t lo = 0, hi = header.block_records;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (blocks[mid].block < block) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < header.block_records && blocks[lo].block == block ? &blocks[lo] : nullptr;
}

// Finds the first checkpoint past offset and steps back one. With first_checkpoint 5 and outputs
// 100, 200 and 300, offset 200 gives 6 and offset 50 gives 4. The result is signed because
// first_checkpoint may be 0, giving -1.
int64_t CheckpointIndex::checkpoint_before(const IndexedBlock& b, uint64_t offset) const {
  uint32_t lo = b.first_checkpoint, hi = b.first_checkpoint + b.checkpoint_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (checkpoints[mid].output_offset <= offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return int64_t{lo} - 1;
}

IndexVerdict CheckpointIndex::verify_block(const IndexedBlock& b, ReadAt read_at, void* context,
                                           bool& read_failed) const {
  read_failed = false;
  const uint32_t check_size = check_size_by_id[b.check_id];
  uint8_t check[64];
  // The unpadded size ends with the Check field, so its bytes are the last check_size of them.
  if (!read_at(context, b.compressed_offset + b.unpadded_size - check_size, check, check_size)) {
    read_failed = true;
    return IndexVerdict::Damaged;
  }
  return crc64_compute(check, check_size, 0) == b.check_digest ? IndexVerdict::Usable : IndexVerdict::OtherFile;
}

// k must be below checkpoint_records; it is not tested here. The stored bytes pass their CRC32
// before the decoder sees them.
DecodeStatus CheckpointIndex::load(uint32_t k, StretchStart& s, uint8_t*& payload,
                                   size_t& payload_capacity) const {
  const CheckpointEntry& c = checkpoints[k];
  const IndexedBlock& b = blocks[c.block_record];
  const uint8_t* stored = data + c.payload_offset;
  if (!index_crc_matches(crc32_compute(stored, c.payload_size, 0), c.payload_crc)) return DecodeStatus::CorruptData;
  // The old contents are not needed, so the buffer is replaced, which invalidates any StretchStart
  // still pointing into it. On failure the capacity becomes 0, so a later call allocates afresh.
  if (c.payload_decoded_size > payload_capacity) {
    std::free(payload);
    payload = static_cast<uint8_t*>(std::malloc(c.payload_decoded_size));
    payload_capacity = payload == nullptr ? 0 : c.payload_decoded_size;
    if (payload == nullptr) return DecodeStatus::OutOfMemory;
  }
  DecodeStatus status = decode_payload(stored, c.payload_size, payload, c.payload_decoded_size);
  if (status != DecodeStatus::Ok) return status;
  // open required room for a whole state image, so the digest stays within the payload.
  // StretchDecoder compares the same digest with its live state when it decodes across a
  // checkpoint.
  if (state_digest(payload) != c.state_digest) return DecodeStatus::CorruptData;
  if (!read_state_image(payload, s.chunk, s.filter)) return DecodeStatus::CorruptData;
  if (s.filter.tail_size != c.lzma2_offset - c.output_offset) return DecodeStatus::CorruptData;

  s.payload = payload;
  s.payload_size = c.payload_decoded_size;
  s.window = lzma2_dictionary_size(b.lzma2_properties);
  // The callback does nothing: this walk is made for its verdict, so that place_history can later
  // copy the ranges without checking them.
  if (!for_each_history_range(payload, s.payload_size, s.window, [](uint64_t, uint64_t, const uint8_t*) {})) {
    return DecodeStatus::CorruptData;
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
