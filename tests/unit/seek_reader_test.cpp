// The random-access reader (unpack_seek.h): the tables it builds at open,
// reads at every block and stream boundary against the known contents,
// sequential reading that reads every compressed byte once, random reads
// that read only their blocks, damaged files that fail to open, damaged
// blocks and lying indexes that fail only the reads touching them, and the
// shared corpus's multi-block file. Files come from the project's writer;
// the fuzz harness (tests/support/harness/seek_check.h) adds its differential check
// against the streaming decoder, over every byte of a small file damaged in
// turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness/sample_data.h"
#include "harness/seek_check.h"
#include "support/writer.h"
#include "unpack_seek.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace writer;

// A file of one or more streams, what it decodes to, and where the writer
// put everything.
struct SampleFile {
  std::string name;
  Bytes bytes;
  Bytes contents;
  std::vector<StreamLayout> layouts;  // offsets relative to each stream
  std::vector<uint64_t> stream_offsets;
  std::vector<uint64_t> paddings;
};

struct StreamPart {
  StreamSetup setup;
  uint32_t padding_after;
};

SampleFile make_file(const std::string& name, const std::vector<StreamPart>& parts) {
  SampleFile f;
  f.name = name;
  for (const StreamPart& p : parts) {
    StreamLayout layout;
    const Bytes stream = write_stream(p.setup, &layout);
    const Bytes contents = stream_contents(p.setup);
    f.stream_offsets.push_back(f.bytes.size());
    f.bytes.insert(f.bytes.end(), stream.begin(), stream.end());
    f.bytes.insert(f.bytes.end(), p.padding_after, 0x00);
    f.contents.insert(f.contents.end(), contents.begin(), contents.end());
    f.layouts.push_back(layout);
    f.paddings.push_back(p.padding_after);
  }
  return f;
}

BlockSetup block_of(Bytes data, uint8_t bcj = bcj_none, bool sizes = false, uint8_t dict_prop = 16) {
  BlockSetup b{std::move(data), nullptr, {}};
  b.options.bcj = bcj;
  b.options.compressed_size_field = b.options.uncompressed_size_field = sizes;
  b.options.lzma2.dict_prop = dict_prop;
  return b;
}

StreamSetup cut_into_blocks(const Bytes& data, size_t block_size, uint8_t check, bool sizes) {
  StreamSetup s;
  s.check_type = check;
  for (size_t at = 0; at < data.size(); at += block_size) {
    const size_t n = std::min(block_size, data.size() - at);
    s.blocks.push_back(block_of(Bytes(data.begin() + at, data.begin() + at + n), bcj_none, sizes));
  }
  return s;
}

// The writer-made files every test below runs over.
const std::vector<SampleFile>& sample_files() {
  static const std::vector<SampleFile> files = [] {
    std::vector<SampleFile> v;
    {
      StreamSetup s;
      s.blocks.push_back(block_of(text_data(300000, 1)));
      v.push_back(make_file("one block", {{s, 0}}));
    }
    v.push_back(make_file("twelve blocks with sizes, CRC32",
                          {{cut_into_blocks(symbol_rich_data(300000, 2), 25000, 1, true), 0}}));
    v.push_back(make_file("blocks without sizes, no check",
                          {{cut_into_blocks(text_data(200000, 3), 40000, 0, false), 0}}));
    {
      StreamSetup s;
      s.blocks = {block_of(fuzz::code_bytes(30000, 4), bcj_x86, true), block_of({}),
                  block_of(fuzz::code_bytes(20000, 5), bcj_arm), block_of({}, bcj_x86, true),
                  block_of(text_data(10000, 6))};
      v.push_back(make_file("x86 and ARM converters, empty blocks", {{s, 0}}));
    }
    {
      StreamSetup a = cut_into_blocks(text_data(50000, 7), 20000, 4, true);
      StreamSetup empty;
      empty.check_type = 1;
      StreamSetup c = cut_into_blocks(symbol_rich_data(30000, 8), 10000, 10, false);
      v.push_back(make_file("three streams with padding", {{a, 4}, {empty, 0}, {c, 12}}));
    }
    {
      StreamSetup a = cut_into_blocks(text_data(30000, 9), 30000, 4, false);
      StreamSetup b = cut_into_blocks(text_data(40000, 10), 15000, 4, true);
      v.push_back(make_file("two streams without padding", {{a, 0}, {b, 0}}));
    }
    v.push_back(make_file("the smallest file: a stream without blocks", {{StreamSetup{}, 0}}));
    return v;
  }();
  return files;
}

// The file in memory behind the read callback, counting what is read.
struct CountingFile {
  const Bytes* bytes;
  uint64_t read_bytes = 0;
  bool fail = false;
  bool outside = false;
};

bool read_counting(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto* f = static_cast<CountingFile*>(context);
  if (offset > f->bytes->size() || length > f->bytes->size() - offset) {
    f->outside = true;
    return false;
  }
  if (f->fail) return false;
  std::copy(f->bytes->begin() + static_cast<long>(offset),
            f->bytes->begin() + static_cast<long>(offset + length), buffer);
  f->read_bytes += length;
  return true;
}

SeekOptions options_of(uint32_t threads, uint64_t budget = 0) {
  SeekOptions o = {};
  o.threads = threads;
  o.memory_budget = budget;
  return o;
}

struct OpenFile {
  CountingFile file;
  SeekReader* reader = nullptr;
  DecodeStatus status;
  OpenFile(const Bytes& bytes, const SeekOptions& options) {
    file.bytes = &bytes;
    status = SeekReader::open(read_counting, &file, bytes.size(), options, &reader);
  }
  ~OpenFile() {
    SeekReader::close(reader);
    EXPECT_FALSE(file.outside) << "a read outside the file";
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Reads [offset, offset + length) and expects exactly the contents there.
void expect_range(SeekReader& reader, const Bytes& contents, uint64_t offset, uint64_t length,
                  const std::string& what) {
  Bytes got(length + 1, 0xEE);
  size_t done = 99;
  const DecodeStatus s = reader.read(offset, got.data(), static_cast<size_t>(length), done);
  const uint64_t exists = offset >= contents.size() ? 0 : std::min<uint64_t>(length, contents.size() - offset);
  ASSERT_EQ(s, DecodeStatus::Ok) << what << ": " << length << " at " << offset;
  ASSERT_EQ(done, exists) << what << ": " << length << " at " << offset;
  ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(exists),
                         contents.begin() + static_cast<long>(std::min<uint64_t>(offset, contents.size()))))
      << what << ": " << length << " at " << offset;
  EXPECT_EQ(got[length], 0xEE) << what << ": written past the length";
}

class SeekReaderTest : public ::testing::Test {
};

TEST_F(SeekReaderTest, TablesAreTheWritersLayout) {
  for (const SampleFile& f : sample_files()) {
    OpenFile o(f.bytes, options_of(1));
    ASSERT_EQ(o.status, DecodeStatus::Ok) << f.name;
    SeekReader& r = *o.reader;
    EXPECT_EQ(r.size(), f.contents.size()) << f.name;
    ASSERT_EQ(r.stream_count(), f.layouts.size()) << f.name;
    uint64_t block = 0;
    uint64_t decoded = 0;
    for (size_t i = 0; i < f.layouts.size(); ++i) {
      const StreamLayout& l = f.layouts[i];
      SeekStream s;
      ASSERT_TRUE(r.stream(i, s));
      EXPECT_EQ(s.compressed_offset, f.stream_offsets[i]) << f.name << " stream " << i;
      EXPECT_EQ(s.compressed_size, l.total_size) << f.name << " stream " << i;
      EXPECT_EQ(s.padding, f.paddings[i]) << f.name << " stream " << i;
      EXPECT_EQ(s.uncompressed_offset, decoded) << f.name << " stream " << i;
      EXPECT_EQ(s.first_block, block) << f.name << " stream " << i;
      ASSERT_EQ(s.block_count, l.blocks.size()) << f.name << " stream " << i;
      for (const BlockLayout& bl : l.blocks) {
        SeekBlock b;
        ASSERT_TRUE(r.block(block, b));
        EXPECT_EQ(b.compressed_offset, f.stream_offsets[i] + bl.header_offset) << f.name << " block " << block;
        EXPECT_EQ(b.uncompressed_offset, decoded) << f.name << " block " << block;
        EXPECT_EQ(b.unpadded_size, bl.unpadded_size) << f.name << " block " << block;
        EXPECT_EQ(b.uncompressed_size, bl.uncompressed_size) << f.name << " block " << block;
        EXPECT_EQ(b.stream, i) << f.name << " block " << block;
        SeekBlockHeader h;
        ASSERT_EQ(r.block_header(block, h), DecodeStatus::Ok) << f.name << " block " << block;
        EXPECT_EQ(h.header_size, bl.header_size);
        decoded += bl.uncompressed_size;
        ++block;
      }
      EXPECT_EQ(s.uncompressed_size, decoded - s.uncompressed_offset) << f.name << " stream " << i;
    }
    SeekStream s;
    SeekBlock b;
    EXPECT_FALSE(r.stream(f.layouts.size(), s));
    EXPECT_FALSE(r.block(block, b));
    SeekBlockHeader h;
    EXPECT_EQ(r.block_header(block, h), DecodeStatus::BadBuffers);
  }
}

// What a Block Header says, for the converter file: filters in chain order,
// the dictionary, the sizes when the header has them.
TEST_F(SeekReaderTest, BlockHeadersTellFiltersAndSizes) {
  const SampleFile& f = sample_files()[3];
  OpenFile o(f.bytes, options_of(1));
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  const struct {
    uint32_t filter_count;
    uint64_t first_filter;
    bool sizes;
  } expected[] = {{2, 0x04, true}, {1, 0x21, false}, {2, 0x07, false}, {2, 0x04, true}, {1, 0x21, false}};
  for (uint64_t k = 0; k < 5; ++k) {
    SeekBlockHeader h;
    ASSERT_EQ(o.reader->block_header(k, h), DecodeStatus::Ok) << k;
    EXPECT_EQ(h.filter_count, expected[k].filter_count) << k;
    EXPECT_EQ(h.filters[0], expected[k].first_filter) << k;
    EXPECT_EQ(h.filters[h.filter_count - 1], 0x21u) << k;
    EXPECT_EQ(h.dictionary_size, 1u << 20) << k;
    SeekBlock b;
    o.reader->block(k, b);
    EXPECT_EQ(h.uncompressed_size, expected[k].sizes ? b.uncompressed_size : ~uint64_t{0}) << k;
    EXPECT_EQ(h.compressed_size == ~uint64_t{0}, !expected[k].sizes) << k;
  }
}

// Ranges at and across every block and stream boundary, the whole file,
// and past its end, with threads and budgets that send blocks every way:
// the live decoder, the cache, workers, straight into the buffer.
TEST_F(SeekReaderTest, RangesAtEveryBoundaryGiveTheContents) {
  const SeekOptions settings[] = {options_of(1), options_of(4), options_of(4, 1), options_of(3, 100000)};
  for (const SampleFile& f : sample_files()) {
    for (const SeekOptions& options : settings) {
      OpenFile o(f.bytes, options);
      ASSERT_EQ(o.status, DecodeStatus::Ok) << f.name;
      const std::string what = f.name + ", threads " + std::to_string(options.threads) + ", budget " +
                               std::to_string(options.memory_budget);
      std::vector<uint64_t> boundaries = {0, f.contents.size()};
      for (uint64_t k = 0; k < o.reader->block_count(); ++k) {
        SeekBlock b;
        o.reader->block(k, b);
        boundaries.push_back(b.uncompressed_offset);
      }
      for (uint64_t p : boundaries) {
        for (uint64_t back : {0, 1, 3000}) {
          for (uint64_t length : {1, 2, 4096, 6001}) {
            if (back > p) continue;
            expect_range(*o.reader, f.contents, p - back, length, what);
          }
        }
      }
      expect_range(*o.reader, f.contents, 0, f.contents.size(), what + ", whole");
      expect_range(*o.reader, f.contents, 5, f.contents.size(), what + ", past the end");
      expect_range(*o.reader, f.contents, f.contents.size() + 10, 100, what + ", wholly past the end");
      expect_range(*o.reader, f.contents, 7, 0, what + ", nothing");
    }
  }
}

// Sequential reading in pieces of any size gives the contents and reads
// each compressed byte of the blocks at most once: no byte is decoded twice.
TEST_F(SeekReaderTest, SequentialReadingReadsEveryByteOnce) {
  for (const SampleFile& f : sample_files()) {
    for (uint32_t threads : {1u, 4u}) {
      for (size_t piece : {size_t{1000}, size_t{4093}, size_t{65536}, size_t{1} << 20}) {
        OpenFile o(f.bytes, options_of(threads));
        ASSERT_EQ(o.status, DecodeStatus::Ok);
        const uint64_t after_open = o.file.read_bytes;
        Bytes got;
        Bytes buffer(piece);
        for (;;) {
          size_t done = 0;
          ASSERT_EQ(o.reader->read(got.size(), buffer.data(), piece, done), DecodeStatus::Ok);
          got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(done));
          if (done < piece) break;
        }
        EXPECT_TRUE(got == f.contents) << f.name << ", pieces of " << piece << ", threads " << threads;
        EXPECT_LE(o.file.read_bytes - after_open, f.bytes.size())
            << f.name << ", pieces of " << piece << ", threads " << threads;
      }
    }
  }
}

// A read inside one block reads that block alone; the same block again is
// in the cache and reads nothing more.
TEST_F(SeekReaderTest, RandomReadsReadOnlyTheirBlocks) {
  const SampleFile& f = sample_files()[1];
  for (uint32_t threads : {1u, 4u}) {
    OpenFile o(f.bytes, options_of(threads));
    ASSERT_EQ(o.status, DecodeStatus::Ok);
    SeekBlock b7;
    o.reader->block(7, b7);
    const uint64_t before = o.file.read_bytes;
    expect_range(*o.reader, f.contents, b7.uncompressed_offset + 5000, 100, "inside block 7");
    EXPECT_EQ(o.file.read_bytes - before, (b7.unpadded_size + 3) / 4 * 4);
    expect_range(*o.reader, f.contents, b7.uncompressed_offset + 20, 3000, "block 7 again");
    EXPECT_EQ(o.file.read_bytes - before, (b7.unpadded_size + 3) / 4 * 4);
  }
}

// A one-block file larger than the budget: reads anywhere, backwards too,
// decode the block from its start each time and give the right bytes.
TEST_F(SeekReaderTest, OneBlockLargerThanTheBudget) {
  const SampleFile& f = sample_files()[0];
  OpenFile o(f.bytes, options_of(2, 10000));
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  for (uint64_t offset : {250000, 100000, 299990, 0, 150000, 150001}) {
    expect_range(*o.reader, f.contents, offset, 5000, "one block");
  }
}

// Files that must not open, and the status they give.
TEST_F(SeekReaderTest, DamagedFilesFailToOpen) {
  StreamSetup two = cut_into_blocks(text_data(20000, 11), 8000, 4, true);
  StreamLayout layout;
  const Bytes good = write_stream(two, &layout);
  StreamSetup lone;
  lone.check_type = 1;
  lone.blocks.push_back(block_of(text_data(500, 12)));
  const Bytes second = write_stream(lone);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  auto then_second = [&](Bytes b) {
    b.insert(b.end(), second.begin(), second.end());
    return b;
  };
  const uint64_t footer = layout.footer_offset;
  const uint64_t index = layout.index_offset;
  StreamSetup lying = two;
  lying.index_records = std::vector<std::pair<uint64_t, uint64_t>>();
  for (const BlockLayout& b : layout.blocks) lying.index_records->push_back({b.unpadded_size, b.uncompressed_size});
  lying.index_records->push_back({layout.blocks[0].unpadded_size, 5});
  StreamSetup small_record = two;
  small_record.index_records = std::vector<std::pair<uint64_t, uint64_t>>{{12, 20000}};
  const struct {
    const char* what;
    Bytes bytes;
    DecodeStatus expected;
  } cases[] = {
      {"empty", {}, DecodeStatus::CorruptData},
      {"the first bytes of a header", Bytes(good.begin(), good.begin() + 8), DecodeStatus::CorruptData},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, DecodeStatus::BadFormat},
      {"not .xz", with([](Bytes& b) { b[0] = 'x'; }), DecodeStatus::BadFormat},
      {"padding before the first stream", with([](Bytes& b) { b.insert(b.begin(), 4, 0); }),
       DecodeStatus::BadFormat},
      {"footer magic", with([&](Bytes& b) { b[footer + 11] ^= 1; }), DecodeStatus::CorruptData},
      {"footer CRC32", with([&](Bytes& b) { b[footer] ^= 1; }), DecodeStatus::CorruptData},
      {"Backward Size", with([&](Bytes& b) { patch(b, layout, footer + 4, b[footer + 4] + 1, true); }),
       DecodeStatus::CorruptData},
      {"Backward Size beyond the file", with([&](Bytes& b) { patch(b, layout, footer + 7, 0x40, true); }),
       DecodeStatus::CorruptData},
      {"index CRC32", with([&](Bytes& b) { b[index + layout.index_size - 1] ^= 1; }), DecodeStatus::CorruptData},
      {"index records that do not fit the file", write_stream(lying), DecodeStatus::CorruptData},
      {"an index record too small for a block", write_stream(small_record), DecodeStatus::CorruptData},
      {"header CRC32", with([](Bytes& b) { b[8] ^= 1; }), DecodeStatus::CorruptData},
      {"header flags unlike the footer's", with([&](Bytes& b) { patch(b, layout, 7, 1, true); }),
       DecodeStatus::CorruptData},
      {"reserved header flags", with([&](Bytes& b) { patch(b, layout, 6, 1, true); }),
       DecodeStatus::UnsupportedOptions},
      {"padding of three bytes", [&] { Bytes b = good; b.insert(b.end(), 3, 0); return b; }(),
       DecodeStatus::CorruptData},
      {"a non-zero byte in padding", [&] { Bytes b = good; for (uint8_t x : {0, 0, 1, 0}) b.push_back(x); return b; }(),
       DecodeStatus::CorruptData},
      {"second stream's magic", [&] { Bytes b = then_second(good); b[good.size() + 1] ^= 1; return b; }(),
       DecodeStatus::CorruptData},
      {"first stream's footer", [&] { Bytes b = then_second(good); b[footer] ^= 1; return b; }(),
       DecodeStatus::CorruptData},
      {"garbage between streams", [&] { Bytes b = good; for (uint8_t x : {1, 2, 3, 4}) b.push_back(x); return then_second(b); }(),
       DecodeStatus::CorruptData},
  };
  for (const auto& c : cases) {
    for (uint32_t threads : {1u, 4u}) {
      OpenFile o(c.bytes, options_of(threads));
      EXPECT_EQ(o.status, c.expected) << c.what;
      EXPECT_EQ(o.reader, nullptr) << c.what;
    }
  }
  // Every cut: only those at the end of a stream (with or without padding)
  // open, as that stream alone.
  const Bytes both = then_second([&] { Bytes b = good; b.insert(b.end(), 8, 0); return b; }());
  for (size_t n = 0; n < both.size(); ++n) {
    const Bytes cut(both.begin(), both.begin() + static_cast<long>(n));
    OpenFile o(cut, options_of(1));
    const bool at_end = n == good.size() || n == good.size() + 4 || n == good.size() + 8;
    EXPECT_EQ(o.status == DecodeStatus::Ok, at_end) << "cut at " << n;
  }
}

// A damaged block fails the reads that touch it, with its fault's status,
// and every other block stays readable; a read over several blocks gives the
// bytes before the damaged one.
TEST_F(SeekReaderTest, ADamagedBlockFailsOnlyTheReadsTouchingIt) {
  StreamSetup setup = cut_into_blocks(text_data(50000, 13), 10000, 4, true);
  setup.blocks[2].options.compressed_size_field = setup.blocks[2].options.uncompressed_size_field = false;
  StreamLayout layout;
  const Bytes good = write_stream(setup, &layout);
  const Bytes contents = stream_contents(setup);
  const BlockLayout& b2 = layout.blocks[2];
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
    DecodeStatus expected;
  } cases[] = {
      {"header CRC32", with([&](Bytes& b) { b[b2.header_offset + b2.header_size - 1] ^= 1; }),
       DecodeStatus::CorruptData},
      {"reserved block flag",
       with([&](Bytes& b) { patch(b, layout, Field::BlockFlags, b[b2.header_offset + 1] | 0x04, true, 2); }),
       DecodeStatus::UnsupportedOptions},
      {"dictionary over the cap", with([&](Bytes& b) { patch(b, layout, b2.header_offset + 4, 38, true); }),
       DecodeStatus::MemoryLimitExceeded},
      {"data", with([&](Bytes& b) { b[b2.data_offset + b2.compressed_size / 2] ^= 0x55; }),
       DecodeStatus::CorruptData},
      {"check", with([&](Bytes& b) { b[b2.check_offset + 3] ^= 1; }), DecodeStatus::CorruptData},
  };
  ASSERT_EQ(good[b2.header_offset + 2], 0x21) << "the fixture's third block has no size fields";
  const uint64_t start2 = 20000;
  for (const auto& c : cases) {
    for (uint32_t threads : {1u, 4u}) {
      const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
      OpenFile o(c.bytes, options_of(threads));
      ASSERT_EQ(o.status, DecodeStatus::Ok) << what;
      // A read over blocks 1 to 3 stops in block 2.
      Bytes buffer(30000);
      size_t done = 0;
      EXPECT_EQ(o.reader->read(10000, buffer.data(), buffer.size(), done), c.expected) << what;
      EXPECT_GE(done, 10000u) << what;
      EXPECT_LE(done, 20000u) << what;
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(done), contents.begin() + 10000))
          << what;
      // Every other block, and block 2 again, however it is reached.
      for (uint64_t k : {0, 1, 3, 4}) expect_range(*o.reader, contents, k * 10000, 10000, what);
      for (uint64_t offset : {start2, start2 + 9999, start2 - 1}) {
        EXPECT_EQ(o.reader->read(offset, buffer.data(), 2, done), c.expected) << what << " at " << offset;
      }
      expect_range(*o.reader, contents, 30000, 20000, what + ", after block 2");
    }
  }
  // Sequential reading meets the data damage in the middle of block 2: the
  // bytes before it arrive, then the failure.
  Bytes damaged = good;
  damaged[b2.data_offset + b2.compressed_size - 10] ^= 0x55;
  OpenFile o(damaged, options_of(1));
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  Bytes piece(1000);
  uint64_t offset = 0;
  size_t done = 0;
  DecodeStatus s;
  while ((s = o.reader->read(offset, piece.data(), piece.size(), done)) == DecodeStatus::Ok) offset += done;
  EXPECT_EQ(s, DecodeStatus::CorruptData);
  EXPECT_GE(offset + done, start2);
  EXPECT_LT(offset + done, start2 + 10000);
}

// Indexes that lie (their CRC32 right): the blocks they lie about fail with
// CorruptData, every other block reads as its record says.
TEST_F(SeekReaderTest, ALyingIndexFailsTheBlocksItLiesAbout) {
  StreamSetup setup = cut_into_blocks(text_data(40000, 14), 10000, 4, false);
  StreamLayout layout;
  write_stream(setup, &layout);
  const Bytes contents = stream_contents(setup);
  std::vector<std::pair<uint64_t, uint64_t>> real;
  for (const BlockLayout& b : layout.blocks) real.push_back({b.unpadded_size, b.uncompressed_size});
  ASSERT_NE(real[1].first % 4, 0u) << "the fixture's block 1 needs Block Padding";
  const struct {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> records;
    std::vector<uint64_t> failing;
  } cases[] = {
      {"uncompressed size one more", {real[0], {real[1].first, 10001}, real[2], real[3]}, {1}},
      {"uncompressed size one less", {real[0], {real[1].first, 9999}, real[2], real[3]}, {1}},
      {"unpadded size one more, within the padding", {real[0], {real[1].first + 1, 10000}, real[2], real[3]}, {1}},
      {"four bytes moved between two blocks",
       {real[0], {real[1].first + 4, 10000}, {real[2].first - 4, 10000}, real[3]}, {1, 2}},
      {"two records swapped", {real[0], real[2], real[1], real[3]}, real[1] == real[2] ? std::vector<uint64_t>{} : std::vector<uint64_t>{1, 2}},
  };
  for (const auto& c : cases) {
    StreamSetup lying = setup;
    lying.index_records = c.records;
    const Bytes bytes = write_stream(lying);
    for (uint32_t threads : {1u, 4u}) {
      const std::string what = std::string(c.what) + ", threads " + std::to_string(threads);
      OpenFile o(bytes, options_of(threads));
      ASSERT_EQ(o.status, DecodeStatus::Ok) << what;
      for (uint64_t k = 0; k < 4; ++k) {
        SeekBlock b;
        o.reader->block(k, b);
        Bytes got(b.uncompressed_size);
        size_t done = 0;
        const DecodeStatus s = o.reader->read(b.uncompressed_offset, got.data(), got.size(), done);
        if (std::find(c.failing.begin(), c.failing.end(), k) != c.failing.end()) {
          EXPECT_EQ(s, DecodeStatus::CorruptData) << what << ", block " << k;
        } else {
          ASSERT_EQ(s, DecodeStatus::Ok) << what << ", block " << k;
          EXPECT_TRUE(std::equal(got.begin(), got.end(), contents.begin() + static_cast<long>(k * 10000)))
              << what << ", block " << k;
        }
      }
    }
  }
}

// A read callback that fails gives ReadError; nothing of it is kept, and the
// same read works once the callback does.
TEST_F(SeekReaderTest, ReadErrorsPass) {
  const SampleFile& f = sample_files()[1];
  {
    CountingFile file{&f.bytes};
    file.fail = true;
    SeekReader* reader = nullptr;
    EXPECT_EQ(SeekReader::open(read_counting, &file, f.bytes.size(), options_of(1), &reader),
              DecodeStatus::ReadError);
    EXPECT_EQ(reader, nullptr);
  }
  for (uint32_t threads : {1u, 4u}) {
    OpenFile o(f.bytes, options_of(threads));
    ASSERT_EQ(o.status, DecodeStatus::Ok);
    Bytes buffer(60000);
    size_t done = 0;
    o.file.fail = true;
    EXPECT_EQ(o.reader->read(1000, buffer.data(), buffer.size(), done), DecodeStatus::ReadError);
    o.file.fail = false;
    expect_range(*o.reader, f.contents, 1000, buffer.size(), "after a read error");
  }
}

// Arguments a caller can get wrong.
TEST_F(SeekReaderTest, BadArguments) {
  const SampleFile& f = sample_files()[1];
  CountingFile file{&f.bytes};
  EXPECT_EQ(SeekReader::open(read_counting, &file, f.bytes.size(), options_of(1), nullptr),
            DecodeStatus::BadBuffers);
  SeekReader* reader = reinterpret_cast<SeekReader*>(&file);
  EXPECT_EQ(SeekReader::open(nullptr, &file, f.bytes.size(), options_of(1), &reader), DecodeStatus::BadBuffers);
  EXPECT_EQ(reader, nullptr);
  OpenFile o(f.bytes, options_of(1));
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  size_t done = 7;
  EXPECT_EQ(o.reader->read(0, nullptr, 10, done), DecodeStatus::BadBuffers);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(o.reader->read(0, nullptr, 0, done), DecodeStatus::Ok);
  SeekReader::close(nullptr);
}

// The fuzz target's differential check (the streaming decoder as the
// reference, the same reads on one thread agreeing, reads only on the
// caller's thread and inside the file) over the sample files, and over
// every byte of a small file of two streams, damaged in turn, verified and
// unverified.
TEST_F(SeekReaderTest, DifferentialCheckAgainstTheStreamingDecoder) {
  // Reads: three bytes each (see seek_check.h): every mode and length.
  Bytes reads;
  for (int i = 0; i < 48; ++i) {
    reads.push_back(static_cast<uint8_t>((i * 7 % 16) << 4 | (i * 5 % 16)));
    reads.push_back(static_cast<uint8_t>(i * 37));
    reads.push_back(static_cast<uint8_t>(i * 91));
  }
  for (const SampleFile& f : sample_files()) {
    for (uint8_t setting : {0x00, 0x03, 0x0D, 0x1E, 0x21, 0x3F}) {
      EXPECT_EQ(fuzz::check_seek_bytes(fuzz::fuzz_seek_options(setting), f.bytes.data(), f.bytes.size(),
                                       reads.data(), reads.size() / 3, fuzz::fuzz_seek_mode(setting)),
                "")
          << f.name << ", setting " << int(setting);
    }
  }
  // The sweep: 4 KiB windows (cheap decoders), reads of at most 16 KiB in
  // every mode, one thread and two in turn.
  StreamSetup a = cut_into_blocks(text_data(3000, 15), 1000, 4, true);
  a.blocks[1].options.bcj = bcj_x86;
  StreamSetup b = cut_into_blocks(fuzz::code_bytes(2000, 16), 1000, 1, false);
  for (StreamSetup* s : {&a, &b}) {
    for (BlockSetup& block : s->blocks) block.options.lzma2.dict_prop = 0;
  }
  const SampleFile small = make_file("small", {{a, 4}, {b, 0}});
  const uint8_t sweep_reads[] = {0x05, 0x80, 0x00, 0xA4, 0, 0, 0xD3, 0x02, 0x00, 0xF6, 0x01, 0x00,
                                 0x39, 0x40, 0xC0, 0xB9, 0, 0, 0xE1, 0x03, 0x00, 0x71, 0xFF, 0xFF};
  for (size_t i = 0; i < small.bytes.size(); ++i) {
    Bytes damaged = small.bytes;
    damaged[i] ^= static_cast<uint8_t>(1 + i % 255);
    const uint8_t setting = static_cast<uint8_t>(i % 4 == 0 ? 0x00 : i % 4 == 1 ? 0x01 : i % 4 == 2 ? 0x20 : 0x21);
    ASSERT_EQ(fuzz::check_seek_bytes(fuzz::fuzz_seek_options(setting), damaged.data(), damaged.size(),
                                     sweep_reads, sizeof sweep_reads / 3, fuzz::fuzz_seek_mode(setting)),
              "")
        << "byte " << i << " damaged";
  }
}

// A file larger than 4 GiB read through its descriptor: its offsets stay
// 64-bit file offsets on 32-bit hosts too. The first block's record takes
// in a 4 GiB hole after the block's bytes (a sparse file, no disk space),
// so the second block starts past 4 GiB; reading it gives its contents.
TEST_F(SeekReaderTest, ABlockPastFourGiBOfTheFile) {
  const Bytes first_data = text_data(1000, 20), second_data = text_data(3000, 21);
  StreamSetup s;
  s.blocks = {block_of(first_data), block_of(second_data)};
  StreamLayout layout;
  write_stream(s, &layout);
  const uint64_t hole = uint64_t{4} << 30;
  const BlockLayout& first = layout.blocks[0];
  s.index_records = std::vector<std::pair<uint64_t, uint64_t>>{
      {first.unpadded_size + hole, first.uncompressed_size},
      {layout.blocks[1].unpadded_size, layout.blocks[1].uncompressed_size}};
  const Bytes stream = write_stream(s, &layout);  // the same blocks, the first record lying
  const uint64_t split = layout.blocks[1].header_offset;

  std::string path = ::testing::TempDir() + "seek_past_4_gib_XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  unlink(path.c_str());
  ASSERT_EQ(pwrite(fd, stream.data(), split, 0), static_cast<ssize_t>(split));
  ASSERT_EQ(pwrite(fd, stream.data() + split, stream.size() - split, static_cast<off_t>(split + hole)),
            static_cast<ssize_t>(stream.size() - split));
  SeekReader* reader = nullptr;
  ASSERT_EQ(SeekReader::open_fd(fd, options_of(1), &reader), DecodeStatus::Ok);
  EXPECT_EQ(reader->size(), first_data.size() + second_data.size());
  SeekBlock b;
  ASSERT_TRUE(reader->block(1, b));
  EXPECT_EQ(b.compressed_offset, split + hole);
  Bytes contents(first_data.size(), 0);
  contents.insert(contents.end(), second_data.begin(), second_data.end());
  expect_range(*reader, contents, first_data.size(), second_data.size(), "the block past 4 GiB");
  SeekReader::close(reader);
  close(fd);
}

// The shared corpus's multi-block member (four blocks with their sizes, as
// multi-threaded encoders write them): its table, and reads across its
// block boundaries against a streaming decode.
TEST_F(SeekReaderTest, CorpusMultiBlockFile) {
  const char* named = std::getenv("UNPACK_CORPUS");
  const std::string corpus = named != nullptr && *named != '\0' ? named : UNPACK_CORPUS_DIR;
  const std::string path = corpus + "/valgrind-data.tar.xz";
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    GTEST_SKIP() << "no " << path
                 << ": set UNPACK_CORPUS, or configure with -DUNPACK_CORPUS_DIR=, to the shared corpus folder";
  }
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The reference: the stream decoder in one call.
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, 0);
  Bytes contents(80u << 20);
  DecodeBuffers db = {bytes.data(), 0, bytes.size(), contents.data(), 0, contents.size()};
  ASSERT_EQ(d->run(db), DecodeStatus::StreamEnd);
  StreamDecoder::destroy(d);
  contents.resize(db.output_pos);

  OpenFile o(bytes, options_of(4));
  ASSERT_EQ(o.status, DecodeStatus::Ok);
  EXPECT_EQ(o.reader->size(), contents.size());
  EXPECT_EQ(o.reader->stream_count(), 1u);
  ASSERT_EQ(o.reader->block_count(), 4u);
  // Listing reads the footer, the Index, the headers: a few KiB.
  for (uint64_t k = 0; k < 4; ++k) {
    SeekBlockHeader h;
    ASSERT_EQ(o.reader->block_header(k, h), DecodeStatus::Ok);
    EXPECT_NE(h.uncompressed_size, ~uint64_t{0});
  }
  EXPECT_LT(o.file.read_bytes, 64u << 10);
  for (uint64_t k = 0; k < 4; ++k) {
    SeekBlock b;
    o.reader->block(k, b);
    const uint64_t p = b.uncompressed_offset;
    expect_range(*o.reader, contents, p > 1000 ? p - 1000 : 0, 2000, "corpus, block " + std::to_string(k));
  }
  expect_range(*o.reader, contents, 0, contents.size(), "corpus, whole");
}

}  // namespace
}  // namespace unpack
