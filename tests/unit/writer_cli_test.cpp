// make_stream, the writer's command-line front end: its output decodes to
// its input, and bad options fail with a message and status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "unpack_decoder.h"
#include "writer.h"

namespace unpack {
namespace writer {
namespace {

using Bytes = std::vector<uint8_t>;

// The path contains a slash, so the shell runs exactly this program and does not search PATH.
const std::string make_stream = std::string(UNPACK_BIN_DIR) + "/make_stream";

// A file that cannot be opened reads as empty, so a missing output shows up as a mismatch in the
// caller.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// make_stream with the options (separated by spaces), standard input from
// `input` (/dev/null when empty), standard output to `output`; standard
// error comes back in `err`.
int run(const std::string& options, const std::string& input, const std::string& output,
        std::string* err = nullptr) {
  testing_support::Program program;
  program.path = make_stream;
  program.argv = {"make_stream"};
  std::istringstream words(options);
  for (std::string word; words >> word;) program.argv.push_back(word);
  if (!input.empty()) program.input_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  program.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const testing_support::Ran ran = testing_support::run_program(program);
  if (program.input_fd >= 0) close(program.input_fd);
  close(program.output_fd);
  if (err != nullptr) *err = ran.err;
  return ran.exit_status;
}

Bytes decode_all(const Bytes& xz) {
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, 64u << 20);
  Bytes out(1u << 20), all;
  DecodeBuffers b{xz.data(), 0, xz.size(), out.data(), 0, out.size()};
  DecodeStatus s;
  // The whole input in one piece: every call but the last takes some of it
  // or fills the output area, and one UnsupportedCheck at most is expected.
  int idle = 0, unsupported_check = 0;
  do {
    b.output_pos = 0;
    const size_t before = b.input_pos;
    s = d->run(b);
    all.insert(all.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(b.output_pos));
    idle = b.input_pos == before && b.output_pos == 0 ? idle + 1 : 0;
    if (s == DecodeStatus::UnsupportedCheck) ++unsupported_check;
  } while ((s == DecodeStatus::Ok && idle < 2) || (s == DecodeStatus::UnsupportedCheck && unsupported_check == 1));
  StreamDecoder::destroy(d);
  EXPECT_EQ(s, DecodeStatus::StreamEnd);
  return all;
}

class MakeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::ifstream(make_stream).fail()) GTEST_SKIP() << "make_stream is not built";
    char name[] = "/tmp/make_stream_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
  }
  std::string dir_;
};

TEST_F(MakeStreamTest, OutputDecodesAndIsDeterministic) {
  Bytes data = symbol_rich_data(150000, 81);
  write_file(dir_ + "/in", data);
  const char* option_sets[] = {
      "",
      "--check crc32 --block-size 40K --size-fields --header-padding 7",
      "--check sha256 --dict 0 --lc 0 --lp 4 --pb 0 --chunk-size 10000 --chunks lzma",
      "--check none --chunks stored --depth 2 --nice 16",
  };
  for (const char* options : option_sets) {
    ASSERT_EQ(run(options, dir_ + "/in", dir_ + "/out"), 0) << options;
    Bytes xz = read_file(dir_ + "/out");
    EXPECT_TRUE(decode_all(xz) == data) << options;
    ASSERT_EQ(run(options, dir_ + "/in", dir_ + "/out"), 0);
    EXPECT_TRUE(read_file(dir_ + "/out") == xz) << options;
  }
}

TEST_F(MakeStreamTest, BadOptionsFailWithAMessage) {
  struct Case {
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"--bogus", "make_stream: unknown option: --bogus (see --help)\n"},
      {"--lc 4 --lp 1", "make_stream: lc + lp must be at most 4 and pb at most 4\n"},
      {"--dict 41", "make_stream: dictionary property must be 0..40\n"},
      {"--filter mips", "make_stream: unknown filter: mips\n"},
      {"--check", "make_stream: missing value for --check\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(run(c.options, "", dir_ + "/out", &err), 1) << c.options;
    EXPECT_EQ(err, c.message);
  }
  EXPECT_EQ(run("--help", "", dir_ + "/out"), 0);
}

}  // namespace
}  // namespace writer
}  // namespace unpack
