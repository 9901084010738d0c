// Opening a file: the walk from its end into the tables of streams and
// blocks. Each stream is found from its Stream Footer: the footer's Backward
// Size gives the Index, the Index's records give the blocks' sizes and so
// the place where the Stream Header must stand. Stream Padding (zero bytes,
// a multiple of four) may stand after any stream. Nothing here parses a
// structure itself: the footer's checks, the Index (begin_index, with a sink
// that keeps the records) and the Stream Header are the container's.
#include <cstdlib>
#include <cstring>

#include "container/checks.h"
#include "seek/seek_state.h"

namespace unpack {

namespace {

// The smallest block the decoder can read: a 12-byte Block Header (the
// smallest with room for the LZMA2 filter) and one byte of LZMA2 data (its
// end marker), before the Check field.
constexpr uint64_t smallest_unpadded = 13;
// A stream without blocks: its Index is 8 bytes.
constexpr uint64_t smallest_stream = stream_header_size + 8 + stream_footer_size;

// The records of one stream's Index, appended to the block table with
// offsets relative to the stream's first block until its start is known.
struct IndexCollector {
  SeekRecord* reader;
  uint64_t room;        // bytes the stream's blocks may take: up to its Index
  uint64_t check_size;  // of the stream's check type
  uint64_t capacity;    // of reader->blocks
  uint64_t compressed;  // the blocks' bytes so far
  uint64_t uncompressed;
};

bool grow_blocks(IndexCollector& c, uint64_t wanted) {
  if (wanted <= c.capacity) return true;
  uint64_t capacity = c.capacity < 64 ? 64 : c.capacity;
  while (capacity < wanted) capacity *= 2;
  if (capacity > SIZE_MAX / sizeof(BlockRecord)) return false;
  void* grown = std::realloc(c.reader->blocks, static_cast<size_t>(capacity) * sizeof(BlockRecord));
  if (grown == nullptr) return false;
  c.reader->blocks = static_cast<BlockRecord*>(grown);
  c.capacity = capacity;
  return true;
}

// Number of Records: every record needs a block of at least the smallest
// size before the Index, which bounds the table before it is grown.
DecodeStatus collect_count(void* context, uint64_t records) {
  auto& c = *static_cast<IndexCollector*>(context);
  const uint64_t smallest_block = ((smallest_unpadded + c.check_size + 3) & ~uint64_t{3});
  if (records > c.room / smallest_block) return DecodeStatus::CorruptData;
  if (!grow_blocks(c, c.reader->block_total + records)) return DecodeStatus::OutOfMemory;
  return DecodeStatus::Ok;
}

DecodeStatus collect_record(void* context, uint64_t unpadded_size, uint64_t uncompressed_size) {
  auto& c = *static_cast<IndexCollector*>(context);
  // A record too small for any block, or blocks that pass the Index: the
  // sizes do not fit the file.
  if (unpadded_size < smallest_unpadded + c.check_size) return DecodeStatus::CorruptData;
  BlockRecord r = {};
  r.unpadded_size = unpadded_size;
  r.uncompressed_size = uncompressed_size;
  const uint64_t length = block_length(r);
  if (length > c.room - c.compressed) return DecodeStatus::CorruptData;
  if (!grow_blocks(c, c.reader->block_total + 1)) return DecodeStatus::OutOfMemory;
  r.compressed_offset = c.compressed;
  r.uncompressed_offset = c.uncompressed;
  r.failure = DecodeStatus::Ok;
  c.reader->blocks[c.reader->block_total++] = r;
  c.compressed += length;
  c.uncompressed += uncompressed_size;  // the Index reader keeps the sum below 2^63
  return DecodeStatus::Ok;
}

template <typename T>
void reverse(T* items, uint64_t count) {
  for (uint64_t i = 0, j = count; i + 1 < j; ++i, --j) {
    T t = items[i];
    items[i] = items[j - 1];
    items[j - 1] = t;
  }
}

}  // namespace

DecodeStatus SeekRecord::read_bytes(uint64_t offset, uint8_t* to, size_t n) {
  if (n == 0) return DecodeStatus::Ok;
  return read_at(context, offset, to, n) ? DecodeStatus::Ok : DecodeStatus::ReadError;
}

DecodeStatus SeekRecord::walk_file() {
  // The file must begin with a Stream Header: "not a .xz file" is decided
  // here, as a streaming decode decides it, before anything else.
  uint8_t header[stream_header_size];
  if (file_size < stream_header_size) {
    const size_t n = static_cast<size_t>(file_size);
    DecodeStatus s = read_bytes(0, header, n);
    if (s != DecodeStatus::Ok) return s;
    const size_t compared = n < sizeof stream_header_magic ? n : sizeof stream_header_magic;
    // What is there is the beginning of a .xz file cut short, or not one.
    return std::memcmp(header, stream_header_magic, compared) == 0 ? DecodeStatus::CorruptData
                                                                  : DecodeStatus::BadFormat;
  }
  DecodeStatus s = read_bytes(0, header, stream_header_size);
  if (s != DecodeStatus::Ok) return s;
  live->reset();
  DecodeBuffers hb = {header, 0, stream_header_size, skip, 0, 0};
  s = live->step(hb);
  if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) return s;

  uint64_t stream_capacity = 0;
  IndexCollector collector = {this, 0, 0, 0, 0, 0};
  uint64_t pos = file_size;  // the walk's place: everything after it is known
  while (pos > 0) {
    // Stream Padding: the zero bytes before pos (a footer ends in "YZ"), in
    // pieces that grow, so that a file of many small streams is not read
    // many times over.
    uint64_t padding = 0;
    for (uint64_t end = pos, piece = 4096;; piece = piece < live_input_capacity ? piece * 2 : piece) {
      const size_t n = static_cast<size_t>(end < piece ? end : piece);
      s = read_bytes(end - n, input, n);
      if (s != DecodeStatus::Ok) return s;
      size_t i = n;
      while (i > 0 && input[i - 1] == 0x00) --i;
      padding += n - i;
      end -= n;
      if (i > 0 || end == 0) break;
    }
    if (padding % 4 != 0 || pos - padding < smallest_stream) return DecodeStatus::CorruptData;
    const uint64_t end = pos - padding;

    // The Stream Footer, checked before its Backward Size is trusted.
    uint8_t footer[stream_footer_size];
    s = read_bytes(end - stream_footer_size, footer, stream_footer_size);
    if (s != DecodeStatus::Ok) return s;
    const uint64_t backward = read_le32(footer + 4);
    const uint32_t check_id = footer[9];
    if (!stream_footer_matches(footer, backward * 4, check_id)) return DecodeStatus::CorruptData;
    // As the Stream Header would say (the two must be equal).
    if (check_id > 15) return DecodeStatus::UnsupportedOptions;
    const uint64_t index_size = (backward + 1) * 4;  // with its CRC32
    if (index_size > end - stream_footer_size - stream_header_size) return DecodeStatus::CorruptData;
    const uint64_t index_offset = end - stream_footer_size - index_size;

    // The Index and the footer again, through the container's Index reader.
    const uint64_t first = block_total;
    collector.room = index_offset - stream_header_size;
    collector.check_size = check_size_by_id[check_id];
    collector.compressed = collector.uncompressed = 0;
    const IndexSink sink = {collect_count, collect_record, &collector};
    live->begin_index(check_id, &sink);
    s = DecodeStatus::Ok;
    for (uint64_t at = index_offset; s == DecodeStatus::Ok;) {
      const uint64_t left = end - at;
      if (left == 0) return DecodeStatus::CorruptData;  // the reader wants more than there is
      const size_t n = static_cast<size_t>(left < live_input_capacity ? left : live_input_capacity);
      s = read_bytes(at, input, n);
      if (s != DecodeStatus::Ok) return s;
      DecodeBuffers ib = {input, 0, n, skip, 0, 0};
      s = live->step(ib);
      at += ib.input_pos;
      if (s == DecodeStatus::StreamEnd && at != end) return DecodeStatus::CorruptData;
    }
    if (s != DecodeStatus::StreamEnd) return s;

    // The Stream Header where the records put it, with the footer's flags.
    const uint64_t start = index_offset - collector.compressed - stream_header_size;
    s = read_bytes(start, header, stream_header_size);
    if (s != DecodeStatus::Ok) return s;
    live->reset();
    DecodeBuffers sb = {header, 0, stream_header_size, skip, 0, 0};
    s = live->step(sb);
    if (s == DecodeStatus::BadFormat) return DecodeStatus::CorruptData;  // within the file
    if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) return s;
    if (live->check_id != check_id) return DecodeStatus::CorruptData;

    // Block records name their stream in 32 bits: 2^32 streams would take
    // 128 GiB of stream headers and footers alone.
    if (stream_total == UINT32_MAX) return DecodeStatus::UnsupportedOptions;
    if (stream_total == stream_capacity) {
      stream_capacity = stream_capacity == 0 ? 4 : stream_capacity * 2;
      void* grown = std::realloc(streams, static_cast<size_t>(stream_capacity) * sizeof(StreamRecord));
      if (grown == nullptr) return DecodeStatus::OutOfMemory;
      streams = static_cast<StreamRecord*>(grown);
    }
    StreamRecord& r = streams[stream_total++];
    r.compressed_offset = start;
    r.compressed_size = end - start;
    r.uncompressed_offset = 0;
    r.uncompressed_size = collector.uncompressed;
    r.padding = padding;
    r.first_block = first;
    r.block_count = block_total - first;
    r.check_id = check_id;
    for (uint64_t k = first; k < block_total; ++k) {
      blocks[k].compressed_offset += start + stream_header_size;
    }
    pos = start;
  }
  input_size = 0;  // the walk's bytes are not the live decoder's

  // File order: the walk found the last stream first.
  reverse(streams, stream_total);
  reverse(blocks, block_total);
  uint64_t next_block = 0;
  decoded_size = 0;
  for (uint64_t i = 0; i < stream_total; ++i) {
    StreamRecord& r = streams[i];
    reverse(blocks + next_block, r.block_count);
    r.first_block = next_block;
    if (r.uncompressed_size > max_size_sum - decoded_size) return DecodeStatus::CorruptData;
    r.uncompressed_offset = decoded_size;
    for (uint64_t k = next_block; k < next_block + r.block_count; ++k) {
      blocks[k].uncompressed_offset += decoded_size;
      blocks[k].stream = static_cast<uint32_t>(i);
    }
    decoded_size += r.uncompressed_size;
    next_block += r.block_count;
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
