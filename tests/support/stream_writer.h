// .xz container writer: Stream Header, blocks (Block Header, LZMA2 data
// through an optional branch converter, Block Padding, Check), Index and
// Stream Footer. Blocks stream through a sink, so blocks and streams beyond
// 4 GiB are written without being held; a block whose header carries its
// sizes is spooled (memory, then a temporary file) until its sizes are known.
// StreamLayout tells where every structure landed, for tests that edit them.
#ifndef UNPACK_WRITER_STREAM_WRITER_H
#define UNPACK_WRITER_STREAM_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bcj_encoders.h"
#include "container/checks.h"
#include "lzma2_writer.h"

namespace unpack {
namespace writer {

// Pulls up to size bytes into data; returns the count, 0 at the end.
using Source = std::function<size_t(uint8_t* data, size_t size)>;

struct BlockOptions {
  uint8_t bcj = bcj_none;              // 0, or a filter ID 0x04..0x09 before LZMA2
  bool compressed_size_field = false;  // Block Header carries Compressed Size
  bool uncompressed_size_field = false;
  uint32_t extra_header_padding = 0;   // zero bytes added to Header Padding (header stays <= 1024)
  Lzma2Options lzma2;
  // Hostile values (each given value is written as is; a size value also
  // makes its field present).
  std::optional<uint64_t> compressed_size_value;
  std::optional<uint64_t> uncompressed_size_value;
  std::optional<std::vector<uint8_t>> check_value;  // Check field bytes
  std::optional<std::vector<uint8_t>> lzma2_data;   // the block's LZMA2 data verbatim;
                                                    // its input is then only checked and counted
};

struct BlockLayout {
  uint64_t header_offset = 0;
  uint32_t header_size = 0;
  uint64_t data_offset = 0;       // LZMA2 data
  uint64_t compressed_size = 0;   // LZMA2 data, without Block Padding
  uint32_t padding_size = 0;
  uint64_t check_offset = 0;
  uint32_t check_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t unpadded_size = 0;     // header + compressed + check
  std::vector<ChunkInfo> chunks;  // offsets relative to data_offset
  EncoderStats stats;
};

struct StreamLayout {
  uint64_t header_offset = 0;  // of the 12-byte Stream Header
  std::vector<BlockLayout> blocks;
  uint64_t index_offset = 0;   // of the Index Indicator
  uint64_t index_size = 0;     // indicator through CRC32
  uint64_t footer_offset = 0;
  uint64_t total_size = 0;
  EncoderStats stats;          // all blocks
};

// Incremental writer: begin_block, write any number of times, end_block;
// then finish for the Index and Stream Footer.
class StreamWriter {
 public:
  // check_type is written as the second Stream Flags byte (0..15 valid).
  StreamWriter(uint8_t check_type, Sink sink);
  ~StreamWriter();
  void begin_block(const BlockOptions& options, uint64_t size_hint = 0);
  void write(const uint8_t* data, size_t size);
  void end_block();
  // index_records replaces the real records (hostile indexes);
  // backward_size replaces the footer's Backward Size field.
  void finish(const std::optional<std::vector<std::pair<uint64_t, uint64_t>>>& index_records = {},
              std::optional<uint32_t> backward_size = {});
  const StreamLayout& layout() const { return layout_; }

 private:
  struct Block;
  void put(const uint8_t* data, size_t n);
  void feed_lzma2(const uint8_t* data, size_t n);

  uint8_t check_type_;
  Sink sink_;
  uint64_t written_ = 0;
  StreamLayout layout_;
  std::unique_ptr<Block> block_;
  std::vector<std::pair<uint64_t, uint64_t>> records_;
};

struct BlockSetup {
  std::vector<uint8_t> data;  // the block's bytes, unless source is set
  Source source;              // pulls the bytes (for blocks too large to hold)
  BlockOptions options;
};

struct StreamSetup {
  uint8_t check_type = 4;  // CRC64
  std::vector<BlockSetup> blocks;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> index_records;
  std::optional<uint32_t> backward_size;
};

std::vector<uint8_t> write_stream(const StreamSetup& setup, StreamLayout* layout = nullptr);
void write_stream(const StreamSetup& setup, const Sink& sink, StreamLayout* layout = nullptr);

// What the stream decodes to: every block's data, in order.
std::vector<uint8_t> stream_contents(const StreamSetup& setup);

// A one-call compressor: the data cut into blocks of block_size bytes (0:
// one block), every block with the same options.
struct CompressOptions {
  uint8_t check_type = 4;
  uint64_t block_size = 0;
  uint64_t size_hint = 0;  // total input, if known (keeps small jobs small)
  BlockOptions block;
};
std::vector<uint8_t> compress(const std::vector<uint8_t>& data,
                              const CompressOptions& options = CompressOptions(),
                              StreamLayout* layout = nullptr);
void compress(const Source& source, const Sink& sink, const CompressOptions& options,
              StreamLayout* layout = nullptr);

// .xz multibyte integer. min_bytes > shortest length gives a padded, not
// shortest, encoding (malformed for a decoder).
std::vector<uint8_t> encode_multibyte(uint64_t value, size_t min_bytes = 0);

// Check field of check_type over data (CRC32, CRC64, SHA-256; other types
// get deterministic filler of their size).
class CheckState {
 public:
  explicit CheckState(uint8_t check_type);
  void update(const uint8_t* data, size_t n);
  std::vector<uint8_t> value() const;

 private:
  uint8_t type_;
  uint32_t crc32_ = 0;
  uint64_t crc64_ = 0;
  Sha256 sha256_;
};

uint32_t check_size_of(uint8_t check_type);
uint32_t crc32_of(const uint8_t* data, size_t n);

}  // namespace writer
}  // namespace unpack

#endif
