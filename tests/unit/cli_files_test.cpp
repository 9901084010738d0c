// End-to-end tests of unpack-files: the real binary runs in a folder of its
// own, and its standard output, standard error, exit status and the files
// it leaves behind are compared exactly. The files are the sample files of
// tests/data and streams from the project's writer, concatenated, cut and
// damaged as each case needs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_samples.h"
#include "emulator.h"
#include "file_io.h"
#include "program_guard.h"
#include "unpack_decoder.h"
#include "unpack_seek.h"
#include "writer.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, std::string>;  // name -> contents ("/" for a folder)

const std::string program_path = std::string(UNPACK_BIN_DIR) + "/unpack-files";
const std::string seek_path = std::string(UNPACK_BIN_DIR) + "/unpack-seek";
const std::string data_dir = UNPACK_TEST_DATA_DIR;
const char folder[] = "/";

using testing_support::read_file;
using testing_support::write_file;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every entry of `dir` with its contents, temporary files included.
Files files_in(const std::string& dir) {
  Files files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "stdout" || name == "stderr") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    files[name] = S_ISDIR(st.st_mode) ? folder : read_file(dir + "/" + name);
  }
  closedir(d);
  return files;
}

struct Outcome {
  int exit_status = -1;  // -signal when a signal ended it
  std::string out;
  std::string err;
};

// How a run is started: standard input from a file of the folder (or
// /dev/null), standard output to a file (or to /dev/full, or to a pipe
// that nobody reads), standard error to a file (or to a pipe that is full).
struct Streams {
  Streams() {}
  explicit Streams(const char* name) : input(name) {}
  static Streams full() {
    Streams s;
    s.full_output = true;
    return s;
  }
  static Streams closed_pipe() {
    Streams s;
    s.closed_pipe_output = true;
    return s;
  }
  std::string input;  // a name in the folder; empty: /dev/null
  bool full_output = false;
  bool closed_pipe_output = false;
  int error_fd = -1;  // standard error, when the caller provides it
  int input_fd = -1;  // standard input, when the caller provides it
};

pid_t start(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
            const Streams& s) {
  int closed_pipe[2] = {-1, -1};
  if (s.closed_pipe_output && pipe(closed_pipe) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    testing_support::guard_program();
    // Whatever the test runner was started with: the signals' default
    // actions (a program keeps what was ignored when it started).
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    const int in = s.input_fd >= 0 ? s.input_fd
                   : s.input.empty() ? open("/dev/null", O_RDONLY)
                                     : open((dir + "/" + s.input).c_str(), O_RDONLY);
    const int out = s.full_output          ? open("/dev/full", O_WRONLY)
                    : s.closed_pipe_output ? closed_pipe[1]
                                           : open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = s.error_fd >= 0 ? s.error_fd : open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
    if (closed_pipe[0] >= 0) close(closed_pipe[0]);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>("unpack-files")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    testing_support::exec_program(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  if (closed_pipe[0] >= 0) {
    close(closed_pipe[0]);
    close(closed_pipe[1]);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  testing_support::check_program_ended(exit_status);
  return exit_status;
}

Outcome run(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
            const Streams& streams = {}) {
  Outcome outcome;
  if (!testing_support::may_start_program()) return outcome;
  const pid_t pid = start(path, args, dir, streams);
  if (pid < 0) return outcome;
  outcome.exit_status = wait_for(pid);
  outcome.out = read_file(dir + "/stdout");
  outcome.err = read_file(dir + "/stderr");
  unlink((dir + "/stdout").c_str());
  unlink((dir + "/stderr").c_str());
  return outcome;
}

// The fixtures every case starts from (a case adds or replaces some).
struct Fixtures {
  std::string a_xz, a;      // four blocks with their sizes, CRC64
  std::string b_txz, b;     // one block, a tar
  std::string sha_xz, sha;  // SHA-256 check, two blocks
  std::string damaged_sha_xz;
  std::string damaged_block2_xz;
  std::string damaged_check1_xz;  // block 1's CRC64
  std::string big_dictionary_xz;  // declares a 128 MiB dictionary
  std::string unverified_xz;      // check type 7: not verified
};

Fixtures make_fixtures() {
  Fixtures f;
  f.a_xz = read_file(data_dir + "/hostname-control-blocks.tar.xz");
  f.a = read_file(data_dir + "/hostname-control.tar");
  f.b_txz = read_file(data_dir + "/python-testtar.tar.xz");
  f.b = read_file(data_dir + "/python-testtar.tar");
  writer::StreamSetup setup;
  setup.check_type = 10;
  for (int i = 0; i < 2; ++i) {
    writer::BlockSetup block;
    block.data = writer::text_data(5000 + 1000 * i, static_cast<uint64_t>(i));
    setup.blocks.push_back(block);
  }
  writer::StreamLayout layout;
  Bytes xz = writer::write_stream(setup, &layout);
  f.sha_xz = text_of(xz);
  f.sha = text_of(writer::stream_contents(setup));
  xz[layout.blocks[1].check_offset + 3] ^= 0x10;
  f.damaged_sha_xz = text_of(xz);
  f.damaged_block2_xz = f.a_xz;
  f.damaged_block2_xz[656 + 30] ^= 0x08;  // inside block 2's LZMA2 data
  f.damaged_check1_xz = f.a_xz;
  f.damaged_check1_xz[650] ^= 0x01;  // block 1 (12 + 644 bytes) ends with its CRC64
  writer::CompressOptions options;
  options.check_type = 7;
  f.unverified_xz = text_of(writer::compress(Bytes(f.b.begin(), f.b.end()), options));
  options.check_type = 4;
  xz = writer::compress(Bytes(f.b.begin(), f.b.end()), options, &layout);
  // The LZMA2 properties byte: 30 is a 128 MiB dictionary.
  writer::patch(xz, layout, writer::offset_of(layout, writer::Field::BlockFirstField) + 2, 30, true);
  f.big_dictionary_xz = text_of(xz);
  return f;
}

// A file of three blocks, two of them with checkpoints, and its index;
// made only for the tests that use them.
struct Indexed {
  std::string xz, contents, ckpt;
  std::string damaged_xz;  // a byte of block 3 changed: the index still matches the file
};

const Indexed& indexed() {
  static const Indexed i = [] {
    Indexed f;
    const checkpoint_samples::Sample& s = checkpoint_samples::three_blocks();
    f.xz = text_of(s.xz);
    f.contents = text_of(s.contents);
    f.ckpt = text_of(checkpoint_samples::build(s.xz, checkpoint_samples::every(checkpoint_samples::MiB)));
    // Inside the last block, which has checkpoints.
    SeekReader* reader = nullptr;
    SeekOptions options = {};
    EXPECT_EQ(SeekReader::open(checkpoint_samples::read_bytes, const_cast<Bytes*>(&s.xz), s.xz.size(), options,
                               &reader),
              DecodeStatus::Ok);
    SeekBlock last = {};
    if (reader != nullptr) reader->block(2, last);
    SeekReader::close(reader);
    f.damaged_xz = f.xz;
    f.damaged_xz[last.compressed_offset + last.unpadded_size / 2] ^= 0x40;
    return f;
  }();
  return i;
}

class CliFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new Fixtures(make_fixtures()); }
  static void TearDownTestSuite() { delete fixtures_; }
  void SetUp() override { dir_ = new_folder(); }
  void TearDown() override { remove_folder(dir_); }

  static std::string new_folder() {
    char pattern[] = "/tmp/unpack_files_cli_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return pattern;
  }
  static void remove_folder(const std::string& dir) {
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  static void put(const std::string& dir, const Files& files) {
    for (const auto& [name, contents] : files) {
      if (contents == folder) {
        mkdir((dir + "/" + name).c_str(), 0700);
      } else {
        write_file(dir + "/" + name, contents);
      }
    }
  }

  static Fixtures* fixtures_;
  std::string dir_;
};

Fixtures* CliFilesTest::fixtures_ = nullptr;

const char usage_start[] = "Usage: unpack-files [OPTION]... [FILE]...\n";

// The cases of the issue, each in a fresh folder: arguments, standard
// input and output, the files left, standard error and the exit status.
TEST_F(CliFilesTest, ArgumentsInputOutputFilesAndMessages) {
  const Fixtures& f = *fixtures_;
  const std::string two = f.a_xz + std::string(8, '\0') + f.b_txz + std::string(4, '\0');
  const std::string cut = f.a_xz.substr(0, 300);
  const std::string garbage = f.a_xz + "garbage after the stream";
  const Indexed& t = indexed();
  struct Case {
    const char* name;
    Files before;
    std::vector<std::string> args;
    Streams streams;
    std::string out;
    Files after;
    std::string err;
    int exit_status;
  } cases[] = {
      {"FILE.xz to FILE, the input removed", {{"a.xz", f.a_xz}}, {"a.xz"}, {}, "", {{"a", f.a}}, "", 0},
      {"FILE.txz to FILE.tar", {{"b.txz", f.b_txz}}, {"b.txz"}, {}, "", {{"b.tar", f.b}}, "", 0},
      {"-k keeps the input", {{"a.xz", f.a_xz}}, {"-k", "a.xz"}, {}, "", {{"a", f.a}, {"a.xz", f.a_xz}}, "", 0},
      {"two streams with padding", {{"two.xz", two}}, {"two.xz"}, {}, "", {{"two", f.a + f.b}}, "", 0},
      {"-c: every file in order to standard output, files kept", {{"a.xz", f.a_xz}, {"two.xz", two}},
       {"-c", "two.xz", "a.xz"}, {}, f.a + f.b + f.a, {{"a.xz", f.a_xz}, {"two.xz", two}}, "", 0},
      {"-c with a name of any suffix", {{"data", f.a_xz}}, {"-dc", "data"}, {}, f.a, {{"data", f.a_xz}}, "", 0},
      {"no FILE: standard input to standard output", {{"in", two}}, {}, Streams("in"), f.a + f.b, {{"in", two}}, "", 0},
      {"- is standard input", {{"in", f.a_xz}}, {"-"}, Streams("in"), f.a, {{"in", f.a_xz}}, "", 0},
      {"-t writes nothing", {{"a.xz", f.a_xz}}, {"-t", "a.xz"}, {}, "", {{"a.xz", f.a_xz}}, "", 0},
      {"SHA-256 verified", {{"s.xz", f.sha_xz}}, {"s.xz"}, {}, "", {{"s", f.sha}}, "", 0},
      {"a file cut short", {{"cut.xz", cut}}, {"cut.xz"}, {}, "", {{"cut.xz", cut}},
       "unpack-files: cut.xz: Unexpected end of input\n", 1},
      {"an empty input", {}, {"-"}, {}, "", {}, "unpack-files: (stdin): Unexpected end of input\n", 1},
      {"not .xz", {{"hello.xz", "hello"}}, {"hello.xz"}, {}, "", {{"hello.xz", "hello"}},
       "unpack-files: hello.xz: Not a .xz file\n", 1},
      {"trailing garbage", {{"g.xz", garbage}}, {"g.xz"}, {}, "", {{"g.xz", garbage}},
       "unpack-files: g.xz: Trailing garbage after the last stream\n", 1},
      {"a damaged block", {{"d.xz", f.damaged_block2_xz}}, {"d.xz"}, {}, "", {{"d.xz", f.damaged_block2_xz}},
       "unpack-files: d.xz: File is corrupt (block 2)\n", 1},
      {"a check that does not match", {{"d.xz", f.damaged_check1_xz}}, {"-c", "d.xz"}, {}, f.a.substr(0, 3000),
       {{"d.xz", f.damaged_check1_xz}}, "unpack-files: d.xz: File is corrupt (block 1)\n", 1},
      {"a SHA-256 that does not match", {{"s.xz", f.damaged_sha_xz}}, {"-c", "s.xz"}, {}, f.sha,
       {{"s.xz", f.damaged_sha_xz}}, "unpack-files: s.xz: File is corrupt\n", 1},
      {"a dictionary beyond the limit", {{"big.xz", f.big_dictionary_xz}}, {"big.xz"}, {}, "",
       {{"big.xz", f.big_dictionary_xz}},
       "unpack-files: big.xz: needs 128 MiB for its dictionary; the limit is 64 MiB (see --memlimit)\n", 1},
      {"-M raises the limit", {{"big.xz", f.big_dictionary_xz}}, {"-M", "128MiB", "-c", "big.xz"}, {}, f.b,
       {{"big.xz", f.big_dictionary_xz}}, "", 0},
      {"an unverified check: a warning", {{"u.xz", f.unverified_xz}}, {"u.xz"}, {}, "", {{"u", f.b}},
       "unpack-files: u.xz: Unsupported check; not verifying file integrity\n", 2},
      {"-q: no warning", {{"u.xz", f.unverified_xz}}, {"-q", "u.xz"}, {}, "", {{"u", f.b}}, "", 0},
      // Two threads or more: on one, the index is not used.
      {"FILE.ckpt: decoded through it, and kept", {{"t.xz", t.xz}, {"t.xz.ckpt", t.ckpt}}, {"-T2", "t.xz"}, {}, "",
       {{"t", t.contents}, {"t.xz.ckpt", t.ckpt}}, "", 0},
      {"FILE.ckpt that is no index: a warning", {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, {"-T2", "-c", "t.xz"},
       {}, t.contents, {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}},
       "unpack-files: t.xz.ckpt: warning: not a checkpoint index; not used\n", 2},
      {"-q: not used, no warning", {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, {"-T2", "-qc", "t.xz"}, {},
       t.contents, {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, "", 0},
      {"--no-checkpoint: not looked at", {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}},
       {"-T2", "--no-checkpoint", "-c", "t.xz"}, {}, t.contents, {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, "", 0},
      {"one thread: not looked at", {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, {"-T1", "-c", "t.xz"}, {},
       t.contents, {{"t.xz", t.xz}, {"t.xz.ckpt", "no index"}}, "", 0},
      {"a dictionary beyond -M with an index: as without it", {{"t.xz", t.xz}, {"t.xz.ckpt", t.ckpt}},
       {"-T2", "-M", "1MiB", "t.xz"}, {}, "", {{"t.xz", t.xz}, {"t.xz.ckpt", t.ckpt}},
       "unpack-files: t.xz: needs 8 MiB for its dictionary; the limit is 1 MiB (see --memlimit)\n", 1},
      {"a damaged block with its index", {{"t.xz", t.damaged_xz}, {"t.xz.ckpt", t.ckpt}}, {"-T2", "t.xz"}, {}, "",
       {{"t.xz", t.damaged_xz}, {"t.xz.ckpt", t.ckpt}},
       "unpack-files: t.xz.ckpt: warning: does not match 1 block of the file; read without it\n"
       "unpack-files: t.xz: File is corrupt (block 3)\n", 1},
      {"an existing output is kept", {{"a.xz", f.a_xz}, {"a", "mine"}}, {"a.xz"}, {}, "",
       {{"a.xz", f.a_xz}, {"a", "mine"}}, "unpack-files: a: File exists (use -f to overwrite)\n", 1},
      {"-f replaces it", {{"a.xz", f.a_xz}, {"a", "mine"}}, {"-f", "a.xz"}, {}, "", {{"a", f.a}}, "", 0},
      {"a failure does not stop the others", {{"cut.xz", cut}, {"b.txz", f.b_txz}}, {"cut.xz", "b.txz"}, {}, "",
       {{"cut.xz", cut}, {"b.tar", f.b}}, "unpack-files: cut.xz: Unexpected end of input\n", 1},
      {"a directory", {{"d.xz", folder}}, {"d.xz"}, {}, "", {{"d.xz", folder}},
       "unpack-files: d.xz: Is a directory\n", 1},
      {"a missing file", {}, {"missing.xz"}, {}, "", {}, "unpack-files: missing.xz: No such file or directory\n", 1},
      {"another suffix", {{"a.gz", f.a_xz}}, {"a.gz"}, {}, "", {{"a.gz", f.a_xz}},
       "unpack-files: a.gz: Not named FILE.xz or FILE.txz (use -c to write to standard output)\n", 1},
      {"a full device", {{"a.xz", f.a_xz}}, {"-c", "a.xz"}, Streams::full(), "", {{"a.xz", f.a_xz}},
       "unpack-files: (stdout): Write error: No space left on device\n", 1},
      {"a closed pipe ends quietly", {{"a.xz", f.a_xz}}, {"-c", "a.xz"}, Streams::closed_pipe(), "", {{"a.xz", f.a_xz}},
       "", -SIGPIPE},
      {"an unknown option", {}, {"--bogus"}, {}, "", {}, "unpack-files: unknown option '--bogus'\n"
       "Try 'unpack-files --help'.\n", 1},
      {"a bad size", {}, {"-M", "12Q"}, {}, "", {}, "unpack-files: invalid size '12Q'\nTry 'unpack-files --help'.\n",
       1},
      {"--version", {}, {"-V"}, {}, std::string("unpack-files (unpack) ") + UNPACK_VERSION_STRING + "\n", {}, "", 0},
  };
  for (const Case& c : cases) {
    const std::string dir = new_folder();
    put(dir, c.before);
    const Outcome r = run(program_path, c.args, dir, c.streams);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(r.out == c.out) << c.name << ": " << r.out.size() << " bytes out";
    const Files after = files_in(dir);
    EXPECT_TRUE(after == c.after) << c.name << ": " << after.size() << " files left, the first "
                                  << (after.empty() ? "" : after.begin()->first);
    remove_folder(dir);
  }
}

// The output takes the input's mode and times; the help lists every option.
TEST_F(CliFilesTest, MetadataAndHelp) {
  write_file(dir_ + "/a.xz", fixtures_->a_xz);
  ASSERT_EQ(chmod((dir_ + "/a.xz").c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/a.xz").c_str(), times, 0), 0);
  Outcome r = run(program_path, {"a.xz"}, dir_);
  EXPECT_EQ(r.exit_status, 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

  r = run(program_path, {"--help"}, dir_);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.substr(0, sizeof usage_start - 1), usage_start);
  for (const char* option : {"-c, --stdout", "-k, --keep", "-f, --force", "-t, --test", "-l, --list", "--json",
                             "-T, --threads", "-M, --memlimit", "-v, --verbose", "-q, --quiet", "--no-checkpoint",
                             "-d, --decompress", "-V, --version", "-h, --help"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

// --list and --list --json are unpack-seek's, byte for byte, with the
// checkpoints of the index beside a file.
TEST_F(CliFilesTest, ListIsTheListingOfUnpackSeek) {
  write_file(dir_ + "/two.xz", fixtures_->a_xz + std::string(4, '\0') + fixtures_->b_txz);
  write_file(dir_ + "/t.xz", indexed().xz);
  write_file(dir_ + "/t.xz.ckpt", indexed().ckpt);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--list", "two.xz", "t.xz"},
                                               std::vector<std::string>{"--list", "--json", "two.xz", "t.xz"}}) {
    const Outcome files = run(program_path, {args.begin(), args.end()}, dir_);
    const Outcome seek = run(seek_path, args, dir_);
    EXPECT_EQ(files.exit_status, 0);
    EXPECT_EQ(files.err, "");
    EXPECT_EQ(files.out, seek.out);
    EXPECT_NE(files.out.find("two.xz"), std::string::npos);
    EXPECT_NE(files.out.find(args[1] == "--json" ? "\"checkpoints\":{" : "  Checkpoints: 2,"), std::string::npos)
        << files.out;
  }
  const Outcome r = run(program_path, {"-l", "missing.xz"}, dir_);
  EXPECT_EQ(r.err, "unpack-files: missing.xz: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);
}

// SIGINT, SIGTERM and SIGHUP while the output is being written: the
// temporary file is removed, the input stays, and the program ends by the
// signal. The program is held before its rename by a standard error that
// is full (-v writes a summary line there once the file is decoded), so
// the signal always comes while the temporary file exists.
TEST_F(CliFilesTest, SignalsLeaveTheInputAndNoOutput) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string dir = new_folder();
    write_file(dir + "/a.xz", fixtures_->a_xz);
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    ASSERT_EQ(fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (write(full[1], filler.data(), filler.size()) > 0) {
    }
    while (write(full[1], filler.data(), 1) > 0) {
    }
    ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);
    Streams streams;
    streams.error_fd = full[1];
    if (!testing_support::may_start_program()) break;
    const pid_t pid = start(program_path, {"-v", "a.xz"}, dir, streams);
    ASSERT_GT(pid, 0);
    close(full[1]);
    // Until the temporary file is there (it stays until the summary line
    // is written, which waits for the full pipe).
    bool seen = false;
    int status = 0;
    pid_t ended = 0;
    while (!seen && ended == 0) {
      for (const auto& [name, contents] : files_in(dir)) seen = seen || name.rfind(".unpack-files-", 0) == 0;
      if (!seen) {
        ended = waitpid(pid, &status, WNOHANG);
        usleep(1000);
      }
    }
    ASSERT_TRUE(seen) << "the program ended without a temporary file";
    kill(pid, signal_number);
    EXPECT_EQ(wait_for(pid), -signal_number) << strsignal(signal_number);
    close(full[0]);
    const Files after = files_in(dir);
    EXPECT_TRUE(after == (Files{{"a.xz", fixtures_->a_xz}})) << strsignal(signal_number) << ": " << after.size()
                                                             << " files, the first " << after.begin()->first;
    remove_folder(dir);
  }
}

// GNU tar with unpack-files as its decompressor (-I), never one of its
// own choosing: the sample tarball extracts to its members.
TEST_F(CliFilesTest, TarExtractsThroughIt) {
  if (std::system("tar --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
  write_file(dir_ + "/a.tar.xz", fixtures_->a_xz);
  write_file(dir_ + "/a.tar", fixtures_->a);
  mkdir((dir_ + "/through").c_str(), 0700);
  mkdir((dir_ + "/plain").c_str(), 0700);
  // tar splits the command into words and takes out their quotes.
  const std::string through = "cd '" + dir_ + "' && tar -I \"" + testing_support::shell_command(program_path) +
                              "\" -xf a.tar.xz -C through";
  const std::string plain = "cd '" + dir_ + "' && tar -xf a.tar -C plain";
  ASSERT_EQ(std::system(through.c_str()), 0);
  ASSERT_EQ(std::system(plain.c_str()), 0);
  const Files extracted = files_in(dir_ + "/through");
  EXPECT_FALSE(extracted.empty());
  EXPECT_TRUE(extracted == files_in(dir_ + "/plain"));
}

// Compressed data is not read from a terminal.
TEST_F(CliFilesTest, NotFromATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  Streams streams;
  streams.input_fd = terminal;
  const Outcome r = run(program_path, {}, dir_, streams);
  EXPECT_EQ(r.err, "unpack-files: Compressed data cannot be read from a terminal\n");
  EXPECT_EQ(r.exit_status, 1);
  close(terminal);
  close(master);
}

}  // namespace
}  // namespace unpack
