// libFuzzer target: the branch converters, encoding then decoding through
// the filter stage in fuzz-chosen pieces (harness/bcj_check.h).
#include <cstdio>
#include <cstdlib>

#include "harness/bcj_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_bcj(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "bcj check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
