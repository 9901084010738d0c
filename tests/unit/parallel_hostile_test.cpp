// Inputs on which block-parallel decoding once broke its promise to be the
// serial decoder, only faster: a block that runs past its declared size
// right at a 4096-byte output boundary (more bytes out before the error),
// a header that declares far more data than its output can take (read
// ahead up to the whole budget), a block whose dictionary is over the cap,
// a window of blocks in flight larger than the workers can use, a first
// output byte that waited for a whole block, a default budget that took
// all the room under an address-space limit, and buffers past their sizes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/parallel_check.h"
#include "decode_harness.h"
#include "emulator.h"
#include "parallel_streams.h"
#include "unpack_parallel.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using namespace parallel_streams;
using fuzz::UnpackRun;
using writer::StreamLayout;
using writer::StreamSetup;

constexpr uint32_t cap = 64u << 20;

UnpackRun serial_run(const Bytes& xz) {
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, cap);
  UnpackRun r = fuzz::unpack_loop(d, xz.data(), xz.size());
  StreamDecoder::destroy(d);
  return r;
}

ParallelDecoder* make(uint32_t threads, uint64_t budget, int every_block) {
  ParallelOptions options = {};
  options.threads = threads;
  options.memory_budget = budget;
  options.dictionary_cap = cap;
  return fuzz::make_fuzz_parallel(options, every_block);
}

// Fed as unpack feeds it, with two and four workers, every block handed out
// or only those worth it: exactly the serial result.
void expect_as_serial(const Bytes& xz, const std::string& what) {
  const UnpackRun expected = serial_run(xz);
  for (uint32_t threads : {2u, 4u}) {
    for (int every_block : {0, 1, 2}) {
      ParallelDecoder* d = make(threads, 0, every_block);
      const UnpackRun got = fuzz::unpack_loop(d, xz.data(), xz.size());
      ParallelDecoder::destroy(d);
      EXPECT_TRUE(fuzz::same_run(got, expected))
          << what << ", threads " << threads << ", every block " << every_block << ": "
          << fuzz::describe_run(got) << "; serial " << fuzz::describe_run(expected);
    }
  }
}

class ParallelHostileTest : public ::testing::Test {
};

// A block that begins where the output has just filled a 4096-byte piece,
// and whose header declares less data than it has. The serial decoder reads
// it in the same call, with no output room left: it fails on the size
// before writing a byte of it. Whoever decoded the blocks before it (the
// caller's thread or a worker), the parallel decoder must fail there too.
TEST_F(ParallelHostileTest, BlockPastItsSizeRightAtAnOutputBoundary) {
  struct Layout {
    const char* name;
    std::vector<size_t> before;  // sizes of the blocks before the lying one
    bool noise;                  // noise (stored chunks) or text before it
  };
  const Layout layouts[] = {
      {"one block of 4096", {4096}, true},
      {"one block of 16 KiB", {16384}, true},
      {"text, then a block ending at 8 KiB", {1000, 7192}, false},
      {"a small block, then noise ending at 4 KiB", {1000, 3096}, true},
      {"a small block, then noise ending at 8 KiB", {1000, 7192}, true},
      {"a small block, then noise ending at 16 KiB", {1000, 15384}, true},
      {"two small blocks, then noise ending at 12 KiB", {300, 700, 11288}, true},
  };
  uint32_t seed = 1;
  for (const Layout& l : layouts) {
    for (uint64_t lie : {1u, 5u, 11u}) {
      StreamSetup setup;
      for (size_t size : l.before) {
        setup.blocks.push_back(block(l.noise ? random_bytes(size, seed++) : english_like_text(size, seed++), true));
      }
      setup.blocks.push_back(block(random_bytes(4096, seed++), true));
      setup.blocks.back().options.compressed_size_value = lie;
      setup.blocks.push_back(block(english_like_text(3000, seed++), true));
      expect_as_serial(writer::write_stream(setup), std::string(l.name) + ", compressed size " + std::to_string(lie));
    }
  }
  // Without a forged CRC: one byte of an empty block's data (its LZMA2 end
  // marker) turned from 0x00 into 0x01, after a block of 16 KiB.
  for (bool small_first : {false, true}) {
    StreamSetup setup;
    if (small_first) setup.blocks.push_back(block(english_like_text(500, 90), true));
    setup.blocks.push_back(block(random_bytes(small_first ? 16384 - 500 : 16384, 91), true));
    setup.blocks.push_back(block({}, true));
    setup.blocks.push_back(block(english_like_text(2000, 92), true));
    StreamLayout layout;
    Bytes xz = writer::write_stream(setup, &layout);
    xz[layout.blocks[setup.blocks.size() - 2].data_offset] = 0x01;
    expect_as_serial(xz, small_first ? "empty block flipped, after two blocks" : "empty block flipped");
  }
}

// A block whose dictionary is over the cap: the serial decoder stops there
// with MemoryLimitExceeded, after the blocks before it, and so must the
// parallel one, though the blocks after it are sound.
TEST_F(ParallelHostileTest, DictionaryOverTheCapStopsThere) {
  StreamSetup setup;
  for (uint32_t i = 0; i < 3; ++i) setup.blocks.push_back(block(binary_records(50000, 60 + i), true));
  setup.blocks[1].options.lzma2.dict_prop = 29;  // 96 MiB
  const Bytes xz = writer::write_stream(setup);
  EXPECT_EQ(serial_run(xz).status, DecodeStatus::MemoryLimitExceeded);
  expect_as_serial(xz, "second block's dictionary 96 MiB");
}

// A header that declares 3 GiB of data for 1 MiB of output, followed by
// noise: no such block is real, so it is decoded as the serial decoder
// does, and fails within the first pieces instead of after reading ahead
// everything the budget allows.
TEST_F(ParallelHostileTest, ImplausibleSizeIsNotReadAhead) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(1 << 20, 70), true), block(english_like_text(5000, 71), true)};
  setup.blocks[0].options.compressed_size_value = uint64_t{3} << 30;
  StreamLayout layout;
  Bytes xz = writer::write_stream(setup, &layout);
  xz.resize(layout.blocks[0].data_offset);
  const Bytes noise = random_bytes(4 << 20, 72);
  xz.insert(xz.end(), noise.begin(), noise.end());
  const UnpackRun expected = serial_run(xz);
  for (uint32_t threads : {2u, 4u}) {
    ParallelDecoder* d = make(threads, 0, 0);
    const UnpackRun got = fuzz::unpack_loop(d, xz.data(), xz.size());
    ParallelDecoder::destroy(d);
    EXPECT_TRUE(fuzz::same_run(got, expected)) << fuzz::describe_run(got) << "; serial " << fuzz::describe_run(expected);
    EXPECT_LE(got.consumed, size_t{64} << 10) << "threads " << threads;
  }
}

// What one call takes when the whole stream is offered and no output room:
// the blocks held ahead, through the next Block Header.
size_t taken_by_first_call(const Bytes& xz, uint32_t threads, uint64_t budget, int every_block) {
  ParallelDecoder* d = make(threads, budget, every_block);
  uint8_t out[1];
  DecodeBuffers b = {xz.data(), 0, xz.size(), out, 0, 0};
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);
  ParallelDecoder::destroy(d);
  return b.input_pos;
}

// No more blocks in flight than the workers can use: the one being
// delivered, one per worker and one more, however large the budget (and
// those the workers finish meanwhile, which wait for their turn).
TEST_F(ParallelHostileTest, ReadsAheadNoFurtherThanTheWorkersNeed) {
  StreamSetup setup;
  for (uint32_t i = 0; i < 12; ++i) setup.blocks.push_back(block(binary_records(65536, 80 + i), true));
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  const size_t taken = taken_by_first_call(xz, 2, 0, 1);
  EXPECT_GE(taken, layout.blocks[4].header_offset);
  EXPECT_LT(taken, layout.blocks[8].header_offset);
}

// A block that costs exactly what the window allows it (half the budget) is
// held; one byte less of budget and it is not, and nothing after it is read.
TEST_F(ParallelHostileTest, BlockCostingExactlyItsShareIsHeld) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(100, 85), true), block(random_bytes(20000, 86), true),
                  block(english_like_text(100, 87), true)};
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  // Its output and its bytes together do not fit its share: it is decoded
  // on the caller's thread, and only its bytes are held, Block Header
  // through Check field.
  const uint64_t cost = layout.blocks[2].header_offset - layout.blocks[1].header_offset;
  EXPECT_GE(taken_by_first_call(xz, 2, 2 * cost, 1), layout.blocks[2].header_offset);
  EXPECT_LE(taken_by_first_call(xz, 2, 2 * cost - 1, 1), layout.blocks[1].data_offset);
}

// The first output byte comes long before the first block has arrived:
// a pipeline starts at once, and a failing reader is noticed at once.
TEST_F(ParallelHostileTest, FirstOutputDoesNotWaitForAWholeBlock) {
  StreamSetup setup;
  for (uint32_t i = 0; i < 3; ++i) setup.blocks.push_back(block(random_bytes(1 << 20, 100 + i), true));
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  ParallelDecoder* d = make(4, 0, 0);
  const UnpackRun got = fuzz::unpack_loop(d, xz.data(), xz.size(), 0);
  ParallelDecoder::destroy(d);
  ASSERT_FALSE(got.output.empty());
  EXPECT_LT(got.consumed, layout.blocks[0].compressed_size);
}

// Positions past the sizes are refused before anything else, with nothing
// changed; the stream then goes on.
TEST_F(ParallelHostileTest, PositionsPastTheSizesAreRefused) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(40000, 110), true), block(english_like_text(40000, 111), true)};
  const Bytes xz = writer::write_stream(setup);
  const Bytes contents = writer::stream_contents(setup);
  ParallelDecoder* d = make(2, 0, 1);
  Bytes out(contents.size() + 1);
  DecodeBuffers b = {xz.data(), 0, xz.size(), out.data(), 10, 9};
  EXPECT_EQ(d->run(b), DecodeStatus::BadBuffers);
  EXPECT_EQ(b.input_pos, 0u);
  EXPECT_EQ(b.output_pos, 10u);
  b = {xz.data(), 5, 4, out.data(), 0, out.size()};
  EXPECT_EQ(d->run(b), DecodeStatus::BadBuffers);
  EXPECT_EQ(d->run_whole(b), DecodeStatus::BadBuffers);
  EXPECT_EQ(b.input_pos, 5u);
  EXPECT_EQ(b.output_pos, 0u);
  b = {xz.data(), 0, xz.size(), out.data(), 0, out.size()};
  DecodeStatus s;
  do {
    s = d->run(b);
  } while (s == DecodeStatus::Ok);
  EXPECT_EQ(s, DecodeStatus::StreamEnd);
  EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<long>(b.output_pos)) == contents);
  ParallelDecoder::destroy(d);
}

// Threads asked for far beyond the CPUs are clamped.
TEST_F(ParallelHostileTest, ThreadsAreClamped) {
  ParallelDecoder* d = make(100000, 0, 0);
  const uint32_t cpus = available_cpus();
  const uint32_t most = cpus < 256 ? 4 * cpus : 1024;
  EXPECT_EQ(d->threads(), most > 1 ? most : 0u);
  ParallelDecoder::destroy(d);
}

// Under an address-space limit the default budget is half of the room the
// limit leaves (the rest is for what the serial path allocates), never all
// of it. Checked in a child, which may lower its limit.
TEST_F(ParallelHostileTest, DefaultBudgetIsHalfTheRoomUnderAnAddressSpaceLimit) {
#ifdef UNPACK_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizers reserve address space that moves between the reading and the call";
#else
  if (testing_support::under_emulator) GTEST_SKIP() << testing_support::limits_not_applied;
  const pid_t pid = fork();
  if (pid == 0) {
    const long page = sysconf(_SC_PAGESIZE);
    unsigned long long total = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%llu", &total) != 1) _exit(2);
    std::fclose(f);
    const uint64_t used = total * static_cast<uint64_t>(page);
    const uint64_t reserve = uint64_t{cap} + available_cpus() * ((uint64_t{1} << 20) + (64u << 10)) +
                             (uint64_t{16} << 20);
    const uint64_t room = uint64_t{256} << 20;
    const uint64_t limit_bytes = used + reserve + room;
    if (limit_bytes > std::numeric_limits<rlim_t>::max()) _exit(3);  // rlim_t has 32 bits on 32-bit hosts
    struct rlimit limit = {static_cast<rlim_t>(limit_bytes), static_cast<rlim_t>(limit_bytes)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const uint64_t budget = default_memory_budget(cap);
    // Half the room; a little less when the process grew meanwhile.
    _exit(budget <= room / 2 && budget >= room / 2 - (uint64_t{8} << 20) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the budget is not half the room; 2, 3: the child could not set up";
#endif
}

}  // namespace
}  // namespace unpack
