// unpack-files: the output's name, its temporary file, its metadata and its
// rename into place. The temporary file's name is kept where the signal
// handler can reach it, in static storage, and is set and cleared with the
// cleanup signals blocked, so a signal never removes anything else.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace unpack_files {

namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

char temp_path[PATH_MAX + 32];
volatile sig_atomic_t temp_active = 0;

extern "C" void remove_temp_and_die(int signal_number) {
  if (temp_active) unlink(temp_path);
  // SA_RESETHAND has put the default action back, and SA_NODEFER lets the
  // signal through at once: the program ends as that signal ends it.
  raise(signal_number);
}

// Blocks the cleanup signals for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanup_signals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

bool ends_with(const char* name, size_t length, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(name + length - n, suffix, n) == 0;
}

// Makes the directory entry of a renamed file durable.
void sync_directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char directory[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof directory) return;
    std::memcpy(directory, path, n);
    directory[n] = '\0';
  }
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// rename without replacing: renameat2's RENAME_NOREPLACE where the file
// system has it, else a hard link (which never replaces) and an unlink.
bool rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from, to) != 0) return false;
  unlink(from);
  return true;
}

}  // namespace

char* output_name(const char* input) {
  const size_t length = std::strlen(input);
  const char* slash = std::strrchr(input, '/');
  const size_t base = slash == nullptr ? 0 : static_cast<size_t>(slash - input) + 1;
  const char* suffix = nullptr;
  const char* replacement = "";
  if (ends_with(input, length, ".xz")) {
    suffix = ".xz";
  } else if (ends_with(input, length, ".txz")) {
    suffix = ".txz";
    replacement = ".tar";
  } else {
    return nullptr;
  }
  const size_t stem = length - std::strlen(suffix);
  if (stem <= base) return nullptr;  // ".xz" alone: no name before the suffix
  char* out = static_cast<char*>(std::malloc(stem + std::strlen(replacement) + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, input, stem);
  std::strcpy(out + stem, replacement);
  return out;
}

void install_signal_cleanup() {
  for (int s : cleanup_signals) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_temp_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(s, &action, nullptr);
  }
}

bool OutputFile::create(const char* target) {
  const char* slash = std::strrchr(target, '/');
  const size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
  static const char name[] = ".unpack-files-XXXXXX";
  if (directory + sizeof name > sizeof temp_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  const size_t target_length = std::strlen(target);
  target_ = static_cast<char*>(std::malloc(target_length + 1));
  if (target_ == nullptr) return false;
  std::memcpy(target_, target, target_length + 1);
  SignalsBlocked blocked;
  std::memcpy(temp_path, target, directory);
  std::memcpy(temp_path + directory, name, sizeof name);
  fd_ = mkostemp(temp_path, O_CLOEXEC);
  if (fd_ < 0) return false;
  temp_active = 1;
  return true;
}

bool OutputFile::commit(const struct stat& input, bool replace, bool durable) {
  // The owner, then the group alone; where either cannot be kept, no
  // set-ID bit, and the group gets no more than others.
  mode_t mode = input.st_mode & 07777;
  if (fchown(fd_, input.st_uid, input.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (fchown(fd_, static_cast<uid_t>(-1), input.st_gid) != 0) {
      mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
      mode |= (mode & S_IRWXO) << 3;
    }
  }
  const struct timespec times[2] = {input.st_atim, input.st_mtim};
  bool done = fchmod(fd_, mode) == 0 && futimens(fd_, times) == 0 && (!durable || fsync(fd_) == 0);
  int error = errno;
  if (close(fd_) != 0 && done) {
    done = false;
    error = errno;
  }
  fd_ = -1;
  if (done) {
    SignalsBlocked blocked;
    done = replace ? rename(temp_path, target_) == 0 : rename_no_replace(temp_path, target_);
    error = errno;
    if (done) temp_active = 0;
  }
  if (!done) {
    discard();
    errno = error;
    return false;
  }
  if (durable) sync_directory_of(target_);
  std::free(target_);
  target_ = nullptr;
  return true;
}

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  {
    SignalsBlocked blocked;
    if (temp_active) unlink(temp_path);
    temp_active = 0;
  }
  std::free(target_);
  target_ = nullptr;
}

}  // namespace unpack_files
