// Checkpoint indexes in the programs: finding FILE.ckpt, the warnings when
// it cannot be used, and unpack-seek --checkpoint (progress on a terminal,
// the refusal to overwrite another file's index, and the report).
#include "checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listing.h"
#include "unpack_checkpoint.h"

namespace unpack_seek_tool {

namespace {

using unpack::CheckpointStatus;
using unpack::DecodeStatus;
using unpack::SeekReader;

// Names a file's index by adding .ckpt, hands it to a reader when it exists, and builds such
// indexes. use_index_beside comes before the reading and warn_set_aside after it. build_indexes
// picks each path and calls build_one, which asks may_replace before anything is written and turns
// the outcome into a report or a warning. Warnings flush standard output first, so they follow the
// reports already printed there. Paths from index_path_of are heap memory that the calling
// function frees.
void print_warning(const char* program, const char* name, const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program);
  print_name(stderr, name);
  std::fprintf(stderr, ": %s\n", message);
}

// Any failure of stat counts as absent, including a directory that may not be searched. Links are
// followed, so a dangling one is absent too.
bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Progress on a terminal: the share of the file decoded, at most a hundred
// times a build.
struct Progress {
  const char* name;
  // The percentage last drawn; -1 before the first call, so that even 0 % is drawn.
  int shown;
};

bool show_progress(void* context, uint64_t done, uint64_t total) {
  auto& p = *static_cast<Progress*>(context);
  // Rounded down, so 999 of 1000 shows 99 and 100 appears only at the end. An empty total counts
  // as complete, which avoids dividing by zero.
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  if (percent != p.shown) {
    p.shown = percent;
    std::fputs("\runpack-seek: ", stderr);
    print_name(stderr, p.name);
    std::fprintf(stderr, ": indexing %3d %%", percent);
    std::fflush(stderr);
  }
  return true;
}

// Whether `index` may be replaced by FILE's index: it is FILE's (or a
// damaged or unknown one); not when it is another file's, or no index.
// problem tells why not.
bool may_replace(const char* name, const char* index, const char*& problem) {
  problem = nullptr;
  if (!exists(index)) return true;
  // O_NONBLOCK keeps a named pipe from waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;  // the build tells what is wrong with FILE
  SeekReader* reader = nullptr;
  unpack::SeekOptions options = {};
  options.threads = 1;
  const DecodeStatus opened = SeekReader::open_fd(fd, options, &reader);
  // Replacing is the default: an index that is damaged, of a later version or unreadable does not
  // stop the build, nor does a FILE that the reader cannot open.
  bool replace = true;
  if (opened == DecodeStatus::Ok) {
    // Trying the index on a reader of FILE is the test of ownership; nothing is decoded here for
    // output.
    const CheckpointStatus s = reader->use_checkpoint_file(index);
    if (s == CheckpointStatus::OtherFile) {
      problem = "is the index of another file (or of this one before it changed); not replaced (--force replaces it)";
      replace = false;
    } else if (s == CheckpointStatus::NotAnIndex) {
      problem = "exists and is not a checkpoint index; not replaced (--force replaces it)";
      replace = false;
    }
  }
  // The reader goes before the descriptor it was opened on.
  SeekReader::close(reader);
  close(fd);
  return replace;
}

int build_one(const char* name, const char* index, const BuildSettings& settings) {
  const char* problem = nullptr;
  // With force the index is not examined at all. Whenever may_replace returns false it has set
  // problem, so the warning has a text.
  if (!settings.force && !may_replace(name, index, problem)) {
    print_warning("unpack-seek", index, problem);
    return 1;
  }
  unpack::CheckpointOptions options = {};
  options.budget_percent = settings.budget_percent;
  options.every = settings.every;
  Progress progress = {name, -1};
  const bool terminal = isatty(STDERR_FILENO) != 0;
  unpack::CheckpointReport report = {};
  // Without a terminal there is no callback, so logs get no carriage returns.
  const DecodeStatus s = unpack::build_checkpoint_file(name, index, options, terminal ? show_progress : nullptr,
                                                       &progress, &report);
  // Erases the progress line, so the report or warning starts on a clean one.
  if (terminal) std::fputs("\r\033[K", stderr);
  if (s != DecodeStatus::Ok) {
    const char* message = status_message(s);
    // A missing FILE gets the system's own wording instead of a general read error.
    if (s == DecodeStatus::ReadError && !exists(name)) message = std::strerror(ENOENT);
    // A failed write concerns the index, so that is the name blamed; other failures name FILE.
    print_warning("unpack-seek", s == DecodeStatus::WriteError ? index : name, message);
    return 1;
  }
  print_name(stdout, index);
  // An index of 2048 bytes for a file of 1048576 gives 0.20 %.
  const double share = report.xz_size == 0 ? 0.0 : 100.0 * static_cast<double>(report.index_size) / report.xz_size;
  std::printf(": %" PRIu64 " checkpoint%s in %" PRIu64 " of %" PRIu64 " block%s, %" PRIu64
              " bytes (%.2f %% of the file), stretches of at most %" PRIu64 " bytes\n",
              report.checkpoints, report.checkpoints == 1 ? "" : "s", report.blocks_with_checkpoints, report.blocks,
              report.blocks == 1 ? "" : "s", report.index_size, share, report.largest_stretch);
  return 0;
}

}  // namespace

char* index_path_of(const char* name) {
  const size_t n = std::strlen(name);
  // Five characters of suffix and the terminating null: "a.xz" takes 10 bytes. The second copy
  // brings the null along.
  char* path = static_cast<char*>(std::malloc(n + 6));
  if (path == nullptr) return nullptr;
  std::memcpy(path, name, n);
  std::memcpy(path + n, ".ckpt", 6);
  return path;
}

const char* checkpoint_problem(CheckpointStatus status) {
  switch (status) {
    case CheckpointStatus::Used:
      return "used";
    case CheckpointStatus::NotAnIndex:
      return "not a checkpoint index";
    case CheckpointStatus::NewerVersion:
      return "a checkpoint index of a later format version";
    case CheckpointStatus::Damaged:
      return "a damaged checkpoint index";
    case CheckpointStatus::OtherFile:
      return "does not match the file (another file's index, or this one's before it changed)";
    case CheckpointStatus::OutOfMemory:
      return "Cannot allocate memory";
    // Shares the text after the switch with any value not listed here.
    case CheckpointStatus::ReadError:
      break;
  }
  return "cannot be read";
}

bool has_index_beside(const char* name) {
  if (std::strcmp(name, "-") == 0) return false;
  char* index = index_path_of(name);
  const bool found = index != nullptr && exists(index);
  std::free(index);
  return found;
}

IndexBeside use_index_beside(const char* program, const char* name, SeekReader& reader, bool quiet) {
  if (std::strcmp(name, "-") == 0) return IndexBeside::None;
  char* index = index_path_of(name);
  // Running out of memory for the path counts as having no index, so reading goes on without one.
  if (index == nullptr || !exists(index)) {
    std::free(index);
    return IndexBeside::None;
  }
  const CheckpointStatus s = reader.use_checkpoint_file(index);
  // quiet silences the warning only; the caller still gets NotUsed.
  if (s != CheckpointStatus::Used && !quiet) {
    char message[160];
    std::snprintf(message, sizeof message, "warning: %s; not used", checkpoint_problem(s));
    print_warning(program, index, message);
  }
  std::free(index);
  return s == CheckpointStatus::Used ? IndexBeside::Used : IndexBeside::NotUsed;
}

bool warn_set_aside(const char* program, const char* name, const SeekReader& reader, bool quiet) {
  const uint64_t n = reader.checkpoints_set_aside();
  if (n == 0) return false;
  // The result is the same as when the warning is printed, so a quiet caller can still act on it.
  if (quiet) return true;
  char* index = index_path_of(name);
  char message[160];
  std::snprintf(message, sizeof message, "warning: does not match %" PRIu64 " block%s of the file; read without it",
                n, n == 1 ? "" : "s");
  // Falls back to the file's own name when there was no memory for the index path.
  print_warning(program, index != nullptr ? index : name, message);
  std::free(index);
  return true;
}

int build_indexes(char** names, int count, const BuildSettings& settings) {
  int status = 0;
  for (int i = 0; i < count; ++i) {
    // Stays null when an output path was given, so the free below never touches the caller's
    // string.
    char* index = settings.output != nullptr ? nullptr : index_path_of(names[i]);
    const char* path = settings.output != nullptr ? settings.output : index;
    if (path == nullptr) {
      print_warning("unpack-seek", names[i], status_message(DecodeStatus::OutOfMemory));
      status = 1;
      continue;
    }
    // One failure does not stop the rest; it only makes the final status 1.
    if (build_one(names[i], path, settings) != 0) status = 1;
    std::free(index);
  }
  std::fflush(stdout);
  return status;
}

}  // namespace unpack_seek_tool
