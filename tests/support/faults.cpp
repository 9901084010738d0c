#include "faults.h"

#include <stdexcept>

namespace unpack {
namespace writer {
namespace {

void store_crc(std::vector<uint8_t>& s, uint64_t from, uint64_t to, uint64_t at) {
  uint32_t c = crc32_of(s.data() + from, static_cast<size_t>(to - from));
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(c >> (8 * i));
}

}  // namespace

uint64_t offset_of(const StreamLayout& l, Field f, size_t block) {
  const BlockLayout* b = block < l.blocks.size() ? &l.blocks[block] : nullptr;
  auto need_block = [b]() -> const BlockLayout& {
    if (b == nullptr) throw std::out_of_range("no such block");
    return *b;
  };
  switch (f) {
    case Field::HeaderMagic: return l.header_offset;
    case Field::HeaderFlags0: return l.header_offset + 6;
    case Field::HeaderCheckType: return l.header_offset + 7;
    case Field::HeaderCrc: return l.header_offset + 8;
    case Field::BlockHeaderSize: return need_block().header_offset;
    case Field::BlockFlags: return need_block().header_offset + 1;
    case Field::BlockFirstField: return need_block().header_offset + 2;
    case Field::BlockHeaderCrc: return need_block().header_offset + need_block().header_size - 4;
    case Field::BlockData: return need_block().data_offset;
    case Field::BlockPadding:
      if (need_block().padding_size == 0) throw std::out_of_range("block has no padding");
      return b->data_offset + b->compressed_size;
    case Field::BlockCheck: return need_block().check_offset;
    case Field::IndexIndicator: return l.index_offset;
    case Field::IndexRecordCount: return l.index_offset + 1;
    case Field::IndexCrc: return l.index_offset + l.index_size - 4;
    case Field::FooterCrc: return l.footer_offset;
    case Field::FooterBackwardSize: return l.footer_offset + 4;
    case Field::FooterFlags0: return l.footer_offset + 8;
    case Field::FooterCheckType: return l.footer_offset + 9;
    case Field::FooterMagic: return l.footer_offset + 10;
  }
  return 0;
}

uint64_t chunk_offset(const StreamLayout& l, size_t block, size_t chunk) {
  return l.blocks.at(block).data_offset + l.blocks.at(block).chunks.at(chunk).offset;
}

void refix_crc(std::vector<uint8_t>& s, const StreamLayout& l, uint64_t offset) {
  if (offset < l.header_offset + 12) {
    store_crc(s, l.header_offset + 6, l.header_offset + 8, l.header_offset + 8);
    return;
  }
  for (const BlockLayout& b : l.blocks) {
    if (offset >= b.header_offset && offset < b.header_offset + b.header_size) {
      uint64_t crc_at = b.header_offset + b.header_size - 4;
      store_crc(s, b.header_offset, crc_at, crc_at);
      return;
    }
  }
  if (offset >= l.index_offset && offset < l.index_offset + l.index_size) {
    uint64_t crc_at = l.index_offset + l.index_size - 4;
    store_crc(s, l.index_offset, crc_at, crc_at);
    return;
  }
  if (offset >= l.footer_offset && offset < l.footer_offset + 12) {
    store_crc(s, l.footer_offset + 4, l.footer_offset + 10, l.footer_offset);
  }
}

void patch(std::vector<uint8_t>& s, const StreamLayout& l, uint64_t offset, uint8_t value,
           bool fix_crc) {
  s.at(offset) = value;
  if (fix_crc) refix_crc(s, l, offset);
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& s, size_t n) {
  return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<ptrdiff_t>(std::min(n, s.size())));
}

std::vector<uint8_t> make_stream_header(uint8_t flags0, uint8_t check_type) {
  std::vector<uint8_t> h = {0xFD, '7', 'z', 'X', 'Z', 0x00, flags0, check_type, 0, 0, 0, 0};
  store_crc(h, 6, 8, 8);
  return h;
}

std::vector<uint8_t> make_block_header(const std::vector<uint8_t>& fields, int size_byte) {
  std::vector<uint8_t> h(1 + fields.size(), 0);
  for (size_t i = 0; i < fields.size(); ++i) h[1 + i] = fields[i];
  while ((h.size() + 4) % 4 != 0) h.push_back(0x00);
  h[0] = size_byte >= 0 ? static_cast<uint8_t>(size_byte) : static_cast<uint8_t>((h.size() + 4) / 4 - 1);
  h.resize(h.size() + 4);
  store_crc(h, 0, h.size() - 4, h.size() - 4);
  return h;
}

}  // namespace writer
}  // namespace unpack
