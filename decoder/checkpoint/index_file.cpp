// Building an index from a file on disk into a file on disk: the .xz file
// read with pread, the index written to a new temporary file beside its
// destination and renamed over it once it is complete and on disk.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "unpack_checkpoint.h"

namespace unpack {

namespace {

bool pread_all(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const int fd = *static_cast<const int*>(context);
  while (length > 0) {
    const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A temporary file next to `path`, made with O_EXCL (never an existing file
// or a link), with the permissions a new file gets; its name in `name`.
int create_temporary(const char* path, char* name, size_t capacity) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const int n = snprintf(name, capacity, "%s.tmp.%ld.%u", path, static_cast<long>(getpid()), attempt);
    if (n < 0 || static_cast<size_t>(n) >= capacity) return -1;
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

DecodeStatus build_checkpoint_file(const char* xz_path, const char* index_path,
                                   const CheckpointOptions& options, CheckpointProgress progress,
                                   void* progress_context, CheckpointReport* report) {
  if (xz_path == nullptr || index_path == nullptr) return DecodeStatus::BadBuffers;
  int fd = open(xz_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DecodeStatus::ReadError;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return DecodeStatus::ReadError;
  }
  uint8_t* index = nullptr;
  size_t index_size = 0;
  DecodeStatus s = build_checkpoint_index(pread_all, &fd, static_cast<uint64_t>(st.st_size), options, progress,
                                          progress_context, &index, &index_size, report);
  close(fd);
  if (s != DecodeStatus::Ok) return s;

  const size_t name_capacity = std::strlen(index_path) + 32;
  char* name = static_cast<char*>(std::malloc(name_capacity));
  if (name == nullptr) {
    free_checkpoint_index(index);
    return DecodeStatus::OutOfMemory;
  }
  s = DecodeStatus::WriteError;
  const int out = create_temporary(index_path, name, name_capacity);
  if (out >= 0) {
    const bool written = write_all(out, index, index_size) && fsync(out) == 0;
    if (close(out) == 0 && written && rename(name, index_path) == 0) {
      s = DecodeStatus::Ok;
    } else {
      unlink(name);
    }
  }
  std::free(name);
  free_checkpoint_index(index);
  return s;
}

}  // namespace unpack
