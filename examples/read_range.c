/* read_range INPUT.xz OUTPUT [OFFSET [LENGTH]]
 *
 * Writes bytes [OFFSET, OFFSET + LENGTH) of a .xz file's decoded contents
 * to OUTPUT, decoding only the blocks that the range touches (without
 * LENGTH: to the end; without OFFSET: everything). All concatenated streams
 * count, in file order. A range past the end gives what exists.
 *
 * Plain C99 over the random-access reader (unpack::seek, or
 * -lunpack_seek -lunpack_parallel -lunpack_decoder -pthread, which
 * `pkg-config --static --libs unpack` gives; the shared library holds it
 * too). The file is read with pread through its descriptor; the reader
 * walks the indexes at the file's end when it opens, and decodes blocks on
 * worker threads as it reads.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "unpack_decoder_c.h"

/* Parses a decimal number; returns 0 when text is not one. */
static int parse_u64(const char *text, uint64_t *value) {
  char *end;
  unsigned long long parsed;
  if (*text < '0' || *text > '9') return 0;
  errno = 0;
  parsed = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  *value = (uint64_t)parsed;
  return 1;
}

int main(int argc, char **argv) {
  static uint8_t buffer[1 << 20];
  unpack_seek_reader *reader = NULL;
  unpack_status status;
  uint64_t offset = 0;
  uint64_t remaining = UINT64_MAX;
  FILE *out;
  int fd;
  int failed = 0;

  if (argc < 3 || argc > 5 || (argc > 3 && !parse_u64(argv[3], &offset)) ||
      (argc > 4 && !parse_u64(argv[4], &remaining))) {
    fprintf(stderr, "usage: %s INPUT.xz OUTPUT [OFFSET [LENGTH]]\n", argv[0]);
    return 2;
  }
  fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  /* NULL options: one worker per CPU, a 64 MiB cache, a 64 MiB
   * dictionary cap. The descriptor stays ours; the reader never moves its
   * offset. */
  status = unpack_seek_open_fd(fd, NULL, &reader);
  if (status != UNPACK_OK) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
    close(fd);
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    unpack_seek_close(reader);
    close(fd);
    return 1;
  }

  /* Reading on from where the last read stopped continues the same block
   * decoder, so a long range is decoded once, while workers decode the
   * next blocks ahead. */
  while (remaining > 0) {
    size_t want = remaining < sizeof buffer ? (size_t)remaining : sizeof buffer;
    size_t done = 0;
    status = unpack_seek_read(reader, offset, buffer, want, &done);
    /* On a failure the first `done` bytes are still the file's: the
     * blocks before the damaged one, and what decoding gave of it. */
    if (fwrite(buffer, 1, done, out) != done) {
      fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
      failed = 1;
      break;
    }
    if (status != UNPACK_OK) {
      fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
      failed = 1;
      break;
    }
    if (done < want) break; /* the end of the decoded bytes */
    offset += done;
    remaining -= done;
  }
  if (fclose(out) != 0 && !failed) {
    fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
    failed = 1;
  }
  unpack_seek_close(reader);
  close(fd);
  return failed;
}
