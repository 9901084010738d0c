// The random-access reader's C interface (unpack_seek_* in
// unpack_decoder_c.h) over the guard-page harness: the read callback copies
// from a file that ends at an unreadable page, without checking anything
// itself (a read past the file's end would crash), and every read lands in
// an area that ends at an unreadable page. Built twice, like
// c_interface_test.cpp: into unit_tests against the static library, and
// into shared_library_tests against the shared one.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_harness.h"
#include "unpack_decoder_c.h"

namespace unpack {
namespace testing_support {
namespace {

// A file placed right against a guard page.
struct GuardedFile {
  explicit GuardedFile(const Bytes& bytes) : area(bytes.size()), size(bytes.size()) {
    if (size != 0) std::memcpy(area.tail(size), bytes.data(), size);
  }
  GuardedArea area;
  size_t size;
  bool fail = false;
};

int read_guarded(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  auto* f = static_cast<GuardedFile*>(context);
  if (f->fail) return -1;
  std::memcpy(buffer, f->area.tail(f->size) + offset, length);
  return 0;
}

class CSeekInterface : public ::testing::Test {
};

// Reads [offset, offset + length) into a guarded area; expects the contents.
void expect_c_range(unpack_seek_reader* r, const Bytes& contents, uint64_t offset, size_t length) {
  GuardedArea out(length);
  size_t done = 99;
  ASSERT_EQ(unpack_seek_read(r, offset, out.tail(length), length, &done), unpack_status{UNPACK_OK})
      << length << " at " << offset;
  const size_t exists = offset >= contents.size() ? 0 : std::min<size_t>(length, contents.size() - offset);
  ASSERT_EQ(done, exists) << length << " at " << offset;
  EXPECT_EQ(std::memcmp(out.tail(length), contents.data() + std::min<size_t>(offset, contents.size()), exists), 0)
      << length << " at " << offset;
}

// The sample in four blocks, and in one: tables, headers, and reads at every
// block boundary, with and without workers.
TEST_F(CSeekInterface, ReadsEveryBlockBoundary) {
  const Bytes contents = read_test_data("hostname-control.tar");
  for (const char* name : {"hostname-control-blocks.tar.xz", "hostname-control.tar.xz"}) {
    const Bytes xz = read_test_data(name);
    GuardedFile file(xz);
    for (uint32_t threads : {1u, 3u}) {
      unpack_seek_options options = {};
      options.threads = threads;
      unpack_seek_reader* r = nullptr;
      ASSERT_EQ(unpack_seek_open(read_guarded, &file, xz.size(), &options, &r), unpack_status{UNPACK_OK}) << name;
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(unpack_seek_size(r), contents.size()) << name;
      ASSERT_EQ(unpack_seek_stream_count(r), 1u) << name;
      unpack_seek_stream s;
      ASSERT_EQ(unpack_seek_stream_info(r, 0, &s), unpack_status{UNPACK_OK});
      EXPECT_EQ(s.compressed_offset, 0u);
      EXPECT_EQ(s.compressed_size, xz.size());
      EXPECT_EQ(s.uncompressed_size, contents.size());
      EXPECT_EQ(s.block_count, unpack_seek_block_count(r));
      EXPECT_EQ(s.check, 4u);
      std::vector<uint64_t> boundaries = {0, contents.size()};
      for (uint64_t k = 0; k < unpack_seek_block_count(r); ++k) {
        unpack_seek_block b;
        ASSERT_EQ(unpack_seek_block_info(r, k, &b), unpack_status{UNPACK_OK});
        EXPECT_EQ(b.stream, 0u);
        boundaries.push_back(b.uncompressed_offset);
        unpack_seek_block_header h;
        ASSERT_EQ(unpack_seek_block_header_info(r, k, &h), unpack_status{UNPACK_OK});
        EXPECT_EQ(h.filters[h.filter_count - 1], 0x21u);
        EXPECT_GE(h.dictionary_size, 4096u);
      }
      for (uint64_t p : boundaries) {
        for (size_t length : {size_t{1}, size_t{100}, size_t{5000}}) {
          expect_c_range(r, contents, p > 50 ? p - 50 : 0, length);
        }
      }
      expect_c_range(r, contents, 0, contents.size());
      expect_c_range(r, contents, contents.size() + 1, 10);
      unpack_seek_close(r);
    }
  }
}

TEST_F(CSeekInterface, StatusesAndNullArguments) {
  const Bytes xz = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes contents = read_test_data("hostname-control.tar");
  unpack_seek_reader* r = reinterpret_cast<unpack_seek_reader*>(1);
  {
    Bytes not_xz = xz;
    not_xz[0] ^= 0xFF;
    GuardedFile file(not_xz);
    EXPECT_EQ(unpack_seek_open(read_guarded, &file, not_xz.size(), nullptr, &r), unpack_status{UNPACK_BAD_FORMAT});
    EXPECT_EQ(r, nullptr);
  }
  {
    const Bytes cut(xz.begin(), xz.end() - 1);
    GuardedFile file(cut);
    EXPECT_EQ(unpack_seek_open(read_guarded, &file, cut.size(), nullptr, &r), unpack_status{UNPACK_CORRUPT_DATA});
  }
  GuardedFile file(xz);
  file.fail = true;
  EXPECT_EQ(unpack_seek_open(read_guarded, &file, xz.size(), nullptr, &r), unpack_status{UNPACK_READ_ERROR});
  file.fail = false;
  EXPECT_EQ(unpack_seek_open(nullptr, &file, xz.size(), nullptr, &r), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_open(read_guarded, &file, xz.size(), nullptr, nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_open_fd(0, nullptr, nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  ASSERT_EQ(unpack_seek_open(read_guarded, &file, xz.size(), nullptr, &r), unpack_status{UNPACK_OK});

  // A failing callback fails the read, which works again once it does.
  uint8_t buffer[64];
  size_t done = 99;
  file.fail = true;
  EXPECT_EQ(unpack_seek_read(r, 5000, buffer, sizeof buffer, &done), unpack_status{UNPACK_READ_ERROR});
  file.fail = false;
  expect_c_range(r, contents, 5000, sizeof buffer);

  // What a binding can get wrong: nothing crashes, nothing is written.
  unpack_seek_stream s;
  unpack_seek_block b;
  unpack_seek_block_header h;
  EXPECT_EQ(unpack_seek_read(r, 0, nullptr, 1, &done), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(unpack_seek_read(r, 0, buffer, 1, nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_read(nullptr, 0, buffer, 1, &done), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_read(r, 0, nullptr, 0, &done), unpack_status{UNPACK_OK});
  EXPECT_EQ(unpack_seek_stream_info(r, 1, &s), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_stream_info(r, 0, nullptr), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_block_info(r, unpack_seek_block_count(r), &b), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_block_info(nullptr, 0, &b), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_block_header_info(r, unpack_seek_block_count(r), &h), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_block_header_info(nullptr, 0, &h), unpack_status{UNPACK_BAD_BUFFERS});
  EXPECT_EQ(unpack_seek_size(nullptr), 0u);
  EXPECT_EQ(unpack_seek_stream_count(nullptr), 0u);
  EXPECT_EQ(unpack_seek_block_count(nullptr), 0u);
  unpack_seek_close(r);
  unpack_seek_close(nullptr);
}

// Over a descriptor: a regular file opens and reads (its offset untouched);
// a pipe cannot be read at random.
TEST_F(CSeekInterface, OpenFd) {
  const Bytes xz = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes contents = read_test_data("hostname-control.tar");
  char path[] = "/tmp/unpack_seek_c_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, xz.data(), xz.size()), static_cast<ssize_t>(xz.size()));
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  unpack_seek_reader* r = nullptr;
  ASSERT_EQ(unpack_seek_open_fd(fd, nullptr, &r), unpack_status{UNPACK_OK});
  expect_c_range(r, contents, 0, contents.size());
  expect_c_range(r, contents, 4000, 3000);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  unpack_seek_close(r);
  close(fd);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(unpack_seek_open_fd(pipe_fds[0], nullptr, &r), unpack_status{UNPACK_READ_ERROR});
  EXPECT_EQ(r, nullptr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace testing_support
}  // namespace unpack
