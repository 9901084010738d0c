// End-to-end tests of the unpack program: the real binary runs with its
// standard input taken from a file, and its standard output, standard error
// and exit status are compared exactly.
//
// The 32-byte stream without blocks is built here byte by byte for the
// header, index and footer faults; streams with data come from the project's
// stream writer. Real-world files from tests/data (and
// the shared corpus, when its folder is there) check the
// decoded bytes against known SHA-256 digests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "container/checks.h"
#include "emulator.h"
#include "program_run.h"
#include "support/writer.h"

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNPACK_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef UNPACK_HAS_ADDRESS_SANITIZER
#define UNPACK_HAS_ADDRESS_SANITIZER 0
#endif

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string unpack_path = std::string(UNPACK_BIN_DIR) + "/unpack";
const std::string data_dir = UNPACK_TEST_DATA_DIR;

const char usage_text[] =
    "Uncompress a .xz file from stdin to stdout.\n"
    "Arguments other than `--help' are ignored.\n";
const char corrupt[] = "unpack: File is corrupt\n";
const char not_xz[] = "unpack: Not a .xz file\n";
const char unsupported_options[] = "unpack: Unsupported options in the .xz headers\n";
const char memory_limit[] = "unpack: Memory usage limit reached\n";
const char write_error[] = "unpack: Write error\n";
const char unsupported_check[] = "unpack: Unsupported check; not verifying file integrity\n";

// ---------------------------------------------------------------------------
// Running the program

struct Invocation {
  std::vector<std::string> argv = {"unpack"};  // argv[0] included
  Bytes input;                                 // written to a file that becomes stdin
  std::string input_path;                      // used instead of input when set
  int input_fd = -1;                           // used as stdin instead of both when set
  std::function<void()> while_running;         // what the test does while the program runs
  std::string output_path;                     // stdout goes here when set (e.g. /dev/full)
  rlim_t address_space_limit = 0;              // RLIMIT_AS for the program when not 0
};

struct Outcome {
  int exit_status = -1;  // -signal when killed by a signal
  std::string out;       // empty when output_path was set
  std::string err;
  off_t input_offset = -1;  // how far the program read its standard input
};

using testing_support::read_file;
using testing_support::temp_path;

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Outcome run_unpack(const Invocation& call) {
  Outcome outcome;
  std::string in_path = call.input_path;
  std::string written_input;
  if (in_path.empty() && call.input_fd < 0) {
    written_input = in_path = temp_path("unpack_in_");
    write_file(in_path, call.input);
  }
  // The test keeps its own descriptor of the input file: the program shares
  // the file offset, which afterwards tells how much it read.
  const int in_fd = call.input_fd >= 0 ? fcntl(call.input_fd, F_DUPFD_CLOEXEC, 0)
                                       : open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = call.output_path.empty() ? -1 : open(call.output_path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(in_fd, 0);
  testing_support::Program program;
  program.path = unpack_path;
  program.argv = call.argv;
  program.input_fd = in_fd;
  program.output_fd = out_fd;
  program.address_space = call.address_space_limit;
  program.while_running = call.while_running;
  const testing_support::Ran ran = testing_support::run_program(program);
  outcome.exit_status = ran.exit_status;
  outcome.out = ran.out;
  outcome.err = ran.err;
  outcome.input_offset = lseek(in_fd, 0, SEEK_CUR);
  close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (!written_input.empty()) unlink(written_input.c_str());
  return outcome;
}

Outcome run_unpack(const Bytes& input) {
  Invocation call;
  call.input = input;
  return run_unpack(call);
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---------------------------------------------------------------------------
// Building streams

class CliTest : public ::testing::Test {
};

void put_le32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t crc32_of(const Bytes& bytes, size_t from, size_t count) {
  return crc32_compute(bytes.data() + from, count, 0);
}

struct StreamOptions {
  uint8_t check_id = 1;
  uint8_t dictionary_props = 16;  // LZMA2 properties byte: a 1 MiB dictionary
  int damaged_check_block = -1;   // this block's stored check gets one bit flipped
};

// A .xz stream from the project's writer, one block per entry of `blocks`.
Bytes make_stream(const std::vector<Bytes>& blocks, const StreamOptions& options = {}) {
  writer::StreamSetup setup;
  setup.check_type = options.check_id;
  for (const Bytes& data : blocks) {
    writer::BlockSetup block{data, nullptr, {}};
    block.options.lzma2.dict_prop = options.dictionary_props;
    setup.blocks.push_back(block);
  }
  writer::StreamLayout layout;
  Bytes s = writer::write_stream(setup, &layout);
  if (options.damaged_check_block >= 0) s[layout.blocks.at(options.damaged_check_block).check_offset] ^= 0x01;
  return s;
}

// Deterministic text-like bytes: words from a small vocabulary, so that the
// writer codes them with matches and literals alike.
Bytes sample_bytes(size_t size, uint32_t seed) {
  static const char* const words[] = {"block ", "index ", "stream ", "footer\n", "dictionary ", "chunk ",
                                      "literal ", "match ", "0x7f ", "CRC64 "};
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* word = words[(x >> 16) % 10];
    for (const char* c = word; *c != 0 && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
    if ((x & 0x3F) == 0) out.push_back(static_cast<uint8_t>(x >> 8));  // the odd stray byte
  }
  return out;
}

Bytes prefix(const Bytes& s, size_t size) { return Bytes(s.begin(), s.begin() + size); }

// The stream without blocks: Stream Header [0, 12), index [12, 20), Stream
// Footer [20, 32). The fix_* helpers recompute a structure's CRC32 after a
// field was changed on purpose.
void fix_header_crc(Bytes& s) { put_le32(s, 8, crc32_of(s, 6, 2)); }
void fix_index_crc(Bytes& s) { put_le32(s, 16, crc32_of(s, 12, 4)); }
void fix_footer_crc(Bytes& s) { put_le32(s, 20, crc32_of(s, 24, 6)); }

Bytes empty_stream(uint8_t check_id = 0) {
  Bytes s = {
      0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00,  // header magic
      0x00, check_id,                      // Stream Flags
      0, 0, 0, 0,                          // CRC32 of the Stream Flags
      0x00,                                // Index Indicator
      0x00,                                // Number of Records
      0x00, 0x00,                          // Index Padding
      0, 0, 0, 0,                          // CRC32 of the index
      0, 0, 0, 0,                          // CRC32 of Backward Size and Stream Flags
      0x01, 0x00, 0x00, 0x00,              // Backward Size: (1 + 1) * 4 index bytes
      0x00, check_id,                      // Stream Flags
      0x59, 0x5A,                          // footer magic
  };
  fix_header_crc(s);
  fix_index_crc(s);
  fix_footer_crc(s);
  return s;
}

// The hand-made bytes and the writer agree on the stream without blocks.
TEST_F(CliTest, EmptyStreamMatchesTheWriter) {
  for (uint8_t check_id : {0, 1, 4, 10}) {
    StreamOptions options;
    options.check_id = check_id;
    EXPECT_EQ(empty_stream(check_id), make_stream({}, options)) << "check type " << int(check_id);
  }
}

// ---------------------------------------------------------------------------
// The command line

struct HelpCase {
  const char* name;
  std::vector<std::string> argv;
  bool prints_usage;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpTest : public CliTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpTest, OnlyAnExactFirstArgumentShowsUsage) {
  Invocation call;
  call.argv = GetParam().argv;
  Outcome result = run_unpack(call);  // standard input is empty
  if (GetParam().prints_usage) {
    EXPECT_EQ(result.out, usage_text);
    EXPECT_EQ(result.out.size(), 87u);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.input_offset, 0) << "the help test comes before any read";
  } else {
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, corrupt);
    EXPECT_EQ(result.exit_status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, HelpTest,
    ::testing::Values(HelpCase{"Help", {"unpack", "--help"}, true},
                      HelpCase{"HelpThenMore", {"unpack", "--help", "extra", "--bogus"}, true},
                      HelpCase{"HelpTwice", {"unpack", "--help", "--help"}, true},
                      HelpCase{"NoArguments", {"unpack"}, false},
                      HelpCase{"HelpWithSuffix", {"unpack", "--helpx"}, false},
                      HelpCase{"HelpPrefix", {"unpack", "--hel"}, false},
                      HelpCase{"ShortHelp", {"unpack", "-h"}, false},
                      HelpCase{"EmptyArgument", {"unpack", ""}, false},
                      HelpCase{"HelpLater", {"unpack", "file.xz", "--help"}, false}),
    [](const ::testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

TEST_F(CliTest, MessagesCarryArgv0Unchanged) {
  Invocation call;
  call.input = {'x'};
  for (std::string argv0 : {"/usr/local/bin/xz-decoder", "./relative name", ""}) {
    call.argv = {argv0};
    Outcome result = run_unpack(call);
    EXPECT_EQ(result.err, argv0 + ": File is corrupt\n");
    EXPECT_EQ(result.exit_status, 1);
  }
}

// ---------------------------------------------------------------------------
// Stream Header, index and footer, on the stream without blocks

struct StreamCase {
  const char* name;
  Bytes (*build)();
  const char* err;  // expected standard error
  int exit_status;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamStatusTest : public CliTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamStatusTest, MessageAndExitStatus) {
  Outcome result = run_unpack(GetParam().build());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.exit_status, GetParam().exit_status);
}

Bytes damaged(void (*damage)(Bytes&), uint8_t check_id = 0) {
  Bytes s = empty_stream(check_id);
  damage(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    EmptyStream, StreamStatusTest,
    ::testing::Values(
        // Valid streams: every check type is accepted, the unsupported ones
        // with one warning.
        StreamCase{"CheckNone", [] { return empty_stream(0); }, "", 0},
        StreamCase{"CheckCrc32", [] { return empty_stream(1); }, "", 0},
        StreamCase{"CheckCrc64", [] { return empty_stream(4); }, "", 0},
        StreamCase{"CheckType2", [] { return empty_stream(2); }, unsupported_check, 0},
        StreamCase{"CheckType10", [] { return empty_stream(10); }, unsupported_check, 0},
        StreamCase{"CheckType15", [] { return empty_stream(15); }, unsupported_check, 0},
        // Input too short: the magic is looked at only once 12 bytes are in
        // (streams cut short are in StreamCutAnywhere).
        StreamCase{"ElevenBytesOfText", [] { return Bytes(11, 'a'); }, corrupt, 1},
        StreamCase{"TwelveBytesOfText", [] { return Bytes(12, 'a'); }, not_xz, 1},
        // Stream Header
        StreamCase{"HeaderMagic", [] { return damaged([](Bytes& s) { s[5] = 0x01; }); }, not_xz, 1},
        StreamCase{"HeaderMagicWithBadCrc", [] { return damaged([](Bytes& s) { s[0] = 0; s[8] ^= 1; }); }, not_xz,
                   1},
        StreamCase{"HeaderCrc", [] { return damaged([](Bytes& s) { s[8] ^= 0x01; }); }, corrupt, 1},
        StreamCase{"ReservedStreamFlags",
                   [] { return damaged([](Bytes& s) { s[6] = 0x01; fix_header_crc(s); }); }, unsupported_options, 1},
        StreamCase{"CheckTypeByte0x11",
                   [] { return damaged([](Bytes& s) { s[7] = 0x11; fix_header_crc(s); }); }, unsupported_options, 1},
        // Index
        StreamCase{"RecordCountOne",
                   [] { return damaged([](Bytes& s) { s[13] = 0x01; fix_index_crc(s); }); }, corrupt, 1},
        StreamCase{"IndexPadding",
                   [] { return damaged([](Bytes& s) { s[15] = 0x01; fix_index_crc(s); }); }, corrupt, 1},
        StreamCase{"IndexCrc", [] { return damaged([](Bytes& s) { s[19] ^= 0x80; }); }, corrupt, 1},
        // Stream Footer
        StreamCase{"FooterMagic", [] { return damaged([](Bytes& s) { s[31] = 0x5B; }); }, corrupt, 1},
        StreamCase{"FooterCrc", [] { return damaged([](Bytes& s) { s[20] ^= 0x01; }); }, corrupt, 1},
        StreamCase{"BackwardSize",
                   [] { return damaged([](Bytes& s) { s[24] = 0x02; fix_footer_crc(s); }); }, corrupt, 1},
        StreamCase{"FooterCheckTypeDiffers",
                   [] { return damaged([](Bytes& s) { s[29] = 0x04; fix_footer_crc(s); }); }, corrupt, 1},
        StreamCase{"FooterReservedFlags",
                   [] { return damaged([](Bytes& s) { s[28] = 0x01; fix_footer_crc(s); }); }, corrupt, 1},
        StreamCase{"FooterFlagsOfUnsupportedCheck",
                   [] { return damaged([](Bytes& s) { s[29] = 0x0B; fix_footer_crc(s); }, 10); },
                   "unpack: Unsupported check; not verifying file integrity\nunpack: File is corrupt\n", 1}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Input that ends anywhere before the end of the footer, the empty input
// included, is corrupt: never "Not a .xz file", never success.
TEST_F(CliTest, StreamCutAnywhere) {
  const Bytes whole = empty_stream(1);
  for (size_t size = 0; size < whole.size(); ++size) {
    Outcome result = run_unpack(prefix(whole, size));
    EXPECT_EQ(result.out, "") << size << " bytes";
    EXPECT_EQ(result.err, corrupt) << size << " bytes";
    EXPECT_EQ(result.exit_status, 1) << size << " bytes";
  }
}

// ---------------------------------------------------------------------------
// Streams with data

TEST_F(CliTest, DecodesEveryBlock) {
  const Bytes one = sample_bytes(70000, 1);
  const Bytes two = sample_bytes(5000, 2);
  for (uint8_t check_id : {0, 1, 4}) {
    StreamOptions options;
    options.check_id = check_id;
    Outcome result = run_unpack(make_stream({one, two}, options));
    EXPECT_EQ(result.out, as_text(one) + as_text(two)) << "check type " << int(check_id);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST_F(CliTest, OutputOfWholeBuffersEndsWithEmptyWrite) {
  const Bytes data = sample_bytes(3 * 4096, 3);
  Outcome result = run_unpack(make_stream({data}));
  EXPECT_EQ(result.out, as_text(data));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

TEST_F(CliTest, UnsupportedCheckWarnsOnceAndDecodesEveryBlock) {
  const Bytes one = sample_bytes(9000, 4);
  const Bytes two = sample_bytes(100, 5);
  StreamOptions options;
  options.check_id = 10;  // 32 check bytes per block, skipped unread
  Outcome result = run_unpack(make_stream({one, two}, options));
  EXPECT_EQ(result.out, as_text(one) + as_text(two));
  EXPECT_EQ(result.err, unsupported_check);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_F(CliTest, BlocksBeforeACorruptOneReachOutput) {
  const Bytes one = sample_bytes(6000, 6);
  const Bytes two = sample_bytes(6000, 7);
  StreamOptions options;
  options.check_id = 4;
  options.damaged_check_block = 1;
  Outcome result = run_unpack(make_stream({one, two}, options));
  EXPECT_EQ(result.out, as_text(one) + as_text(two)) << "the check is compared after the block's data";
  EXPECT_EQ(result.err, corrupt);
  EXPECT_EQ(result.exit_status, 1);

  options.damaged_check_block = 0;
  result = run_unpack(make_stream({one, two}, options));
  EXPECT_EQ(result.out, as_text(one));
  EXPECT_EQ(result.err, corrupt);
  EXPECT_EQ(result.exit_status, 1);
}

// Faults in the second of two blocks: the first block's bytes reach
// standard output, then the fault's message and exit status 1.
TEST_F(CliTest, BlockFaultsEndToEnd) {
  const Bytes one = sample_bytes(5000, 11);
  const Bytes two = sample_bytes(5000, 12);
  struct Case {
    const char* name;
    uint8_t bcj;  // filter of the second block
    void (*edit)(Bytes& s, const writer::StreamLayout& l);
    const char* err;
  };
  using writer::Field;
  const Case cases[] = {
      {"BlockHeaderCrc", 0,
       [](Bytes& s, const writer::StreamLayout& l) { s[writer::offset_of(l, Field::BlockHeaderCrc, 1)] ^= 4; },
       corrupt},
      {"ReservedBlockFlags", 0,
       [](Bytes& s, const writer::StreamLayout& l) {
         uint64_t at = writer::offset_of(l, Field::BlockFlags, 1);
         writer::patch(s, l, at, static_cast<uint8_t>(s[at] | 0x20), true);
       },
       unsupported_options},
      {"UnknownFilter", 0,
       [](Bytes& s, const writer::StreamLayout& l) {
         writer::patch(s, l, writer::offset_of(l, Field::BlockFirstField, 1), 0x03, true);
       },
       unsupported_options},
      {"UnknownBranchConverter", writer::bcj_x86,
       [](Bytes& s, const writer::StreamLayout& l) {
         writer::patch(s, l, writer::offset_of(l, Field::BlockFirstField, 1), 0x0A, true);
       },
       unsupported_options},
      {"BranchConverterStartOffset", writer::bcj_arm,
       [](Bytes& s, const writer::StreamLayout& l) {
         writer::patch(s, l, writer::offset_of(l, Field::BlockFirstField, 1) + 1, 0x04, true);
       },
       unsupported_options},
      {"FirstChunkKeepsTheDictionary", 0,
       [](Bytes& s, const writer::StreamLayout& l) { s[writer::offset_of(l, Field::BlockData, 1)] = 0x80; },
       corrupt},
      {"CompressedDataDamaged", writer::bcj_sparc,
       [](Bytes& s, const writer::StreamLayout& l) { s[writer::offset_of(l, Field::BlockData, 1) + 40] ^= 0xFF; },
       corrupt},
      {"Crc32Check", writer::bcj_powerpc,
       [](Bytes& s, const writer::StreamLayout& l) { s[writer::offset_of(l, Field::BlockCheck, 1) + 3] ^= 1; },
       corrupt},
  };
  for (const Case& c : cases) {
    writer::StreamSetup setup;
    setup.check_type = 1;
    setup.blocks.push_back(writer::BlockSetup{one, nullptr, {}});
    writer::BlockSetup second{two, nullptr, {}};
    second.options.bcj = c.bcj;
    setup.blocks.push_back(second);
    writer::StreamLayout layout;
    Bytes s = writer::write_stream(setup, &layout);
    c.edit(s, layout);
    Outcome result = run_unpack(s);
    // Damaged compressed data may decode a few bytes before it is caught.
    EXPECT_EQ(result.out.substr(0, one.size()), as_text(one)) << c.name;
    if (c.err != corrupt) {
      EXPECT_EQ(result.out, as_text(one)) << c.name;
    }
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.exit_status, 1) << c.name;
  }
}

TEST_F(CliTest, DictionarySizeAgainstTheLimit) {
  const Bytes data = sample_bytes(1000, 8);
  struct Case {
    uint8_t props;
    const char* err;
    int exit_status;
  };
  // 28: exactly 64 MiB, accepted; 29 (96 MiB) and 39 (the largest size)
  // exceed the limit; 40 and above are not valid properties.
  for (const Case& c : {Case{28, "", 0}, Case{29, memory_limit, 1}, Case{39, memory_limit, 1},
                        Case{40, unsupported_options, 1}}) {
    StreamOptions options;
    options.dictionary_props = c.props;
    Outcome result = run_unpack(make_stream({data}, options));
    EXPECT_EQ(result.out, c.exit_status == 0 ? as_text(data) : "") << "properties byte " << int(c.props);
    EXPECT_EQ(result.err, c.err) << "properties byte " << int(c.props);
    EXPECT_EQ(result.exit_status, c.exit_status) << "properties byte " << int(c.props);
  }
}

// A dictionary within the limit that the system refuses: the process may
// map only 32 MiB, and the block asks for 64 MiB.
TEST_F(CliTest, DictionaryAllocationFails) {
#if defined(__SANITIZE_ADDRESS__) || UNPACK_HAS_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit allows";
#else
  if (testing_support::under_emulator) GTEST_SKIP() << testing_support::limits_not_applied;
  StreamOptions options;
  options.dictionary_props = 28;
  Invocation call;
  call.input = make_stream({sample_bytes(1000, 13)}, options);
  call.address_space_limit = 32u << 20;
  Outcome result = run_unpack(call);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "unpack: Memory allocation failed\n");
  EXPECT_EQ(result.exit_status, 1);
#endif
}

// After the footer nothing more is read: standard input is left where the
// first 4096-byte read put it, whatever follows the stream.
TEST_F(CliTest, BytesAfterTheStreamAreNeverRead) {
  const Bytes data = sample_bytes(500, 9);
  const Bytes stream = make_stream({data});
  Bytes second_stream = make_stream({sample_bytes(20000, 10)});
  second_stream.resize(second_stream.size() + 2 * 4096, 0x00);
  struct Case {
    const char* name;
    Bytes trailer;
  };
  for (const Case& c : {Case{"StreamPadding", Bytes(4 * 4096, 0x00)},
                        Case{"SecondStreamAndPadding", second_stream},
                        Case{"Text", Bytes(3 * 4096 + 7, 'z')}}) {
    Bytes input = stream;
    input.insert(input.end(), c.trailer.begin(), c.trailer.end());
    ASSERT_GT(input.size(), 2u * 4096) << c.name;
    Outcome result = run_unpack(input);
    EXPECT_EQ(result.out, as_text(data)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(result.input_offset, 4096) << c.name;
  }
}

// Standard input left non-blocking by the parent and fed by a slow writer:
// "no byte ready yet" is not the end of input; the program waits for more.
TEST_F(CliTest, NonBlockingInputFromASlowWriter) {
  // A stream that fits in the pipe, in pieces of 7, then 500 bytes, each
  // after a pause: the header, the blocks and the index all arrive while
  // the program waits. And one several times a pipe's capacity, in pieces
  // of 16 KiB: the writer blocks until the program reads, and closes only
  // after the last piece, so the program must wait for input to be ready,
  // not for the writer to go away.
  struct SlowCase {
    size_t size;
    size_t first_piece;
    size_t piece;
  };
  for (const SlowCase& c : {SlowCase{30000, 7, 500}, SlowCase{400000, 16384, 16384}}) {
    Bytes data = sample_bytes(c.size, 14);
    if (c.size > 100000) {
      uint32_t x = 15;  // noise, which stays as large compressed
      for (uint8_t& byte : data) byte = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    }
    const Bytes stream = make_stream({data});
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);  // shared with the program's stdin
    Invocation call;
    call.input_fd = fds[0];
    // The writer never blocks for good: if the program stops reading (or
    // hangs until its guard ends it), this process still holds the pipe's
    // read end, and a blocking write would hang the test instead.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    call.while_running = [&] {
      void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
      for (size_t at = 0; at < stream.size();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        const size_t end = std::min<size_t>(at + (at == 0 ? c.first_piece : c.piece), stream.size());
        while (at < end) {
          const ssize_t n = write(fds[1], stream.data() + at, end - at);
          if (n > 0) {
            at += static_cast<size_t>(n);
            continue;
          }
          pollfd ready = {fds[1], POLLOUT, 0};
          if (n < 0 && errno == EAGAIN && poll(&ready, 1, 70000) > 0) continue;
          at = stream.size();  // the reader is gone or stuck: stop writing
        }
      }
      close(fds[1]);
      signal(SIGPIPE, previous);
    };
    Outcome result = run_unpack(call);
    close(fds[0]);
    EXPECT_EQ(result.err, "") << c.size;
    EXPECT_EQ(result.exit_status, 0) << c.size;
    EXPECT_TRUE(result.out == as_text(data)) << result.out.size() << " of " << data.size() << " bytes out";
  }
}

struct WriteCase {
  const char* name;
  std::vector<std::string> argv;
  Bytes input;
  const char* err;
  int exit_status;
};

// Standard output on a full device: every write or the close fails. A failed
// write outranks the stream's own status; the usage text is output too.
TEST_F(CliTest, FullOutputDevice) {
  const Bytes small = sample_bytes(100, 11);   // fails only when stdout is closed
  const Bytes large = sample_bytes(10000, 12);  // fails on the first full buffer
  StreamOptions damaged_check;
  damaged_check.damaged_check_block = 0;
  for (const WriteCase& c : {
           WriteCase{"SmallOutput", {"unpack"}, make_stream({small}), write_error, 1},
           WriteCase{"LargeOutput", {"unpack"}, make_stream({large}), write_error, 1},
           WriteCase{"CorruptAfterOutput", {"unpack"}, make_stream({small}, damaged_check), write_error, 1},
           WriteCase{"CorruptWithoutOutput", {"unpack"}, Bytes(12, 'a'), not_xz, 1},
           WriteCase{"NoOutputAtAll", {"unpack"}, empty_stream(), "", 0},
           WriteCase{"UsageCannotBeWritten", {"unpack", "--help"}, {}, write_error, 1},
       }) {
    Invocation call;
    call.argv = c.argv;
    call.input = c.input;
    call.output_path = "/dev/full";
    Outcome result = run_unpack(call);
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.exit_status, c.exit_status) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Real-world files with known decoded contents

// The decoded file's SHA-256, for comparing it with the published digest
// (the library's own SHA-256, checked against the standard's examples).
std::string sha256_hex(const std::string& data) {
  Sha256 hash;
  hash.start();
  hash.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint8_t digest[32];
  hash.finish(digest);
  std::string hex;
  char digits[3];
  for (uint8_t byte : digest) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

struct KnownFile {
  std::string digest;
  size_t size;
  std::string name;
};

// Lines of "<sha256>  <size>  <name>", the digest and size of the decoded file.
std::vector<KnownFile> read_sums(const std::string& dir) {
  std::vector<KnownFile> files;
  std::ifstream sums(dir + "/SHA256SUMS");
  KnownFile file;
  while (sums >> file.digest >> file.size >> file.name) files.push_back(file);
  return files;
}

void expect_known_contents(const std::string& dir, const KnownFile& file) {
  Invocation call;
  call.input_path = dir + "/" + file.name;
  Outcome result = run_unpack(call);
  EXPECT_EQ(result.err, "") << file.name;
  EXPECT_EQ(result.exit_status, 0) << file.name;
  EXPECT_EQ(result.out.size(), file.size) << file.name;
  EXPECT_EQ(sha256_hex(result.out), file.digest) << file.name;
}

TEST_F(CliTest, DecodesTheSampleFiles) {
  std::vector<KnownFile> files = read_sums(data_dir);
  ASSERT_FALSE(files.empty()) << "no " << data_dir << "/SHA256SUMS";
  for (const KnownFile& file : files) expect_known_contents(data_dir, file);
}

// A damaged end of a real file: the whole decoded contents still reach
// standard output before the failure is reported.
TEST_F(CliTest, DamagedEndOfARealFile) {
  std::string fixture = read_file(data_dir + "/hostname-control.tar.xz");
  ASSERT_GT(fixture.size(), 32u);
  const std::string expected = "a51f828906aa203aa3b9a38d07c30337459b0d817a4659e165aea9a9d3ff8570";
  Bytes whole(fixture.begin(), fixture.end());
  Bytes cut(whole.begin(), whole.end() - 1);
  Bytes bad_magic = whole;
  bad_magic.back() ^= 0x01;
  for (const Bytes& input : {cut, bad_magic}) {
    Outcome result = run_unpack(input);
    EXPECT_EQ(sha256_hex(result.out), expected);
    EXPECT_EQ(result.err, corrupt);
    EXPECT_EQ(result.exit_status, 1);
  }
}

// The larger real-world files live outside the repository, in the folder
// that the environment variable UNPACK_CORPUS names when it is set, else in
// the CMake cache variable UNPACK_CORPUS_DIR's (../shared/corpus beside the
// source tree unless configured otherwise). Without it the test is skipped,
// and says why.
TEST_F(CliTest, DecodesTheSharedCorpus) {
  const char* named = std::getenv("UNPACK_CORPUS");
  const std::string corpus = named != nullptr && *named != '\0' ? named : UNPACK_CORPUS_DIR;
  struct stat info;
  if (stat(corpus.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    GTEST_SKIP() << "no corpus folder " << corpus
                 << ": set UNPACK_CORPUS, or configure with -DUNPACK_CORPUS_DIR=, to a folder of .xz files "
                    "listed in its SHA256SUMS";
  }
  std::vector<KnownFile> files = read_sums(corpus);
  ASSERT_FALSE(files.empty()) << "no " << corpus << "/SHA256SUMS";
  for (const KnownFile& file : files) expect_known_contents(corpus, file);
}

}  // namespace
}  // namespace unpack
