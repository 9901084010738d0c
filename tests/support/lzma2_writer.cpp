/*
 * Cuts input into LZMA2 chunks and passes them to a sink. write buffers bytes in the encoder and
 * calls emit_chunk once enough lie ahead; finish codes what remains and adds the end byte, so it
 * comes last and once. emit_chunk takes its control byte from the plan while that lasts and from
 * the policy afterwards, then sends the bytes stored or coded. Three flags remember from chunk to
 * chunk which resets and properties a later chunk still has to bring.
 */
#include "lzma2_writer.h"

#include <algorithm>

namespace unpack {
namespace writer {
namespace {

// Bytes that must be buffered beyond the cursor before a chunk is coded
// while more input may follow: a whole chunk and the longest match.
constexpr size_t lookahead = lzma2_max_unpacked + 4096;

}  // namespace

uint32_t dictionary_size_of(uint8_t dict_prop) {
  if (dict_prop >= 40) return 0xFFFFFFFFu;
  // Two or three times a power of two: 22 gives 2 << 22, or 8 MiB, and 23 gives 12 MiB.
  return (2u + (dict_prop & 1u)) << (dict_prop / 2 + 11);
}

void append_stored_chunk(std::vector<uint8_t>& out, uint8_t control, const uint8_t* data,
                         uint32_t size) {
  // The field holds size - 1 in 16 bits, so size must be 1 to 65536.
  uint32_t s = size - 1;
  out.push_back(control);
  out.push_back(static_cast<uint8_t>(s >> 8));
  out.push_back(static_cast<uint8_t>(s));
  out.insert(out.end(), data, data + size);
}

void append_lzma_chunk(std::vector<uint8_t>& out, uint8_t control, uint32_t unpacked_size,
                       const std::vector<uint8_t>& packed, const LzmaProps& props) {
  // The size less one takes 21 bits, the top five in the control byte: 100000 is stored as
  // 0x1869F, which gives 1, 0x86 and 0x9F.
  uint32_t u = unpacked_size - 1;
  uint32_t p = static_cast<uint32_t>(packed.size()) - 1;
  out.push_back(static_cast<uint8_t>((control & 0xE0) | ((u >> 16) & 0x1F)));
  out.push_back(static_cast<uint8_t>(u >> 8));
  out.push_back(static_cast<uint8_t>(u));
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
  if (control >= 0xC0) out.push_back(props.byte());
  out.insert(out.end(), packed.begin(), packed.end());
}

Lzma2Writer::Lzma2Writer(const Lzma2Options& options, Sink sink, uint64_t size_hint)
    : options_(options), sink_(std::move(sink)) {
  // A limit of zero could leave finish looping over chunks that consume nothing.
  options_.max_chunk_unpacked =
      std::clamp<uint32_t>(options_.max_chunk_unpacked, 1, lzma2_max_unpacked);
  encoder_ = std::make_unique<LzmaEncoder>(dictionary_size_of(options_.dict_prop), size_hint,
                                           options_.tuning);
  encoder_->set_props(options_.props);
}

Lzma2Writer::~Lzma2Writer() = default;

void Lzma2Writer::put(const uint8_t* data, size_t n) {
  if (n != 0) sink_(data, n);
  written_ += n;
}

void Lzma2Writer::write(const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t k = encoder_->append(data, size);
    data += k;
    size -= k;
    // The encoder took nothing although less than the lookahead is pending. A chunk has to go out
    // early to make room, or this loop would not advance.
    if (k == 0 && encoder_->pending() > 0 && encoder_->pending() < lookahead) emit_chunk();
    while (encoder_->pending() >= lookahead) emit_chunk();
  }
}

void Lzma2Writer::finish() {
  while (encoder_->pending() > 0) emit_chunk();
  uint8_t end = 0x00;
  put(&end, 1);
}

void Lzma2Writer::emit_stored(uint8_t control, const uint8_t* data, uint32_t n) {
  uint8_t header[3] = {control, static_cast<uint8_t>((n - 1) >> 8), static_cast<uint8_t>(n - 1)};
  // Recorded before the writes, while written_ is still the offset of the control byte.
  chunks_.push_back({written_, control, n, n, 3});
  put(header, 3);
  put(data, n);
}

void Lzma2Writer::emit_chunk() {
  const bool forced = plan_index_ < options_.plan.size();
  ChunkPlan entry;
  entry.control = 0x80;
  if (forced) {
    entry = options_.plan[plan_index_++];
  } else {
    bool stored = options_.policy == ChunkPolicy::StoredOnly;
    // The strongest reset due is tested first, since each LZMA control from 0xA0 up includes the
    // resets of the ones below it.
    if (first_chunk_ || options_.reset_dict_each_chunk) {
      entry.control = stored ? 0x01 : 0xE0;
    } else if (stored) {
      entry.control = 0x02;
    } else if (props_needed_ || options_.new_props_each_chunk) {
      entry.control = 0xC0;
    } else if (state_reset_needed_ || options_.reset_state_each_chunk) {
      entry.control = 0xA0;
    } else {
      entry.control = 0x80;
    }
  }
  first_chunk_ = false;
  uint32_t limit = entry.unpacked_size != 0 ? entry.unpacked_size : options_.max_chunk_unpacked;
  limit = static_cast<uint32_t>(std::min<size_t>(limit, encoder_->pending()));

  if (entry.control < 0x80) {
    uint32_t n = std::min(limit, lzma2_max_packed);
    if (entry.control == 0x01) {
      encoder_->reset_dictionary();
      // A dictionary reset in a stored chunk brings no properties, so the next LZMA chunk must.
      props_needed_ = true;
    }
    emit_stored(entry.control, encoder_->cursor(), n);
    encoder_->skip(n);
    return;
  }

  uint8_t c = entry.control & 0xE0;
  // A chunk that may fall back to stored chunks keeps the model as the
  // decoder knows it, to return to when the fallback happens.
  const bool may_fall_back = !forced && options_.policy == ChunkPolicy::Auto;
  std::unique_ptr<LzmaModel> saved;
  LzmaProps saved_props = encoder_->props();
  if (may_fall_back) saved = std::make_unique<LzmaModel>(encoder_->model());
  // The three tests build on each other: 0xE0 resets the dictionary, sets the properties and
  // resets the state.
  if (c == 0xE0) encoder_->reset_dictionary();
  if (c >= 0xC0) encoder_->set_props(entry.own_props ? entry.props : options_.props);
  if (c >= 0xA0) encoder_->reset_state();
  uint32_t covered = encoder_->encode_chunk(std::min(limit, lzma2_max_unpacked),
                                            lzma2_max_packed, packed_);
  uint32_t header = c >= 0xC0 ? 6 : 5;
  // Each stored piece costs three header bytes: 100000 bytes in pieces of 65536 cost 100006. A tie
  // goes to stored chunks.
  uint64_t stored_cost = covered + 3ull * ((covered + lzma2_max_packed - 1) / lzma2_max_packed);
  if (may_fall_back && packed_.size() + header >= stored_cost) {
    // The chunk does not shrink: send its bytes stored. The decoder never
    // sees this chunk's resets, so the next LZMA chunk resets the state and
    // brings the properties where this one would have.
    encoder_->restore(*saved);
    encoder_->set_props(saved_props);
    state_reset_needed_ = true;
    if (c >= 0xC0) props_needed_ = true;
    // The cursor is already past these bytes, so they are read back from behind it.
    const uint8_t* data = encoder_->cursor() - covered;
    // A dictionary reset due here moves to the first stored piece. Later pieces use 0x02, as
    // another reset would discard the bytes just sent.
    uint8_t control = c == 0xE0 ? 0x01 : 0x02;
    while (covered > 0) {
      uint32_t n = std::min(covered, lzma2_max_packed);
      emit_stored(control, data, n);
      control = 0x02;
      data += n;
      covered -= n;
    }
    return;
  }
  std::vector<uint8_t> head;
  head.reserve(6);
  uint32_t u = covered - 1;
  uint32_t p = static_cast<uint32_t>(packed_.size()) - 1;
  head.push_back(static_cast<uint8_t>(c | ((u >> 16) & 0x1F)));
  head.push_back(static_cast<uint8_t>(u >> 8));
  head.push_back(static_cast<uint8_t>(u));
  head.push_back(static_cast<uint8_t>(p >> 8));
  head.push_back(static_cast<uint8_t>(p));
  if (c >= 0xC0) head.push_back(encoder_->props().byte());
  chunks_.push_back({written_, head[0], covered, p + 1, header});
  put(head.data(), head.size());
  put(packed_.data(), packed_.size());
  stats_ = encoder_->stats();
  state_reset_needed_ = false;
  // Only a header with a properties byte settles this debt.
  if (c >= 0xC0) props_needed_ = false;
}

std::vector<uint8_t> lzma2_encode(const uint8_t* data, size_t size, const Lzma2Options& options,
                                  EncoderStats* stats, std::vector<ChunkInfo>* chunks) {
  std::vector<uint8_t> out;
  Lzma2Writer w(options, [&out](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); },
                size);
  w.write(data, size);
  w.finish();
  // Read after finish, which may still emit chunks.
  if (stats != nullptr) *stats = w.stats();
  if (chunks != nullptr) *chunks = w.chunks();
  return out;
}

}  // namespace writer
}  // namespace unpack
