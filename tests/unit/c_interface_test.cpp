// The C interface (unpack_decoder_c.h) over the same guard-page harness as
// the C++ one: the sample files decode in every mode and split, statuses and
// positions come back as the C++ decoder leaves them, and the lifecycle
// calls behave as documented. Built twice: into unit_tests against the
// static library, and into shared_library_tests against the shared one.
#include "unpack_decoder_c.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "decode_harness.h"

namespace unpack {
namespace testing_support {
namespace {

// One run call through the C interface, with the harness's buffers.
DecodeStatus run_c(unpack_decoder* d, DecodeBuffers& b) {
  unpack_buffers c = {b.input, b.input_pos, b.input_size, b.output, b.output_pos, b.output_size};
  const unpack_status s = unpack_decoder_run(d, &c);
  EXPECT_TRUE(c.input == b.input && c.input_size == b.input_size && c.output == b.output &&
              c.output_size == b.output_size)
      << "run changed a pointer or a size";
  b.input_pos = c.input_pos;
  b.output_pos = c.output_pos;
  return static_cast<DecodeStatus>(s);
}

// decode_stream, through the C interface.
Decoded decode_stream_c(const Bytes& xz, DictionaryMode mode, const Split& split,
                        size_t single_call_room, uint32_t cap = 64u << 20) {
  unpack_decoder* d = unpack_decoder_create(static_cast<unpack_mode>(mode), cap);
  if (d == nullptr) return Decoded{DecodeStatus::OutOfMemory, {}, 0};
  Decoded r = drive_stream(xz, mode, split, single_call_room,
                           [&](DecodeBuffers& b) { return run_c(d, b); });
  unpack_decoder_destroy(d);
  return r;
}

class CInterface : public ::testing::Test {
};

TEST_F(CInterface, SampleFilesDecodeInEveryModeAndSplit) {
  for (const char* name : {"hostname-control.tar", "python-testtar.tar"}) {
    const Bytes xz = read_test_data(std::string(name) + ".xz");
    const Bytes expected = read_test_data(name);
    ASSERT_FALSE(xz.empty() || expected.empty()) << name;
    expect_stream_decodes_with(
        [](const Bytes& x, DictionaryMode mode, const Split& split, size_t room) {
          return decode_stream_c(x, mode, split, room);
        },
        xz, expected, name);
  }
}

// Failures come back with the C++ decoder's status and positions.
TEST_F(CInterface, FailuresReportTheDecoderStatus) {
  const Bytes xz = read_test_data("hostname-control.tar.xz");
  const Bytes truncated(xz.begin(), xz.begin() + 300);
  Bytes not_xz = xz;
  not_xz[0] ^= 0xFF;
  const Split whole{"whole", 0, 0};
  struct Case {
    const char* what;
    const Bytes& input;
    DictionaryMode mode;
    size_t single_call_room;
    uint32_t cap;
    unpack_status expected;
    size_t consumed;  // input taken when the run stopped
  } cases[] = {
      {"truncated, multi-call", truncated, DictionaryMode::Dynamic, 0, 64u << 20,
       UNPACK_NO_PROGRESS, truncated.size()},
      {"truncated, single call", truncated, DictionaryMode::SingleCall, 1 << 16, 0,
       UNPACK_CORRUPT_DATA, 0},
      {"output area too small", xz, DictionaryMode::SingleCall, 100, 0, UNPACK_NO_PROGRESS, 0},
      {"not .xz", not_xz, DictionaryMode::Preallocated, 0, 64u << 20, UNPACK_BAD_FORMAT, 12},
      // Refused once the 12-byte Stream Header and the 20-byte Block Header are in.
      {"8 MiB dictionary, 1 MiB cap", xz, DictionaryMode::Preallocated, 0, 1u << 20,
       UNPACK_MEMORY_LIMIT_EXCEEDED, 32},
      {"8 MiB dictionary, 1 MiB cap", xz, DictionaryMode::Dynamic, 0, 1u << 20,
       UNPACK_MEMORY_LIMIT_EXCEEDED, 32},
  };
  for (const Case& c : cases) {
    Decoded r = decode_stream_c(c.input, c.mode, whole, c.single_call_room, c.cap);
    EXPECT_EQ(static_cast<unpack_status>(r.status), c.expected) << c.what;
    EXPECT_EQ(r.input_consumed, c.consumed) << c.what;
  }
}

// After StreamEnd the stream is over until reset; reset then decodes the
// next stream with the same decoder.
TEST_F(CInterface, ResetBeginsTheNextStream) {
  const Bytes xz = read_test_data("python-testtar.tar.xz");
  const Bytes expected = read_test_data("python-testtar.tar");
  Bytes two = xz;
  two.insert(two.end(), xz.begin(), xz.end());
  Bytes out(expected.size() + 100);
  unpack_decoder* d = unpack_decoder_create(UNPACK_DYNAMIC, 64u << 20);
  ASSERT_NE(d, nullptr);
  unpack_buffers b = {two.data(), 0, two.size(), out.data(), 0, out.size()};
  for (int stream = 0; stream < 2; ++stream) {
    b.output_pos = 0;
    EXPECT_EQ(unpack_decoder_run(d, &b), unpack_status{UNPACK_STREAM_END}) << stream;
    EXPECT_EQ(b.input_pos, xz.size() * (stream + 1)) << stream;
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + b.output_pos) == expected) << stream;
    const size_t input_pos = b.input_pos;
    EXPECT_EQ(unpack_decoder_run(d, &b), unpack_status{UNPACK_STREAM_END}) << stream;
    EXPECT_EQ(b.input_pos, input_pos) << "a finished stream read on";
    unpack_decoder_reset(d);
  }
  unpack_decoder_destroy(d);
}

#ifdef UNPACK_TEST_PARALLEL
// The parallel decoder's C calls: run in every split, run_whole in one call,
// over the sample files (one of them in four blocks with their sizes).
TEST_F(CInterface, ParallelDecoderDecodesInEverySplit) {
  const std::pair<const char*, const char*> files[] = {
      {"hostname-control-blocks.tar.xz", "hostname-control.tar"},
      {"hostname-control.tar.xz", "hostname-control.tar"},
      {"python-testtar.tar.xz", "python-testtar.tar"}};
  for (const auto& [name, contents] : files) {
    const Bytes xz = read_test_data(name);
    const Bytes expected = read_test_data(contents);
    ASSERT_FALSE(xz.empty() || expected.empty()) << name;
    expect_stream_decodes_with(
        [](const Bytes& x, DictionaryMode mode, const Split& split, size_t room) {
          unpack_parallel_options options = {};
          options.threads = 3;
          unpack_parallel_decoder* d = unpack_parallel_create(&options);
          if (d == nullptr) return Decoded{DecodeStatus::OutOfMemory, {}, 0};
          EXPECT_EQ(unpack_parallel_threads(d), 3u);
          auto run = [&](DecodeBuffers& b) {
            unpack_buffers c = {b.input, b.input_pos, b.input_size, b.output, b.output_pos, b.output_size};
            const unpack_status s = mode == DictionaryMode::SingleCall ? unpack_parallel_run_whole(d, &c)
                                                                       : unpack_parallel_run(d, &c);
            b.input_pos = c.input_pos;
            b.output_pos = c.output_pos;
            return static_cast<DecodeStatus>(s);
          };
          Decoded r = drive_stream(x, mode, split, room, run);
          unpack_parallel_destroy(d);
          return r;
        },
        xz, expected, name);
  }
  EXPECT_GE(unpack_available_cpus(), 1u);
  EXPECT_GT(unpack_default_memory_budget(64u << 20), 0u);
  unpack_parallel_decoder* d = unpack_parallel_create(nullptr);  // the defaults
  ASSERT_NE(d, nullptr);
  unpack_parallel_destroy(d);
  unpack_parallel_destroy(nullptr);
}

// The single call is the single call: an area one byte short is NO_PROGRESS
// with both positions where they were, as a SingleCall decoder gives, never
// a multi-call run's partial progress.
TEST_F(CInterface, ParallelSingleCallOneByteShortMovesNothing) {
  const Bytes xz = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes expected = read_test_data("hostname-control.tar");
  ASSERT_FALSE(xz.empty() || expected.empty());
  unpack_parallel_options options = {};
  options.threads = 2;
  unpack_parallel_decoder* d = unpack_parallel_create(&options);
  ASSERT_NE(d, nullptr);
  Bytes out(expected.size() + 10);
  unpack_buffers b = {xz.data(), 0, xz.size(), out.data(), 5, 5 + expected.size() - 1};
  EXPECT_EQ(unpack_parallel_run_whole(d, &b), UNPACK_NO_PROGRESS);
  EXPECT_EQ(b.input_pos, 0u);
  EXPECT_EQ(b.output_pos, 5u);
  unpack_parallel_destroy(d);
}

// Every parallel entry point takes NULL: no crash, a documented answer.
// Absurd thread counts are clamped: the ring of blocks in flight must not
// wrap, and starting must not take the machine.
TEST_F(CInterface, ParallelEntryPointsAcceptNullAndClampThreads) {
  unpack_parallel_reset(nullptr);
  EXPECT_EQ(unpack_parallel_threads(nullptr), 0u);
  unpack_buffers b = {nullptr, 0, 0, nullptr, 0, 0};
  EXPECT_EQ(unpack_parallel_run(nullptr, &b), UNPACK_BAD_BUFFERS);
  EXPECT_EQ(unpack_parallel_run_all(nullptr, &b), UNPACK_BAD_BUFFERS);
  EXPECT_EQ(unpack_parallel_run_whole(nullptr, &b), UNPACK_BAD_BUFFERS);
  unpack_parallel_decoder* d = unpack_parallel_create(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(unpack_parallel_run(d, nullptr), UNPACK_BAD_BUFFERS);
  EXPECT_EQ(unpack_parallel_run_whole(d, nullptr), UNPACK_BAD_BUFFERS);
  unpack_parallel_destroy(d);

  const Bytes xz = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes expected = read_test_data("hostname-control.tar");
  // The documented maximum, 4 workers per CPU of the affinity mask: with
  // two CPUs in the mask, 8, however many are asked for.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two);
  }
  const bool pinned = CPU_COUNT(&two) == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
  for (uint32_t threads : {0x3FFFFFFFu, 0x7FFFFFFFu, 0xBFFFFFFFu, 0xFFFFFFFFu, 10000u}) {
    unpack_parallel_options options = {};
    options.threads = threads;
    d = unpack_parallel_create(&options);
    ASSERT_NE(d, nullptr) << threads;
    const uint32_t got = unpack_parallel_threads(d);
    if (pinned) {
      EXPECT_EQ(got, 8u) << threads;
    }
    EXPECT_LE(got, 1024u) << threads;
    Bytes out(expected.size());
    unpack_buffers c = {xz.data(), 0, xz.size(), out.data(), 0, out.size()};
    unpack_status s;
    do {
      s = unpack_parallel_run(d, &c);
    } while (s == UNPACK_OK);
    EXPECT_EQ(s, UNPACK_STREAM_END) << threads;
    EXPECT_TRUE(out == expected) << threads;
    unpack_parallel_destroy(d);
  }
  if (pinned) sched_setaffinity(0, sizeof saved, &saved);
}
#endif

// Each status has its text, the same through both interfaces; those that
// unpack reports carry its words; any other value is unknown. The version is
// the headers' (the library and the headers come from one build here).
TEST_F(CInterface, StatusStringsAndVersion) {
  const struct {
    unpack_status status;
    const char* text;
  } cases[] = {
      {UNPACK_OK, "More input or output space is needed"},
      {UNPACK_STREAM_END, "The stream was decoded and verified"},
      {UNPACK_UNSUPPORTED_CHECK, "Unsupported check; not verifying file integrity"},
      {UNPACK_OUT_OF_MEMORY, "Memory allocation failed"},
      {UNPACK_MEMORY_LIMIT_EXCEEDED, "Memory usage limit reached"},
      {UNPACK_BAD_FORMAT, "Not a .xz file"},
      {UNPACK_UNSUPPORTED_OPTIONS, "Unsupported options in the .xz headers"},
      {UNPACK_CORRUPT_DATA, "File is corrupt"},
      {UNPACK_NO_PROGRESS, "No progress: the input ended early, or there is no output space"},
      {UNPACK_BAD_BUFFERS, "Buffer positions past their sizes (a fault of the caller)"},
      {UNPACK_READ_ERROR, "Read error"},
      {UNPACK_TRUNCATED, "Unexpected end of input"},
      {UNPACK_CANCELLED, "Cancelled"},
      {UNPACK_WRITE_ERROR, "Write error"},
      {UNPACK_WRITE_ERROR + 1, "Unknown status"},  // the first value past the last status
      {UINT32_MAX, "Unknown status"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(unpack_status_string(c.status), c.text) << c.status;
    EXPECT_EQ(status_string(static_cast<DecodeStatus>(c.status)), unpack_status_string(c.status));
  }
  std::string numbers = std::to_string(UNPACK_VERSION_MAJOR) + "." +
                        std::to_string(UNPACK_VERSION_MINOR) + "." +
                        std::to_string(UNPACK_VERSION_PATCH);
  EXPECT_EQ(numbers, UNPACK_VERSION_STRING);
  EXPECT_STREQ(unpack_version(), UNPACK_VERSION_STRING);
  EXPECT_EQ(version(), unpack_version());
}

// The flags and finish through C: two streams with padding between them
// decode to their contents with UNPACK_FLAG_CONCATENATED, a cut copy is
// UNPACK_TRUNCATED once the input is said to be finished, and a flag the
// library does not know is refused.
TEST_F(CInterface, ConcatenatedStreamsAndFinish) {
  const Bytes xz = read_test_data("python-testtar.tar.xz");
  const Bytes contents = read_test_data("python-testtar.tar");
  Bytes file = xz;
  file.insert(file.end(), 8, 0x00);
  file.insert(file.end(), xz.begin(), xz.end());
  Bytes both = contents;
  both.insert(both.end(), contents.begin(), contents.end());
  const Bytes cut(file.begin(), file.end() - 20);
  struct Run {
    unpack_status status;
    Bytes output;
  };
  // Everything in one buffer, said to be finished before the first call.
  auto decode = [&](const Bytes& input, auto create, auto finish, auto run, auto destroy) {
    auto* d = create();
    Run r{UNPACK_OUT_OF_MEMORY, {}};
    if (d == nullptr) return r;
    finish(d);
    Bytes out(both.size() + 10);
    unpack_buffers b = {input.data(), 0, input.size(), out.data(), 0, out.size()};
    do {
      r.status = run(d, &b);
    } while (r.status == UNPACK_OK);
    r.output.assign(out.begin(), out.begin() + static_cast<long>(b.output_pos));
    destroy(d);
    return r;
  };
  const uint32_t flags = UNPACK_FLAG_CONCATENATED | UNPACK_FLAG_VERIFY_SHA256;
  for (bool whole : {true, false}) {
    const Bytes* input = whole ? &file : &cut;
    const unpack_status expected = whole ? UNPACK_STREAM_END : UNPACK_TRUNCATED;
    Run r = decode(
        *input, [&] { return unpack_decoder_create_flags(UNPACK_DYNAMIC, 64u << 20, flags); },
        unpack_decoder_finish, unpack_decoder_run, unpack_decoder_destroy);
    EXPECT_EQ(r.status, expected);
    EXPECT_TRUE(!whole || r.output == both);
#ifdef UNPACK_TEST_PARALLEL
    unpack_parallel_options options = {};
    options.threads = 2;
    r = decode(
        *input, [&] { return unpack_parallel_create_flags(&options, flags); }, unpack_parallel_finish,
        unpack_parallel_run, unpack_parallel_destroy);
    EXPECT_EQ(r.status, expected) << "parallel";
    EXPECT_TRUE(!whole || r.output == both) << "parallel";
#endif
  }
  EXPECT_EQ(unpack_decoder_create_flags(UNPACK_DYNAMIC, 1u << 20, 4), nullptr);
  unpack_decoder_finish(nullptr);
#ifdef UNPACK_TEST_PARALLEL
  EXPECT_EQ(unpack_parallel_create_flags(nullptr, 0x100), nullptr);
  unpack_parallel_finish(nullptr);
#endif
}

// The one-call decode of a whole file: every stream and its padding, in
// one call, with the status of each way a file or an area can be wrong;
// *output_size is the bytes written on UNPACK_OK and 0 otherwise. The
// decoded size from the Indexes agrees wherever the file is whole.
TEST_F(CInterface, DecodeBufferDecodesWholeFiles) {
  const Bytes one = read_test_data("hostname-control.tar.xz");
  const Bytes blocks = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes contents = read_test_data("hostname-control.tar");
  // A stream with a SHA-256 check, and its contents from the streaming
  // decoder, which verifies SHA-256 when asked to.
  const Bytes sha256 = read_test_data("x86-sha256.xz");
  Bytes sha256_contents(1 << 16);
  {
    unpack_decoder* d = unpack_decoder_create_flags(UNPACK_DYNAMIC, 1u << 20, UNPACK_FLAG_VERIFY_SHA256);
    ASSERT_NE(d, nullptr);
    unpack_buffers b = {sha256.data(), 0, sha256.size(), sha256_contents.data(), 0, sha256_contents.size()};
    unpack_status s;
    do {
      s = unpack_decoder_run(d, &b);
    } while (s == UNPACK_UNSUPPORTED_CHECK);  // the small variant's, which skips SHA-256
    ASSERT_EQ(s, unpack_status{UNPACK_STREAM_END});
    sha256_contents.resize(b.output_pos);
    unpack_decoder_destroy(d);
  }
  // The last byte of the last block's check: the byte before the Index,
  // whose size the footer's Backward Size gives.
  const size_t index_size = (size_t{sha256[sha256.size() - 8]} + 1) * 4;
  Bytes sha256_damaged = sha256;
  sha256_damaged[sha256.size() - 12 - index_size - 1] ^= 0x01;

  // Two streams, of one block and of four, with padding between them and
  // after them.
  const auto join = [](std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  const Bytes four_zeros(4, 0x00);
  const Bytes three_zeros(3, 0x00);
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes file = join({&one, &four_zeros, &four_zeros, &blocks, &four_zeros});
  const Bytes file_contents = join({&contents, &contents});
  const auto cut = [](const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + static_cast<long>(size)); };
  Bytes corrupt = one;
  corrupt[one.size() / 2] ^= 0x40;
#ifdef UNPACK_TEST_SMALL
  // No SHA-256 code: nothing is delivered unverified.
  const unpack_status sha256_whole = UNPACK_UNSUPPORTED_CHECK;
  const unpack_status sha256_mismatch = UNPACK_UNSUPPORTED_CHECK;
#else
  const unpack_status sha256_whole = UNPACK_OK;
  const unpack_status sha256_mismatch = UNPACK_CORRUPT_DATA;
#endif

  const struct {
    const char* name;
    Bytes input;
    size_t capacity;
    unpack_status status;
    const Bytes* expected;  // the output on UNPACK_OK
  } cases[] = {
      {"two streams with padding", file, file_contents.size() + 100, UNPACK_OK, &file_contents},
      {"exactly the room", file, file_contents.size(), UNPACK_OK, &file_contents},
      {"one byte short", file, file_contents.size() - 1, UNPACK_NO_PROGRESS, nullptr},
      {"no room", one, 0, UNPACK_NO_PROGRESS, nullptr},
      {"SHA-256 verified", sha256, sha256_contents.size(), sha256_whole,
       sha256_whole == UNPACK_OK ? &sha256_contents : nullptr},
      {"SHA-256 mismatch", sha256_damaged, sha256_contents.size(), sha256_mismatch, nullptr},
      {"cut in the last footer", cut(file, file.size() - 5), file_contents.size(), UNPACK_TRUNCATED, nullptr},
      {"cut in the first block", cut(one, 300), contents.size(), UNPACK_TRUNCATED, nullptr},
      {"cut in the second Stream Header", cut(file, one.size() + 8 + 6), file_contents.size(), UNPACK_TRUNCATED,
       nullptr},
      {"empty", {}, 100, UNPACK_TRUNCATED, nullptr},
      {"padding of three bytes at the end", join({&one, &three_zeros}), contents.size(), UNPACK_TRUNCATED, nullptr},
      {"garbage after a stream", join({&one, &hello}), contents.size(), UNPACK_BAD_FORMAT, nullptr},
      {"not .xz", hello, 100, UNPACK_BAD_FORMAT, nullptr},
      {"damaged data", corrupt, contents.size(), UNPACK_CORRUPT_DATA, nullptr},
  };
  for (const auto& c : cases) {
    GuardedArea in(c.input.size());
    std::copy(c.input.begin(), c.input.end(), in.tail(c.input.size()));
    GuardedArea out(c.capacity);
    size_t size = c.capacity;
    EXPECT_EQ(unpack_decode_buffer(in.tail(c.input.size()), c.input.size(), out.tail(c.capacity), &size),
              c.status)
        << c.name;
    if (c.expected == nullptr) {
      EXPECT_EQ(size, 0u) << c.name;
      continue;
    }
    EXPECT_TRUE(size == c.expected->size() && std::equal(c.expected->begin(), c.expected->end(),
                                                         out.tail(c.capacity)))
        << c.name;
#ifdef UNPACK_TEST_PARALLEL
    uint64_t decoded = 0;
    EXPECT_EQ(unpack_decoded_size(c.input.data(), c.input.size(), &decoded), unpack_status{UNPACK_OK}) << c.name;
    EXPECT_EQ(decoded, c.expected->size()) << c.name;
#endif
  }
}

TEST_F(CInterface, CreateRefusesUnknownModesAndDestroyAcceptsNull) {
  EXPECT_EQ(unpack_decoder_create(3, 1u << 20), nullptr);
  EXPECT_EQ(unpack_decoder_create(UINT32_MAX, 1u << 20), nullptr);
  unpack_decoder_destroy(nullptr);
}

}  // namespace
}  // namespace testing_support
}  // namespace unpack
