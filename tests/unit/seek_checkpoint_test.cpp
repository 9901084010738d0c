// The seek reader with a checkpoint index: every range of a table, read in
// each verification mode on one thread and on workers, fresh and in order,
// equals a streaming decode; a range read starts at the nearest checkpoint
// (it reads far fewer compressed bytes than the block); and with a damaged
// file, or a bad, stale or forged index, every read gives what a reader
// without the index gives, never other bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "checkpoint/index_format.h"
#include "checkpoint_samples.h"
#include "container/file_walk.h"
#include "unpack_seek.h"

namespace unpack {
namespace {

using namespace checkpoint_samples;

// The file, counting the bytes read from it.
struct Counted {
  const Bytes* file;
  uint64_t bytes_read = 0;
};

bool read_counted(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto& c = *static_cast<Counted*>(context);
  c.bytes_read += length;
  return read_bytes(const_cast<Bytes*>(c.file), offset, buffer, length);
}

struct Reader {
  Counted counted;
  SeekReader* reader = nullptr;
  CheckpointStatus status = CheckpointStatus::NotAnIndex;
  Reader(const Bytes& xz, const Bytes* index, uint32_t threads, SeekVerification mode, uint64_t budget = 0) {
    counted.file = &xz;
    SeekOptions o = {};
    o.threads = threads;
    o.memory_budget = budget;
    EXPECT_EQ(SeekReader::open(read_counted, &counted, xz.size(), o, &reader), DecodeStatus::Ok);
    reader->set_verification(mode);
    if (index != nullptr) status = reader->use_checkpoints(index->data(), index->size());
  }
  ~Reader() { SeekReader::close(reader); }
  DecodeStatus read(uint64_t offset, size_t length, Bytes& out, size_t& done) {
    out.assign(length, 0x5A);
    return reader->read(offset, out.data(), length, done);
  }
  // The whole file, in order, `piece` bytes per read.
  DecodeStatus read_in_order(size_t piece, Bytes& all) {
    all.clear();
    Bytes out;
    for (size_t done = piece; done != 0;) {
      const DecodeStatus s = read(all.size(), piece, out, done);
      if (s != DecodeStatus::Ok) return s;
      all.insert(all.end(), out.begin(), out.begin() + done);
    }
    return DecodeStatus::Ok;
  }
};

struct Range {
  uint64_t offset;
  uint64_t length;
};

// Around each checkpoint, across several, the far copy, the file's end,
// the whole file.
std::vector<Range> ranges_of(const Sample& s, const Bytes& index_bytes) {
  FileLayout layout = {};
  EXPECT_EQ(layout.walk(read_bytes, const_cast<Bytes*>(&s.xz), s.xz.size()), DecodeStatus::Ok);
  Reader r(s.xz, &index_bytes, 1, SeekVerification::Verified);
  EXPECT_EQ(r.status, CheckpointStatus::Used);
  std::vector<Range> out = {{0, 100}, {layout.decoded_size - 5000, 5000}, {0, layout.decoded_size}};
  for (uint64_t k = 0; k < r.reader->checkpoint_count(); ++k) {
    SeekCheckpoint c;
    EXPECT_TRUE(r.reader->checkpoint(k, c));
    out.push_back({c.uncompressed_offset - 10, 20});
    out.push_back({c.uncompressed_offset, MiB + 3});
    out.push_back({c.uncompressed_offset + 77777, 3 * MiB});
  }
  if (s.far_copy != 0) out.push_back({s.far_copy - 100, s.far_length + 200});
  for (Range& g : out) g.length = std::min(g.length, layout.decoded_size - g.offset);
  layout.release();
  return out;
}

void expect_reads_equal(const Sample& s, const Bytes& index_bytes) {
  SCOPED_TRACE(s.name);
  const Bytes whole = streaming_decode(s.xz);
  const std::vector<Range> ranges = ranges_of(s, index_bytes);
  for (const uint32_t threads : {1u, 4u}) {
    for (const SeekVerification mode : {SeekVerification::Verified, SeekVerification::Unverified}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, mode " << static_cast<int>(mode));
      Reader used(s.xz, &index_bytes, threads, mode);
      ASSERT_EQ(used.status, CheckpointStatus::Used);
      for (const Range& g : ranges) {
        Reader fresh(s.xz, &index_bytes, threads, mode);
        for (Reader* r : {&fresh, &used}) {
          Bytes out;
          size_t done = 0;
          ASSERT_EQ(r->read(g.offset, static_cast<size_t>(g.length), out, done), DecodeStatus::Ok) << g.offset;
          ASSERT_EQ(done, g.length);
          ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + g.offset)) << g.offset << "+" << g.length;
        }
        EXPECT_EQ(fresh.reader->checkpoints_set_aside(), 0u);
      }
      // In order, in pieces that do not fall on the stretches' edges.
      Reader in_order(s.xz, &index_bytes, threads, mode);
      Bytes out, all;
      size_t done = 0;
      do {
        ASSERT_EQ(in_order.read(all.size(), MiB + 4097, out, done), DecodeStatus::Ok);
        all.insert(all.end(), out.begin(), out.begin() + done);
      } while (done != 0);
      ASSERT_TRUE(all == whole);
    }
  }
}

TEST(SeekCheckpoints, ReadsEqualAStreamingDecode) {
  expect_reads_equal(x86_8mib(), build(x86_8mib().xz, every(2 * MiB)));
  expect_reads_equal(three_blocks(), build(three_blocks().xz, every(MiB)));
}

TEST(SeekCheckpoints, WholeDictionaryFileInOrderOnWorkers) {
  const Sample& s = plain_64mib();
  const Bytes whole = streaming_decode(s.xz);
  const Bytes index = build(s.xz, every(16 * MiB));
  Reader r(s.xz, &index, 4, SeekVerification::Verified);
  ASSERT_EQ(r.status, CheckpointStatus::Used);
  ASSERT_GE(r.reader->checkpoint_count(), 3u);
  Bytes out;
  size_t done = 0;
  ASSERT_EQ(r.read(0, whole.size(), out, done), DecodeStatus::Ok);
  EXPECT_TRUE(out == whole);
  ASSERT_EQ(r.read(s.far_copy, static_cast<size_t>(s.far_length), out, done), DecodeStatus::Ok);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + s.far_copy));
}

// Reading in order on workers within a budget that holds two stretches
// with their decoders: every stretch is decoded once, so the reader reads
// no more of the file than with room for all (a look-ahead that evicted
// the stretch read next, to make room for one further ahead, read it 5
// times over).
TEST(SeekCheckpoints, InOrderWithinATightBudgetEachStretchIsDecodedOnce) {
  const Sample& s = x86_8mib();
  const Bytes whole = streaming_decode(s.xz);
  const Bytes index = build(s.xz, every(MiB));
  Reader r(s.xz, &index, 4, SeekVerification::Verified, 30 * MiB);
  ASSERT_EQ(r.status, CheckpointStatus::Used);
  ASSERT_GE(r.reader->checkpoint_count(), 4u);
  Bytes all;
  ASSERT_EQ(r.read_in_order(MiB / 4 + 7, all), DecodeStatus::Ok);
  EXPECT_TRUE(all == whole);
  Reader roomy(s.xz, &index, 4, SeekVerification::Verified);
  ASSERT_EQ(roomy.read_in_order(MiB / 4 + 7, all), DecodeStatus::Ok);
  EXPECT_LE(r.counted.bytes_read, roomy.counted.bytes_read * 11 / 10);
}

// Reading on in small pieces, the caller's own decoder goes on from where
// the last read stopped (inside a checked piece too) rather than starting
// again at the stretch's checkpoint, and the workers take the stretches
// after it: the file is read about once, whatever the budget leaves room
// for (a worker's input runs on to a checkpoint past its stretch's end, a
// stretch of input more here, where checkpoints are 1 MiB apart). Starting
// again at the checkpoint at every read read it several times over.
TEST(SeekCheckpoints, InOrderTheFileIsReadAboutOnce) {
  const Sample& s = x86_8mib();
  const Bytes whole = streaming_decode(s.xz);
  const Bytes index = build(s.xz, every(MiB));
  const struct {
    uint32_t threads;
    uint64_t budget;
  } cases[] = {{1, 0}, {4, 0}, {4, 30 * MiB}, {4, 12 * MiB}};
  for (const auto& c : cases) {
    Reader r(s.xz, &index, c.threads, SeekVerification::Verified, c.budget);
    ASSERT_EQ(r.status, CheckpointStatus::Used);
    const uint64_t opened = r.counted.bytes_read;
    Bytes all;
    ASSERT_EQ(r.read_in_order(MiB / 4 + 7, all), DecodeStatus::Ok);
    EXPECT_TRUE(all == whole) << c.threads << " " << c.budget;
    EXPECT_LE(r.counted.bytes_read - opened, 2 * s.xz.size()) << c.threads << " " << c.budget;
    EXPECT_EQ(r.reader->checkpoints_set_aside(), 0u);
  }
}

TEST(SeekCheckpoints, ARangeReadStartsAtTheNearestCheckpoint) {
  const Sample& s = x86_8mib();
  const Bytes index = build(s.xz, every(2 * MiB));
  const Bytes whole = streaming_decode(s.xz);
  const uint64_t at = whole.size() * 8 / 10;
  for (const uint32_t threads : {1u, 4u}) {
    Reader with(s.xz, &index, threads, SeekVerification::Verified);
    Reader without(s.xz, nullptr, threads, SeekVerification::Verified);
    for (Reader* r : {&with, &without}) {
      const uint64_t opened = r->counted.bytes_read;
      Bytes out;
      size_t done = 0;
      ASSERT_EQ(r->read(at, MiB, out, done), DecodeStatus::Ok);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + at));
      r->counted.bytes_read -= opened;
    }
    // From the checkpoint before the range to the end of its last piece
    // (in 256 KiB reads): a part of the block.
    EXPECT_LT(with.counted.bytes_read * 2, without.counted.bytes_read) << threads;
    EXPECT_EQ(with.reader->checkpoints_set_aside(), 0u);
  }
}

TEST(SeekCheckpoints, IndexesThatDoNotFitAreRefused) {
  const Sample& s = x86_8mib();
  const Bytes good = build(s.xz, every(2 * MiB));
  const Bytes other = build(three_blocks().xz, every(MiB));
  Bytes cut(good.begin(), good.begin() + good.size() / 2), newer = good;
  IndexHeader h;
  read_header(newer.data(), h);
  h.version = checkpoint_format_version + 1;
  write_header(h, newer.data());
  const struct {
    const char* what;
    const Bytes* index;
    CheckpointStatus status;
  } cases[] = {
      {"the file itself", &s.xz, CheckpointStatus::NotAnIndex},
      {"cut in half", &cut, CheckpointStatus::Damaged},
      {"another file's", &other, CheckpointStatus::OtherFile},
      {"a later version", &newer, CheckpointStatus::NewerVersion},
  };
  const Bytes whole = streaming_decode(s.xz);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(s.xz, c.index, 2, SeekVerification::Verified);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reader->checkpoint_count(), 0u);
    Bytes out;
    size_t done = 0;
    ASSERT_EQ(r.read(5 * MiB, 1000, out, done), DecodeStatus::Ok);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + 5 * MiB));
  }
  // From a path: the same index, and a path that is no file.
  const std::string path = testing::TempDir() + "seek_checkpoint_test.ckpt";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(good.data(), 1, good.size(), f), good.size());
  std::fclose(f);
  Reader r(s.xz, nullptr, 2, SeekVerification::Verified);
  EXPECT_EQ(r.reader->use_checkpoint_file(path.c_str()), CheckpointStatus::Used);
  EXPECT_EQ(r.reader->checkpoint_index_size(), good.size());
  EXPECT_EQ(r.reader->use_checkpoint_file((path + ".none").c_str()), CheckpointStatus::ReadError);
  EXPECT_EQ(r.reader->checkpoint_count(), 0u);
  unlink(path.c_str());
}

// Damage in the file and forged indexes, in both modes and on one thread or
// several: each read gives the file's true bytes (a range whose pieces all
// check), or exactly the status and the bytes of a reader without the
// index.
TEST(SeekCheckpoints, DamageGivesTrueBytesOrWhatAReaderWithoutTheIndexGives) {
  const Sample& s = x86_8mib();
  const Bytes good = build(s.xz, every(2 * MiB));
  FileLayout layout = {};
  ASSERT_EQ(layout.walk(read_bytes, const_cast<Bytes*>(&s.xz), s.xz.size()), DecodeStatus::Ok);
  const WalkedBlock block = layout.blocks[0];
  layout.release();
  Reader probe(s.xz, &good, 1, SeekVerification::Verified);
  SeekCheckpoint second;
  ASSERT_TRUE(probe.reader->checkpoint(1, second));

  struct Case {
    const char* what;
    Bytes file;
    Bytes index;
  };
  std::vector<Case> cases;
  {
    Bytes damaged = s.xz;
    damaged[second.compressed_offset + 5000] ^= 0x40;  // inside the stretch after checkpoint 2
    cases.push_back({"file damaged after a checkpoint", damaged, good});
    Bytes check = s.xz;
    check[block.check_offset()] ^= 0x01;
    cases.push_back({"Check field changed", check, good});
  }
  {
    // Forged piece CRCs, with the index's own checks made to match.
    Bytes forged = good;
    const uint32_t pieces = get32(forged.data() + index_header_size + 64);
    for (uint32_t j = 0; j < pieces; j += 3) forged[index_header_size + block_record_size + 4 * j] ^= 0x01;
    IndexHeader h;
    read_header(forged.data(), h);
    h.block_table_crc = crc32_compute(forged.data() + index_header_size, block_record_size + 4 * size_t{pieces}, 0);
    write_header(h, forged.data());
    cases.push_back({"forged piece CRCs", s.xz, forged});
  }
  const Bytes truth = streaming_decode(s.xz);
  const uint64_t size = truth.size();
  const Range ranges[] = {{0, 100},
                          {second.uncompressed_offset - 50, 100},
                          {second.uncompressed_offset + 1000, 2 * MiB},
                          {size - 1000, 1000},
                          {0, size}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const uint32_t threads : {1u, 3u}) {
      for (const SeekVerification mode : {SeekVerification::Verified, SeekVerification::Unverified}) {
        Reader with(c.file, &c.index, threads, mode);
        Reader without(c.file, nullptr, threads, mode);
        ASSERT_EQ(with.status, CheckpointStatus::Used);
        for (const Range& g : ranges) {
          SCOPED_TRACE(testing::Message() << threads << " threads, mode " << static_cast<int>(mode) << ", at "
                                          << g.offset);
          Bytes a, b;
          size_t done_a = 0, done_b = 0;
          const DecodeStatus sa = with.read(g.offset, static_cast<size_t>(g.length), a, done_a);
          const DecodeStatus sb = without.read(g.offset, static_cast<size_t>(g.length), b, done_b);
          if (sa == DecodeStatus::Ok && sb != DecodeStatus::Ok) {
            ASSERT_EQ(done_a, g.length);
            ASSERT_TRUE(std::equal(a.begin(), a.end(), truth.begin() + g.offset));
            continue;
          }
          ASSERT_EQ(sa, sb);
          ASSERT_EQ(done_a, done_b);
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + done_a, b.begin()));
        }
        EXPECT_GT(with.reader->checkpoints_set_aside(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace unpack
