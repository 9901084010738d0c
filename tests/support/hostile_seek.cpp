#include "hostile_seek.h"

#include <utility>

#include "faults.h"
#include "fixtures.h"
#include "stream_writer.h"

namespace unpack {
namespace writer {

namespace {

using Bytes = std::vector<uint8_t>;
using Records = std::vector<std::pair<uint64_t, uint64_t>>;

Bytes text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

Bytes part(const Bytes& b, uint64_t from, uint64_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

BlockSetup block_of(Bytes data, bool sizes) {
  BlockSetup b{std::move(data), nullptr, {}};
  b.options.compressed_size_field = b.options.uncompressed_size_field = sizes;
  b.options.lzma2.dict_prop = 16;  // 1 MiB
  return b;
}

Records real_records(const StreamLayout& layout) {
  Records r;
  for (const BlockLayout& b : layout.blocks) r.push_back({b.unpadded_size, b.uncompressed_size});
  return r;
}

// The same outcome in both modes.
HostileRead both(uint64_t offset, uint64_t length, DecodeStatus status, Bytes bytes) {
  return {offset, length, status, bytes, status, bytes};
}

// Blocks "AAAA", "BBBB", ... whose Index says that block `empty` holds
// nothing (its record's CRC32 right, its Unpadded Size true).
Bytes record_says_empty(size_t blocks, size_t empty) {
  StreamSetup s;
  for (size_t i = 0; i < blocks; ++i) s.blocks.push_back(block_of(Bytes(4, static_cast<uint8_t>('A' + i)), false));
  StreamLayout layout;
  write_stream(s, &layout);
  Records lie = real_records(layout);
  lie[empty].second = 0;
  s.index_records = lie;
  return write_stream(s);
}

}  // namespace

std::vector<HostileSeekFile> hostile_seek_files() {
  std::vector<HostileSeekFile> rows;
  const DecodeStatus ok = DecodeStatus::Ok;
  const DecodeStatus corrupt = DecodeStatus::CorruptData;

  // "AAAA", "BBBB", "CCCC" with block 2's record saying 0 bytes: reading
  // past it once gave AAAACCCC with success. Every read that passes its
  // place (offset 4) must fail; the blocks on either side stay readable.
  rows.push_back({"index_record_says_block_is_empty",
                  record_says_empty(3, 1),
                  8,
                  true,
                  {both(0, 8, corrupt, text("AAAA")), both(0, 4, ok, text("AAAA")), both(4, 4, corrupt, {}),
                   both(5, 3, ok, text("CCC")), both(0, 100, corrupt, text("AAAA"))}});

  // The same lie in the last block: a read that reaches the end of the file
  // (or starts there) checks it.
  rows.push_back({"index_record_says_last_block_is_empty",
                  record_says_empty(2, 1),
                  4,
                  true,
                  {both(0, 4, corrupt, text("AAAA")), both(0, 3, ok, text("AAA")), both(4, 1, corrupt, {}),
                   both(10, 1, ok, {})}});

  // One block with CRC64, one byte of its stored data changed: "hello"
  // read as "jello" with success, the range never reaching the check.
  {
    const Bytes data = text("hello world, hello random access");
    StreamSetup s;
    s.blocks.push_back(block_of(data, false));
    s.blocks[0].options.lzma2.policy = ChunkPolicy::StoredOnly;
    StreamLayout layout;
    Bytes file = write_stream(s, &layout);
    file[layout.blocks[0].data_offset + 3] = 'j';  // after the stored chunk's 3-byte header
    Bytes damaged = data;
    damaged[0] = 'j';
    rows.push_back({"range_ends_inside_a_damaged_block",
                    file,
                    data.size(),
                    true,
                    {{0, 5, corrupt, {}, ok, text("jello")},
                     {0, data.size(), corrupt, {}, corrupt, damaged},
                     {6, 5, corrupt, {}, ok, text("world")}}});
  }

  // Three blocks of 10000 bytes with their sizes (the workers' kind), a
  // byte flipped 40 bytes before the end of block 2: a read of [0, 15000)
  // once succeeded on one CPU and failed on two.
  {
    const Bytes data = text_data(30000, 30);
    StreamSetup s;
    for (int i = 0; i < 3; ++i) s.blocks.push_back(block_of(part(data, i * 10000, 10000), true));
    StreamLayout layout;
    Bytes file = write_stream(s, &layout);
    const BlockLayout& b2 = layout.blocks[1];
    file[b2.header_offset + ((b2.unpadded_size + 3) & ~uint64_t{3}) - 40] ^= 0x10;
    rows.push_back({"damage_near_the_end_of_a_block",
                    file,
                    data.size(),
                    true,
                    {{0, 15000, corrupt, part(data, 0, 10000), ok, part(data, 0, 15000)},
                     {10000, 5000, corrupt, {}, ok, part(data, 10000, 5000)},
                     both(20000, 10000, ok, part(data, 20000, 10000)),
                     both(0, 10000, ok, part(data, 0, 10000))}});
  }

  // SHA-256 (check type 10), verified like CRC32 and CRC64: once decoded
  // without a word, now a mismatch in its second block fails the reads
  // that touch it.
  {
    const Bytes data = text_data(6000, 31);
    StreamSetup s;
    s.check_type = 10;
    s.blocks = {block_of(part(data, 0, 3000), true), block_of(part(data, 3000, 3000), false)};
    StreamLayout layout;
    Bytes file = write_stream(s, &layout);
    rows.push_back({"sha256_check", file, data.size(), true,
                    {both(0, data.size(), ok, data), both(2000, 2000, ok, part(data, 2000, 2000))}});
    file[layout.blocks[1].check_offset + 31] ^= 0x01;
    rows.push_back({"sha256_check_mismatch",
                    file,
                    data.size(),
                    true,
                    {{0, data.size(), corrupt, part(data, 0, 3000), corrupt, data},
                     {3000, 100, corrupt, {}, ok, part(data, 3000, 100)},
                     both(0, 3000, ok, part(data, 0, 3000))}});
  }

  // A check type the library does not know how to verify (ID 7, 16 bytes):
  // the blocks' sizes are checked, and the reader's user is told.
  {
    const Bytes data = text_data(4000, 35);
    StreamSetup s;
    s.check_type = 7;
    s.blocks = {block_of(data, true)};
    rows.push_back({"check_not_verified", write_stream(s), data.size(), false,
                    {both(0, data.size(), ok, data), both(100, 10, ok, part(data, 100, 10))}});
  }

  // A record that claims 2^40 bytes for a block of 1000: the reader must
  // neither trust it with memory nor return the block's bytes as good.
  {
    const Bytes data = text_data(1000, 32);
    StreamSetup s;
    s.blocks.push_back(block_of(data, false));
    StreamLayout layout;
    write_stream(s, &layout);
    s.index_records = Records{{layout.blocks[0].unpadded_size, uint64_t{1} << 40}};
    rows.push_back({"record_claims_2_40_bytes",
                    write_stream(s),
                    uint64_t{1} << 40,
                    true,
                    {{0, 4096, corrupt, {}, corrupt, data},
                     {0, 999, corrupt, {}, ok, part(data, 0, 999)},
                     both((uint64_t{1} << 40) - 10, 10, corrupt, {})}});
  }

  // LZMA2 properties byte 40, a dictionary of 4 GiB - 1: allowed by the
  // format, not by this decoder (its largest is 3 GiB).
  {
    StreamSetup s;
    s.blocks.push_back(block_of(text_data(2000, 33), false));
    StreamLayout layout;
    Bytes file = write_stream(s, &layout);
    patch(file, layout, offset_of(layout, Field::BlockFirstField) + 2, 40, true);
    rows.push_back({"dictionary_of_4_gib", file, 2000, true,
                    {both(0, 10, DecodeStatus::UnsupportedOptions, {})}});
  }

  // The smallest .xz file: one stream without blocks, 32 bytes.
  rows.push_back({"smallest_file_no_blocks", write_stream(StreamSetup{}), 0, true,
                  {both(0, 1, ok, {}), both(5, 1, ok, {})}});

  // Blocks with size fields, block 2's record one byte longer than its
  // header's Compressed Size says (still within its Block Padding, so every
  // block stays in place).
  for (uint64_t seed = 34;; ++seed) {
    const Bytes data = text_data(15000, seed);
    StreamSetup s;
    for (int i = 0; i < 3; ++i) s.blocks.push_back(block_of(part(data, i * 5000, 5000), true));
    StreamLayout layout;
    write_stream(s, &layout);
    if (layout.blocks[1].unpadded_size % 4 == 0) continue;
    Records lie = real_records(layout);
    lie[1].first += 1;
    s.index_records = lie;
    rows.push_back({"record_one_longer_than_header_compressed_size",
                    write_stream(s),
                    data.size(),
                    true,
                    {both(5000, 100, corrupt, {}), both(0, 5000, ok, part(data, 0, 5000)),
                     both(0, 15000, corrupt, part(data, 0, 5000)), both(10000, 5000, ok, part(data, 10000, 5000))}});
    break;
  }
  return rows;
}

}  // namespace writer
}  // namespace unpack
