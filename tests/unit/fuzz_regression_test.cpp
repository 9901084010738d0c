// Replays every seed and every input a fuzzer ever flagged through the same
// checks the fuzz targets make, with the library as shipped (CRCs and checks
// verified). Files live in fuzz/corpus/<target>/ and fuzz/regressions/<target>/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/bcj_check.h"
#include "harness/checkpoint_check.h"
#include "harness/lzma2_check.h"
#include "harness/stream_check.h"
#ifdef UNPACK_TEST_PARALLEL
#include "harness/parallel_check.h"
#include "harness/seek_check.h"
#endif

namespace {

namespace fs = std::filesystem;

// One replay case. The name picks the directories under fuzz/corpus and fuzz/regressions and also
// ends the test's name; check returns an empty string when the input passes, otherwise text that
// the failure shows.
struct ReplayTarget {
  const char* name;
  std::string (*check)(const uint8_t*, size_t);
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const ReplayTarget& target, std::ostream* os) { *os << target.name; }

class FuzzReplay : public ::testing::TestWithParam<ReplayTarget> {
};

TEST_P(FuzzReplay, EverySeedAndRegressionInputPassesTheChecks) {
  const fs::path fuzz_dir = fs::path(UNPACK_TEST_DATA_DIR) / ".." / ".." / "fuzz";
  size_t seeds = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fuzz_dir / kind / GetParam().name;
    // directory_iterator throws on a missing path. A target without regressions is fine, while a
    // missing corpus still fails on the seed count below.
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Dot files and subdirectories are not inputs.
      if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
      std::ifstream f(entry.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
      // A failure does not end the loop, so one run reports every bad file. An empty file is
      // passed on with size 0.
      EXPECT_EQ(GetParam().check(bytes.data(), bytes.size()), "") << entry.path();
      if (std::string(kind) == "corpus") ++seeds;
    }
  }
  // Without this, a wrong path or an empty corpus would pass with nothing replayed; regression
  // files alone do not satisfy it.
  EXPECT_GT(seeds, 0u) << "no seed corpus for " << GetParam().name;
}

// stream and stream_verified share one check but replay different directories.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(ReplayTarget{"stream", unpack::fuzz::check_stream},
                                           ReplayTarget{"stream_verified",
                                                        unpack::fuzz::check_stream},
                                           ReplayTarget{"lzma2", unpack::fuzz::check_lzma2},
#ifdef UNPACK_TEST_PARALLEL
                                           ReplayTarget{"parallel", unpack::fuzz::check_parallel},
                                           ReplayTarget{"seek", unpack::fuzz::check_seek},
#endif
                                           ReplayTarget{"checkpoint", unpack::fuzz::check_checkpoint},
                                           ReplayTarget{"bcj", unpack::fuzz::check_bcj}),
                         [](const ::testing::TestParamInfo<ReplayTarget>& info) {
                           // Test name suffixes must be unique and hold only letters, digits and
                           // underscores, so target names must too.
                           return std::string(info.param.name);
                         });

}  // namespace
