// unpack-seek --checkpoint and the programs' use of FILE.ckpt: the index is
// written (or to --output), refused over another file's index unless
// --force, listed by --list, used by ranges with output identical to a
// streaming decode, set aside with a warning when it does not match (and
// ignored with --no-checkpoint). unpack-files' use of it is tested with its
// other cases (cli_files_test).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "checkpoint_samples.h"
#include "file_io.h"
#include "program_run.h"

namespace unpack {
namespace {

using namespace checkpoint_samples;
using testing_support::read_file;
using testing_support::write_file;

// Runs the real unpack-seek in a temporary folder and compares its exit status, output and
// messages with what is expected. The fixture makes a new folder for each test, holding one.xz and
// three.xz, and keeps the decoded contents of one.xz as the reference for reads. Within a test the
// order of runs matters: the index that one run leaves on disk is what the later runs find, refuse
// or replace.
const std::string bin_dir = UNPACK_BIN_DIR;

class CliCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/unpack_checkpoint_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const Sample& s = x86_8mib();
    write_file(dir_ + "/one.xz", std::string(s.xz.begin(), s.xz.end()));
    // Decoded without any index, so a wrong checkpoint cannot spoil both sides of the comparisons.
    const Bytes whole = streaming_decode(s.xz);
    contents_.assign(whole.begin(), whole.end());
    const Sample& t = three_blocks();
    write_file(dir_ + "/three.xz", std::string(t.xz.begin(), t.xz.end()));
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // Runs the program inside dir_, which is why the tests pass bare names such as "one.xz" and
  // expect the same bare names in messages.
  testing_support::Ran run(const char* program, const std::vector<std::string>& args) {
    return testing_support::run_program(testing_support::program_in(dir_, bin_dir + "/" + program, program, args));
  }
  bool exists(const std::string& name) {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  std::string dir_;
  // Belongs to one.xz only; three.xz serves as the other file whose index must not be accepted.
  std::string contents_;
};

TEST_F(CliCheckpointTest, BuildsListsAndReadsThroughTheIndex) {
  auto r = run("unpack-seek", {"--checkpoint", "--every", "2M", "one.xz"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("one.xz.ckpt: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" checkpoints in 1 of 1 block, "), std::string::npos) << r.out;
  ASSERT_TRUE(exists("one.xz.ckpt"));

  r = run("unpack-seek", {"--list", "one.xz"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("  Checkpoints: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    Checkpoint  Block  Uncomp. file offset  File offset  Index bytes\n"), std::string::npos);
  r = run("unpack-seek", {"--list", "--json", "one.xz"});
  EXPECT_NE(r.out.find(",\"checkpoints\":{\"index_size\":"), std::string::npos) << r.out;
  // The index is still on disk here, so the missing section comes from the option alone.
  r = run("unpack-seek", {"--list", "--no-checkpoint", "one.xz"});
  EXPECT_EQ(r.out.find("Checkpoints"), std::string::npos) << r.out;

  r = run("unpack-seek", {"one.xz"});
  // An index that is set aside causes a warning, so an empty standard error shows that this one
  // was accepted.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == contents_);
  // The arguments are an offset and a length: this reads bytes 9000000 to 10499999, the same pair
  // that substr takes.
  r = run("unpack-seek", {"one.xz", "9000000", "1500000"});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == contents_.substr(9000000, 1500000));
  r = run("unpack-seek", {"--no-checkpoint", "one.xz", "77", "1000"});
  EXPECT_TRUE(r.out == contents_.substr(77, 1000));

  // Through --output, and over the index of another file: refused, unless
  // --force.
  r = run("unpack-seek", {"--checkpoint", "--every", "1M", "--output", "three.ckpt", "three.xz"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Kept to show that the refused run leaves the existing index unchanged, byte for byte.
  const std::string three_index = read_file(dir_ + "/three.ckpt");
  r = run("unpack-seek", {"--checkpoint", "--output", "three.ckpt", "one.xz"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "unpack-seek: three.ckpt: is the index of another file (or of this one before it changed); "
            "not replaced (--force replaces it)\n");
  EXPECT_TRUE(read_file(dir_ + "/three.ckpt") == three_index);
  r = run("unpack-seek", {"--checkpoint", "--force", "--output", "three.ckpt", "one.xz"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Shows only that the index was replaced, not that the new one is right.
  EXPECT_FALSE(read_file(dir_ + "/three.ckpt") == three_index);
}

TEST_F(CliCheckpointTest, AnIndexThatDoesNotMatchIsAWarning) {
  write_file(dir_ + "/one.xz.ckpt", "not an index at all");
  auto r = run("unpack-seek", {"one.xz", "100", "50"});
  // A bad index costs a read nothing but the warning: the output is right and the status stays 0.
  // Building over it is an error with status 1.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out == contents_.substr(100, 50));
  EXPECT_EQ(r.err, "unpack-seek: one.xz.ckpt: warning: not a checkpoint index; not used\n");
  r = run("unpack-seek", {"--checkpoint", "one.xz"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "unpack-seek: one.xz.ckpt: exists and is not a checkpoint index; not replaced (--force replaces it)\n");

  // Another file's index beside it.
  ASSERT_EQ(run("unpack-seek", {"--checkpoint", "--every", "1M", "--output", "one.xz.ckpt", "--force", "three.xz"})
                .exit_status,
            0);
  // one.xz.ckpt is now a well-formed index, but made from three.xz, so the message differs from
  // the one for a file that is no index.
  r = run("unpack-seek", {"--list", "one.xz"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err,
            "unpack-seek: one.xz.ckpt: warning: does not match the file (another file's index, or this one's "
            "before it changed); not used\n");
  r = run("unpack-seek", {"--no-checkpoint", "one.xz", "0", "10"});
  EXPECT_EQ(r.err, "");

  // Each row breaks one rule of the options. The message is the middle of the expected text,
  // between the program's name and the help hint.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } usage[] = {
      {{"--budget", "5", "one.xz"}, "--budget, --every, --output and --force go with --checkpoint"},
      {{"--checkpoint", "--budget", "5", "--every", "2M", "one.xz"}, "--budget and --every do not go together"},
      {{"--checkpoint", "--budget", "0", "one.xz"}, "invalid PERCENT '0'"},
      {{"--checkpoint", "--every", "512K", "one.xz"}, "invalid SIZE (at least 1M) '512K'"},
      {{"--checkpoint", "--output", "x", "one.xz", "three.xz"}, "--output goes with one FILE"},
      {{"--checkpoint"}, "--checkpoint needs at least one FILE"},
  };
  for (const auto& u : usage) {
    r = run("unpack-seek", u.args);
    EXPECT_EQ(r.exit_status, 1);
    // Compares the whole of standard error: "--budget 0" must give "unpack-seek: invalid PERCENT
    // '0'", the help hint and nothing more.
    EXPECT_EQ(r.err, std::string("unpack-seek: ") + u.message + "\nTry 'unpack-seek --help'.\n");
  }
}

}  // namespace
}  // namespace unpack
