// libFuzzer target: the checkpoint index reader and the stretch decoder over
// fuzz-chosen index and file bytes, against the file's own blocks
// (harness/checkpoint_check.h).
#include <cstdio>
#include <cstdlib>

#include "harness/checkpoint_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_checkpoint(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "checkpoint check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
