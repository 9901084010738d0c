// The hostile seek table (tests/support/hostile_seek.h) through the public
// interfaces: every read of every row must give exactly its outcome (status
// and bytes) in both verification modes, on one thread and several, with
// budgets that send blocks every way (cache, workers, the live decoder),
// from a fresh reader and from one that has read other ranges before; and
// the same through the C interface. Then an Index too large to be true,
// served by a read callback as a 1 TiB file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/stream_state.h"
#include "support/hostile_seek.h"
#include "support/writer.h"
#include "unpack_decoder_c.h"
#include "unpack_seek.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using writer::HostileRead;
using writer::HostileSeekFile;

bool read_bytes_of(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* file = static_cast<const Bytes*>(context);
  if (offset > file->size() || length > file->size() - offset) return false;
  std::memcpy(buffer, file->data() + offset, length);
  return true;
}

std::string describe(const HostileSeekFile& row, const HostileRead& r, const SeekOptions& o, bool verified) {
  return row.name + ": " + std::to_string(r.length) + " at " + std::to_string(r.offset) + ", threads " +
         std::to_string(o.threads) + ", budget " + std::to_string(o.memory_budget) +
         (verified ? ", verified" : ", unverified");
}

void expect_outcome(SeekReader& reader, const HostileSeekFile& row, const HostileRead& r, const SeekOptions& o,
                    bool verified) {
  const std::string what = describe(row, r, o, verified);
  const DecodeStatus expected = verified ? r.status : r.unverified_status;
  const Bytes& bytes = verified ? r.bytes : r.unverified_bytes;
  Bytes got(static_cast<size_t>(r.length) + 1, 0xEE);
  size_t done = 99;
  EXPECT_EQ(reader.read(r.offset, got.data(), static_cast<size_t>(r.length), done), expected) << what;
  ASSERT_EQ(done, bytes.size()) << what;
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin())) << what;
}

const SeekOptions settings[] = {{1, 0, 0}, {1, 1, 0}, {2, 0, 0}, {4, 20000, 0}, {4, 1, 0}, {3, 0, 0}};

TEST(SeekHostileTable, EveryReadGivesItsOutcomeWhateverThePath) {
  for (const HostileSeekFile& row : writer::hostile_seek_files()) {
    for (const SeekOptions& o : settings) {
      for (bool verified : {true, false}) {
        const SeekVerification mode = verified ? SeekVerification::Verified : SeekVerification::Unverified;
        // A fresh reader per read.
        for (const HostileRead& r : row.reads) {
          SeekReader* reader = nullptr;
          ASSERT_EQ(SeekReader::open(read_bytes_of, const_cast<Bytes*>(&row.file), row.file.size(), o, &reader),
                    DecodeStatus::Ok)
              << row.name;
          EXPECT_EQ(reader->size(), row.size) << row.name;
          reader->set_verification(mode);
          expect_outcome(*reader, row, r, o, verified);
          SeekReader::close(reader);
        }
        // One reader for all of them, in order and back again: what came
        // before changes nothing.
        SeekReader* reader = nullptr;
        ASSERT_EQ(SeekReader::open(read_bytes_of, const_cast<Bytes*>(&row.file), row.file.size(), o, &reader),
                  DecodeStatus::Ok);
        reader->set_verification(mode);
        for (const HostileRead& r : row.reads) expect_outcome(*reader, row, r, o, verified);
        for (auto r = row.reads.rbegin(); r != row.reads.rend(); ++r) expect_outcome(*reader, row, *r, o, verified);
        SeekReader::close(reader);
      }
    }
  }
}

// The same rows through the C interface, whose default is verified too.
int c_read_bytes(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  return read_bytes_of(context, offset, buffer, length) ? 0 : 1;
}

TEST(SeekHostileTable, TheCInterfaceGivesTheSameOutcomes) {
  for (const HostileSeekFile& row : writer::hostile_seek_files()) {
    for (uint32_t mode : {uint32_t{UNPACK_SEEK_VERIFIED}, uint32_t{UNPACK_SEEK_UNVERIFIED}, uint32_t{99}}) {
      unpack_seek_options o = {};
      o.threads = 2;
      unpack_seek_reader* reader = nullptr;
      ASSERT_EQ(unpack_seek_open(c_read_bytes, const_cast<Bytes*>(&row.file), row.file.size(), &o, &reader),
                unpack_status{UNPACK_OK})
          << row.name;
      // An unknown mode is refused and leaves the default.
      EXPECT_EQ(unpack_seek_set_verification(reader, mode),
                mode == 99 ? unpack_status{UNPACK_BAD_BUFFERS} : unpack_status{UNPACK_OK});
      const bool verified = mode != UNPACK_SEEK_UNVERIFIED;
      for (const HostileRead& r : row.reads) {
        Bytes got(static_cast<size_t>(r.length) + 1);
        size_t done = 0;
        const unpack_status s = unpack_seek_read(reader, r.offset, got.data(), static_cast<size_t>(r.length), &done);
        const Bytes& bytes = verified ? r.bytes : r.unverified_bytes;
        EXPECT_EQ(s, static_cast<unpack_status>(verified ? r.status : r.unverified_status)) << row.name;
        ASSERT_EQ(done, bytes.size()) << row.name;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin())) << row.name;
      }
      unpack_seek_close(reader);
    }
  }
  EXPECT_EQ(unpack_seek_set_verification(nullptr, UNPACK_SEEK_UNVERIFIED), unpack_status{UNPACK_BAD_BUFFERS});
}

// A 1 TiB file, served by the callback from a few real bytes (a Stream
// Header, then zeros, then an Index and a footer), whose Index claims 2^37
// records: more than 1 TiB can hold (each block of a CRC64 stream takes 24
// bytes at least), so it is corrupt, not a table to allocate.
struct SparseFile {
  uint64_t size;
  Bytes head;
  Bytes tail;
};

bool read_sparse(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* f = static_cast<const SparseFile*>(context);
  if (offset > f->size || length > f->size - offset) return false;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = offset + i;
    const uint64_t tail_start = f->size - f->tail.size();
    buffer[i] = at < f->head.size() ? f->head[at] : at >= tail_start ? f->tail[at - tail_start] : 0;
  }
  return true;
}

TEST(SeekHostileTable, AnIndexClaimingMoreRecordsThanTheFileHoldsIsCorrupt) {
  using namespace writer;
  {
    const uint64_t records = uint64_t{1} << 37;
    SparseFile f;
    f.size = uint64_t{1} << 40;
    f.head = make_stream_header(0, 4);
    // Index Indicator, Number of Records, padding to four bytes, CRC32.
    Bytes index = {0x00};
    const Bytes count = encode_multibyte(records);
    index.insert(index.end(), count.begin(), count.end());
    while (index.size() % 4 != 0) index.push_back(0x00);
    const uint32_t crc = crc32_of(index.data(), index.size());
    for (int i = 0; i < 4; ++i) index.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    // Stream Footer: CRC32, Backward Size, Stream Flags, magic.
    Bytes footer(4);
    const uint32_t backward = static_cast<uint32_t>(index.size() / 4 - 1);
    for (int i = 0; i < 4; ++i) footer.push_back(static_cast<uint8_t>(backward >> (8 * i)));
    footer.insert(footer.end(), {0x00, 0x04, 'Y', 'Z'});
    const uint32_t footer_crc = crc32_of(footer.data() + 4, 6);
    for (int i = 0; i < 4; ++i) footer[i] = static_cast<uint8_t>(footer_crc >> (8 * i));
    f.tail = index;
    f.tail.insert(f.tail.end(), footer.begin(), footer.end());
    SeekReader* reader = nullptr;
    EXPECT_EQ(SeekReader::open(read_sparse, &f, f.size, SeekOptions{1, 0, 0}, &reader), DecodeStatus::CorruptData);
    EXPECT_EQ(reader, nullptr);
  }
}

}  // namespace
}  // namespace unpack
