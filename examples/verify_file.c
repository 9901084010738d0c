/* verify_file INPUT.xz [OUTPUT]
 *
 * Lists a .xz file's streams and blocks from its indexes, without decoding
 * (the random-access reader), then decodes every stream on every CPU (the
 * block-parallel decoder), which verifies its checks and matches its
 * blocks against its index; with OUTPUT, writes the decoded bytes there.
 * Exits 0 when every stream decoded and verified, 1 otherwise.
 *
 * Plain C99 over both layers above the streaming decoder. One line links
 * it, shared or static:
 *   cc verify_file.c $(pkg-config --cflags --libs unpack)
 *   cc verify_file.c $(pkg-config --cflags unpack) \
 *      -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
 * or, with CMake, unpack::unpack_shared or unpack::unpack.
 *
 * Numbering as unpack-seek --list shows it: streams and blocks from 1 (the
 * library's indexes plus one); block offsets within their stream.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

#include "unpack_decoder_c.h"

/* Where a stream lies in the file, for the parallel decoder's reads. */
struct stream_place {
  int fd;
  uint64_t start; /* file offset of its Stream Header */
  uint64_t size;
};

/* The decoder asks for bytes ahead of what it has been given, at stream
 * offsets (from the stream's first byte): with them it decodes a stream of
 * one block without reading all of it ahead. */
static int peek_stream(void *context, uint64_t offset, uint8_t *byte) {
  const struct stream_place *place = context;
  if (offset >= place->size) return 0;
  return pread(place->fd, byte, 1, (off_t)(place->start + offset)) == 1;
}

/* Prints the streams and blocks; returns UNPACK_OK or the status of a
 * block header that could not be read. */
static unpack_status list_file(unpack_seek_reader *reader) {
  uint64_t i, k;
  printf("%" PRIu64 " stream(s), %" PRIu64 " block(s), %" PRIu64 " bytes uncompressed\n",
         unpack_seek_stream_count(reader), unpack_seek_block_count(reader), unpack_seek_size(reader));
  for (i = 0; i < unpack_seek_stream_count(reader); ++i) {
    unpack_seek_stream s;
    unpack_seek_stream_info(reader, i, &s);
    printf("stream %" PRIu64 ": at %" PRIu64 ", %" PRIu64 " -> %" PRIu64 " bytes, check %s\n", i + 1,
           s.compressed_offset, s.compressed_size, s.uncompressed_size, unpack_check_name(s.check));
    for (k = s.first_block; k < s.first_block + s.block_count; ++k) {
      unpack_seek_block b;
      unpack_seek_block_header h;
      unpack_status status;
      unpack_seek_block_info(reader, k, &b);
      status = unpack_seek_block_header_info(reader, k, &h);
      if (status != UNPACK_OK) return status;
      printf("  block %" PRIu64 ": at %" PRIu64 ", %" PRIu64 " -> %" PRIu64 " bytes, %s%s%s\n", k + 1,
             b.compressed_offset - s.compressed_offset, b.unpadded_size, b.uncompressed_size,
             unpack_filter_name(h.filters[0]), h.filter_count == 2 ? " + " : "",
             h.filter_count == 2 ? unpack_filter_name(h.filters[1]) : "");
    }
  }
  return UNPACK_OK;
}

/* Decodes one stream with the parallel decoder, reading it with pread and
 * writing it to out (when not NULL); sets *write_failed when a write
 * fails. */
static unpack_status decode_stream(unpack_parallel_decoder *decoder, const struct stream_place *place,
                                   FILE *out, int *write_failed) {
  static uint8_t input[1 << 20];
  static uint8_t output[1 << 20];
  uint64_t read_so_far = 0;
  unpack_buffers b = {input, 0, 0, output, 0, sizeof output};
  unpack_status status;
  unpack_parallel_reset(decoder);
  do {
    if (b.input_pos == b.input_size && read_so_far < place->size) {
      uint64_t left = place->size - read_so_far;
      size_t want = left < sizeof input ? (size_t)left : sizeof input;
      ssize_t got = pread(place->fd, input, want, (off_t)(place->start + read_so_far));
      if (got <= 0) return UNPACK_READ_ERROR;
      read_so_far += (uint64_t)got;
      b.input_size = (size_t)got;
      b.input_pos = 0;
    }
    status = unpack_parallel_run(decoder, &b);
    if (out != NULL && fwrite(output, 1, b.output_pos, out) != b.output_pos) {
      *write_failed = 1;
      return status;
    }
    b.output_pos = 0;
  } while (status == UNPACK_OK || status == UNPACK_UNSUPPORTED_CHECK);
  return status;
}

int main(int argc, char **argv) {
  unpack_seek_reader *reader = NULL;
  unpack_parallel_decoder *decoder = NULL;
  unpack_parallel_options options = {0};
  struct stream_place place;
  unpack_status status;
  FILE *out = NULL;
  uint64_t i;
  int failed = 0;
  int write_failed = 0;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s INPUT.xz [OUTPUT]\n", argv[0]);
    return 2;
  }
  place.fd = open(argv[1], O_RDONLY);
  if (place.fd < 0) {
    perror(argv[1]);
    return 1;
  }
  /* The reader walks the indexes at the file's end; no block is decoded. */
  status = unpack_seek_open_fd(place.fd, NULL, &reader);
  if (status == UNPACK_OK) status = list_file(reader);
  if (status != UNPACK_OK) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
    unpack_seek_close(reader);
    close(place.fd);
    return 1;
  }
  if (argc == 3 && (out = fopen(argv[2], "wb")) == NULL) {
    perror(argv[2]);
    unpack_seek_close(reader);
    close(place.fd);
    return 1;
  }

  /* One worker per CPU, the default memory budget and a 64 MiB dictionary
   * cap; a stream at a time, each read from its own place in the file. */
  options.peek_input = peek_stream;
  options.peek_context = &place;
  decoder = unpack_parallel_create(&options);
  if (decoder == NULL) {
    fprintf(stderr, "%s: out of memory\n", argv[0]);
    failed = 1;
  }
  for (i = 0; !failed && i < unpack_seek_stream_count(reader); ++i) {
    unpack_seek_stream s;
    unpack_seek_stream_info(reader, i, &s);
    place.start = s.compressed_offset;
    place.size = s.compressed_size;
    status = decode_stream(decoder, &place, out, &write_failed);
    if (write_failed) {
      fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
      failed = 1;
    } else if (status != UNPACK_STREAM_END) {
      fprintf(stderr, "%s: %s: stream %" PRIu64 ": %s\n", argv[0], argv[1], i + 1,
              status == UNPACK_NO_PROGRESS ? "the stream ends early" : unpack_status_string(status));
      failed = 1;
    }
  }
  if (!failed) printf("verified on %" PRIu32 " worker thread(s)\n", unpack_parallel_threads(decoder));
  if (out != NULL && fclose(out) != 0 && !failed) {
    fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
    failed = 1;
  }
  unpack_parallel_destroy(decoder);
  unpack_seek_close(reader);
  close(place.fd);
  return failed;
}
