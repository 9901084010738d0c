// The unpack program in hostile surroundings: standard output closed, a
// reader that goes away after 100 bytes (with SIGPIPE at its default and
// ignored), a full device, standard input a directory or closed. It must end
// with the right message and exit status, never hang or crash, and stop
// reading long before the end of its input when its output is refused.
// These runs are not timed: a time bound only guards against a hang.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/hand_stream.h"
#include "program_run.h"
#include "writer.h"

extern char** environ;

namespace {

using unpack::fuzz::Bytes;

const std::string unpack_path = std::string(UNPACK_BIN_DIR) + "/unpack";

// A stream of `blocks` copies of one block that decodes to 2 MiB of zeros:
// a few hundred bytes per block, 2 MiB of output each.
Bytes zeros_stream(size_t blocks) {
  unpack::writer::StreamSetup setup;
  setup.check_type = 1;
  setup.blocks = {{Bytes(2u << 20, 0), nullptr, {}}};
  setup.blocks[0].options.lzma2.dict_prop = 0;
  unpack::writer::StreamLayout layout;
  const Bytes one = unpack::writer::write_stream(setup, &layout);
  const auto& b = layout.blocks[0];
  const Bytes block(one.begin() + static_cast<long>(b.header_offset),
                    one.begin() + static_cast<long>(b.check_offset + b.check_size));
  Bytes out(one.begin(), one.begin() + 12);
  std::vector<std::pair<uint64_t, uint64_t>> records;
  for (size_t i = 0; i < blocks; ++i) {
    out.insert(out.end(), block.begin(), block.end());
    records.push_back({b.unpadded_size, b.uncompressed_size});
  }
  Bytes tail = unpack::fuzz::index_and_footer(1, records);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::string temp_file(const Bytes& contents) {
  std::string path = ::testing::TempDir() + "hostile_XXXXXX";
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  return path;
}

struct Ended {
  int exit_status = -1;  // -signal when killed by one
  std::string err;
  off_t input_read = -1;  // offset of standard input when it ended (files only)
};


enum class Stdin { File, Directory, Closed };
enum class Stdout { Closed, DevFull, ReaderQuitsAfter100 };

// Runs unpack with the given standard input and output; stderr is captured.
Ended run(Stdin in, Stdout out, const std::string& input_path, bool ignore_sigpipe = false) {
  Ended r;
  unpack::testing_support::Program program;
  program.path = unpack_path;
  program.argv = {"unpack"};
  program.ignore_sigpipe = ignore_sigpipe;
  program.input_fd = unpack::testing_support::closed_stream;
  if (in == Stdin::File) program.input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in == Stdin::Directory) program.input_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  program.output_fd = unpack::testing_support::closed_stream;
  if (out == Stdout::DevFull) {
    program.output_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    program.close_after_start.push_back(program.output_fd);
  }
  int pipe_fds[2] = {-1, -1};
  if (out == Stdout::ReaderQuitsAfter100) {
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    program.output_fd = pipe_fds[1];
    program.close_after_start.push_back(pipe_fds[1]);
    program.while_running = [&] {
      EXPECT_EQ(unpack::testing_support::read_then_close(pipe_fds[0], 100).size(), 100u);
    };
  }
  const unpack::testing_support::Ran ran = unpack::testing_support::run_program(program);
  r.exit_status = ran.exit_status;
  r.err = ran.err;
  if (program.input_fd >= 0) {
    r.input_read = lseek(program.input_fd, 0, SEEK_CUR);
    close(program.input_fd);
  }
  return r;
}

class HostileUnpack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 2048 blocks: 4 GiB of output from about a megabyte of input, far more
    // than any of these runs may take the time to decode.
    big_ = zeros_stream(2048);
    big_path_ = temp_file(big_);
    empty_path_ = temp_file(unpack::fuzz::hand_stream(0, {}));
  }
  static void TearDownTestSuite() {
    unlink(big_path_.c_str());
    unlink(empty_path_.c_str());
  }
  static Bytes big_;
  static std::string big_path_;
  static std::string empty_path_;
};
Bytes HostileUnpack::big_;
std::string HostileUnpack::big_path_;
std::string HostileUnpack::empty_path_;

TEST_F(HostileUnpack, ReaderThatQuitsEarlyEndsTheProgram) {
  // SIGPIPE at its default: the first write after the reader left kills it.
  Ended killed = run(Stdin::File, Stdout::ReaderQuitsAfter100, big_path_);
  EXPECT_EQ(killed.exit_status, -SIGPIPE);
  EXPECT_EQ(killed.err, "");
  EXPECT_LT(killed.input_read, static_cast<off_t>(big_.size()));

  // SIGPIPE ignored (inherited): the write fails instead.
  Ended failed = run(Stdin::File, Stdout::ReaderQuitsAfter100, big_path_, true);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.err, "unpack: Write error\n");
  EXPECT_LT(failed.input_read, static_cast<off_t>(big_.size()));
}

TEST_F(HostileUnpack, OutputThatCannotBeWrittenIsAWriteErrorAtOnce) {
  for (Stdout out : {Stdout::Closed, Stdout::DevFull}) {
    Ended r = run(Stdin::File, out, big_path_);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "unpack: Write error\n");
    // The first full buffer fails: the program stops long before the end.
    EXPECT_LT(r.input_read, static_cast<off_t>(big_.size() / 2));
  }
  // With no output at all, the close of a closed standard output fails.
  Ended none = run(Stdin::File, Stdout::Closed, empty_path_);
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_EQ(none.err, "unpack: Write error\n");
}

TEST_F(HostileUnpack, UnreadableInputLooksLikeAnEmptyOne) {
  for (Stdin in : {Stdin::Directory, Stdin::Closed}) {
    Ended r = run(in, Stdout::DevFull, "");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "unpack: File is corrupt\n");
  }
}

}  // namespace
