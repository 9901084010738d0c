// Starting this build's programs from the tests. A build for another
// architecture runs its tests under the emulator that CMake names for it
// (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user), which the build passes here as
// UNPACK_TEST_EMULATOR, a list of quoted words. The kernel cannot start the
// target's programs by itself, so a test starts them through the emulator
// too, passing argv[0] on with qemu's -0.
#ifndef UNPACK_TESTS_EMULATOR_H
#define UNPACK_TESTS_EMULATOR_H

#include <unistd.h>

#include <cstddef>
#include <string>

namespace unpack {
namespace testing_support {

#ifdef UNPACK_TEST_EMULATOR
inline constexpr const char* emulator_words[] = {UNPACK_TEST_EMULATOR, nullptr};
#else
inline constexpr const char* emulator_words[] = {nullptr};
#endif

// qemu-user runs the program in its own process: the address-space limit
// that a test sets is not applied to the program (qemu accepts it and
// ignores it, since it would bound qemu's own memory).
inline constexpr bool under_emulator = emulator_words[0] != nullptr;
inline constexpr const char limits_not_applied[] =
    "the emulator does not apply address-space limits to the program it runs";

// Writes into `words` (room for `room` pointers) the null-terminated argument
// vector that starts the program at `path` with `argv` (argv[0] first), and
// returns the file to execute with it: `path` itself, or the emulator. Null
// when the words do not fit. Allocates nothing, so a child may call it
// between fork and exec.
inline const char* program_call(const char* path, char* const argv[], const char** words,
                                size_t room) {
  size_t n = 0;
  auto put = [&](const char* word) {
    if (n < room) words[n] = word;
    ++n;
  };
  size_t first_argument = 0;
  if (under_emulator) {
    for (size_t i = 0; emulator_words[i] != nullptr; ++i) put(emulator_words[i]);
    if (argv[0] != nullptr) {
      put("-0");
      put(argv[0]);
      first_argument = 1;
    }
    put(path);
  }
  for (size_t i = first_argument; argv[i] != nullptr; ++i) put(argv[i]);
  put(nullptr);
  if (n > room) return nullptr;
  return under_emulator ? emulator_words[0] : path;
}

// execve() for a program of this build, for a child between fork and exec;
// returns only when the program cannot be started.
inline void exec_program(const char* path, char* const argv[], char* const envp[]) {
  const char* words[64];
  const char* file = program_call(path, argv, words, sizeof words / sizeof words[0]);
  if (file != nullptr) execve(file, const_cast<char* const*>(words), envp);
}

// The start of a shell command that runs the program at `path`: the path, or
// the emulator's words and the path, each quoted for the shell.
inline std::string shell_command(const std::string& path) {
  auto quoted = [](const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string command;
  for (size_t i = 0; emulator_words[i] != nullptr; ++i) command += quoted(emulator_words[i]) + " ";
  return command + quoted(path);
}

}  // namespace testing_support
}  // namespace unpack

#endif
