/* decode_memory INPUT.xz OUTPUT
 *
 * Decodes a whole .xz file in memory in one call: reads it, asks its
 * indexes for its decoded size (unpack_decoded_size), allocates that much
 * and decodes every stream into it (unpack_decode_buffer), then writes the
 * result. Every check is verified before a byte is written.
 *
 * Plain C99. One line links it, shared or static:
 *   cc decode_memory.c $(pkg-config --cflags --libs unpack)
 *   cc decode_memory.c $(pkg-config --cflags unpack) \
 *      -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
 * or, with CMake, unpack::unpack_shared or unpack::unpack.
 */
#include <stdio.h>
#include <stdlib.h>

#include "unpack_decoder_c.h"

/* Reads the whole file; returns NULL (errno set) when it cannot. */
static uint8_t *read_file(const char *name, size_t *size) {
  FILE *in = fopen(name, "rb");
  uint8_t *data = NULL;
  size_t capacity = 0;
  size_t n = 0;
  *size = 0;
  if (in == NULL) return NULL;
  do {
    if (*size == capacity) {
      uint8_t *grown = realloc(data, capacity = capacity ? 2 * capacity : 1 << 16);
      if (grown == NULL) break;
      data = grown;
    }
    n = fread(data + *size, 1, capacity - *size, in);
    *size += n;
  } while (n > 0);
  if (n > 0 || ferror(in)) { /* out of memory, or a read error */
    free(data);
    data = NULL;
  }
  fclose(in);
  return data;
}

int main(int argc, char **argv) {
  uint8_t *input;
  uint8_t *output;
  size_t input_size;
  size_t output_size;
  uint64_t size;
  unpack_status status;
  FILE *out;

  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT.xz OUTPUT\n", argv[0]);
    return 2;
  }
  input = read_file(argv[1], &input_size);
  if (input == NULL) {
    perror(argv[1]);
    return 1;
  }
  /* From the indexes at the file's end: nothing is decoded yet (a cut file
   * fails here already: its end is no index). */
  status = unpack_decoded_size(input, input_size, &size);
  if (status != UNPACK_OK) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
    free(input);
    return 1;
  }
  if (size > SIZE_MAX) {
    fprintf(stderr, "%s: %s: too large to decode in memory\n", argv[0], argv[1]);
    free(input);
    return 1;
  }
  output_size = (size_t)size;
  output = malloc(output_size ? output_size : 1);
  if (output == NULL) {
    fprintf(stderr, "%s: out of memory\n", argv[0]);
    free(input);
    return 1;
  }
  status = unpack_decode_buffer(input, input_size, output, &output_size);
  free(input);
  if (status != UNPACK_OK) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], unpack_status_string(status));
    free(output);
    return 1;
  }
  out = fopen(argv[2], "wb");
  if (out == NULL || fwrite(output, 1, output_size, out) != output_size || fclose(out) != 0) {
    fprintf(stderr, "%s: %s: write error\n", argv[0], argv[2]);
    free(output);
    return 1;
  }
  free(output);
  return 0;
}
