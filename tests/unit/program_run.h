// Starting the programs under test: one runner for every command-line test
// (unpack, unpack-seek, permit, make_stream). The program runs with the
// standard streams, folder, limits and CPUs the test asks for, under the
// hang guard (program_guard.h), through the emulator in a build for
// another architecture (emulator.h); what it wrote to standard output and
// standard error comes back with its exit status.
#ifndef UNPACK_TESTS_PROGRAM_RUN_H
#define UNPACK_TESTS_PROGRAM_RUN_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator.h"
#include "file_io.h"
#include "program_guard.h"

extern char** environ;

namespace unpack {
namespace testing_support {

// For Program::input_fd and output_fd: the program starts with that
// standard stream closed.
constexpr int closed_stream = -2;

struct Program {
  std::string path;               // the program file
  std::vector<std::string> argv;  // argv[0] included
  int input_fd = -1;              // standard input; /dev/null when -1
  int output_fd = -1;             // standard output; a temporary file, read into Ran::out, when -1
  bool errors_to_output = false;  // standard error goes where standard output goes
  std::string dir;                // the working folder, when not empty
  rlim_t address_space = 0;       // RLIMIT_AS, when not 0
  bool one_cpu = false;           // the first CPU of the test's affinity mask only
  bool ignore_sigpipe = false;    // else SIGPIPE ends the program, as by default
  // Descriptors the test closes as soon as the program has started (its
  // own ends of pipes the program reads or writes), then what the test does
  // while the program runs.
  std::vector<int> close_after_start;
  std::function<void()> while_running;
};

struct Ran {
  int exit_status = -1;  // -signal when a signal ended it
  std::string out;       // when output_fd was -1
  std::string err;       // unless errors_to_output
};

// A program run in folder `dir`, with `args` after its name.
inline Program program_in(const std::string& dir, const std::string& path, const char* name,
                          const std::vector<std::string>& args) {
  Program program;
  program.path = path;
  program.argv = {name};
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  program.dir = dir;
  return program;
}

// A reader that goes away: reads up to `n` bytes from `fd` (less only when
// the writer ends first), then closes it.
inline std::string read_then_close(int fd, size_t n) {
  std::string got(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    const ssize_t k = read(fd, &got[filled], n - filled);
    if (k <= 0) break;
    filled += static_cast<size_t>(k);
  }
  close(fd);
  got.resize(filled);
  return got;
}

inline std::string temp_path(const char* stem) {
  std::string path = ::testing::TempDir() + stem + "XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

inline Ran run_program(const Program& program) {
  Ran ran;
  if (!may_start_program()) return ran;
  const bool own_input = program.input_fd == -1;
  const bool own_output = program.output_fd == -1;
  const std::string out_path = own_output ? temp_path("program_out_") : "";
  const std::string err_path = program.errors_to_output ? "" : temp_path("program_err_");
  const int in_fd = own_input ? open("/dev/null", O_RDONLY | O_CLOEXEC) : program.input_fd;
  const int out_fd = own_output ? open(out_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : program.output_fd;
  const int err_fd = program.errors_to_output ? out_fd : open(err_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_TRUE(in_fd >= 0 || in_fd == closed_stream);
  EXPECT_TRUE(out_fd >= 0 || out_fd == closed_stream);
  EXPECT_GE(err_fd, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t mine;
  if (program.one_cpu && sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
  }
  std::vector<char*> argv;
  for (const std::string& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The emulator's words, "-0", argv[0] and the path, when there is one.
  std::vector<const char*> words(std::size(emulator_words) + 3 + argv.size());
  const char* file = program_call(program.path.c_str(), argv.data(), words.data(), words.size());

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (in_fd >= 0) {
      dup2(in_fd, 0);
    } else {
      close(0);
    }
    dup2(err_fd, 2);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
    } else {
      close(1);
    }
    if (!program.dir.empty() && chdir(program.dir.c_str()) != 0) _exit(127);
    signal(SIGPIPE, program.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (program.one_cpu) sched_setaffinity(0, sizeof one, &one);
    if (program.address_space != 0) {
      struct rlimit limit = {program.address_space, program.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    guard_program();
    execve(file, const_cast<char* const*>(words.data()), environ);
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "cannot fork";
  for (int fd : program.close_after_start) close(fd);
  if (pid > 0) {
    if (program.while_running) program.while_running();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ran.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    EXPECT_NE(ran.exit_status, 127) << "cannot start " << program.path;
    check_program_ended(ran.exit_status);
  }
  if (own_input) close(in_fd);
  if (own_output) {
    close(out_fd);
    ran.out = read_file(out_path);
    unlink(out_path.c_str());
  }
  if (!program.errors_to_output) {
    close(err_fd);
    ran.err = read_file(err_path);
    unlink(err_path.c_str());
  }
  return ran;
}

}  // namespace testing_support
}  // namespace unpack

#endif
