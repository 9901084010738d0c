// Block-parallel decoding against the serial decoder, on writer-made
// multi-block streams and every kind of damage to them: the parallel decoder
// must give the serial decoder's results exactly.
//
// The reference is the serial decoder as unpack drives it: 4096-byte input
// pieces, refilled only once used up, and 4096 bytes of output room emptied
// when full. Fed the same way, the parallel decoder must agree on the
// status, every output byte (before a failure too), the number of
// UnsupportedCheck warnings and, at the stream's end, the input consumed,
// whatever its threads and budget.
// In any other pieces it must agree on every valid stream, and on damaged
// ones give the same kind of failure after a prefix of the same output. Its
// single-call entry must agree with a SingleCall run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/parallel_check.h"
#include "decode_harness.h"
#include "parallel_streams.h"
#include "unpack_decoder_c.h"
#include "unpack_parallel.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using writer::BlockSetup;
using writer::StreamSetup;
using namespace parallel_streams;

constexpr uint32_t cap = 64u << 20;
constexpr size_t piece = 4096;

using fuzz::UnpackRun;

template <typename Decoder>
UnpackRun unpack_loop(Decoder* d, const Bytes& xz) {
  return fuzz::unpack_loop(d, xz.data(), xz.size());
}

UnpackRun serial_run(const Bytes& xz) {
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, cap);
  UnpackRun r = unpack_loop(d, xz);
  StreamDecoder::destroy(d);
  return r;
}

// every_block: the samples' blocks are small; without it most of them
// would stay on the caller's thread, as blocks cheaper than a hand-off do.
ParallelDecoder* make_parallel(uint32_t threads, uint64_t budget, int every_block = 1) {
  ParallelOptions options = {};
  options.threads = threads;
  options.memory_budget = budget;
  options.dictionary_cap = cap;
  return fuzz::make_fuzz_parallel(options, every_block);
}

UnpackRun parallel_run(const Bytes& xz, uint32_t threads, uint64_t budget, int every_block) {
  ParallelDecoder* d = make_parallel(threads, budget, every_block);
  UnpackRun r = unpack_loop(d, xz);
  ParallelDecoder::destroy(d);
  return r;
}

// Threads and budgets: the serial path, two and four workers with room for
// everything, a budget that holds about one block at a time, and one that
// holds nothing (every block through the caller's thread); with every
// block handed out alone (1) or in batches (2), and as unpack does (0).
struct Setting {
  uint32_t threads;
  uint64_t budget;
  int every_block;
};
const Setting settings[] = {{1, 0, 1}, {2, 0, 1}, {4, 0, 1}, {3, 160u << 10, 1},
                            {2, 1, 1},  {3, 0, 0}, {2, 0, 2}, {4, 200u << 10, 2}};

class ParallelDecoderTest : public ::testing::Test {
};

TEST_F(ParallelDecoderTest, EveryVariantAsTheSerialDecoderFedLikeUnpack) {
  const Catalogue& c = catalogue();
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& sample = c.samples[i];
    for (size_t k = 0; k < c.variants[i].size(); k += thinning) {
      const Variant& v = c.variants[i][k];
      const UnpackRun expected = serial_run(v.xz);
      for (const Setting& s : settings) {
        const UnpackRun got = parallel_run(v.xz, s.threads, s.budget, s.every_block);
        EXPECT_TRUE(fuzz::same_run(got, expected))
            << sample.name << ", " << v.name << ", threads " << s.threads << ", budget " << s.budget
            << ", every block " << s.every_block
            << ": " << fuzz::describe_run(got) << "; serial " << fuzz::describe_run(expected);
      }
    }
  }
}

TEST_F(ParallelDecoderTest, AnyPiecesAgreeWithTheSerialDecoder) {
  const Catalogue& c = catalogue();
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& sample = c.samples[i];
    for (size_t k = 0; k < c.variants[i].size(); k += thinning) {
      const Variant& v = c.variants[i][k];
      for (const Split& split : standard_splits()) {
        // Byte-sized pieces for the intact streams only: they are slow.
        if ((k != 0 || thinning > 1) &&
            (split.name == "one byte in" || split.name == "random small pieces")) {
          continue;
        }
        const Decoded serial = decode_stream(v.xz, DictionaryMode::Dynamic, split);
        ParallelDecoder* d = make_parallel(3, 0);
        const Decoded parallel = drive(v.xz, split, [&](DecodeBuffers& b) { return d->run(b); }, false);
        ParallelDecoder::destroy(d);
        const std::string what = std::string(sample.name) + ", " + v.name + ", " + split.name;
        if (serial.status == DecodeStatus::StreamEnd) {
          EXPECT_EQ(parallel.status, DecodeStatus::StreamEnd) << what;
          EXPECT_TRUE(parallel.output == serial.output) << what;
          EXPECT_EQ(parallel.input_consumed, serial.input_consumed) << what;
          continue;
        }
        // The same failure, up to how far the pieces let a damaged or cut
        // chunk be decoded.
        const auto data_failure = [](DecodeStatus s) {
          return s == DecodeStatus::CorruptData || s == DecodeStatus::NoProgress;
        };
        EXPECT_TRUE(parallel.status == serial.status ||
                    (data_failure(parallel.status) && data_failure(serial.status)))
            << what << ": " << static_cast<int>(parallel.status) << " against "
            << static_cast<int>(serial.status);
        const Bytes& shorter = parallel.output.size() < serial.output.size() ? parallel.output : serial.output;
        const Bytes& longer = parallel.output.size() < serial.output.size() ? serial.output : parallel.output;
        EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin())) << what;
      }
    }
  }
}

TEST_F(ParallelDecoderTest, SingleCallEntryAsASingleCallRun) {
  const Catalogue& c = catalogue();
  for (size_t i = 0; i < c.samples.size(); ++i) {
    const Sample& sample = c.samples[i];
    for (size_t k = 0; k < c.variants[i].size(); k += thinning) {
      const Variant& v = c.variants[i][k];
      const size_t whole = writer::stream_contents(sample.setup).size();
      for (size_t area : {whole, whole + 1, whole > 0 ? whole - 1 : 0}) {
        const Decoded serial = decode_stream(v.xz, DictionaryMode::SingleCall, Split{"whole", 0, 0}, area);
        ParallelDecoder* d = make_parallel(4, 0);
        const Decoded parallel = drive(v.xz, Split{"whole", 0, area},
                                       [&](DecodeBuffers& b) { return d->run_whole(b); }, true, false);
        ParallelDecoder::destroy(d);
        const std::string what = std::string(sample.name) + ", " + v.name + ", area " + std::to_string(area);
        EXPECT_EQ(parallel.status, serial.status) << what;
        EXPECT_TRUE(parallel.output == serial.output) << what;
        EXPECT_EQ(parallel.input_consumed, serial.input_consumed) << what;
      }
    }
  }
}

// One decoder, stream after stream: a damaged one, a reset, a good one; and a
// stream abandoned half-way with workers busy.
TEST_F(ParallelDecoderTest, ResetAndDestroyInMidStream) {
  const StreamSetup setup = samples()[0].setup;
  const Bytes good = writer::write_stream(setup);
  const Bytes expected = writer::stream_contents(setup);
  Bytes damaged = good;
  damaged[damaged.size() / 2] ^= 0x10;
  ParallelDecoder* d = make_parallel(4, 0);
  EXPECT_NE(unpack_loop(d, damaged).status, DecodeStatus::StreamEnd);
  d->reset();
  UnpackRun r = unpack_loop(d, good);
  EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
  EXPECT_TRUE(r.output == expected);
  d->reset();
  // Everything in, hardly any output taken: the workers have all the blocks.
  uint8_t out[100];
  DecodeBuffers b = {good.data(), 0, good.size(), out, 0, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);
  ParallelDecoder::destroy(d);
}

// A child forked while the workers hold blocks has none of their threads:
// it finishes the stream on its own thread, with the same bytes, and can
// destroy the decoder; the parent goes on as if nothing happened.
TEST_F(ParallelDecoderTest, ChildAfterForkFinishesTheStream) {
  const StreamSetup setup = samples()[0].setup;
  const Bytes xz = writer::write_stream(setup);
  const Bytes expected = writer::stream_contents(setup);
  ParallelDecoder* d = make_parallel(4, 0);
  Bytes out(expected.size() + 1);
  DecodeBuffers b = {xz.data(), 0, xz.size(), out.data(), 0, 100};
  ASSERT_EQ(d->run(b), DecodeStatus::Ok);
  const auto finish = [&] {
    b.output_size = out.size();
    DecodeStatus s = DecodeStatus::Ok;
    while (s == DecodeStatus::Ok) s = d->run(b);
    return s == DecodeStatus::StreamEnd && b.output_pos == expected.size() &&
           std::equal(expected.begin(), expected.end(), out.begin());
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a hang fails the test instead of holding it up
    const bool decoded = finish();
    ParallelDecoder::destroy(d);
    _exit(decoded ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(finish());
  ParallelDecoder::destroy(d);
}

// run_all leaves nothing held back: UNPACK_OK with output room left means
// that all the input given was taken and yields no more, so a call more
// without new input moves nothing (the second such call in a row:
// NO_PROGRESS). Checked at several such points of a stream fed in small
// pieces, where the plain run call often returns with output still on a
// worker; and the stream decodes whole.
TEST_F(ParallelDecoderTest, RunAllDeliversAllTheInputGives) {
  StreamSetup setup;
  for (uint32_t i = 0; i < 4; ++i) setup.blocks.push_back(block(english_like_text(1u << 20, 40 + i), true));
  const Bytes xz = writer::write_stream(setup);
  const Bytes expected = writer::stream_contents(setup);
  const size_t piece = 1000;
  for (size_t stop : {size_t{0}, size_t{10}, size_t{40}, size_t{100}, size_t{250}}) {
    unpack_parallel_options options = {};
    options.threads = 3;
    unpack_parallel_decoder* d = unpack_parallel_create(&options);
    ASSERT_NE(d, nullptr);
    Bytes got;
    uint8_t out[1 << 16];
    unpack_status s = UNPACK_OK;
    unpack_buffers b = {xz.data(), 0, 0, out, 0, sizeof out};
    size_t points = 0;
    while (s == UNPACK_OK) {
      if (b.input_pos == b.input_size) b.input_size = std::min(xz.size(), b.input_size + piece);
      b.output_pos = 0;
      s = unpack_parallel_run_all(d, &b);
      got.insert(got.end(), out, out + b.output_pos);
      if (s != UNPACK_OK || b.output_pos == sizeof out) continue;
      ASSERT_EQ(b.input_pos, b.input_size);
      if (++points == stop) {
        const size_t output_pos = b.output_pos;
        EXPECT_EQ(unpack_parallel_run(d, &b), UNPACK_NO_PROGRESS) << "output held back at " << b.input_pos;
        EXPECT_EQ(b.output_pos, output_pos);
        break;
      }
    }
    if (stop == 0) {
      EXPECT_EQ(s, unpack_status{UNPACK_STREAM_END});
      EXPECT_TRUE(got == expected);
    } else {
      EXPECT_EQ(points, stop) << "the stream has fewer such points";
    }
    unpack_parallel_destroy(d);
  }
}

// The stream's only block is not read ahead when the decoder can peek at
// the input: the first call takes no more than a serial decoder's would.
// Without a peek it reads the block ahead, as it cannot know no other
// follows.
TEST_F(ParallelDecoderTest, OneBlockIsNotReadAheadWhenTheInputCanBePeekedAt) {
  StreamSetup setup;
  setup.blocks = {block(random_bytes(200000, 31), true)};
  const Bytes xz = writer::write_stream(setup);
  for (bool peek : {true, false}) {
    ParallelOptions options = {};
    options.threads = 4;
    if (peek) {
      options.peek_context = const_cast<Bytes*>(&xz);
      options.peek_input = [](void* context, uint64_t offset, uint8_t* byte) {
        const Bytes& data = *static_cast<const Bytes*>(context);
        if (offset >= data.size()) return false;
        *byte = data[offset];
        return true;
      };
    }
    ParallelDecoder* d = ParallelDecoder::create(options);
    uint8_t out[piece];
    DecodeBuffers b = {xz.data(), 0, xz.size(), out, 0, sizeof out};
    EXPECT_EQ(d->run(b), DecodeStatus::Ok);
    if (peek) {
      EXPECT_LE(b.input_pos, 2 * piece);
    } else {
      EXPECT_GT(b.input_pos, xz.size() / 2);
    }
    ParallelDecoder::destroy(d);
  }
}

TEST_F(ParallelDecoderTest, ThreadsComeFromTheOptionsOrTheAffinityMask) {
  ParallelDecoder* d = make_parallel(1, 0);
  EXPECT_EQ(d->threads(), 0u);
  ParallelDecoder::destroy(d);
  d = make_parallel(3, 0);
  EXPECT_EQ(d->threads(), 3u);
  ParallelDecoder::destroy(d);
  d = make_parallel(0, 0);
  const uint32_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_EQ(d->threads(), cpus > 1 ? cpus : 0u);
  ParallelDecoder::destroy(d);
  EXPECT_GT(default_memory_budget(cap), 0u);
}

}  // namespace
}  // namespace unpack
