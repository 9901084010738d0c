// A hang guard for the programs that the tests start. A fault in the decoder
// can make unpack spin for ever (a decoder that never reports NoProgress on
// input that ends early, a call that never returns); the test must fail,
// not wait for CTest's timeout. Wall-clock time, and generous: every run
// takes well under a second, a few seconds under the sanitizers on a loaded
// machine, ten times longer under an emulator. Once a run of a test has
// hung, that test starts no more runs: each would hang as long.
#ifndef UNPACK_TESTS_PROGRAM_GUARD_H
#define UNPACK_TESTS_PROGRAM_GUARD_H

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator.h"

namespace unpack {
namespace testing_support {

constexpr unsigned program_hang_guard_seconds = under_emulator ? 600 : 60;

// In the child between fork and exec: SIGALRM ends the program after the
// guard's time (an alarm survives exec).
inline void guard_program() { alarm(program_hang_guard_seconds); }

inline const ::testing::TestInfo*& test_with_a_hung_program() {
  static const ::testing::TestInfo* test = nullptr;
  return test;
}

// Before a run: false, with a failure, when an earlier run of this test hung.
inline bool may_start_program() {
  if (test_with_a_hung_program() != ::testing::UnitTest::GetInstance()->current_test_info()) return true;
  ADD_FAILURE() << "not run: an earlier run of this test hung";
  return false;
}

// After a run, with its exit status (-signal when a signal ended it).
inline void check_program_ended(int exit_status) {
  if (exit_status != -SIGALRM) return;
  ADD_FAILURE() << "the program hung: stopped after " << program_hang_guard_seconds << " s";
  test_with_a_hung_program() = ::testing::UnitTest::GetInstance()->current_test_info();
}

}  // namespace testing_support
}  // namespace unpack

#endif
