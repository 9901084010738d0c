// The creation flags and the end of the input: concatenated streams with
// their padding (flag_concatenated), SHA-256 checks (flag_verify_sha256)
// and finish, after which a cut input is Truncated. One table of inputs,
// each decoded by the stream decoder in the multi-call and SingleCall modes
// and by the parallel decoder's run and run_whole, in every standard split:
// all must give the table's status, and its output (a prefix of it, at
// least the bytes before the fault, when decoding fails).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_harness.h"
#include "writer.h"
#ifdef UNPACK_TEST_PARALLEL
#include "parallel/parallel_state.h"
#include "unpack_parallel.h"
#endif

namespace unpack {
namespace {

using namespace testing_support;
using writer::BlockSetup;
using writer::StreamLayout;
using writer::StreamSetup;

#ifdef UNPACK_TEST_SMALL
constexpr bool sha256_verified = false;  // the small variant skips it after UnsupportedCheck
#else
constexpr bool sha256_verified = true;
#endif

constexpr uint32_t cap = 64u << 20;
constexpr uint32_t concatenated = flag_concatenated;
constexpr uint32_t sha256 = flag_verify_sha256;

BlockSetup sized_block(Bytes data) {
  BlockSetup b;
  b.data = std::move(data);
  b.options.compressed_size_field = b.options.uncompressed_size_field = true;
  b.options.lzma2.dict_prop = 16;
  return b;
}

struct Stream {
  Bytes xz;
  Bytes contents;
  StreamLayout layout;
};

Stream make_stream(uint8_t check_type, std::vector<Bytes> blocks) {
  StreamSetup setup;
  setup.check_type = check_type;
  for (Bytes& b : blocks) setup.blocks.push_back(sized_block(std::move(b)));
  Stream s;
  s.xz = writer::write_stream(setup, &s.layout);
  s.contents = writer::stream_contents(setup);
  return s;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

struct Result {
  DecodeStatus status = DecodeStatus::Ok;
  Bytes output;
  size_t consumed = 0;
  int warnings = 0;  // UnsupportedCheck statuses
};

// Multi-call decoding in the split's pieces; with `finish`, the decoder is
// told so once the last piece is offered (the piece then holds all the
// input that is left).
template <typename Decoder>
Result decode_pieces(Decoder* d, const Bytes& xz, const Split& split, bool finish) {
  Result r;
  Pieces pieces(split);
  size_t offered = 0;
  for (int calls = 0; calls < 10000000; ++calls) {
    if (r.consumed == offered) offered = r.consumed + pieces.next_input(xz.size() - r.consumed);
    if (finish && offered == xz.size()) d->finish();
    const size_t n = offered - r.consumed;
    const size_t room = pieces.next_output(1 << 16);
    Bytes in(xz.begin() + static_cast<long>(r.consumed), xz.begin() + static_cast<long>(offered));
    Bytes out(room);
    DecodeBuffers b = {in.data(), 0, n, out.data(), 0, room};
    const DecodeStatus s = d->run(b);
    r.consumed += b.input_pos;
    r.output.insert(r.output.end(), out.begin(), out.begin() + static_cast<long>(b.output_pos));
    if (s == DecodeStatus::UnsupportedCheck) {
      ++r.warnings;
    } else if (s != DecodeStatus::Ok) {
      r.status = s;
      return r;
    }
  }
  ADD_FAILURE() << "no end";
  return r;
}

// One single call over the whole input; run is the decoder's single-call
// entry.
template <typename Run>
Result decode_whole(const Bytes& xz, size_t room, Run run) {
  Result r;
  Bytes out(room);
  DecodeBuffers b = {xz.data(), 0, xz.size(), out.data(), 0, room};
  r.status = run(b);
  r.consumed = b.input_pos;
  r.output.assign(out.begin(), out.begin() + static_cast<long>(b.output_pos));
  return r;
}

struct Case {
  std::string name;
  Bytes xz;
  uint32_t flags;
  DecodeStatus status;  // multi-call, finished
  Bytes contents;       // all of it on StreamEnd; on a failure, the output is a prefix of it...
  size_t sure;          // ...of at least this many bytes
  int warnings;         // UnsupportedCheck statuses
  // SingleCall without finish: a cut input is CorruptData, as it has
  // always been.
  DecodeStatus single_unfinished;
  size_t ends_at = 0;  // input taken at StreamEnd; 0: all of it
};

class StreamFlagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Stream(make_stream(4, {english_like_text(20000, 1), binary_records(15000, 2)}));
    b_ = new Stream(make_stream(10, {english_like_text(18000, 3), random_bytes(9000, 4)}));
    e_ = new Stream(make_stream(1, {}));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete e_;
  }

  static std::vector<Case> cases() {
    const Stream& a = *a_;
    const Stream& b = *b_;
    const Bytes ab = a.contents + b.contents;
    Bytes bad_digest = b.xz;  // a byte of the first block's SHA-256
    bad_digest[b.layout.blocks[0].check_offset + 17] ^= 0x01;
    const int sha_warning = sha256_verified ? 0 : 1;
    const DecodeStatus corrupt = DecodeStatus::CorruptData;
    const DecodeStatus truncated = DecodeStatus::Truncated;
    const DecodeStatus bad_format = DecodeStatus::BadFormat;
    const DecodeStatus end = DecodeStatus::StreamEnd;
    const size_t all = ~size_t{0};
    return {
        {"two streams", a.xz + b.xz, concatenated | sha256, end, ab, all, sha_warning, end},
        {"padding between streams and after the last", a.xz + zeros(4) + e_->xz + zeros(8) + b.xz + zeros(12),
         concatenated | sha256, end, ab, all, sha_warning, end},
        {"padding of three bytes before a stream", a.xz + zeros(3) + b.xz, concatenated | sha256, corrupt, ab,
         a.contents.size(), 0, corrupt},
        {"padding of six bytes at the end", a.xz + zeros(6), concatenated, truncated, a.contents, all, 0, corrupt},
        {"second stream cut in its blocks", a.xz + first(b.xz, b.xz.size() / 2), concatenated | sha256, truncated,
         ab, a.contents.size(), sha_warning, corrupt},
        {"second stream cut in its Index", a.xz + first(b.xz, b.layout.index_offset + 2), concatenated | sha256,
         truncated, ab, a.contents.size(), sha_warning, corrupt},
        {"second stream cut in its Stream Header", a.xz + first(b.xz, 5), concatenated, truncated, a.contents,
         all, 0, corrupt},
        {"trailing garbage", a.xz + text("not a stream at all"), concatenated, bad_format, a.contents, all, 0,
         bad_format},
        {"short trailing garbage", a.xz + text("abc"), concatenated, bad_format, a.contents, all, 0, corrupt},
        {"empty input", {}, concatenated, truncated, {}, all, 0, corrupt},
        {"not .xz, five bytes", text("hello"), concatenated, bad_format, {}, all, 0, corrupt},
        {"SHA-256 verified", b.xz, sha256, end, b.contents, all, sha_warning, end},
        {"SHA-256 mismatch", bad_digest, sha256, sha256_verified ? corrupt : end, b.contents,
         sha256_verified ? static_cast<size_t>(b.layout.blocks[0].uncompressed_size) : all, sha_warning,
         sha256_verified ? corrupt : end},
        {"SHA-256 not verified without the flag", bad_digest, concatenated, end, b.contents, all, 1, end},
        {"one stream, cut", first(a.xz, a.xz.size() - 10), sha256, truncated, a.contents, 0, 0, corrupt},
        {"one stream without the flag: what follows is not read", a.xz + b.xz, sha256, end, a.contents, all, 0,
         end, a.xz.size()},
    };
  }

  // The multi-call result against the row: the status, the warnings, and
  // the output.
  static void expect_row(const Case& c, const Result& r, const std::string& what) {
    EXPECT_EQ(r.status, c.status) << c.name << ", " << what;
    if (r.status != c.status) return;
    EXPECT_EQ(r.warnings, c.warnings) << c.name << ", " << what;
    if (c.status == DecodeStatus::StreamEnd) {
      EXPECT_TRUE(r.output == c.contents) << c.name << ", " << what;
      EXPECT_EQ(r.consumed, c.ends_at != 0 ? c.ends_at : c.xz.size()) << c.name << ", " << what;
    } else {
      EXPECT_TRUE(r.output.size() <= c.contents.size() &&
                  std::equal(r.output.begin(), r.output.end(), c.contents.begin()))
          << c.name << ", " << what << ": not a prefix";
      if (c.sure != ~size_t{0}) {
        EXPECT_GE(r.output.size(), c.sure) << c.name << ", " << what;
      }
    }
  }

  static Stream* a_;
  static Stream* b_;
  static Stream* e_;
};

Stream* StreamFlagsTest::a_ = nullptr;
Stream* StreamFlagsTest::b_ = nullptr;
Stream* StreamFlagsTest::e_ = nullptr;

TEST_F(StreamFlagsTest, StreamDecoderInEverySplit) {
  for (const Case& c : cases()) {
    for (DictionaryMode mode : {DictionaryMode::Dynamic, DictionaryMode::Preallocated}) {
      for (const Split& split : standard_splits()) {
        StreamDecoder* d = StreamDecoder::create(mode, cap, c.flags);
        ASSERT_NE(d, nullptr);
        expect_row(c, decode_pieces(d, c.xz, split, true), std::string(mode_name(mode)) + ", " + split.name);
        StreamDecoder::destroy(d);
      }
    }
  }
}

// A single call has the whole input: the end of a concatenated input is
// known without finish, and finish only turns a cut stream from
// CorruptData into Truncated. Every failure puts the positions back.
TEST_F(StreamFlagsTest, StreamDecoderSingleCall) {
  for (const Case& c : cases()) {
    if (c.warnings != 0) continue;  // every single call returns UnsupportedCheck
    for (bool finish : {true, false}) {
      StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, cap, c.flags);
      ASSERT_NE(d, nullptr);
      if (finish) d->finish();
      const Result r = decode_whole(c.xz, c.contents.size() + 1, [&](DecodeBuffers& b) { return d->run(b); });
      const DecodeStatus expected = finish ? c.status : c.single_unfinished;
      EXPECT_EQ(r.status, expected) << c.name << (finish ? ", finished" : "");
      if (r.status == DecodeStatus::StreamEnd) {
        EXPECT_TRUE(r.output == c.contents) << c.name;
        EXPECT_EQ(r.consumed, c.ends_at != 0 ? c.ends_at : c.xz.size()) << c.name;
      } else {
        EXPECT_EQ(r.consumed, 0u) << c.name;
        EXPECT_TRUE(r.output.empty()) << c.name;
      }
      StreamDecoder::destroy(d);
    }
  }
}

// Without finish a concatenated decoder cannot know that the input has
// ended: every stream is decoded, then the calls stall (NoProgress). A
// cut stream stays NoProgress, as it always was. reset forgets finish.
TEST_F(StreamFlagsTest, WithoutFinishTheEndIsNeverKnown) {
  const Split whole{"whole", 0, 0};
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, cap, concatenated | sha256);
  ASSERT_NE(d, nullptr);
  Result r = decode_pieces(d, a_->xz + b_->xz, whole, false);
  EXPECT_EQ(r.status, DecodeStatus::NoProgress);
  EXPECT_TRUE(r.output == a_->contents + b_->contents);
  d->reset();
  r = decode_pieces(d, a_->xz, whole, true);
  EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
  d->reset();
  r = decode_pieces(d, first(a_->xz, 100), whole, false);
  EXPECT_EQ(r.status, DecodeStatus::NoProgress);
  StreamDecoder::destroy(d);
  // A flag this version does not know.
  EXPECT_EQ(StreamDecoder::create(DictionaryMode::Dynamic, cap, 4), nullptr);
  EXPECT_EQ(StreamDecoder::create(DictionaryMode::Dynamic, cap, 0x80000000u), nullptr);
}

#ifdef UNPACK_TEST_PARALLEL
ParallelDecoder* make_parallel(uint32_t threads, uint32_t flags, const ParallelOptions* base = nullptr) {
  ParallelOptions options = base != nullptr ? *base : ParallelOptions{};
  options.threads = threads;
  options.dictionary_cap = cap;
  ParallelDecoder* d = ParallelDecoder::create(options, flags);
  // The streams are small: without this most blocks would stay on the
  // caller's thread.
  if (d != nullptr) hand_every_block_to_workers(d, false);
  return d;
}

TEST_F(StreamFlagsTest, ParallelDecoderInEverySplit) {
  for (const Case& c : cases()) {
    for (uint32_t threads : {1u, 3u}) {
      for (const Split& split : standard_splits()) {
        ParallelDecoder* d = make_parallel(threads, c.flags);
        ASSERT_NE(d, nullptr);
        expect_row(c, decode_pieces(d, c.xz, split, true), std::to_string(threads) + " threads, " + split.name);
        ParallelDecoder::destroy(d);
      }
    }
  }
}

TEST_F(StreamFlagsTest, ParallelDecoderSingleCall) {
  for (const Case& c : cases()) {
    if (c.warnings != 0) continue;
    for (bool finish : {true, false}) {
      ParallelDecoder* d = make_parallel(3, c.flags);
      ASSERT_NE(d, nullptr);
      if (finish) d->finish();
      const Result r = decode_whole(c.xz, c.contents.size() + 1, [&](DecodeBuffers& b) { return d->run_whole(b); });
      EXPECT_EQ(r.status, finish ? c.status : c.single_unfinished) << c.name << (finish ? ", finished" : "");
      if (r.status == DecodeStatus::StreamEnd) {
        EXPECT_TRUE(r.output == c.contents) << c.name;
      } else {
        EXPECT_EQ(r.consumed, 0u) << c.name;
      }
      ParallelDecoder::destroy(d);
    }
  }
}

// With concatenated streams the peek offsets count from the file's first
// byte: after the only block of each stream, the decoder looks at the
// Index Indicator that follows it, at its place in the file.
TEST_F(StreamFlagsTest, ParallelPeekOffsetsCountFromTheFile) {
  const Stream one = make_stream(4, {english_like_text(5000, 7)});
  const Stream two = make_stream(4, {english_like_text(6000, 8)});
  const Bytes file = one.xz + zeros(8) + two.xz;
  struct Peeks {
    const Bytes* file;
    std::vector<uint64_t> offsets;
  } peeks{&file, {}};
  ParallelOptions options = {};
  options.peek_context = &peeks;
  options.peek_input = [](void* context, uint64_t offset, uint8_t* byte) {
    auto* p = static_cast<Peeks*>(context);
    p->offsets.push_back(offset);
    if (offset >= p->file->size()) return false;
    *byte = (*p->file)[offset];
    return true;
  };
  ParallelDecoder* d = make_parallel(2, concatenated, &options);
  ASSERT_NE(d, nullptr);
  const Result r = decode_pieces(d, file, Split{"whole", 0, 0}, true);
  EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
  EXPECT_TRUE(r.output == one.contents + two.contents);
  const std::vector<uint64_t> expected = {one.layout.index_offset, one.xz.size() + 8 + two.layout.index_offset};
  EXPECT_EQ(peeks.offsets, expected);
  ParallelDecoder::destroy(d);
  EXPECT_EQ(ParallelDecoder::create(ParallelOptions{}, 4), nullptr);
}
#endif

}  // namespace
}  // namespace unpack
