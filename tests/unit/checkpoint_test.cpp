// Checkpoint indexes (unpack_checkpoint.h, decoder/checkpoint): reads from
// checkpoints against a streaming decode, over single-block files with and
// without the x86 converter, with 8 MiB and 64 MiB dictionaries, in each a
// match that reaches back the whole dictionary across a checkpoint; a file
// of several blocks; the budget; the builder's failures; and the damaged,
// cut, stale and forged indexes that must give an error or be set aside,
// never wrong bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_samples.h"
#include "harness/sample_data.h"
#include "checkpoint/history_recorder.h"
#include "checkpoint/index_format.h"
#include "checkpoint/index_reader.h"
#include "checkpoint/payload_codec.h"
#include "checkpoint/stretch_decoder.h"
#include "container/checks.h"
#include "container/file_walk.h"
#include "support/writer.h"
#include "unpack_checkpoint.h"
#include "unpack_decoder_c.h"

namespace unpack {
namespace {

using namespace checkpoint_samples;
using namespace writer;

// The file's layout and its index, opened.
struct Opened {
  FileLayout layout = {};
  CheckpointIndex* index = nullptr;
  IndexVerdict verdict = IndexVerdict::Damaged;
  Opened(const Bytes& xz, const Bytes& index_bytes) {
    EXPECT_EQ(layout.walk(read_bytes, const_cast<Bytes*>(&xz), xz.size()), DecodeStatus::Ok);
    verdict = CheckpointIndex::open(index_bytes.data(), index_bytes.size(), layout, &index);
  }
  ~Opened() {
    CheckpointIndex::close(index);
    layout.release();
  }
};

// Reads decoded bytes [from, from + length) of the file through the index
// (each block's part with the block's record), or from a streaming decode
// for blocks without one; the status of the first failure.
DecodeStatus read_through(Opened& o, StretchDecoder& d, const Bytes& xz, const Bytes& whole, uint64_t from,
                          size_t length, Bytes& out, size_t& done) {
  out.assign(length, 0xA5);
  done = 0;
  while (done < length) {
    const uint64_t at = from + done;
    const uint64_t b = o.layout.find_block(at);
    const WalkedBlock& w = o.layout.blocks[b];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, w.uncompressed_offset + w.uncompressed_size - at));
    const IndexedBlock* entry = o.index->find_block(b);
    if (entry == nullptr) {
      std::memcpy(out.data() + done, whole.data() + at, n);
      done += n;
      continue;
    }
    size_t got = 0;
    const DecodeStatus s = d.read(*o.index, static_cast<uint32_t>(entry - o.index->blocks), read_bytes,
                                  const_cast<Bytes*>(&xz), at - w.uncompressed_offset, out.data() + done, n, got);
    done += got;
    if (s != DecodeStatus::Ok) return s;
  }
  return DecodeStatus::Ok;
}

// Every range in the table, read through the index by one decoder after
// another and by fresh ones, equals the streaming decode.
void expect_ranges_read_back(const Sample& s, const Bytes& index_bytes) {
  SCOPED_TRACE(s.name);
  const Bytes whole = streaming_decode(s.xz);
  ASSERT_EQ(whole, s.contents);
  Opened o(s.xz, index_bytes);
  ASSERT_EQ(o.verdict, IndexVerdict::Usable);
  ASSERT_GE(o.index->header.checkpoint_records, 2u);
  const uint64_t size = whole.size();
  struct Range {
    uint64_t from, length;
  };
  std::vector<Range> ranges = {{0, 1}, {size - 1, 1}, {size / 3, 200000}, {0, size}};
  // Around checkpoints: the byte before, the first byte, one straddling,
  // one from a checkpoint across the next.
  for (uint32_t k = 0; k < o.index->header.checkpoint_records; ++k) {
    const CheckpointEntry& c = o.index->checkpoints[k];
    const uint64_t at = o.layout.blocks[o.index->blocks[c.block_record].block].uncompressed_offset + c.output_offset;
    ranges.push_back({at - 1, 1});
    ranges.push_back({at, 1});
    ranges.push_back({at - 5000, 10000});
    if (k % 3 == 0) ranges.push_back({at, 2 * MiB + 17});
  }
  if (s.far_length != 0) ranges.push_back({s.far_copy - 10, s.far_length + 20});
  // The same decoder for all, in order (later reads go on from earlier
  // ones where they can), then a fresh decoder for each.
  StretchDecoder* shared = StretchDecoder::create(0);
  for (int fresh = 0; fresh < 2; ++fresh) {
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << "range " << r.from << " + " << r.length << (fresh ? " fresh" : ""));
      StretchDecoder* d = fresh ? StretchDecoder::create(0) : shared;
      Bytes out;
      size_t done = 0;
      ASSERT_EQ(read_through(o, *d, s.xz, whole, r.from, static_cast<size_t>(r.length), out, done),
                DecodeStatus::Ok);
      ASSERT_EQ(done, r.length);
      ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + r.from));
      if (fresh) StretchDecoder::destroy(d);
    }
  }
  // The far copy comes from the checkpoint just before it, whose history
  // must hold the bytes a whole dictionary back.
  if (s.far_length != 0) {
    StretchDecoder* d = StretchDecoder::create(0);
    Bytes out(s.far_length);
    size_t done = 0;
    ASSERT_EQ(d->read(*o.index, 0, read_bytes, const_cast<Bytes*>(&s.xz), s.far_copy, out.data(), out.size(), done),
              DecodeStatus::Ok);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin()));
    ASSERT_GE(d->last_start(), 0);
    EXPECT_EQ(d->last_start(), o.index->checkpoint_before(o.index->blocks[0], s.far_copy));
    StretchDecoder::destroy(d);
  }
  StretchDecoder::destroy(shared);
}

struct ReadCase {
  const char* name;
  const Sample& (*sample)();
  uint64_t spacing;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CheckpointReads : public testing::TestWithParam<ReadCase> {};

TEST_P(CheckpointReads, EqualAStreamingDecode) {
  const ReadCase& c = GetParam();
  expect_ranges_read_back(c.sample(), build(c.sample().xz, every(c.spacing)));
}

INSTANTIATE_TEST_SUITE_P(Samples, CheckpointReads,
                         testing::Values(ReadCase{"x86_8MiB", x86_8mib, MiB},
                                         ReadCase{"plain_64MiB", plain_64mib, 8 * MiB},
                                         ReadCase{"three_blocks", three_blocks, MiB}),
                         [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// Blocks no larger than the spacing have no record: they are read from
// their start.
TEST(Checkpoints, SmallBlocksHaveNoRecord) {
  Opened o(three_blocks().xz, build(three_blocks().xz, every(MiB)));
  ASSERT_EQ(o.verdict, IndexVerdict::Usable);
  EXPECT_EQ(o.index->header.block_records, 2u);
  EXPECT_EQ(o.index->find_block(1), nullptr);
  EXPECT_NE(o.index->find_block(2), nullptr);
}

// The budget bounds the index; a fixed spacing places a checkpoint after
// every multiple of it; the report tells what was made.
TEST(Checkpoints, BudgetAndSpacing) {
  const Sample& s = x86_8mib();
  CheckpointReport r = {};
  for (double percent : {1.0, 5.0, 20.0}) {
    CheckpointOptions o = {};
    o.budget_percent = percent;
    const Bytes index = build(s.xz, o, &r);
    EXPECT_LE(index.size(), s.xz.size() * percent / 100) << percent;
    EXPECT_EQ(r.index_size, index.size());
    EXPECT_EQ(r.xz_size, s.xz.size());
    EXPECT_EQ(r.decoded_size, s.contents.size());
  }
  const Bytes index = build(s.xz, every(2 * MiB), &r);
  Opened o(s.xz, index);
  ASSERT_EQ(o.verdict, IndexVerdict::Usable);
  EXPECT_EQ(r.checkpoints, o.index->header.checkpoint_records);
  EXPECT_EQ(r.blocks, 1u);
  EXPECT_EQ(r.blocks_with_checkpoints, 1u);
  ASSERT_GE(r.checkpoints, 3u);
  for (uint32_t k = 0; k < r.checkpoints; ++k) {
    // At the first chunk start at or after each multiple.
    const uint64_t at = o.index->checkpoints[k].lzma2_offset;
    EXPECT_EQ(at / (2 * MiB), k + 1) << "checkpoint " << k << " at " << at;
  }
  EXPECT_LE(r.largest_stretch, 6 * MiB);
  EXPECT_GT(r.history_bytes, s.far_length);
}

// Two consecutive stretches' histories as one (what the builder does when
// the budget gives up a block's last checkpoint): the earlier stretch's
// bytes, and those of the later one that lie before the earlier stretch's
// start, once each, the farthest first.
TEST(Checkpoints, MergedHistories) {
  struct Range {
    uint64_t back, length;
  };
  // A payload (a zero state image, then ranges before `origin`, each byte
  // holding its place).
  auto payload_of = [](const std::vector<Range>& ranges, uint64_t origin, ByteBuffer& payload) {
    HistoryWriter writer;
    writer.begin();
    for (const Range& r : ranges) {
      Bytes bytes(r.length);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((origin - r.back + i) % 251);
      writer.add(r.back, r.length, bytes.data());
    }
    const Bytes image(state_image_size, 0);
    ASSERT_TRUE(writer.finish(image.data(), payload));
  };
  // A payload's ranges, and their bytes one after the other.
  auto ranges_of = [](const ByteBuffer& payload, std::vector<Range>& ranges, Bytes& bytes) {
    ASSERT_TRUE(for_each_history_range(payload.data, payload.size, 1u << 20,
                                       [&](uint64_t back, uint64_t length, const uint8_t* data) {
                                         ranges.push_back({back, length});
                                         bytes.insert(bytes.end(), data, data + length);
                                       }));
  };
  struct Case {
    const char* what;
    std::vector<Range> earlier, later;  // the later relative to 40 bytes further on
    std::vector<Range> merged;
  };
  const std::vector<Case> cases = {
      {"the later's bytes all inside the earlier stretch", {{50, 10}}, {{30, 5}}, {{50, 10}}},
      {"apart", {{50, 10}}, {{140, 5}}, {{100, 5}, {50, 10}}},
      {"overlapping: each byte once", {{50, 10}}, {{95, 10}}, {{55, 15}}},
      {"adjacent become one", {{50, 10}}, {{80, 20}}, {{50, 30}}},
      {"cut at the earlier stretch's start", {{20, 5}}, {{45, 10}}, {{20, 5}, {5, 5}}},
      {"a later range starting at the earlier stretch's start", {{20, 5}}, {{60, 5}, {40, 5}}, {{20, 5}}},
      {"interleaved", {{90, 5}, {30, 5}}, {{110, 40}}, {{90, 5}, {70, 45}}},
      {"no earlier history", {}, {{60, 10}, {45, 10}}, {{20, 10}, {5, 5}}},
  };
  const uint64_t origin = 1000, shift = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBuffer earlier, later, merged, expected;
    payload_of(c.earlier, origin, earlier);
    payload_of(c.later, origin + shift, later);
    HistoryWriter writer;
    writer.begin();
    ASSERT_TRUE(merge_histories(earlier.data, earlier.size, later.data, later.size, shift, 1u << 20, writer));
    const Bytes image(state_image_size, 0);
    ASSERT_TRUE(writer.finish(image.data(), merged));
    payload_of(c.merged, origin, expected);
    std::vector<Range> got_ranges, want_ranges;
    Bytes got_bytes, want_bytes;
    ranges_of(merged, got_ranges, got_bytes);
    ranges_of(expected, want_ranges, want_bytes);
    ASSERT_EQ(got_ranges.size(), want_ranges.size());
    for (size_t i = 0; i < got_ranges.size(); ++i) {
      EXPECT_EQ(got_ranges[i].back, want_ranges[i].back) << i;
      EXPECT_EQ(got_ranges[i].length, want_ranges[i].length) << i;
    }
    EXPECT_EQ(got_bytes, want_bytes);
  }
  // A malformed payload is refused.
  ByteBuffer earlier, later;
  payload_of({{50, 10}}, origin, earlier);
  payload_of({{60, 5}}, origin + shift, later);
  HistoryWriter writer;
  writer.begin();
  EXPECT_FALSE(merge_histories(earlier.data, earlier.size - 1, later.data, later.size, shift, 1u << 20, writer));
}

// A damaged file fails the build as a streaming decode fails; a progress
// callback that says stop cancels it; bad arguments are refused.
TEST(Checkpoints, BuildFailures) {
  const Sample& s = three_blocks();
  Bytes damaged = s.xz;
  damaged[damaged.size() / 2] ^= 0x40;
  uint8_t* index = nullptr;
  size_t size = 0;
  const CheckpointOptions defaults = {};
  EXPECT_EQ(build_checkpoint_index(read_bytes, &damaged, damaged.size(), defaults, nullptr, nullptr, &index, &size,
                                   nullptr),
            DecodeStatus::CorruptData);
  EXPECT_EQ(index, nullptr);
  Bytes cut(s.xz.begin(), s.xz.end() - 100);
  EXPECT_EQ(build_checkpoint_index(read_bytes, &cut, cut.size(), defaults, nullptr, nullptr, &index, &size, nullptr),
            DecodeStatus::CorruptData);
  Bytes text(1000, 'x');
  EXPECT_EQ(build_checkpoint_index(read_bytes, &text, text.size(), defaults, nullptr, nullptr, &index, &size, nullptr),
            DecodeStatus::BadFormat);
  int calls = 0;
  auto stop_at_second = [](void* context, uint64_t done, uint64_t total) {
    EXPECT_LE(done, total);
    return ++*static_cast<int*>(context) < 2;
  };
  Bytes xz = s.xz;
  EXPECT_EQ(build_checkpoint_index(read_bytes, &xz, xz.size(), defaults, stop_at_second, &calls, &index, &size,
                                   nullptr),
            DecodeStatus::Cancelled);
  EXPECT_EQ(calls, 2);
  for (const CheckpointOptions& bad : {CheckpointOptions{-1, 0, 0}, CheckpointOptions{101, 0, 0},
                                       CheckpointOptions{0, MiB - 1, 0}}) {
    EXPECT_EQ(build_checkpoint_index(read_bytes, &xz, xz.size(), bad, nullptr, nullptr, &index, &size, nullptr),
              DecodeStatus::BadBuffers);
  }
}

// The file form writes through a temporary file and a rename: a failure
// leaves what was there, and nothing else.
TEST(Checkpoints, BuildsIntoAFileThroughARename) {
  char dir_template[] = "/tmp/unpack-checkpoint-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string xz_path = dir + "/file.xz", index_path = dir + "/file.xz.ckpt";
  const Sample& s = three_blocks();
  FILE* f = std::fopen(xz_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(s.xz.data(), 1, s.xz.size(), f), s.xz.size());
  std::fclose(f);
  f = std::fopen(index_path.c_str(), "wb");
  std::fputs("an older index", f);
  std::fclose(f);

  const CheckpointOptions o = every(MiB);
  CheckpointReport r = {};
  ASSERT_EQ(build_checkpoint_file(xz_path.c_str(), index_path.c_str(), o, nullptr, nullptr, &r), DecodeStatus::Ok);
  struct stat st;
  ASSERT_EQ(stat(index_path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), r.index_size);
  EXPECT_EQ(build(s.xz, o).size(), r.index_size);

  // Cancelled, and unreadable or unwritable: the index stays as it was.
  auto stop = [](void*, uint64_t, uint64_t) { return false; };
  EXPECT_EQ(build_checkpoint_file(xz_path.c_str(), index_path.c_str(), o, stop, nullptr, nullptr),
            DecodeStatus::Cancelled);
  EXPECT_EQ(build_checkpoint_file((dir + "/none.xz").c_str(), index_path.c_str(), o, nullptr, nullptr, nullptr),
            DecodeStatus::ReadError);
  EXPECT_EQ(build_checkpoint_file(xz_path.c_str(), (dir + "/no/such/dir/x.ckpt").c_str(), o, nullptr, nullptr,
                                  nullptr),
            DecodeStatus::WriteError);
  ASSERT_EQ(stat(index_path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), r.index_size);

  // The C interface gives the same index.
  unpack_checkpoint_options c_options = {0, MiB, 0};
  unpack_checkpoint_report c_report = {};
  uint8_t* c_index = nullptr;
  size_t c_size = 0;
  auto c_read = [](void* context, uint64_t offset, uint8_t* buffer, size_t length) {
    return read_bytes(context, offset, buffer, length) ? 0 : 1;
  };
  Bytes xz = s.xz;
  ASSERT_EQ(unpack_checkpoint_build(c_read, &xz, xz.size(), &c_options, nullptr, nullptr, &c_index, &c_size, &c_report),
            unpack_status{UNPACK_OK});
  EXPECT_EQ(c_size, r.index_size);
  EXPECT_EQ(c_report.checkpoints, r.checkpoints);
  unpack_checkpoint_free(c_index);

  // Nothing but the two files: no temporary left behind.
  unlink(xz_path.c_str());
  unlink(index_path.c_str());
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Indexes that must not be trusted.

// Recomputes every check of an index after an edit: what a forger does.
void refix(Bytes& index) {
  IndexHeader h;
  read_header(index.data(), h);
  size_t at = index_header_size;
  for (uint32_t r = 0; r < h.block_records; ++r) at += block_record_size + 4 * size_t{get32(index.data() + at + 64)};
  h.block_table_crc = crc32_compute(index.data() + index_header_size, at - index_header_size, 0);
  for (uint32_t k = 0; k < h.checkpoint_records; ++k) {
    uint8_t* c = index.data() + at + k * checkpoint_record_size;
    const uint64_t offset = get64(c + 32);
    const uint32_t size = get32(c + 40);
    if (offset <= index.size() && size <= index.size() - offset) put32(c + 48, crc32_compute(index.data() + offset, size, 0));
  }
  h.checkpoint_table_crc = crc32_compute(index.data() + at, size_t{h.checkpoint_records} * checkpoint_record_size, 0);
  h.index_size = index.size();
  write_header(h, index.data());
}

size_t checkpoint_table_at(const Bytes& index) {
  size_t at = index_header_size;
  for (uint32_t r = 0; r < get32(index.data() + 60); ++r) at += block_record_size + 4 * size_t{get32(index.data() + at + 64)};
  return at;
}

// A payload edited inside its LZMA2 data would not decode: decode it,
// change the byte at `offset` of its decoded form, store it again
// uncompressed (stored chunks) and refix.
void forge_payload(Bytes& index, uint32_t k, size_t offset, uint8_t value) {
  uint8_t* c = index.data() + checkpoint_table_at(index) + k * checkpoint_record_size;
  const uint64_t at = get64(c + 32);
  Bytes decoded(get32(c + 44));
  ASSERT_EQ(decode_payload(index.data() + at, get32(c + 40), decoded.data(), decoded.size()), DecodeStatus::Ok);
  decoded[offset] = value;
  if (offset < state_image_size) put64(c + 24, state_digest(decoded.data()));  // a forger's digest too
  Bytes stored;
  for (size_t i = 0; i < decoded.size(); i += 65536) {
    const size_t n = std::min<size_t>(65536, decoded.size() - i);
    stored.insert(stored.end(), {static_cast<uint8_t>(i == 0 ? 0x01 : 0x02), static_cast<uint8_t>((n - 1) >> 8),
                                 static_cast<uint8_t>(n - 1)});
    stored.insert(stored.end(), decoded.begin() + i, decoded.begin() + i + n);
  }
  stored.push_back(0x00);
  // Appended at the end of the index; the record points there.
  c = index.data() + checkpoint_table_at(index) + k * checkpoint_record_size;
  put64(c + 32, index.size());
  put32(c + 40, static_cast<uint32_t>(stored.size()));
  index.insert(index.end(), stored.begin(), stored.end());
  refix(index);
}

// Reads across the whole file through a possibly bad index: each read gives
// Ok with the right bytes, or an error with only right bytes before it.
void expect_no_wrong_bytes(const Sample& s, const Bytes& whole, const Bytes& index, IndexVerdict verdict,
                           bool must_fail) {
  Opened o(s.xz, index);
  ASSERT_EQ(o.verdict, verdict);
  if (o.verdict != IndexVerdict::Usable) {
    EXPECT_EQ(o.index, nullptr);
    return;
  }
  bool failed = false;
  StretchDecoder* d = StretchDecoder::create(0);
  for (uint32_t k = 0; k < o.index->header.checkpoint_records; ++k) {
    const CheckpointEntry& c = o.index->checkpoints[k];
    const uint64_t at = o.layout.blocks[o.index->blocks[c.block_record].block].uncompressed_offset + c.output_offset;
    for (const uint64_t length : {uint64_t{400000}, 3 * MiB / 2}) {
      const uint64_t from = length == 400000 ? at : at + 300000;
      Bytes out;
      size_t done = 0;
      const DecodeStatus st = read_through(o, *d, s.xz, whole, from, static_cast<size_t>(length), out, done);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + done, whole.begin() + from)) << "wrong bytes at " << from;
      if (st != DecodeStatus::Ok) {
        EXPECT_EQ(st, DecodeStatus::CorruptData);
        failed = true;
      }
    }
  }
  StretchDecoder::destroy(d);
  if (must_fail) {
    EXPECT_TRUE(failed);
  }
}

TEST(Checkpoints, UntrustedIndexes) {
  const Sample& s = x86_8mib();
  const Bytes whole = streaming_decode(s.xz);
  const Bytes good = build(s.xz, every(2 * MiB));
  const size_t table = checkpoint_table_at(good);
  const uint32_t checkpoints = get32(good.data() + 64);
  ASSERT_GE(checkpoints, 3u);
  struct Case {
    const char* what;
    Bytes index;
    IndexVerdict verdict;
    bool must_fail;  // reads through it must fail somewhere (Usable only)
  };
  std::vector<Case> cases;
  auto edited = [&](size_t at, uint8_t x, bool fix) {
    Bytes b = good;
    b[at] ^= x;
    if (fix) refix(b);
    return b;
  };
  cases.push_back({"intact", good, IndexVerdict::Usable, false});
  cases.push_back({"empty", {}, IndexVerdict::NotAnIndex, false});
  cases.push_back({"another kind of file", s.xz, IndexVerdict::NotAnIndex, false});
  for (size_t cut : {size_t{5}, size_t{40}, index_header_size + 10, table + 20, good.size() - 1}) {
    cases.push_back({"cut short", Bytes(good.begin(), good.begin() + cut),
                     cut < 8 ? IndexVerdict::NotAnIndex : IndexVerdict::Damaged, false});
  }
  cases.push_back({"header byte flipped", edited(20, 0x01, false), IndexVerdict::Damaged, false});
  cases.push_back({"block table byte flipped", edited(index_header_size + 30, 0x01, false), IndexVerdict::Damaged, false});
  cases.push_back({"piece CRC flipped", edited(index_header_size + block_record_size + 8, 0x01, false),
                   IndexVerdict::Damaged, false});
  cases.push_back({"checkpoint table byte flipped", edited(table + 3, 0x01, false), IndexVerdict::Damaged, false});
  {
    Bytes b = good;
    put32(b.data() + 8, checkpoint_format_version + 1);
    refix(b);
    cases.push_back({"a later format version", b, IndexVerdict::NewerVersion, false});
  }
  {
    // Another file's index: the file's size, or its Index, differs.
    const Bytes other = build(three_blocks().xz, every(MiB));
    cases.push_back({"another file's index", other, IndexVerdict::OtherFile, false});
    Bytes b = good;
    put64(b.data() + 32, get64(b.data() + 32) ^ 1);  // the .xz Indexes' digest
    refix(b);
    cases.push_back({"a changed file's index", b, IndexVerdict::OtherFile, false});
  }
  // Payloads: a stored byte flipped (its CRC32 fails at load), and forged
  // ones that load: a history byte, an estimate, the state's history
  // bits, all with their checks made to match.
  {
    Bytes b = good;
    b[get64(b.data() + table + 32) + 7] ^= 0x10;
    cases.push_back({"payload byte flipped", b, IndexVerdict::Usable, true});
  }
  for (uint32_t k = 0; k < checkpoints; ++k) {
    Bytes history = good, estimate = good;
    const uint32_t decoded = get32(good.data() + table + k * checkpoint_record_size + 44);
    forge_payload(history, k, decoded - 1, static_cast<uint8_t>(~0u));
    forge_payload(estimate, k, 32 + 2 * 100, 0x07);  // an estimate of the match flags
    cases.push_back({"forged history byte", history, IndexVerdict::Usable, false});
    cases.push_back({"forged estimate", estimate, IndexVerdict::Usable, false});
  }
  {
    // Forged records: the piece CRCs, a checkpoint's place, its chunk's
    // offset in the file, its head piece.
    Bytes piece = good;
    for (uint32_t j = 0; j < get32(good.data() + index_header_size + 64); ++j) {
      piece[index_header_size + block_record_size + 4 * j] ^= 0x01;
    }
    refix(piece);
    cases.push_back({"forged piece CRCs", piece, IndexVerdict::Usable, true});
    Bytes place = good;
    put64(place.data() + table + 8, get64(place.data() + table + 8) + 1);
    put64(place.data() + table, get64(place.data() + table) + 1);
    refix(place);
    cases.push_back({"forged checkpoint place", place, IndexVerdict::Usable, true});
    Bytes input = good;
    put64(input.data() + table + 16, get64(input.data() + table + 16) + 3);
    refix(input);
    cases.push_back({"forged chunk offset", input, IndexVerdict::Usable, true});
    Bytes head = edited(table + 52, 0x80, true);
    cases.push_back({"forged head CRC", head, IndexVerdict::Usable, true});
    Bytes outside = good;
    put64(outside.data() + table + 16, s.xz.size() + 100);
    refix(outside);
    cases.push_back({"chunk offset outside the block", outside, IndexVerdict::Damaged, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_no_wrong_bytes(s, whole, c.index, c.verdict, c.must_fail);
  }

  // The file changed in place, its sizes the same: the block's Check field
  // tells (the reads fail; the index describes another version).
  Bytes changed = s.xz;
  FileLayout layout = {};
  ASSERT_EQ(layout.walk(read_bytes, &changed, changed.size()), DecodeStatus::Ok);
  changed[layout.blocks[0].check_offset()] ^= 0x01;
  Opened o(changed, good);
  ASSERT_EQ(o.verdict, IndexVerdict::Usable);
  bool read_failed = true;
  EXPECT_EQ(o.index->verify_block(o.index->blocks[0], read_bytes, &changed, read_failed), IndexVerdict::OtherFile);
  StretchDecoder* d = StretchDecoder::create(0);
  Bytes out(100);
  size_t done = 1;
  EXPECT_EQ(d->read(*o.index, 0, read_bytes, &changed, 5 * MiB, out.data(), out.size(), done),
            DecodeStatus::CorruptData);
  EXPECT_EQ(done, 0u);
  StretchDecoder::destroy(d);
  layout.release();
}

}  // namespace
}  // namespace unpack
