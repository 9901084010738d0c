// End-to-end tests of the permit program: each case lays out files in a
// fresh folder, runs the real binary there and checks its exit status, that
// it printed nothing, and the modes it left behind.
//
// The suite may run as root, where permission-denied cannot be provoked;
// every failure case here fails for reasons that hold for root too.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

extern char** environ;

namespace unpack {
namespace {

const std::string permit_path = std::string(UNPACK_BIN_DIR) + "/permit";

// Builds one scratch folder per case and removes it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "permit_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // The cases create one level of entries at most.
  ~ScratchDir() {
    if (path_.empty()) return;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = path_ + "/" + name;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void make_file(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // chmod: the umask does not apply
}

void make_dir(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Mode bits, set-user-ID, set-group-ID and sticky included, of what the
// path names after links are followed; -1 when it does not exist.
int mode_of(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

struct Result {
  int exit_status = -1;
  std::string output;  // standard output and standard error together
};

// Runs permit inside `dir` with the given arguments (program name excluded).
Result run_permit(const std::string& dir, const std::vector<std::string>& args) {
  testing_support::Program program = testing_support::program_in(dir, permit_path, "permit", args);
  program.errors_to_output = true;
  const testing_support::Ran ran = testing_support::run_program(program);
  return {ran.exit_status, ran.out};
}

struct PermitCase {
  const char* name;
  void (*setup)(const ScratchDir& dir);
  std::vector<std::string> args;  // relative to the scratch folder
  int exit_status;
  std::vector<std::pair<std::string, int>> modes_after;  // -1: does not exist
};

void PrintTo(const PermitCase& c, std::ostream* os) { *os << c.name; }

class PermitTest : public ::testing::TestWithParam<PermitCase> {};

TEST_P(PermitTest, ExitStatusAndModes) {
  const PermitCase& c = GetParam();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  c.setup(dir);
  if (HasFatalFailure()) return;

  Result result = run_permit(dir.path(), c.args);
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.output, "") << "permit prints nothing";
  for (const auto& [name, mode] : c.modes_after) {
    int actual = mode_of(dir / name);
    EXPECT_EQ(actual, mode) << name << ": mode 0" << std::oct << actual << ", expected 0" << mode;
  }
}

void two_files(const ScratchDir& dir) {
  make_file(dir / "a", 0644);
  make_file(dir / "b", 0600);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermitTest,
    ::testing::Values(
        PermitCase{"NoArgument", two_files, {}, 1, {{"a", 0644}, {"b", 0600}}},
        PermitCase{"TwoExistingFiles", two_files, {"a", "b"}, 1, {{"a", 0644}, {"b", 0600}}},
        PermitCase{"ThreeArguments", two_files, {"a", "a", "a"}, 1, {{"a", 0644}}},
        PermitCase{"PlainFile", two_files, {"a"}, 0, {{"a", 0777}, {"b", 0600}}},
        PermitCase{"SetUserIdCleared", [](const ScratchDir& d) { make_file(d / "tool", 04755); }, {"tool"}, 0,
                   {{"tool", 0777}}},
        PermitCase{"Directory", [](const ScratchDir& d) { make_dir(d / "dir", 01700); }, {"dir"}, 0,
                   {{"dir", 0777}}},
        PermitCase{"OptionLikeName", [](const ScratchDir& d) { make_file(d / "--help", 0600); }, {"--help"}, 0,
                   {{"--help", 0777}}},
        PermitCase{"EmptyString", two_files, {""}, 255, {{"a", 0644}}},
        PermitCase{"MissingPath", two_files, {"missing"}, 255, {{"missing", -1}}},
        PermitCase{"PathThroughAFile", two_files, {"a/x"}, 255, {{"a", 0644}}},
        PermitCase{"SymbolicLink",
                   [](const ScratchDir& d) {
                     make_file(d / "target", 0600);
                     ASSERT_EQ(symlink("target", (d / "link").c_str()), 0);
                   },
                   {"link"}, 0, {{"target", 0777}}},
        PermitCase{"DanglingLink",
                   [](const ScratchDir& d) { ASSERT_EQ(symlink("nowhere", (d / "link").c_str()), 0); }, {"link"},
                   255, {{"nowhere", -1}}}),
    [](const ::testing::TestParamInfo<PermitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace unpack
