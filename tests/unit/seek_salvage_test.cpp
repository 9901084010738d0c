// Salvage (Salvager in unpack_seek.h, unpack_salvage_* in C): a file of
// fourteen blocks with one of them damaged gives back the other thirteen
// byte for byte at their places, whether its Indexes are intact, destroyed
// or cut away, whether its Block Headers give their sizes or not, and
// whatever was damaged (the data, a header); the damaged ranges are listed
// where they are. Then the other shapes of damage a walk must cross:
// several streams, bytes that are no stream, a file cut short.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/writer.h"
#include "unpack_decoder_c.h"
#include "unpack_seek.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace writer;

struct FileBytes {
  const Bytes* bytes;
  bool outside = false;
};

bool read_file_bytes(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto* f = static_cast<FileBytes*>(context);
  if (offset > f->bytes->size() || length > f->bytes->size() - offset) {
    f->outside = true;
    return false;
  }
  std::memcpy(buffer, f->bytes->data() + offset, length);
  return true;
}

struct Salvaged {
  DecodeStatus status = DecodeStatus::Ok;
  DecodeStatus index_status = DecodeStatus::Ok;
  Bytes output;
  std::vector<SalvageDamage> damages;
};

// Salvages `file` in reads of `piece` bytes.
Salvaged salvage(const Bytes& file, uint32_t threads, size_t piece = 65536) {
  Salvaged s;
  FileBytes f{&file};
  Salvager* salvager = nullptr;
  SeekOptions options = {};
  options.threads = threads;
  s.status = Salvager::open(read_file_bytes, &f, file.size(), options, &salvager);
  if (s.status != DecodeStatus::Ok) return s;
  s.index_status = salvager->index_status();
  Bytes buffer(piece);
  for (;;) {
    size_t done = 0;
    s.status = salvager->read(buffer.data(), piece, done);
    s.output.insert(s.output.end(), buffer.begin(), buffer.begin() + static_cast<long>(done));
    if (s.status != DecodeStatus::Ok || done < piece) break;
  }
  for (uint64_t i = 0; i < salvager->damage_count(); ++i) {
    SalvageDamage d;
    EXPECT_TRUE(salvager->damage(i, d));
    s.damages.push_back(d);
  }
  SalvageDamage none;
  EXPECT_FALSE(salvager->damage(salvager->damage_count(), none));
  Salvager::close(salvager);
  EXPECT_FALSE(f.outside) << "a read outside the file";
  return s;
}

constexpr size_t block_size = 20000;
constexpr size_t blocks = 14;

StreamSetup fourteen_blocks(const Bytes& data, bool sizes) {
  StreamSetup s;
  for (size_t i = 0; i < blocks; ++i) {
    BlockSetup b{Bytes(data.begin() + static_cast<long>(i * block_size),
                       data.begin() + static_cast<long>((i + 1) * block_size)),
                 nullptr,
                 {}};
    b.options.compressed_size_field = b.options.uncompressed_size_field = sizes;
    b.options.lzma2.dict_prop = 16;
    s.blocks.push_back(b);
  }
  return s;
}

enum class Index { Intact, Destroyed, CutAway };
enum class Damage { Data, Header };

// Fourteen blocks, block 5 (of 1 to 14) damaged: every other block comes
// back at its place; the damaged one as zeros when its size is known (the
// Index's or its header's), else as what it decodes to before the damage,
// and the blocks after it follow that.
TEST(Salvage, FourteenBlocksOneDamaged) {
  const Bytes data = text_data(blocks * block_size, 40);
  const size_t damaged = 4;
  for (bool sizes : {true, false}) {
    StreamLayout layout;
    const Bytes good = write_stream(fourteen_blocks(data, sizes), &layout);
    const BlockLayout& b = layout.blocks[damaged];
    for (Index index : {Index::Intact, Index::Destroyed, Index::CutAway}) {
      for (Damage damage : {Damage::Data, Damage::Header}) {
        Bytes file = good;
        if (damage == Damage::Data) {
          file[b.data_offset + b.compressed_size / 2] ^= 0x40;
        } else {
          file[b.header_offset + 2] ^= 0x01;  // its CRC32 no longer matches
        }
        if (index == Index::Destroyed) {
          for (uint64_t i = layout.index_offset; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 1);
        } else if (index == Index::CutAway) {
          file.resize(layout.index_offset);
        }
        const std::string what = std::string(sizes ? "sizes" : "no sizes") +
                                 (index == Index::Intact ? ", index intact" : index == Index::Destroyed ? ", index destroyed" : ", index cut away") +
                                 (damage == Damage::Data ? ", data damaged" : ", header damaged");
        for (uint32_t threads : {1u, 4u}) {
          const Salvaged s = salvage(file, threads);
          ASSERT_EQ(s.status, DecodeStatus::Ok) << what;
          EXPECT_EQ(s.index_status == DecodeStatus::Ok, index == Index::Intact) << what;
          // One damaged block; and past the blocks, a file cut before its
          // Index ends inside a stream (whether more blocks followed is
          // unknown), and a destroyed Index is bytes that are no block.
          ASSERT_GE(s.damages.size(), 1u) << what;
          EXPECT_EQ(s.damages.size(), index == Index::Intact ? 1u : 2u) << what;
          const SalvageDamage& d = s.damages[0];
          EXPECT_EQ(d.status, DecodeStatus::CorruptData) << what;
          EXPECT_EQ(d.uncompressed_offset, damaged * block_size) << what;
          EXPECT_EQ(d.compressed_offset, b.header_offset) << what;
          const bool known = index == Index::Intact || (sizes && damage == Damage::Data);
          EXPECT_EQ(d.size_known, known) << what;
          EXPECT_TRUE(known ? d.uncompressed_size == block_size : d.uncompressed_size < block_size) << what;
          // Past the damaged block: the next header, found by its record,
          // its own size field or a scan.
          EXPECT_EQ(d.compressed_offset + d.compressed_size, layout.blocks[damaged + 1].header_offset) << what;
          for (size_t i = 1; i < s.damages.size(); ++i) {
            EXPECT_EQ(s.damages[i].compressed_offset, layout.index_offset) << what;
            EXPECT_EQ(s.damages[i].uncompressed_size, 0u) << what;
          }
          // The damaged block's prefix is what decoding gave, not proven
          // (its last bytes may already be wrong): only its length counts.
          Bytes expected(data.begin(), data.begin() + static_cast<long>(damaged * block_size));
          const auto standing = s.output.begin() + static_cast<long>(expected.size());
          if (known) {
            expected.insert(expected.end(), block_size, 0);
          } else if (s.output.size() >= expected.size() + d.uncompressed_size) {
            expected.insert(expected.end(), standing, standing + static_cast<long>(d.uncompressed_size));
          }
          expected.insert(expected.end(), data.begin() + static_cast<long>((damaged + 1) * block_size), data.end());
          EXPECT_TRUE(s.output == expected) << what << ", threads " << threads << ": " << s.output.size() << " bytes for " << expected.size();
        }
      }
    }
  }
}

// The walk crosses streams and Stream Padding, bytes that are no stream,
// and a file cut short; a sound file loses nothing, in reads of any size.
TEST(Salvage, WalksEveryShapeOfDamage) {
  StreamSetup one = fourteen_blocks(text_data(blocks * block_size, 41), true);
  one.blocks.resize(3);
  StreamSetup two = fourteen_blocks(text_data(blocks * block_size, 42), false);
  two.blocks.resize(2);
  two.check_type = 1;
  StreamLayout first_layout;
  const Bytes first = write_stream(one, &first_layout);
  StreamLayout second_layout;
  const Bytes second = write_stream(two, &second_layout);
  const Bytes a = stream_contents(one);
  const Bytes b = stream_contents(two);
  Bytes both = first;
  both.insert(both.end(), 8, 0);
  const uint64_t second_at = both.size();
  both.insert(both.end(), second.begin(), second.end());
  Bytes contents = a;
  contents.insert(contents.end(), b.begin(), b.end());
  auto with = [&](auto change) {
    Bytes f = both;
    change(f);
    return f;
  };
  const struct {
    const char* what;
    Bytes file;
    Bytes output;
    std::vector<std::pair<uint64_t, uint64_t>> damages;  // compressed offset and size
    bool index_used;
  } cases[] = {
      {"sound", both, contents, {}, true},
      {"last footer damaged: both streams walked", with([](Bytes& f) { f[f.size() - 3] ^= 1; }), contents, {}, false},
      {"garbage between the streams",
       with([&](Bytes& f) { f[second_at - 4] = 0x99; f[f.size() - 1] ^= 1; }), contents,
       {{second_at - 4, 4}}, false},
      {"the second Stream Header damaged",
       with([&](Bytes& f) { f[second_at + 8] ^= 1; }), a,
       {{second_at, second.size() - 12}}, false},  // up to its footer, which a scan finds
      {"cut inside the second stream's first block",
       [&] { Bytes f = both; f.resize(second_at + second_layout.blocks[0].data_offset + 100); return f; }(), a,
       {{second_at + second_layout.blocks[0].header_offset,
         second_layout.blocks[0].data_offset + 100 - second_layout.blocks[0].header_offset}},
       false},
      {"empty", {}, {}, {{0, 0}}, false},
      {"the first bytes of a Stream Header", Bytes(both.begin(), both.begin() + 5), {}, {{0, 5}}, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{1} << 20}) {
      const Salvaged s = salvage(c.file, 2, piece);
      ASSERT_EQ(s.status, DecodeStatus::Ok) << c.what;
      EXPECT_EQ(s.index_status == DecodeStatus::Ok, c.index_used) << c.what;
      // A cut block gives its prefix: the first stream, then part of it.
      EXPECT_TRUE(s.output.size() >= c.output.size() &&
                  std::equal(c.output.begin(), c.output.end(), s.output.begin()))
          << c.what << ", pieces of " << piece;
      const bool cut = std::string(c.what).find("cut") != std::string::npos;
      EXPECT_TRUE(cut || s.output.size() == c.output.size()) << c.what;
      ASSERT_EQ(s.damages.size(), c.damages.size()) << c.what;
      for (size_t i = 0; i < c.damages.size(); ++i) {
        EXPECT_EQ(s.damages[i].compressed_offset, c.damages[i].first) << c.what;
        EXPECT_EQ(s.damages[i].compressed_size, c.damages[i].second) << c.what;
      }
    }
  }
  // Not a .xz file at all.
  const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'};
  EXPECT_EQ(salvage(text, 1).status, DecodeStatus::BadFormat);
}

// The C interface: the same salvage, NULLs refused.
int c_read(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  return read_file_bytes(context, offset, buffer, length) ? 0 : 1;
}

TEST(Salvage, TheCInterface) {
  const Bytes data = text_data(blocks * block_size, 43);
  StreamLayout layout;
  Bytes file = write_stream(fourteen_blocks(data, true), &layout);
  file[layout.blocks[2].data_offset + 10] ^= 0x20;
  FileBytes f{&file};
  unpack_salvager* s = nullptr;
  ASSERT_EQ(unpack_salvage_open(c_read, &f, file.size(), nullptr, &s), unpack_status{UNPACK_OK});
  EXPECT_EQ(unpack_salvage_index_status(s), unpack_status{UNPACK_OK});
  Bytes out(data.size() + 1);
  size_t done = 0;
  ASSERT_EQ(unpack_salvage_read(s, out.data(), out.size(), &done), unpack_status{UNPACK_OK});
  ASSERT_EQ(done, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * block_size, out.begin()));
  EXPECT_TRUE(std::all_of(out.begin() + 2 * block_size, out.begin() + 3 * block_size, [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::equal(data.begin() + 3 * block_size, data.end(), out.begin() + 3 * block_size));
  ASSERT_EQ(unpack_salvage_damage_count(s), 1u);
  unpack_salvage_damage d;
  ASSERT_EQ(unpack_salvage_damage_info(s, 0, &d), unpack_status{UNPACK_OK});
  EXPECT_EQ(d.uncompressed_offset, 2 * block_size);
  EXPECT_EQ(d.uncompressed_size, block_size);
  EXPECT_EQ(d.compressed_offset, layout.blocks[2].header_offset);
  EXPECT_EQ(d.status, unpack_status{UNPACK_CORRUPT_DATA});
  EXPECT_EQ(d.size_known, 1u);
  EXPECT_EQ(unpack_salvage_damage_info(s, 1, &d), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_salvage_read(s, out.data(), out.size(), &done), unpack_status{UNPACK_OK});
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(unpack_salvage_read(s, nullptr, 1, &done), unpack_status{UNPACK_BAD_BUFFERS});
  unpack_salvage_close(s);

  EXPECT_EQ(unpack_salvage_open(c_read, &f, file.size(), nullptr, nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  s = reinterpret_cast<unpack_salvager*>(&f);
  EXPECT_EQ(unpack_salvage_open(nullptr, &f, file.size(), nullptr, &s), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(unpack_salvage_open_fd(-1, nullptr, &s), unpack_status{UNPACK_READ_ERROR});
  EXPECT_EQ(unpack_salvage_read(nullptr, out.data(), 1, &done), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_salvage_damage_count(nullptr), 0u);
  EXPECT_EQ(unpack_salvage_damage_info(nullptr, 0, &d), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_salvage_index_status(nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  unpack_salvage_close(nullptr);
}

}  // namespace
}  // namespace unpack
