// What the block-parallel decoder takes ahead, and when it starts threads,
// checked through its public interface alone by the input it consumes and
// the threads the process has: never by timing. Each test holds a bound
// that a one-token change of the decoder once broke without any other test
// noticing: the plausibility of a later block's declared size, the number
// of blocks in flight (the one delivered, one per worker and one more), the
// 1 GiB window under a larger budget, the first block streaming through
// the caller's thread, and a stream of tiny blocks decoded without threads.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/parallel_check.h"
#include "decode_harness.h"
#include "parallel_streams.h"
#include "unpack_parallel.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using namespace parallel_streams;
using writer::BlockLayout;
using writer::StreamLayout;
using writer::StreamSetup;

ParallelDecoder* make(uint32_t threads, uint64_t budget) {
  ParallelOptions options = {};
  options.threads = threads;
  options.memory_budget = budget;
  return ParallelDecoder::create(options);
}

// What one call takes when the whole stream is offered with no output room.
size_t taken_by_first_call(const Bytes& xz, uint32_t threads, uint64_t budget) {
  ParallelDecoder* d = make(threads, budget);
  uint8_t out[1];
  DecodeBuffers b = {xz.data(), 0, xz.size(), out, 0, 0};
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);
  ParallelDecoder::destroy(d);
  return b.input_pos;
}

class ParallelBoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    crc32_table_init();
    crc64_table_init();
  }
};

// A later block's header declares 16 MiB of data for 32 KiB of output,
// and noise follows its real data: no such block is real, so it is decoded
// as the serial decoder does and fails at its real end, instead of being
// read ahead through the noise (as a small block that declares at least as
// much data as output, copied by the caller's thread, would be).
TEST_F(ParallelBoundsTest, ImplausibleSizeOfALaterBlockIsNotReadAhead) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(200000, 120), true), block(english_like_text(32768, 121), true)};
  setup.blocks[1].options.compressed_size_value = uint64_t{16} << 20;
  StreamLayout layout;
  Bytes xz = writer::write_stream(setup, &layout);
  const BlockLayout& lie = layout.blocks[1];
  xz.resize(lie.data_offset + lie.compressed_size);
  const Bytes noise = random_bytes(17 << 20, 122);
  xz.insert(xz.end(), noise.begin(), noise.end());
  for (uint32_t threads : {2u, 4u}) {
    ParallelDecoder* d = make(threads, uint64_t{256} << 20);
    const fuzz::UnpackRun got = fuzz::unpack_loop(d, xz.data(), xz.size());
    ParallelDecoder::destroy(d);
    EXPECT_EQ(got.status, DecodeStatus::CorruptData) << "threads " << threads;
    EXPECT_LE(got.consumed, lie.data_offset + lie.compressed_size + (64u << 10)) << "threads " << threads;
  }
}

// Blocks that decode far faster than fresh memory comes (1 MiB of zeros
// each) stay on the caller's thread and are never a worker's: so nothing
// finishes meanwhile, and a call with no output room takes exactly the
// blocks in flight: the one being delivered, one per worker and one more.
// First a block goes to a worker and is delivered, so that the workers (and
// the room for blocks in flight beside them) are there.
TEST_F(ParallelBoundsTest, BlocksInFlightAreTheWorkersAndTwoMore) {
  StreamSetup setup;
  setup.blocks = {block(english_like_text(20000, 125), true), block(english_like_text(200000, 126), true)};
  for (int i = 0; i < 12; ++i) setup.blocks.push_back(block(Bytes(1 << 20, 0), true));
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  const size_t first_two = 220000;
  for (uint32_t threads : {2u, 3u, 4u}) {
    ParallelDecoder* d = make(threads, 0);
    Bytes out(first_two);
    // The first two blocks' bytes, and room for their output, until they
    // are out.
    DecodeBuffers b = {xz.data(), 0, static_cast<size_t>(layout.blocks[2].header_offset), out.data(), 0, out.size()};
    for (int calls = 0; b.output_pos < out.size() && calls < 1000; ++calls) {
      ASSERT_EQ(d->run(b), DecodeStatus::Ok);
    }
    ASSERT_EQ(b.output_pos, out.size());
    // The rest, with no room.
    b.input_size = xz.size();
    b.output_pos = b.output_size = 0;
    EXPECT_EQ(d->run(b), DecodeStatus::Ok);
    EXPECT_EQ(b.input_pos, layout.blocks[threads + 4].header_offset) << threads;
    ParallelDecoder::destroy(d);
  }
}

// A budget of 4 GiB still holds at most 1 GiB in flight. Each later block
// declares 300 MiB of output for its 10 MiB of data (a worker gives up on
// it at its real end, but its buffers stay held until it is delivered): 1
// GiB holds three of them, however many the workers could take.
TEST_F(ParallelBoundsTest, BlocksInFlightHoldAtMostOneGiBWhateverTheBudget) {
  StreamSetup setup;
  setup.blocks.push_back(block(english_like_text(1000, 123), true));
  for (int i = 0; i < 6; ++i) {
    setup.blocks.push_back(block(random_bytes(10 << 20, 124 + i), true));
    setup.blocks.back().options.lzma2.policy = writer::ChunkPolicy::StoredOnly;
    setup.blocks.back().options.uncompressed_size_value = uint64_t{300} << 20;
  }
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  const size_t taken = taken_by_first_call(xz, 4, uint64_t{4} << 30);
  EXPECT_GE(taken, layout.blocks[3].header_offset);
  EXPECT_LE(taken, layout.blocks[4].data_offset);  // at most the next block's header
}

// The stream's first block streams through the caller's thread, straight
// into the caller's output: only its compressed bytes are held, never an
// output buffer for it. A budget that holds exactly that and the next
// three blocks for the workers (their bytes and their output) lets a first
// call with no output room take every block.
TEST_F(ParallelBoundsTest, FirstBlockStreamsThroughTheCallersThread) {
  StreamSetup setup;
  for (int i = 0; i < 4; ++i) setup.blocks.push_back(block(english_like_text(300000, 130 + i), true));
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  uint64_t budget = layout.blocks[1].header_offset - layout.blocks[0].header_offset;
  for (int i = 1; i < 4; ++i) {
    const uint64_t end = i < 3 ? layout.blocks[i + 1].header_offset : layout.index_offset;
    budget += end - layout.blocks[i].header_offset + 300000;
  }
  EXPECT_EQ(taken_by_first_call(xz, 4, budget), layout.index_offset);
}

size_t thread_count() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A thousand blocks of a few bytes each (48, which LZMA2 makes smaller):
// once a whole batch of such blocks has gone by, the rest is decoded as the
// serial decoder does, and starting threads for any of them would cost more
// than decoding them: none starts.
TEST_F(ParallelBoundsTest, TinyBlocksStartNoThreads) {
  StreamSetup setup;
  const std::string words = "the cat and the hat and the bat and the rat ran ";
  for (int i = 0; i < 1000; ++i) setup.blocks.push_back(block(Bytes(words.begin(), words.end()), true));
  StreamLayout layout;
  const Bytes xz = writer::write_stream(setup, &layout);
  ASSERT_LT(layout.blocks[1].compressed_size, words.size()) << "the blocks must not be stored";
  const Bytes expected = writer::stream_contents(setup);
  const size_t before = thread_count();
  ASSERT_NE(before, 0u);
  ParallelDecoder* d = make(4, 0);
  const fuzz::UnpackRun got = fuzz::unpack_loop(d, xz.data(), xz.size());
  EXPECT_EQ(thread_count(), before);  // the workers, if any, live until destroy
  ParallelDecoder::destroy(d);
  EXPECT_EQ(got.status, DecodeStatus::StreamEnd);
  EXPECT_TRUE(got.output == expected);
}

}  // namespace
}  // namespace unpack
