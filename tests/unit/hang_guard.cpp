// A hang guard for the test program. Decode loops end on their own after a
// few calls without progress, but a fault inside the decoder can keep one
// run call from ever returning (an unsupported dictionary size taken for a
// zero-byte window, an unknown filter accepted), and then only a clock ends
// the test. A test that has used more than budget_seconds of
// processor time is stopped with its name on standard error, long before
// CTest's own timeout. Processor time, not wall-clock time: a loaded machine
// does not trip it, and a test waiting for a program it started uses none
// (those programs carry a guard of their own). The slowest test takes about
// 20 s under the sanitizers, but for the parallel layer's, and ten times
// longer than natively under an emulator (a build for another architecture).
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "emulator.h"

namespace {

// Sanitizer builds run several times slower, and the parallel layer's tests
// spend the processor time of all their threads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long test_cpu_budget_seconds = 600;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long test_cpu_budget_seconds = 600;
#else
constexpr long test_cpu_budget_seconds = 120;
#endif
#else
constexpr long test_cpu_budget_seconds = 120;
#endif

constexpr long budget_seconds =
    unpack::testing_support::under_emulator ? 10 * test_cpu_budget_seconds : test_cpu_budget_seconds;

char running_test[512];

void stop_the_test(int) {
  // Only async-signal-safe calls here.
  const char before[] = "\nhang guard: ";
  const char after[] = " used more than its processor time budget; stopped\n";
  ssize_t ignored = write(2, before, sizeof before - 1);
  ignored = write(2, running_test, std::strlen(running_test));
  ignored = write(2, after, sizeof after - 1);
  (void)ignored;
  std::abort();
}

void arm(long seconds) {
  itimerval timer = {};
  timer.it_value.tv_sec = seconds;
  setitimer(ITIMER_PROF, &timer, nullptr);
}

class HangGuard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::snprintf(running_test, sizeof running_test, "%s.%s", test.test_suite_name(), test.name());
    std::signal(SIGPROF, stop_the_test);
    arm(budget_seconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { arm(0); }
};

// Registered before main runs the tests; GoogleTest owns and deletes it.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangGuard);
  return true;
}();

}  // namespace
