// libFuzzer target: the raw LZMA2 chunk decoder, split into fuzz-chosen
// pieces and checked against large pieces and SingleCall
// (harness/lzma2_check.h).
#include <cstdio>
#include <cstdlib>

#include "harness/lzma2_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_lzma2(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "lzma2 check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
