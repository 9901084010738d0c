// unpack on all CPUs against unpack held to one CPU (the serial decoder):
// standard output, standard error and exit status must be the same, on
// multi-block streams and damaged copies of them, read from a file (which
// unpack may peek into) and from a pipe (which it must read ahead), with
// too little address space for parallel work, and when standard output
// fails or its reader goes away.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
#include "parallel_streams.h"
#include "program_run.h"

extern char** environ;

namespace unpack {
namespace {

using namespace parallel_streams;

const std::string unpack_path = std::string(UNPACK_BIN_DIR) + "/unpack";

enum class Out { File, DevFull, ReaderQuitsAfter100 };

struct Call {
  std::string input_path;
  bool through_pipe = false;  // standard input a pipe: nothing to peek into
  bool one_cpu = false;       // the serial path, as `taskset -c N unpack`
  rlim_t address_space = 0;   // RLIMIT_AS when not 0
  Out out = Out::File;
  bool ignore_sigpipe = false;
};

struct Ended {
  int exit_status = -1;  // -signal when killed by one
  std::string out;
  std::string err;
};

bool operator==(const Ended& a, const Ended& b) {
  return a.exit_status == b.exit_status && a.out == b.out && a.err == b.err;
}

std::ostream& operator<<(std::ostream& os, const Ended& e) {
  return os << "exit " << e.exit_status << ", " << e.out.size() << " bytes out, stderr \"" << e.err
            << "\"";
}

using testing_support::read_file;
using testing_support::temp_path;

std::string write_temp(const Bytes& bytes) {
  std::string path = temp_path("parallel_in_");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// cat copies the file into the pipe (and ends by SIGPIPE when the reader
// goes first); spawned, so that this large process is not copied.
pid_t start_feeder(const std::string& path, const int pipe_ends[2]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "cat", &actions, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Ended run(const Call& call) {
  Ended r;
  testing_support::Program program;
  program.path = unpack_path;
  program.argv = {"unpack"};
  program.one_cpu = call.one_cpu;
  program.address_space = call.address_space;
  program.ignore_sigpipe = call.ignore_sigpipe;
  pid_t feeder = -1;
  if (call.through_pipe) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    feeder = start_feeder(call.input_path, p);
    close(p[1]);
    program.input_fd = p[0];
  } else {
    program.input_fd = open(call.input_path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  program.close_after_start.push_back(program.input_fd);
  int out_pipe[2] = {-1, -1};
  if (call.out == Out::DevFull) {
    program.output_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    program.close_after_start.push_back(program.output_fd);
  }
  if (call.out == Out::ReaderQuitsAfter100) {
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    program.output_fd = out_pipe[1];
    program.close_after_start.push_back(out_pipe[1]);
    program.while_running = [&] { r.out = testing_support::read_then_close(out_pipe[0], 100); };
  }
  const testing_support::Ran ran = testing_support::run_program(program);
  r.exit_status = ran.exit_status;
  if (call.out == Out::File) r.out = ran.out;
  r.err = ran.err;
  if (feeder > 0) {
    int status = 0;
    while (waitpid(feeder, &status, 0) < 0) {
    }
  }
  return r;
}

// All CPUs, from the file and through a pipe, against one CPU.
void expect_as_serial(const std::string& input_path, const std::string& what) {
  Call serial;
  serial.input_path = input_path;
  serial.one_cpu = true;
  const Ended expected = run(serial);
  for (bool pipe : {false, true}) {
    Call parallel;
    parallel.input_path = input_path;
    parallel.through_pipe = pipe;
    EXPECT_EQ(run(parallel), expected) << what << (pipe ? ", through a pipe" : ", from a file");
  }
}

class ParallelCliTest : public ::testing::Test {
};

// A third of the library test's variants (it runs every one of them) and
// every intact stream.
TEST_F(ParallelCliTest, WriterStreamsAndTheirDamage) {
  const Catalogue& c = catalogue();
  for (size_t i = 0; i < c.samples.size(); ++i) {
    for (size_t k = 0; k < c.variants[i].size(); k += 3 * thinning) {
      const Variant& v = c.variants[i][k];
      const std::string path = write_temp(v.xz);
      expect_as_serial(path, std::string(c.samples[i].name) + ", " + v.name);
      unlink(path.c_str());
    }
  }
}

// The four-block file of the shared corpus, whole and damaged: a byte of
// data in the second and the last block, the second block's check, and
// cuts inside the first block and half-way.
TEST_F(ParallelCliTest, SharedCorpusMultiBlockFile) {
  const std::string corpus = std::string(UNPACK_TEST_DATA_DIR) + "/../../../shared/corpus";
  struct stat info;
  if (stat(corpus.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) GTEST_SKIP() << "no folder " << corpus;
  for (const char* name : {"valgrind-data.tar.xz"}) {
    const std::string text = read_file(corpus + "/" + name);
    if (text.empty()) continue;
    const Bytes whole(text.begin(), text.end());
    // Block boundaries from the headers' sizes.
    std::vector<size_t> starts;
    size_t pos = 12;
    while (pos < whole.size() && whole[pos] != 0x00) {
      starts.push_back(pos);
      const size_t header = (size_t{whole[pos]} + 1) * 4;
      ASSERT_TRUE(whole[pos + 1] & 0x40) << name << ": a block without its compressed size";
      uint64_t value = 0;
      size_t at = pos + 2;
      for (int shift = 0;; shift += 7) {
        const uint8_t byte = whole[at++];
        value |= uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
      }
      pos += header + static_cast<size_t>(value) + (4 - value % 4) % 4 + 8;  // CRC64 checks
    }
    ASSERT_GE(starts.size(), 2u) << name;
    std::vector<std::pair<std::string, Bytes>> cases = {{"whole", whole}};
    Bytes v = whole;
    v[(starts[1] + starts[1 + (starts.size() > 2)]) / 2] ^= 0x20;
    cases.push_back({"data of the second block damaged", v});
    v = whole;
    v[(starts.back() + pos) / 2] ^= 0x01;
    cases.push_back({"data of the last block damaged", v});
    v = whole;
    v[starts.size() > 2 ? starts[2] - 8 : pos - 8] ^= 0x80;
    cases.push_back({"check of the second block damaged", v});
    cases.push_back({"cut inside the first block", Bytes(whole.begin(), whole.begin() + starts[1] / 2)});
    cases.push_back({"cut half-way", Bytes(whole.begin(), whole.begin() + whole.size() / 2)});
    for (size_t k = 0; k < cases.size(); k += thinning) {
      const auto& c = cases[k];
      const std::string path = write_temp(c.second);
      expect_as_serial(path, std::string(name) + ", " + c.first);
      unlink(path.c_str());
    }
  }
}

// Twelve sized blocks of 1 MiB (a repeated pattern, quick to write).
Bytes twelve_blocks(Bytes* contents) {
  StreamSetup setup;
  const Bytes pattern = random_bytes(1000, 41);
  for (int i = 0; i < 12; ++i) {
    Bytes data;
    while (data.size() < (1u << 20)) data.insert(data.end(), pattern.begin(), pattern.end());
    data.resize(1u << 20);
    data[static_cast<size_t>(i) * 1000] = static_cast<uint8_t>(i);
    contents->insert(contents->end(), data.begin(), data.end());
    setup.blocks.push_back(block(data, true));
  }
  return writer::write_stream(setup);
}

// Less address space than parallel work wants: the budget shrinks to what
// the limit leaves, down to nothing, and the output stays exact.
TEST_F(ParallelCliTest, TooLittleAddressSpaceStillDecodes) {
#ifdef UNPACK_SANITIZED_BUILD
  GTEST_SKIP() << "sanitizers need far more address space than the limits allow";
#else
  if (testing_support::under_emulator) GTEST_SKIP() << testing_support::limits_not_applied;
  Bytes contents;
  const std::string path = write_temp(twelve_blocks(&contents));
  for (rlim_t limit : {rlim_t{48} << 20, rlim_t{160} << 20}) {
    for (bool pipe : {false, true}) {
      Call call;
      call.input_path = path;
      call.through_pipe = pipe;
      call.address_space = limit;
      const Ended ended = run(call);
      EXPECT_EQ(ended.exit_status, 0) << (limit >> 20) << " MiB";
      EXPECT_EQ(ended.err, "") << (limit >> 20) << " MiB";
      EXPECT_TRUE(ended.out == std::string(contents.begin(), contents.end())) << (limit >> 20) << " MiB";
    }
  }
  unlink(path.c_str());
#endif
}

// Standard output full, or its reader gone after 100 bytes with SIGPIPE at
// its default and ignored: the serial outcome (killed by SIGPIPE, or "Write
// error"), never a hang, whatever the workers are doing.
TEST_F(ParallelCliTest, OutputFailsWhileWorkersDecode) {
  Bytes contents;
  const std::string path = write_temp(twelve_blocks(&contents));
  for (Out out : {Out::DevFull, Out::ReaderQuitsAfter100}) {
    for (bool ignore : {false, true}) {
      Call call;
      call.input_path = path;
      call.out = out;
      call.ignore_sigpipe = ignore;
      call.one_cpu = true;
      const Ended expected = run(call);
      call.one_cpu = false;
      EXPECT_EQ(run(call), expected) << static_cast<int>(out) << (ignore ? ", SIGPIPE ignored" : "");
      EXPECT_NE(expected.exit_status, 0);
    }
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace unpack
