// libFuzzer target: the block-parallel decoder against the serial one, with
// 1 to 4 threads, budgets from the default down to nothing held, and
// fuzz-chosen pieces (harness/parallel_check.h).
#include <cstdio>
#include <cstdlib>

#include "harness/parallel_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_parallel(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "parallel check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
