/* decode_file INPUT.xz OUTPUT
 *
 * Streams one .xz file into another through two small buffers, in C: a
 * decoder in UNPACK_DYNAMIC mode, fed and drained over many run calls.
 * Memory stays bounded whatever the file's size: the buffers, about 30 KiB
 * of decoder state and a dictionary of at most dictionary_cap bytes.
 *
 * Plain C99; link it with the static library (unpack::decoder, or
 * libunpack_decoder.a) or the shared one (unpack::decoder_shared, or
 * -lunpack_decoder). Nothing needs setting up before the decoder is
 * created; unpack_status_string puts a failure in words, and
 * unpack_version tells which library the program runs with.
 */
#include <stdio.h>
#include <string.h>

#include "unpack_decoder_c.h"

/* Writes data[0 .. count); returns 0 when the write fails. */
static int drain(FILE *out, const uint8_t *data, size_t count) {
  return fwrite(data, 1, count, out) == count;
}

int main(int argc, char **argv) {
  static uint8_t input[16384];
  static uint8_t output[16384];
  unpack_buffers buffers;
  unpack_decoder *decoder;
  unpack_status status;
  FILE *in;
  FILE *out;
  int write_failed = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.xz OUTPUT\n", argv[0]);
    return 2;
  }
  in = fopen(argv[1], "rb");
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL) {
    perror(argv[2]);
    fclose(in);
    return 1;
  }

  /* Built against these headers, running with this library: a shared
   * library of another version may lack what the headers promise. */
  if (strcmp(unpack_version(), UNPACK_VERSION_STRING) != 0) {
    fprintf(stderr, "%s: warning: built for unpack %s, running with unpack %s\n", argv[0],
            UNPACK_VERSION_STRING, unpack_version());
  }

  /* The dictionary is allocated when a Block Header announces its size; a
   * stream that asks for more than 64 MiB is refused with
   * UNPACK_MEMORY_LIMIT_EXCEEDED instead of taking the memory. */
  decoder = unpack_decoder_create(UNPACK_DYNAMIC, 64u << 20);
  if (decoder == NULL) {
    fprintf(stderr, "%s: out of memory\n", argv[0]);
    fclose(in);
    fclose(out);
    return 1;
  }

  buffers.input = input;
  buffers.input_pos = 0;
  buffers.input_size = 0;
  buffers.output = output;
  buffers.output_pos = 0;
  buffers.output_size = sizeof output;
  for (;;) {
    /* Refill only once the decoder has taken every byte: it keeps what it
     * needs of earlier input in its own state. */
    if (buffers.input_pos == buffers.input_size) {
      buffers.input_size = fread(input, 1, sizeof input, in);
      buffers.input_pos = 0;
    }
    status = unpack_decoder_run(decoder, &buffers);
    if (buffers.output_pos == buffers.output_size) {
      write_failed = !drain(out, output, buffers.output_pos);
      buffers.output_pos = 0;
      if (write_failed) break;
    }
    if (status == UNPACK_OK) continue;
    if (status == UNPACK_UNSUPPORTED_CHECK) {
      fprintf(stderr, "%s: %s: warning: %s\n", argv[0], argv[1], unpack_status_string(status));
      continue;
    }
    break; /* UNPACK_STREAM_END or an error: both are final for this stream */
  }
  /* At the end of the input the decoder sees calls with nothing to read: the
   * first returns UNPACK_OK, the second UNPACK_NO_PROGRESS, so a truncated
   * file ends the loop instead of spinning (here, input that ends early is
   * the one cause of UNPACK_NO_PROGRESS: every call offers output space). */
  if (!write_failed) write_failed = !drain(out, output, buffers.output_pos);
  if (fclose(out) != 0) write_failed = 1;
  fclose(in);
  unpack_decoder_destroy(decoder);

  if (write_failed) {
    fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
    return 1;
  }
  if (status == UNPACK_NO_PROGRESS) {
    fprintf(stderr, "%s: %s: the file ends before the stream does\n", argv[0], argv[1]);
    return 1;
  }
  if (status != UNPACK_STREAM_END) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
    return 1;
  }
  return 0;
}
