// LZMA2 chunk writer: splits a block's bytes into stored and LZMA chunks
// within the format's limits (2 MiB unpacked, 64 KiB packed per chunk),
// chooses each control byte by policy or as a test forces it, and ends the
// data with the 0x00 byte. Output goes to a sink as it is produced.
#ifndef UNPACK_WRITER_LZMA2_WRITER_H
#define UNPACK_WRITER_LZMA2_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lzma_encoder.h"

namespace unpack {
namespace writer {

using Sink = std::function<void(const uint8_t* data, size_t size)>;

constexpr uint32_t lzma2_max_unpacked = 2u << 20;  // per LZMA chunk
constexpr uint32_t lzma2_max_packed = 1u << 16;    // per LZMA chunk, also per stored chunk

// Dictionary size of an LZMA2 properties byte: (2 + (p & 1)) << (p / 2 + 11)
// for 0..39, and 4 GiB - 1 for 40.
uint32_t dictionary_size_of(uint8_t dict_prop);

enum class ChunkPolicy {
  Auto,        // LZMA chunks, each replaced by stored chunks when it does not shrink
  StoredOnly,  // nothing but stored chunks
  LzmaOnly,    // LZMA chunks even where they expand the data
};

// A chunk forced by a test. control is one of 0x01, 0x02 (stored, with and
// without dictionary reset), 0x80, 0xA0, 0xC0, 0xE0 (LZMA: nothing, state,
// state + properties, dictionary + state + properties reset); for LZMA
// chunks the writer fills the size bits in. Any order may be forced, also
// one a decoder must reject; any control byte below 0x80 other than 0x01
// and 0x02 is written as the header of a stored chunk too (hostile data).
// unpacked_size 0 means as much as the limits allow; an LZMA chunk may end
// earlier when its packed size reaches 64 KiB, a stored one holds at most
// 64 KiB. The encoder applies each forced chunk's resets on its own side.
struct ChunkPlan {
  ChunkPlan() = default;
  ChunkPlan(uint8_t c, uint32_t size = 0) : control(c), unpacked_size(size) {}  // NOLINT
  uint8_t control = 0x80;
  uint32_t unpacked_size = 0;
  bool own_props = false;  // for 0xC0/0xE0: use props below instead of the options'
  LzmaProps props;
};

struct Lzma2Options {
  uint8_t dict_prop = 22;  // 8 MiB
  LzmaProps props;         // lc 3, lp 0, pb 2
  ChunkPolicy policy = ChunkPolicy::Auto;
  uint32_t max_chunk_unpacked = lzma2_max_unpacked;  // smaller gives more chunks
  bool reset_dict_each_chunk = false;   // every chunk 0xE0 / 0x01
  bool new_props_each_chunk = false;    // every LZMA chunk at least 0xC0
  bool reset_state_each_chunk = false;  // every LZMA chunk at least 0xA0
  std::vector<ChunkPlan> plan;          // the first chunks, forced; policy after
  EncoderTuning tuning;
};

// Where a chunk landed in the LZMA2 data, for tests that edit its header.
struct ChunkInfo {
  uint64_t offset;        // of the control byte
  uint8_t control;        // as written
  uint32_t unpacked;      // bytes it decodes to
  uint32_t packed;        // LZMA: range-coded bytes; stored: the stored size
  uint32_t header_size;   // 3 stored, 5 LZMA, 6 LZMA with properties byte
};

class Lzma2Writer {
 public:
  // size_hint: total bytes to come, if known (keeps small jobs small).
  Lzma2Writer(const Lzma2Options& options, Sink sink, uint64_t size_hint = 0);
  ~Lzma2Writer();
  void write(const uint8_t* data, size_t size);
  // Codes what is left and writes the end byte 0x00.
  void finish();
  const EncoderStats& stats() const { return stats_; }
  const std::vector<ChunkInfo>& chunks() const { return chunks_; }
  uint64_t output_size() const { return written_; }

 private:
  void emit_chunk();
  void emit_stored(uint8_t control, const uint8_t* data, uint32_t n);
  void put(const uint8_t* data, size_t n);

  Lzma2Options options_;
  Sink sink_;
  std::unique_ptr<LzmaEncoder> encoder_;
  EncoderStats stats_;
  std::vector<ChunkInfo> chunks_;
  std::vector<uint8_t> packed_;
  size_t plan_index_ = 0;
  uint64_t written_ = 0;
  bool first_chunk_ = true;
  bool props_needed_ = true;
  bool state_reset_needed_ = false;
};

// The whole LZMA2 data of a buffer, end byte included.
std::vector<uint8_t> lzma2_encode(const uint8_t* data, size_t size,
                                  const Lzma2Options& options = Lzma2Options(),
                                  EncoderStats* stats = nullptr,
                                  std::vector<ChunkInfo>* chunks = nullptr);
inline std::vector<uint8_t> lzma2_encode(const std::vector<uint8_t>& data,
                                         const Lzma2Options& options = Lzma2Options(),
                                         EncoderStats* stats = nullptr,
                                         std::vector<ChunkInfo>* chunks = nullptr) {
  return lzma2_encode(data.data(), data.size(), options, stats, chunks);
}

// Raw chunk builders for hand-made LZMA2 data. Sizes are written as given
// (minus one, big-endian), without checking them against the payload.
void append_stored_chunk(std::vector<uint8_t>& out, uint8_t control, const uint8_t* data,
                         uint32_t size);
// control's low five bits are replaced by the unpacked size's bits 16..20.
// The properties byte is written when control >= 0xC0.
void append_lzma_chunk(std::vector<uint8_t>& out, uint8_t control, uint32_t unpacked_size,
                       const std::vector<uint8_t>& packed, const LzmaProps& props = LzmaProps());

}  // namespace writer
}  // namespace unpack

#endif
