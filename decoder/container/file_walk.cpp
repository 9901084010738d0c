// The walk from a file's end into the tables of streams and blocks: each
// stream is found from its Stream Footer; the footer's Backward Size gives
// the Index, the Index's records give the blocks' sizes and so the place
// where the Stream Header must stand. Stream Padding (zero bytes, a
// multiple of four) may stand after any stream.
#include "container/file_walk.h"

#include <cstdlib>
#include <cstring>

#include "container/checks.h"
#include "container/stream_state.h"

namespace unpack {

namespace {

// The smallest block the decoder can read: a 12-byte Block Header (the
// smallest with room for the LZMA2 filter) and one byte of LZMA2 data (its
// end marker), before the Check field.
constexpr uint64_t smallest_unpadded = 13;
// A stream without blocks: its Index is 8 bytes.
constexpr uint64_t smallest_stream = stream_header_size + 8 + stream_footer_size;
constexpr size_t walk_buffer_size = size_t{64} << 10;

struct Walk {
  FileLayout& layout;
  ReadAt read_at;
  void* context;
  uint8_t* buffer;
  uint64_t stream_capacity;
  uint64_t block_capacity;
  // The stream whose Index is being read.
  uint64_t room;  // bytes its blocks may take: up to its Index
  uint32_t check_id;
  uint64_t compressed;  // its blocks' bytes so far
  uint64_t uncompressed;

  DecodeStatus read(uint64_t offset, uint8_t* to, size_t n) {
    if (n == 0) return DecodeStatus::Ok;
    return read_at(context, offset, to, n) ? DecodeStatus::Ok : DecodeStatus::ReadError;
  }
};

template <typename T>
bool grow(T*& items, uint64_t& capacity, uint64_t wanted) {
  if (wanted <= capacity) return true;
  uint64_t c = capacity < 16 ? 16 : capacity;
  while (c < wanted) c *= 2;
  if (c > SIZE_MAX / sizeof(T)) return false;
  void* grown = std::realloc(items, static_cast<size_t>(c) * sizeof(T));
  if (grown == nullptr) return false;
  items = static_cast<T*>(grown);
  capacity = c;
  return true;
}

uint64_t smallest_block(uint32_t check_id) {
  return (smallest_unpadded + check_size_by_id[check_id] + 3) & ~uint64_t{3};
}

// Number of Records: every record needs a block of at least the smallest
// size before the Index, which bounds the table before it is grown.
DecodeStatus collect_count(void* context, uint64_t records) {
  auto& w = *static_cast<Walk*>(context);
  if (records > w.room / smallest_block(w.check_id)) return DecodeStatus::CorruptData;
  if (!grow(w.layout.blocks, w.block_capacity, w.layout.block_count + records)) {
    return DecodeStatus::OutOfMemory;
  }
  return DecodeStatus::Ok;
}

DecodeStatus collect_record(void* context, uint64_t unpadded_size, uint64_t uncompressed_size) {
  auto& w = *static_cast<Walk*>(context);
  // A record too small for any block, or blocks that pass the Index: the
  // sizes do not fit the file.
  if (unpadded_size < smallest_unpadded + check_size_by_id[w.check_id]) return DecodeStatus::CorruptData;
  WalkedBlock b = {};
  b.unpadded_size = unpadded_size;
  b.uncompressed_size = uncompressed_size;
  b.check_id = w.check_id;
  if (b.length() > w.room - w.compressed) return DecodeStatus::CorruptData;
  if (!grow(w.layout.blocks, w.block_capacity, w.layout.block_count + 1)) {
    return DecodeStatus::OutOfMemory;
  }
  // Offsets relative to the stream's first block until its start is known.
  b.compressed_offset = w.compressed;
  b.uncompressed_offset = w.uncompressed;
  w.layout.blocks[w.layout.block_count++] = b;
  w.compressed += b.length();
  w.uncompressed += uncompressed_size;  // the Index reader keeps the sum below 2^63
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

// Checks a Stream Header with the walker's own code; check_id out.
DecodeStatus read_stream_header(StreamDecoderRecord& d, const uint8_t* header, uint32_t& check_id) {
  d.reset();
  uint8_t none = 0;
  DecodeBuffers b = {header, 0, stream_header_size, &none, 0, 0};
  const DecodeStatus s = d.step(b);
  if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) return s;
  check_id = d.check_id;
  return DecodeStatus::Ok;
}

DecodeStatus walk_streams(Walk& w, StreamDecoderRecord& d, uint64_t file_size) {
  FileLayout& layout = w.layout;
  uint8_t* input = w.buffer;
  // The file must begin with a Stream Header: "not a .xz file" is decided
  // here, as a streaming decode decides it, before anything else.
  uint8_t header[stream_header_size];
  if (file_size < stream_header_size) {
    const size_t n = static_cast<size_t>(file_size);
    DecodeStatus s = w.read(0, header, n);
    if (s != DecodeStatus::Ok) return s;
    const size_t compared = n < sizeof stream_header_magic ? n : sizeof stream_header_magic;
    return std::memcmp(header, stream_header_magic, compared) == 0 ? DecodeStatus::CorruptData
                                                                  : DecodeStatus::BadFormat;
  }
  DecodeStatus s = w.read(0, header, stream_header_size);
  if (s != DecodeStatus::Ok) return s;
  uint32_t first_check = 0;
  s = read_stream_header(d, header, first_check);
  if (s != DecodeStatus::Ok) return s;

  uint64_t pos = file_size;  // the walk's place: everything after it is known
  while (pos > 0) {
    // Stream Padding: the zero bytes before pos (a footer ends in "YZ"), in
    // pieces that grow, so that a file of many small streams is not read
    // many times over.
    uint64_t padding = 0;
    for (uint64_t end = pos, piece = 4096;; piece = piece < walk_buffer_size ? piece * 2 : piece) {
      const size_t n = static_cast<size_t>(end < piece ? end : piece);
      s = w.read(end - n, input, n);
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
    s = w.read(end - stream_footer_size, footer, stream_footer_size);
    if (s != DecodeStatus::Ok) return s;
    const uint64_t backward = read_le32(footer + 4);
    const uint32_t check_id = footer[9];
    if (!stream_footer_matches(footer, backward * 4, check_id)) return DecodeStatus::CorruptData;
    if (check_id > 15) return DecodeStatus::UnsupportedOptions;
    const uint64_t index_size = (backward + 1) * 4;  // with its CRC32
    if (index_size > end - stream_footer_size - stream_header_size) return DecodeStatus::CorruptData;
    const uint64_t index_offset = end - stream_footer_size - index_size;

    // The Index and the footer again, through the container's Index reader;
    // their bytes go into the digest.
    const uint64_t first = layout.block_count;
    w.room = index_offset - stream_header_size;
    w.check_id = check_id;
    w.compressed = w.uncompressed = 0;
    const IndexSink sink = {collect_count, collect_record, &w};
    d.begin_index(check_id, &sink);
    s = DecodeStatus::Ok;
    for (uint64_t at = index_offset; s == DecodeStatus::Ok;) {
      const uint64_t left = end - at;
      if (left == 0) return DecodeStatus::CorruptData;  // the reader wants more than there is
      const size_t n = static_cast<size_t>(left < walk_buffer_size ? left : walk_buffer_size);
      s = w.read(at, input, n);
      if (s != DecodeStatus::Ok) return s;
      uint8_t none = 0;
      DecodeBuffers ib = {input, 0, n, &none, 0, 0};
      s = d.step(ib);
      layout.index_digest = crc64_compute(input, ib.input_pos, layout.index_digest);
      at += ib.input_pos;
      if (s == DecodeStatus::StreamEnd && at != end) return DecodeStatus::CorruptData;
    }
    if (s != DecodeStatus::StreamEnd) return s;

    // The Stream Header where the records put it, with the footer's flags.
    const uint64_t start = index_offset - w.compressed - stream_header_size;
    s = w.read(start, header, stream_header_size);
    if (s != DecodeStatus::Ok) return s;
    uint32_t header_check = 0;
    s = read_stream_header(d, header, header_check);
    if (s == DecodeStatus::BadFormat) return DecodeStatus::CorruptData;  // within the file
    if (s != DecodeStatus::Ok) return s;
    if (header_check != check_id) return DecodeStatus::CorruptData;

    if (!grow(layout.streams, w.stream_capacity, layout.stream_count + 1)) {
      return DecodeStatus::OutOfMemory;
    }
    WalkedStream& r = layout.streams[layout.stream_count++];
    r.compressed_offset = start;
    r.compressed_size = end - start;
    r.index_offset = index_offset;
    r.padding = padding;
    r.uncompressed_offset = 0;
    r.uncompressed_size = w.uncompressed;
    r.first_block = first;
    r.block_count = layout.block_count - first;
    r.check_id = check_id;
    for (uint64_t k = first; k < layout.block_count; ++k) {
      layout.blocks[k].compressed_offset += start + stream_header_size;
    }
    pos = start;
  }

  // File order: the walk found the last stream first.
  reverse(layout.streams, layout.stream_count);
  reverse(layout.blocks, layout.block_count);
  uint64_t next_block = 0;
  for (uint64_t i = 0; i < layout.stream_count; ++i) {
    WalkedStream& r = layout.streams[i];
    reverse(layout.blocks + next_block, r.block_count);
    r.first_block = next_block;
    if (r.uncompressed_size > max_size_sum - layout.decoded_size) return DecodeStatus::CorruptData;
    r.uncompressed_offset = layout.decoded_size;
    for (uint64_t k = next_block; k < next_block + r.block_count; ++k) {
      layout.blocks[k].uncompressed_offset += layout.decoded_size;
      layout.blocks[k].stream = static_cast<uint32_t>(i);
    }
    layout.decoded_size += r.uncompressed_size;
    next_block += r.block_count;
  }
  return DecodeStatus::Ok;
}

}  // namespace

uint64_t WalkedBlock::check_offset() const { return compressed_offset + unpadded_size - check_size_by_id[check_id]; }

void FileLayout::release() {
  std::free(streams);
  std::free(blocks);
  streams = nullptr;
  blocks = nullptr;
  stream_count = block_count = 0;
  decoded_size = index_digest = 0;
}

DecodeStatus FileLayout::walk(ReadAt read_at, void* context, uint64_t size) {
  release();
  file_size = size;
  Walk w = {*this, read_at, context, nullptr, 0, 0, 0, 0, 0, 0};
  StreamDecoderRecord* d = StreamDecoderRecord::create_walker();
  w.buffer = static_cast<uint8_t*>(std::malloc(walk_buffer_size));
  DecodeStatus s = DecodeStatus::OutOfMemory;
  if (d != nullptr && w.buffer != nullptr) s = walk_streams(w, *d, size);
  std::free(w.buffer);
  StreamDecoder::destroy(d);
  if (s != DecodeStatus::Ok) release();
  return s;
}

uint64_t FileLayout::find_block(uint64_t offset) const {
  uint64_t lo = 0, hi = block_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const WalkedBlock& b = blocks[mid];
    if (offset < b.uncompressed_offset) {
      hi = mid;
    } else if (offset - b.uncompressed_offset >= b.uncompressed_size) {
      lo = mid + 1;
    } else {
      return mid;
    }
  }
  return block_count;
}

}  // namespace unpack
