// libFuzzer target: the random-access reader against the streaming decoder,
// with fuzz-chosen file bytes, reads, threads and memory budgets
// (harness/seek_check.h).
#include <cstdio>
#include <cstdlib>

#include "harness/seek_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_seek(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "seek check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
