// libFuzzer target: the stream decoder, three calling disciplines checked
// against each other (harness/stream_check.h). Built twice: against the
// library with CRC and check verification skipped, and against the library
// as shipped.
#include <cstdio>
#include <cstdlib>

#include "harness/stream_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string fault = unpack::fuzz::check_stream(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "stream check failed: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
