/* unpack_decoder_c.h - the C interface of the unpack .xz decoding library.
 *
 * The same streaming .xz decoder as unpack_decoder.h (LZMA2, six branch
 * converters, CRC32/CRC64 checks, bounded memory), offered as plain C99 for
 * C programs and for other languages' foreign-function interfaces (Python's
 * ctypes, Rust, Go, Node). The header also compiles as C++. Every name
 * begins with unpack_ or UNPACK_.
 *
 * Linking: one line links every function of this header (and of the C++
 * headers), the block-parallel and random-access ones included:
 *   - shared (libunpack_decoder.so.0; the soname's number changes only
 *     when the binary interface changes incompatibly):
 *       cc app.c $(pkg-config --cflags --libs unpack)
 *     or, with CMake, find_package(unpack) and
 *       target_link_libraries(app PRIVATE unpack::unpack_shared)
 *   - static (libunpack_seek.a, libunpack_parallel.a, libunpack_decoder.a
 *     and the thread library):
 *       cc app.c $(pkg-config --cflags unpack) \
 *          -Wl,-Bstatic $(pkg-config --static --libs unpack) -Wl,-Bdynamic
 *     (or the same with -static), or, with CMake,
 *       target_link_libraries(app PRIVATE unpack::unpack)
 * -Wl,-Bstatic makes the linker take the archives where the shared library
 * is installed beside them. Either way the program needs nothing but the C
 * library at run time: no C++ runtime, no libgcc_s. (The layers' own
 * targets, unpack::decoder, unpack::parallel and unpack::seek, link one
 * layer and those below it; -lunpack_decoder alone, static, has the
 * streaming decoder and none of the unpack_parallel_* or unpack_seek_*
 * functions.) unpack(3) and the pages it names document this interface.
 *
 * Each function is a thin wrapper over the C++ decoder, which does the work:
 * a C caller decodes at the same speed as a C++ one. No C++ exception, type
 * or runtime crosses this interface.
 *
 * Quick start (multi-call, the dictionary allocated as blocks ask for it):
 *
 *   unpack_decoder *d = unpack_decoder_create(UNPACK_DYNAMIC, 64u << 20);
 *   if (d == NULL) { out of memory }
 *   unpack_buffers b = {in, 0, in_size, out, 0, sizeof out};
 *   unpack_status s;
 *   do {
 *     s = unpack_decoder_run(d, &b);  (refill b.input, empty b.output)
 *   } while (s == UNPACK_OK || s == UNPACK_UNSUPPORTED_CHECK);
 *   s is UNPACK_STREAM_END on success, else an error status, which
 *   unpack_status_string(s) puts in words.
 *   unpack_decoder_destroy(d);
 *
 * decode_file.c is the whole program, with refilling, draining and error
 * reports. It is installed with the development files, with the other
 * examples, in share/doc/libunpack-decoder-dev/examples under the
 * installation prefix (/usr/share/doc/libunpack-decoder-dev/examples from
 * the Debian package libunpack-decoder-dev).
 *
 * Two calling disciplines, chosen by the mode given to create:
 *   - Multi-call (UNPACK_PREALLOCATED, UNPACK_DYNAMIC): input and output are
 *     handed over in pieces of any size, down to one byte, over as many run
 *     calls as needed. The decoder keeps everything it needs between calls
 *     in its own memory.
 *   - Single call (UNPACK_SINGLE_CALL): one run call gets the whole stream
 *     and an output area large enough for all of its decompressed bytes,
 *     which also serves as the dictionary; no dictionary is allocated.
 *
 * Ownership: the caller owns the decoder (from create until destroy), the
 * unpack_buffers record and both areas it points to. The decoder owns its
 * state and its dictionary (except in UNPACK_SINGLE_CALL mode, where the
 * caller's output area is the window). The decoder keeps no pointer into
 * the caller's areas once run returns.
 *
 * Calling order: per decoder, create, any number of run calls, destroy.
 * reset may come between run calls, to abandon a stream or to begin the
 * next one. Nothing needs setting up before the first decoder.
 *
 * Memory: create allocates about 30 KiB (most of it the LZMA model) plus, in
 * UNPACK_PREALLOCATED mode, a dictionary of dictionary_cap bytes. In
 * UNPACK_DYNAMIC mode run allocates the dictionary while it reads a Block
 * Header, of the size the block declares (at most dictionary_cap), and
 * keeps and reuses it until destroy. Nothing else is ever allocated. All
 * memory comes from the C library's malloc and is returned with free. The
 * CRC tables are 3 KiB of read-only data, built at compile time.
 *
 * Threads: separate decoders may run on separate threads at the same time;
 * one decoder must be used by one thread at a time (no function here locks
 * anything). The library holds no state that threads share except
 * read-only tables.
 *
 * NULL, one rule for every function:
 *   - functions that release, reset or finish (unpack_decoder_destroy,
 *     unpack_decoder_reset, unpack_decoder_finish, unpack_parallel_destroy,
 *     unpack_parallel_reset, unpack_parallel_finish, unpack_seek_close) do
 *     nothing when given NULL;
 *   - functions that return a status return UNPACK_BAD_BUFFERS, having
 *     done nothing, for a NULL handle, a NULL record or result pointer, or
 *     a NULL area with a size other than 0 (a result they always set, such
 *     as *reader or *done, is set to NULL or 0 first);
 *   - functions that return a count or a size return 0 for a NULL handle;
 *   - functions that return text never return NULL;
 *   - an options pointer may be NULL: the defaults.
 *
 * Numbers and offsets: an "index" counts from 0, as C arrays do (stream and
 * block indexes of the random-access reader); people count streams and
 * blocks from 1, as unpack-seek --list shows them (index + 1). A "file
 * offset" counts bytes from the first byte of the file (or of the memory
 * handed over), a "stream offset" from the first byte of the stream's
 * Stream Header, and a "decoded offset" counts the decoded bytes of all
 * streams in file order.
 *
 * The library never prints, never aborts on bad input, never calls exit and
 * holds no writable global state.
 */
#ifndef UNPACK_DECODER_C_H
#define UNPACK_DECODER_C_H

#include <stddef.h>
#include <stdint.h>

#include "unpack_version.h" /* UNPACK_VERSION_MAJOR, _MINOR, _PATCH, _STRING */

/* Marks the entry points that the shared library exports; everything else
 * in it is hidden. (The same definition as in unpack_decoder.h.) */
#ifndef UNPACK_API
#if defined(__GNUC__)
#define UNPACK_API __attribute__((visibility("default")))
#else
#define UNPACK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. unpack_decoder_run returns one of the UNPACK_* status values
 * below; their values are those of unpack::DecodeStatus and never change.
 * UNPACK_OK and UNPACK_UNSUPPORTED_CHECK mean "go on"; UNPACK_STREAM_END
 * means success; every other status is an error, final for the stream (see
 * unpack_decoder_run). A later version may add statuses: treat any value
 * you do not know as an error. unpack_status_string gives each one's
 * meaning in words. */
typedef uint32_t unpack_status;
enum {
  /* More input or more output space is needed: call again. In the
   * multi-call modes also the first call that moved neither position.
   * Never returned in UNPACK_SINGLE_CALL mode. */
  UNPACK_OK = 0,
  /* The Stream Footer was read and verified: the stream decoded completely
   * and every check matched. input_pos stands just past the footer; nothing
   * after it was read (a following stream, or Stream Padding, is the
   * caller's to handle: call reset and go on from input_pos). output_pos
   * stands after the last decompressed byte. */
  UNPACK_STREAM_END = 1,
  /* The Stream Header is valid but its check type is none of None, CRC32
   * and CRC64: the data will be decoded without verification. Returned once,
   * right after the Stream Header. Not an error: in the multi-call modes
   * simply call run again. (In UNPACK_SINGLE_CALL mode every call returns
   * it with the positions restored; decode such streams in a multi-call
   * mode.) */
  UNPACK_UNSUPPORTED_CHECK = 2,
  /* UNPACK_DYNAMIC mode: the dictionary that a Block Header asks for could
   * not be allocated. */
  UNPACK_OUT_OF_MEMORY = 3,
  /* UNPACK_PREALLOCATED or UNPACK_DYNAMIC mode: a block's dictionary is
   * larger than the dictionary_cap given to create. */
  UNPACK_MEMORY_LIMIT_EXCEEDED = 4,
  /* The input does not begin with the .xz Stream Header magic. Looked at
   * only once the 12 bytes of the Stream Header are in: shorter input is
   * reported as truncated (UNPACK_NO_PROGRESS, or UNPACK_CORRUPT_DATA in
   * UNPACK_SINGLE_CALL mode). */
  UNPACK_BAD_FORMAT = 5,
  /* A header field holds a well-formed value this decoder does not support
   * (reserved flags, more than two filters, a filter other than one branch
   * converter before LZMA2, an unknown filter ID, converter start offsets,
   * non-zero header padding, an LZMA2 dictionary size above 3 GiB). */
  UNPACK_UNSUPPORTED_OPTIONS = 6,
  /* The data is damaged: a CRC or check mismatch, a malformed integer, sizes
   * that disagree with the headers or the index, corrupt compressed data,
   * or (UNPACK_SINGLE_CALL) input that ended before the stream did. */
  UNPACK_CORRUPT_DATA = 7,
  /* Multi-call modes: the second consecutive call that moved neither
   * position (the input ended early, or no output space is offered).
   * UNPACK_SINGLE_CALL: the output area is too small (input is left
   * over). */
  UNPACK_NO_PROGRESS = 8,
  /* The caller's buffers break the rules of unpack_buffers (input_pos >
   * input_size, output_pos > output_size, or a NULL area with bytes to read
   * or room to write), or a pointer that must not be NULL is NULL (see
   * "NULL" at the top of this header). A bug in the caller, reported
   * instead of reading or writing outside its areas: nothing was read,
   * written or moved and the decoder is exactly as it was (this status is
   * not final, is not repeated by later calls and does not count as a call
   * without progress). Checked first, in every mode and state. */
  UNPACK_BAD_BUFFERS = 9,
  /* The random-access reader (unpack_seek_*, below) and the checkpoint
   * layer (unpack_checkpoint_*): the caller's positional read callback
   * reported a failure (an I/O error, or fewer bytes than asked for), or a
   * file could not be opened or read. No stream decoder returns it. */
  UNPACK_READ_ERROR = 10,
  /* The input ended inside a stream (a cut file, or an empty one), after
   * the caller said it is finished (unpack_decoder_finish,
   * unpack_parallel_finish): a run call used up its input, with output room
   * left, before the stream's end. Only ever returned after finish (which
   * unpack_decode_buffer does itself, its input being whole); without
   * it a cut stream gives UNPACK_NO_PROGRESS (multi-call) or
   * UNPACK_CORRUPT_DATA (UNPACK_SINGLE_CALL), as it always has. */
  UNPACK_TRUNCATED = 11,
  /* The checkpoint layer: the caller's progress callback asked to stop. */
  UNPACK_CANCELLED = 12,
  /* The checkpoint layer: a file could not be written (or renamed into
   * place). */
  UNPACK_WRITE_ERROR = 13
};

/* Creation flags, or-ed together into the `flags` of
 * unpack_decoder_create_flags and unpack_parallel_create_flags (0: none,
 * the decoder of the calls without flags). A bit this version does not
 * know makes create return NULL. The values are those of
 * unpack::flag_concatenated and unpack::flag_verify_sha256.
 *
 * UNPACK_FLAG_CONCATENATED: decode every stream of the input, one after
 * another, with the Stream Padding between them (runs of zero bytes, a
 * multiple of four long, after any stream, the last one included), the
 * streams' decoded bytes in order as one output. UNPACK_STREAM_END comes
 * only at the true end of the input, so the decoder must learn where that
 * is: from unpack_decoder_finish in the multi-call modes (without it, the
 * last stream decoded, calls go on returning UNPACK_OK, then
 * UNPACK_NO_PROGRESS), from the call itself in UNPACK_SINGLE_CALL mode.
 * UNPACK_UNSUPPORTED_CHECK comes once for each stream whose check type is
 * not verified. After a stream, a non-zero byte begins the next one: input
 * that is not a stream there (trailing garbage) is UNPACK_BAD_FORMAT once
 * 12 bytes of it, or all that the finished input has, are in and differ
 * from the Stream Header magic (a UNPACK_BAD_FORMAT after more than 12
 * bytes of input is always this case); padding whose length is not a
 * multiple of four is UNPACK_CORRUPT_DATA before another stream and
 * UNPACK_TRUNCATED at the end of the input.
 *
 * UNPACK_FLAG_VERIFY_SHA256: verify the SHA-256 check (check type 10) of
 * every block, as CRC32 and CRC64 are: a mismatch is UNPACK_CORRUPT_DATA,
 * and such a stream no longer gives UNPACK_UNSUPPORTED_CHECK. Off by
 * default (the unpack program's behaviour: skipped after the warning). The
 * small variant of the library (built with UNPACK_SMALL) holds no SHA-256
 * code: it accepts the flag and skips the check after
 * UNPACK_UNSUPPORTED_CHECK, as without it. */
#define UNPACK_FLAG_CONCATENATED 1u
#define UNPACK_FLAG_VERIFY_SHA256 2u

/* Dictionary modes: how the decoder gets its dictionary (the LZMA sliding
 * window). Fixed at creation; the values are those of
 * unpack::DictionaryMode. */
typedef uint32_t unpack_mode;
enum {
  /* One run call gets the whole input and an output area large enough for
   * the whole stream; the output area itself, from output_pos on, is the
   * dictionary, so the decoder allocates none and dictionary_cap is
   * ignored. Every run call decodes from the start of a stream. */
  UNPACK_SINGLE_CALL = 0,
  /* A dictionary of dictionary_cap bytes is allocated by create and kept
   * until destroy; blocks that declare a larger one are refused with
   * UNPACK_MEMORY_LIMIT_EXCEEDED. For callers that must not allocate after
   * start-up. */
  UNPACK_PREALLOCATED = 1,
  /* The dictionary is allocated when a Block Header announces its size (at
   * most dictionary_cap), kept for later blocks and later streams that fit
   * and replaced by a larger one for those that do not. Memory follows what
   * the input asks for, bounded by dictionary_cap. */
  UNPACK_DYNAMIC = 2
};

/* The caller's buffers, passed to every run call. The caller owns the record
 * and both areas; the decoder keeps no pointer into them once run returns,
 * so between calls the caller may refill, move or free them.
 *
 * The decoder reads input[input_pos .. input_size) and writes
 * output[output_pos .. output_size), and advances only input_pos and
 * output_pos; pointers and sizes are never changed. Between calls the
 * caller may refill the input area and empty the output area and reset the
 * positions: the decoder keeps everything it needs from earlier bytes.
 *
 * Requirements on every call: input_pos <= input_size and output_pos <=
 * output_size; each area is valid for its size (input may be NULL only
 * when input_pos == input_size, output only when output_pos ==
 * output_size); the areas do not overlap. Run calls check the first two
 * rules and the NULL areas and return UNPACK_BAD_BUFFERS when one is
 * broken.
 * (The layout is that of unpack::DecodeBuffers: three pointer-sized fields
 * per side, 48 bytes on 64-bit machines.) */
typedef struct unpack_buffers {
  const uint8_t *input; /* the caller's input area (may be NULL when empty) */
  size_t input_pos;     /* index of the next unread input byte */
  size_t input_size;    /* number of valid bytes at input */
  uint8_t *output;      /* the caller's output area */
  size_t output_pos;    /* index of the next free output byte */
  size_t output_size;   /* capacity of the output area */
} unpack_buffers;

/* A decoder of one .xz stream at a time. Opaque: only pointers to it exist,
 * made by unpack_decoder_create and released by unpack_decoder_destroy. */
typedef struct unpack_decoder unpack_decoder;

/* A short English text for a status, without a final newline, in static
 * storage (never NULL, never to be freed). For UNPACK_UNSUPPORTED_CHECK and
 * the errors from UNPACK_OUT_OF_MEMORY to UNPACK_CORRUPT_DATA these are the
 * words the unpack program prints ("File is corrupt" for
 * UNPACK_CORRUPT_DATA), UNPACK_READ_ERROR's those of unpack-seek ("Read
 * error") and UNPACK_TRUNCATED's "Unexpected end of input";
 * UNPACK_NO_PROGRESS and UNPACK_BAD_BUFFERS, which
 * unpack reports more bluntly, say what they mean to a caller. A value
 * that is none of the statuses above (a newer status, or any other number)
 * gives "Unknown status". */
UNPACK_API const char *unpack_status_string(unpack_status status);

/* The version of the library the program runs with, as "MAJOR.MINOR.PATCH"
 * in static storage. UNPACK_VERSION_STRING is the version of the headers
 * the program was compiled with; the two differ when a shared library of
 * another version is loaded. */
UNPACK_API const char *unpack_version(void);

/* The same version as a number, MAJOR * 10000 + MINOR * 100 + PATCH (100
 * for 0.1.0): UNPACK_VERSION_NUMBER is the headers', this the library's. */
UNPACK_API uint32_t unpack_version_number(void);

/* The name of a check type, for messages and listings: "None" (0), "CRC32"
 * (1), "CRC64" (4), "SHA-256" (10), "Unknown-N" for the other IDs from 2
 * to 15 (reserved by the format; decoded without verification, see
 * UNPACK_UNSUPPORTED_CHECK), and "Unknown" for a number above 15, which no
 * stream can carry. In static storage; never NULL. */
UNPACK_API const char *unpack_check_name(uint32_t id);

/* The name of a Filter ID as a Block Header carries it (see
 * unpack_seek_block_header): "LZMA2" (0x21), and the branch converters
 * "x86" (0x04), "PowerPC" (0x05), "IA-64" (0x06), "ARM" (0x07),
 * "ARM-Thumb" (0x08), "SPARC" (0x09); "Unknown" for any other ID, none of
 * which this library decodes. In static storage; never NULL. */
UNPACK_API const char *unpack_filter_name(uint64_t id);

/* Nothing to do: the CRC tables are built at compile time. Kept so that
 * programs written for earlier versions, which had to call both before
 * decoding, build and run unchanged; they may be called at any time, from
 * any thread. */
UNPACK_API void unpack_crc32_table_init(void);
UNPACK_API void unpack_crc64_table_init(void);

/* Returns a new decoder, or NULL when memory runs out (nothing leaks) or
 * when mode is none of UNPACK_SINGLE_CALL, UNPACK_PREALLOCATED and
 * UNPACK_DYNAMIC. dictionary_cap bounds the dictionary in the multi-call
 * modes (64 MiB, 67108864, is what the unpack program uses; the largest
 * dictionary a stream can declare is 3 GiB); UNPACK_SINGLE_CALL ignores
 * it. */
UNPACK_API unpack_decoder *unpack_decoder_create(unpack_mode mode, uint32_t dictionary_cap);

/* The same with creation flags (UNPACK_FLAG_CONCATENATED,
 * UNPACK_FLAG_VERIFY_SHA256); NULL also when flags holds any other bit.
 * flags 0 gives exactly the decoder of unpack_decoder_create. */
UNPACK_API unpack_decoder *unpack_decoder_create_flags(unpack_mode mode, uint32_t dictionary_cap,
                                                       uint32_t flags);

/* Releases the decoder and everything it owns, in any state. Does nothing
 * when decoder is NULL. The pointer is invalid afterwards. */
UNPACK_API void unpack_decoder_destroy(unpack_decoder *decoder);

/* Returns the decoder to the start of a stream, after UNPACK_STREAM_END,
 * after an error, or to abandon a stream midway (with
 * UNPACK_FLAG_CONCATENATED: to the first stream of a new input), and
 * forgets unpack_decoder_finish. Keeps its memory and its flags, including
 * an UNPACK_DYNAMIC mode dictionary. Never fails. Does nothing when
 * decoder is NULL. */
UNPACK_API void unpack_decoder_reset(unpack_decoder *decoder);

/* Says that the input is finished: from now on, the bytes in a run call's
 * input area, from input_pos to input_size, are all the input there is left
 * (call it when a read returns the end of the input, then go on calling run
 * until the status is no longer UNPACK_OK). A run call that then uses up
 * its input with output room left, before the input's end is a complete
 * end, returns UNPACK_TRUNCATED instead of UNPACK_OK; a stream cut inside
 * its Stream Header, by bytes that differ from the magic, is
 * UNPACK_BAD_FORMAT (so "hello" is not a .xz file, rather than a cut one).
 * With UNPACK_FLAG_CONCATENATED, the end of the input after a complete
 * stream and its padding gives UNPACK_STREAM_END. In force until reset; in
 * UNPACK_SINGLE_CALL mode it holds for every later call. May be called at
 * any time, any number of times. Does nothing when decoder is NULL. */
UNPACK_API void unpack_decoder_finish(unpack_decoder *decoder);

/* Decodes as much as the buffers allow and returns why it stopped (one of
 * the UNPACK_* statuses). A NULL decoder or buffers: UNPACK_BAD_BUFFERS,
 * nothing done.
 *
 * Multi-call modes: stops with UNPACK_OK when the input is used up or the
 * output area is full, having advanced the positions by what it consumed
 * and produced. After UNPACK_STREAM_END or an error (every status but
 * UNPACK_OK and UNPACK_UNSUPPORTED_CHECK) the stream is over: later run
 * calls return the same status and touch nothing until reset. Output
 * delivered before an error is not verified; discard it or treat it as
 * suspect.
 *
 * UNPACK_SINGLE_CALL: each call is a whole decode of its own, starting with
 * a reset. On every status but UNPACK_STREAM_END, input_pos and output_pos
 * are put back to their values on entry (bytes already written stay
 * written); after UNPACK_NO_PROGRESS, repeat the call with a larger output
 * area. */
UNPACK_API unpack_status unpack_decoder_run(unpack_decoder *decoder, unpack_buffers *buffers);

/* ------------------------------------------------------------------------
 * Whole .xz files in memory: a file is one or more streams, each optionally
 * followed by Stream Padding (zero bytes, a multiple of four), as
 * `cat a.xz b.xz` or an encoder's padding makes it. */

/* Decodes the whole file input[0 .. input_size), every stream and its
 * padding, into output in one call. *output_size is the output area's
 * capacity on entry and the number of bytes written on return. Returns
 *   - UNPACK_OK: the input was complete streams (and padding) and all
 *     their bytes fitted;
 *   - UNPACK_TRUNCATED: the input ends inside a stream (a cut file, or an
 *     empty input);
 *   - UNPACK_NO_PROGRESS: the output area is too small
 *     (unpack_decoded_size gives the size it needs);
 *   - UNPACK_BAD_FORMAT: the input does not begin with a .xz stream, or
 *     what follows a stream and its padding is none (trailing garbage);
 *   - UNPACK_UNSUPPORTED_CHECK: a stream's check is one this library
 *     cannot verify (a reserved check ID; SHA-256 too in the small variant):
 *     nothing is delivered unverified here; decode such a file with a
 *     multi-call decoder, which goes on after the warning;
 *   - UNPACK_CORRUPT_DATA, UNPACK_UNSUPPORTED_OPTIONS, UNPACK_OUT_OF_MEMORY
 *     as for unpack_decoder_run;
 *   - UNPACK_BAD_BUFFERS: output_size is NULL, input is NULL with an
 *     input_size other than 0, or output is NULL with a capacity other
 *     than 0.
 * On every status but UNPACK_OK, *output_size is 0 and the output area
 * holds no result (bytes may have been written into it). Every check is
 * verified (CRC32, CRC64, SHA-256). The output area is the dictionary:
 * nothing is allocated but about 30 KiB of decoder, and the decoding is
 * serial (for every CPU, see unpack_parallel_run_whole). */
UNPACK_API unpack_status unpack_decode_buffer(const uint8_t *input, size_t input_size,
                                              uint8_t *output, size_t *output_size);

/* The decoded size of the file input[0 .. input_size), read from its
 * Indexes at its end, without decoding anything, as the random-access
 * reader reads them (this function is part of that layer): every Stream
 * Footer, Index, Stream Header and the padding are checked, the blocks are
 * not. Stores the sum of every stream's size in *size and returns
 * UNPACK_OK; otherwise stores 0 and returns UNPACK_BAD_FORMAT (the input
 * does not begin with the .xz magic), UNPACK_CORRUPT_DATA (a damaged or
 * inconsistent footer, Index, header or padding, which is also what a cut
 * file shows: its end is no Stream Footer), UNPACK_UNSUPPORTED_OPTIONS
 * (reserved Stream Flags bits), UNPACK_OUT_OF_MEMORY, or
 * UNPACK_BAD_BUFFERS for a NULL size, or a NULL input with input_size
 * other than 0. The size is what the Indexes say: decoding matches every
 * block against them, so a file whose blocks disagree fails to decode
 * (UNPACK_CORRUPT_DATA) rather than give another size. Memory: about 260
 * KiB while it runs, plus 40 bytes per block; nothing is kept. */
UNPACK_API unpack_status unpack_decoded_size(const uint8_t *input, size_t input_size,
                                             uint64_t *size);

/* ------------------------------------------------------------------------
 * Block-parallel decoding (unpack_parallel.h in C++), when that layer is
 * built into the library (it is by default). It decodes one stream like an
 * UNPACK_DYNAMIC decoder, with the same calling order, statuses and
 * results, but hands the blocks whose headers carry both sizes (as
 * multi-threaded encoders write them) to worker threads while earlier
 * blocks are delivered; output comes in stream order. One thread (or one
 * CPU in the process's affinity mask) means no thread at all: the serial
 * decoder. See unpack_parallel.h for how blocks are chosen, what is read
 * ahead and how the memory budget bounds it.
 *
 * Threads: workers start when the first block is handed out and stop in
 * unpack_parallel_destroy. One decoder is used by one thread at a time. */

/* Settings; zero in a field means its default, so a record of zeros (or a
 * NULL pointer to unpack_parallel_create) gives the defaults. */
typedef struct unpack_parallel_options {
  uint32_t threads;         /* workers; 0: one per CPU in the affinity mask; 1: none;
                               at most 4 per CPU in the affinity mask and 1024 */
  uint64_t memory_budget;   /* bytes blocks in flight may hold, at most 1 GiB in use;
                               0: unpack_default_memory_budget */
  uint32_t dictionary_cap;  /* as for unpack_decoder_create; 0: 64 MiB */
  /* Optional: store the byte at stream offset `offset` (counted from the
   * first byte of the stream's Stream Header; with
   * UNPACK_FLAG_CONCATENATED, a file offset, counted from the first byte
   * of the input) in *byte without consuming anything and return non-zero;
   * 0 when it cannot
   * (beyond the end, or input that cannot be read out of order). Called on
   * the caller's thread during run. With it a one-block stream is not read
   * ahead. NULL: read ahead regardless. */
  int (*peek_input)(void *context, uint64_t offset, uint8_t *byte);
  void *peek_context;
} unpack_parallel_options;

typedef struct unpack_parallel_decoder unpack_parallel_decoder;

/* CPUs in the calling thread's affinity mask (at least 1). */
UNPACK_API uint32_t unpack_available_cpus(void);

/* A quarter of physical memory, lowered to what the address-space and data
 * limits leave beside a dictionary of dictionary_cap bytes. */
UNPACK_API uint64_t unpack_default_memory_budget(uint32_t dictionary_cap);

/* A new decoder, or NULL when memory runs out. options may be NULL. */
UNPACK_API unpack_parallel_decoder *unpack_parallel_create(const unpack_parallel_options *options);

/* The same with creation flags, as for unpack_decoder_create_flags: NULL
 * also for an unknown bit; flags 0 gives exactly the decoder above. With
 * UNPACK_FLAG_CONCATENATED, the offsets that peek_input is asked for count
 * from the first byte of the input (the file), across all its streams. */
UNPACK_API unpack_parallel_decoder *unpack_parallel_create_flags(
    const unpack_parallel_options *options, uint32_t flags);

/* Stops the workers (a block being decoded is finished first) and releases
 * everything, at any moment. Does nothing when decoder is NULL. */
UNPACK_API void unpack_parallel_destroy(unpack_parallel_decoder *decoder);

/* Abandons the current stream and prepares for a new one, and forgets
 * unpack_parallel_finish. Does nothing when decoder is NULL. */
UNPACK_API void unpack_parallel_reset(unpack_parallel_decoder *decoder);

/* Says that the input is finished, exactly as unpack_decoder_finish, for
 * both unpack_parallel_run and unpack_parallel_run_whole. Does nothing when
 * decoder is NULL. */
UNPACK_API void unpack_parallel_finish(unpack_parallel_decoder *decoder);

/* Multi-call decoding, exactly as unpack_decoder_run in UNPACK_DYNAMIC
 * mode; input is taken ahead of the output it yields, and a call may wait
 * for a worker. So a call may take all the input offered and give no
 * output yet (UNPACK_OK): the next call gives it, with more input or
 * without. A NULL decoder or buffers: UNPACK_BAD_BUFFERS, nothing done. */
UNPACK_API unpack_status unpack_parallel_run(unpack_parallel_decoder *decoder,
                                             unpack_buffers *buffers);

/* unpack_parallel_run again and again, within one call, while each call
 * moves a position and the output area has room: returns the first status
 * other than UNPACK_OK, or UNPACK_OK when the output area is full or a
 * call moved nothing. So after UNPACK_OK with room left in the output
 * area, every byte that the input given so far yields has been delivered
 * and the next one needs more input, as with the serial decoder; no
 * second call is needed to learn it (the last call, which moved nothing,
 * counts as the first call without progress). For bindings, whose every
 * call across the language boundary costs more than the decoding of a
 * small piece. A NULL decoder or buffers: UNPACK_BAD_BUFFERS. */
UNPACK_API unpack_status unpack_parallel_run_all(unpack_parallel_decoder *decoder,
                                                 unpack_buffers *buffers);

/* Single-call decoding, exactly as unpack_decoder_run in
 * UNPACK_SINGLE_CALL mode: the whole stream and an output area for all of
 * it; positions put back on every status but UNPACK_STREAM_END. A NULL
 * decoder or buffers: UNPACK_BAD_BUFFERS, nothing done. */
UNPACK_API unpack_status unpack_parallel_run_whole(unpack_parallel_decoder *decoder,
                                                   unpack_buffers *buffers);

/* Worker threads the decoder may use (0: it decodes serially, or decoder
 * is NULL). */
UNPACK_API uint32_t unpack_parallel_threads(const unpack_parallel_decoder *decoder);

/* ------------------------------------------------------------------------
 * Random access (unpack_seek.h in C++), built with the block-parallel layer
 * (it is by default). A seekable reader reads any range of a .xz file's
 * decoded bytes by decoding only the blocks that the range touches, and
 * lists the file's streams and blocks without decoding anything: every .xz
 * stream ends with an Index of its blocks' sizes. Files of several
 * concatenated streams (with or without Stream Padding between them) read
 * as one sequence of bytes, the streams' decoded bytes in file order.
 *
 * The reader reads the file through a positional read callback (or a file
 * descriptor, with pread), so it works on files, memory and anything else
 * that can be read at any offset. It decodes every block with the
 * library's own block code, checks its sizes against its Index record and
 * verifies its check. Sequential reading, and reading that skips forward,
 * keep the next blocks decoding ahead on worker threads (one per worker and
 * one more); other reads decode whole blocks into a cache of decoded
 * blocks, bounded by a memory budget; a range over several blocks is
 * decoded on several threads. Reading at offset X of a block decodes that
 * block from its start: in a file of one large block a read at X costs the
 * decoding of X bytes.
 *
 * Verification. A block's check stands at its end. By default
 * (UNPACK_SEEK_VERIFIED) a read returns UNPACK_OK only when every block it
 * touched was decoded to its end, its sizes equal to its Index record's and
 * its check matched (CRC32, CRC64, SHA-256; blocks with other check types
 * have their sizes checked: warn, as unpack does); a read that fails
 * returns the bytes of the blocks before the failed one and nothing of it.
 * This costs at most one block more than the range needs, once per block:
 * a block larger than the memory budget is decoded to its end to prove it,
 * then again up to each range. UNPACK_SEEK_UNVERIFIED (see
 * unpack_seek_set_verification) gives the range as decoded, without
 * decoding past it: a block is verified only when the range reaches its
 * end, and a failure also returns the failed block's bytes before the
 * damage. A read touches every block whose bytes it includes, the empty
 * blocks at offsets inside the range and, when it reaches the end of the
 * file, those at the end. The outcome of a read depends only on the file,
 * the range and the mode, not on threads, budgets or earlier reads.
 *
 * Damage: a damaged block fails only the reads that touch it, with the
 * status of its fault; every other block stays readable. An Index that
 * disagrees with its blocks fails the reads of those blocks with
 * UNPACK_CORRUPT_DATA: never wrong bytes, never a read outside the file.
 *
 * Memory per reader: 40 bytes per block and 64 per stream for the tables,
 * about 260 KiB of decoders and buffers, one dictionary (at most
 * dictionary_cap), the cache and read-ahead (at most memory_budget) and
 * about 30 KiB per worker thread.
 *
 * Threads: workers start when the first block is handed to them and stop in
 * unpack_seek_close. One reader is used by one thread at a time; separate
 * readers are independent. */

/* Reads exactly `length` bytes at `offset` of the file into `buffer`;
 * returns 0 on success, anything else on failure. Called only on the thread
 * that is inside an unpack_seek_* call, during that call, never from a
 * worker thread and never after the call returned. */
typedef int (*unpack_read_at_fn)(void *context, uint64_t offset, uint8_t *buffer, size_t length);

/* Settings; zero in a field means its default, so a record of zeros (or a
 * NULL pointer) gives the defaults. */
typedef struct unpack_seek_options {
  uint32_t threads;         /* 0: one per CPU in the affinity mask; 1: no worker thread */
  uint64_t memory_budget;   /* bytes the cache of decoded blocks plus read-ahead may hold;
                               blocks larger than this are never cached. 0: chosen at
                               open from the file's largest block (decoded and
                               compressed), one per worker and two more, so that reading
                               in order keeps every worker busy: at least 64 MiB, at most
                               1 GiB and at most unpack_default_memory_budget
                               (unpack_seek_memory_budget tells the choice). */
  uint32_t dictionary_cap;  /* largest dictionary a block may ask for; 0: 64 MiB */
} unpack_seek_options;

typedef struct unpack_seek_reader unpack_seek_reader;

/* Opens a file of `file_size` bytes read through read_at: walks it from its
 * end (Stream Footers, Indexes, Stream Headers, Stream Padding) and checks
 * it; no block is read. On success stores the reader in *reader and returns
 * UNPACK_OK; otherwise stores NULL and returns UNPACK_BAD_FORMAT (the file
 * does not begin with the .xz magic), UNPACK_CORRUPT_DATA (a damaged or
 * inconsistent footer, Index, header or padding), UNPACK_UNSUPPORTED_OPTIONS
 * (reserved Stream Flags bits), UNPACK_OUT_OF_MEMORY or UNPACK_READ_ERROR;
 * UNPACK_BAD_BUFFERS (nothing done) when read_at or reader is NULL. options
 * may be NULL. */
UNPACK_API unpack_status unpack_seek_open(unpack_read_at_fn read_at, void *context,
                                          uint64_t file_size, const unpack_seek_options *options,
                                          unpack_seek_reader **reader);

/* The same over an open file descriptor of a regular file or a block
 * device, read with pread (the size from fstat, or the device's size). The
 * descriptor stays the caller's and must stay open until unpack_seek_close;
 * its file offset is neither used nor moved. UNPACK_READ_ERROR for a
 * descriptor that cannot be read at any offset (a pipe, a terminal, a
 * socket). No callback crosses into the caller, so a binding may release
 * its interpreter lock around every call. */
UNPACK_API unpack_status unpack_seek_open_fd(int fd, const unpack_seek_options *options,
                                             unpack_seek_reader **reader);

/* Stops the workers (a block being decoded is finished first) and releases
 * everything. Does nothing when reader is NULL. */
UNPACK_API void unpack_seek_close(unpack_seek_reader *reader);

/* The memory budget in force: the one given, or the one chosen at open. 0
 * for a NULL reader. */
UNPACK_API uint64_t unpack_seek_memory_budget(const unpack_seek_reader *reader);

/* Verification modes for unpack_seek_set_verification. */
enum {
  UNPACK_SEEK_VERIFIED = 0,   /* the default: every block touched decoded to its end and checked */
  UNPACK_SEEK_UNVERIFIED = 1  /* the range as decoded; a block checked when the range reaches its end */
};

/* Sets the verification mode of the reads that follow (see "Verification"
 * above): UNPACK_OK, or UNPACK_BAD_BUFFERS (nothing changed) for a NULL
 * reader or an unknown mode. */
UNPACK_API unpack_status unpack_seek_set_verification(unpack_seek_reader *reader, uint32_t mode);

/* The file's decoded size (all streams), and the sizes of the tables; 0 for
 * a NULL reader. */
UNPACK_API uint64_t unpack_seek_size(const unpack_seek_reader *reader);
UNPACK_API uint64_t unpack_seek_stream_count(const unpack_seek_reader *reader);
UNPACK_API uint64_t unpack_seek_block_count(const unpack_seek_reader *reader); /* all streams */

/* A stream of the file. unpack-seek --list shows the same values, the
 * stream numbered index + 1. */
typedef struct unpack_seek_stream {
  uint64_t compressed_offset;    /* file offset of its Stream Header */
  uint64_t compressed_size;      /* Stream Header through Stream Footer */
  uint64_t uncompressed_offset;  /* decoded offset of its first decoded byte */
  uint64_t uncompressed_size;
  uint64_t padding;              /* bytes of Stream Padding that follow it */
  uint64_t first_block;          /* index (from 0) of its first block, for unpack_seek_block_info */
  uint64_t block_count;
  uint32_t check;                /* check type ID, 0 to 15 (unpack_check_name) */
} unpack_seek_stream;

/* A block of the file, as its stream's Index describes it. Its offsets
 * count in the file and in the file's decoded bytes: unpack-seek --list
 * shows them as its file offsets, and as stream offsets the same less its
 * stream's compressed_offset and uncompressed_offset; it numbers the block
 * index + 1. */
typedef struct unpack_seek_block {
  uint64_t compressed_offset;    /* file offset of its Block Header */
  uint64_t uncompressed_offset;  /* decoded offset of its first decoded byte */
  uint64_t unpadded_size;        /* from the Index: Block Header + compressed data + Check field */
  uint64_t uncompressed_size;    /* from the Index */
  uint64_t stream;               /* index (from 0) of its stream, for unpack_seek_stream_info */
} unpack_seek_block;

/* Fill *out for the stream / block at `index` (from 0, below
 * unpack_seek_stream_count / unpack_seek_block_count): UNPACK_OK, or
 * UNPACK_BAD_BUFFERS (nothing written) for an index out of range or a NULL
 * argument. */
UNPACK_API unpack_status unpack_seek_stream_info(const unpack_seek_reader *reader, uint64_t index,
                                                 unpack_seek_stream *out);
UNPACK_API unpack_status unpack_seek_block_info(const unpack_seek_reader *reader, uint64_t index,
                                                unpack_seek_block *out);

/* What a block's header says: reads that block's header and nothing else. */
typedef struct unpack_seek_block_header {
  uint32_t header_size;          /* bytes of the Block Header */
  uint32_t filter_count;         /* 1 (LZMA2) or 2 (a branch converter, then LZMA2) */
  uint64_t filters[2];           /* Filter IDs in chain order (0x04..0x09 converters, 0x21 LZMA2) */
  uint32_t dictionary_size;      /* from the LZMA2 properties byte */
  uint64_t compressed_size;      /* as the header declares it; all ones when absent */
  uint64_t uncompressed_size;    /* as the header declares it; all ones when absent */
} unpack_seek_block_header;

/* Reads the header of the block at `index` (from 0). UNPACK_OK;
 * UNPACK_BAD_BUFFERS for no such block or a NULL argument;
 * UNPACK_CORRUPT_DATA (a damaged header, or one that does not fit the
 * block's Index record), UNPACK_UNSUPPORTED_OPTIONS (a filter chain this
 * decoder cannot decode) or UNPACK_READ_ERROR. */
UNPACK_API unpack_status unpack_seek_block_header_info(unpack_seek_reader *reader, uint64_t index,
                                                       unpack_seek_block_header *out);

/* Decodes the bytes at decoded offsets [offset, offset + length) into
 * buffer, decoding only the blocks the range touches, and stores in *done
 * how many bytes it wrote. UNPACK_OK: every byte that exists was written
 * (*done < length only when the range passes the end; a range wholly past
 * the end gives *done = 0 and UNPACK_OK). Any other status: the range
 * touched a block that failed (UNPACK_CORRUPT_DATA,
 * UNPACK_UNSUPPORTED_OPTIONS, UNPACK_MEMORY_LIMIT_EXCEEDED,
 * UNPACK_OUT_OF_MEMORY, UNPACK_READ_ERROR); the first *done bytes were
 * written: those of blocks before the failed one (verified when the mode
 * is) and, in UNPACK_SEEK_UNVERIFIED mode only, those of the failed block
 * that decoding gave before it met the damage (suspect, like a streaming
 * decoder's output before an error). The failure belongs to that block
 * only: reads
 * elsewhere still work. UNPACK_BAD_BUFFERS (nothing done, *done = 0 when
 * done is not NULL) for a NULL reader or done, or a NULL buffer with a
 * length other than 0. One reader is used by one thread at a time. */
UNPACK_API unpack_status unpack_seek_read(unpack_seek_reader *reader, uint64_t offset,
                                          uint8_t *buffer, size_t length, size_t *done);

/* ------------------------------------------------------------------------
 * Salvage (unpack::Salvager in C++, unpack_seek.h, which tells how it finds
 * blocks): reads a damaged .xz file and gives back, as one sequence of bytes
 * read in order, everything of its decoded contents that decodes and
 * verifies, each block at its place; a damaged block's bytes become zeros of
 * its recorded size or, where its size is unknown, its decoded prefix
 * (unverified). Every damaged range is listed. The blocks are placed by the
 * file's Indexes when they are sound, else found by walking forward over
 * Block Headers (which carry their own CRC32), scanning past damage for the
 * next plausible header: a download cut short, or a damaged tail, still
 * gives every whole block before the damage.
 *
 *   unpack_salvager *s;
 *   uint8_t buf[1 << 20];
 *   size_t done;
 *   if (unpack_salvage_open_fd(fd, NULL, &s) != UNPACK_OK) ...;   (not .xz, no memory)
 *   do {
 *     if (unpack_salvage_read(s, buf, sizeof buf, &done) != UNPACK_OK) break;  (no memory)
 *     fwrite(buf, 1, done, out);
 *   } while (done == sizeof buf);
 *   lost = unpack_salvage_damage_count(s) != 0;
 *   for each i below it: unpack_salvage_damage_info(s, i, &damage) ...
 *   unpack_salvage_close(s);
 *
 * Threads, memory and the read callback: as for the seekable reader (the
 * options are its options); the forward walk holds one verified block up
 * to the memory budget before giving it out and decodes a larger one twice. */

typedef struct unpack_salvager unpack_salvager;

/* One damaged range. */
typedef struct unpack_salvage_damage {
  uint64_t uncompressed_offset; /* where what stands for it begins in the salvaged bytes */
  uint64_t uncompressed_size;   /* how many bytes stand for it there */
  uint64_t compressed_offset;   /* the file bytes that could not be used */
  uint64_t compressed_size;
  unpack_status status;         /* the fault: UNPACK_CORRUPT_DATA, UNPACK_UNSUPPORTED_OPTIONS,
                                   UNPACK_MEMORY_LIMIT_EXCEEDED, UNPACK_READ_ERROR */
  uint32_t size_known;          /* 1: the block's recorded size, written as zeros; 0: size
                                   unknown, its decoded prefix written (none for a damaged
                                   header or for bytes that are no block at all) */
} unpack_salvage_damage;

/* Opens a file of `file_size` bytes read through read_at (as
 * unpack_seek_open): UNPACK_OK, UNPACK_BAD_FORMAT (the file does not begin
 * with the .xz magic), UNPACK_OUT_OF_MEMORY, UNPACK_READ_ERROR (its first
 * bytes cannot be read), UNPACK_BAD_BUFFERS (read_at or salvager NULL).
 * Damage anywhere else is no reason to fail. options may be NULL. */
UNPACK_API unpack_status unpack_salvage_open(unpack_read_at_fn read_at, void *context, uint64_t file_size,
                                             const unpack_seek_options *options,
                                             unpack_salvager **salvager);
/* The same over a descriptor, as unpack_seek_open_fd. */
UNPACK_API unpack_status unpack_salvage_open_fd(int fd, const unpack_seek_options *options,
                                                unpack_salvager **salvager);
/* Releases everything. Accepts NULL. */
UNPACK_API void unpack_salvage_close(unpack_salvager *salvager);
/* UNPACK_OK when the Indexes placed the blocks; otherwise why they could not
 * (unpack_seek_open's status), and the blocks are found by walking forward.
 * UNPACK_BAD_BUFFERS for NULL. */
UNPACK_API unpack_status unpack_salvage_index_status(const unpack_salvager *salvager);
/* The next salvaged bytes: UNPACK_OK, with *done < length only at the end
 * (0 after it); UNPACK_OUT_OF_MEMORY: nothing more can be done now;
 * UNPACK_BAD_BUFFERS (nothing done) for a NULL salvager or done, or a NULL
 * buffer with a length other than 0. */
UNPACK_API unpack_status unpack_salvage_read(unpack_salvager *salvager, uint8_t *buffer, size_t length,
                                             size_t *done);
/* Damaged ranges found so far, in file order (the count grows as reading
 * goes on; at the end, 0 means nothing was lost); 0 for NULL. */
UNPACK_API uint64_t unpack_salvage_damage_count(const unpack_salvager *salvager);
/* Fills *out for range number `index`: UNPACK_OK, or UNPACK_BAD_BUFFERS for
 * no such range or a NULL argument. */
UNPACK_API unpack_status unpack_salvage_damage_info(const unpack_salvager *salvager, uint64_t index,
                                                    unpack_salvage_damage *out);

/* ---------------------------------------------------------------------
 * Checkpoint indexes (unpack_checkpoint.h in C++): random access and
 * parallel decoding inside large blocks, single-block files above all. One
 * pass decodes the whole file, exactly as a plain decode does (a damaged
 * file fails the build), and records resumable decoder states at LZMA2
 * chunk starts inside the blocks larger than the spacing, with the bytes
 * before each that the following output refers to. By default the index
 * holds at most 5 % of the .xz file's size, its checkpoints as close
 * together as that allows and never closer than one per 8 MiB of output;
 * or they stand at a fixed spacing. The format is versioned, bound to the
 * .xz file (its size, its Indexes and footers, each covered block's place,
 * sizes and Check field) and protected by CRC32s throughout; readers check
 * every piece of output decoded from it. */

/* Settings; zero in a field means its default, so a record of zeros (or a
 * NULL pointer) gives the defaults. */
typedef struct unpack_checkpoint_options {
  double budget_percent;    /* the index's size at most, in percent of the .xz file; 0: 5 */
  uint64_t every;           /* fixed spacing in decoded bytes, at least 1 MiB (the budget is then
                               not used); 0: spacing from the budget */
  uint32_t dictionary_cap;  /* largest dictionary a block may declare; 0: 64 MiB */
} unpack_checkpoint_options;

/* What a build made. */
typedef struct unpack_checkpoint_report {
  uint64_t index_size;               /* bytes of the index */
  uint64_t xz_size;                  /* of the .xz file */
  uint64_t decoded_size;             /* of the .xz file */
  uint64_t checkpoints;
  uint64_t blocks;                   /* of the file */
  uint64_t blocks_with_checkpoints;
  uint64_t largest_stretch;          /* decoded bytes from a restart point to the next */
  uint64_t history_bytes;            /* history bytes the checkpoints hold in all */
} unpack_checkpoint_report;

/* Called as the build goes on, with the compressed bytes decoded so far and
 * in all; return nonzero to go on, 0 to cancel (UNPACK_CANCELLED). */
typedef int (*unpack_checkpoint_progress_fn)(void *context, uint64_t done, uint64_t total);

/* Builds the index of the file read through read_at (file_size bytes) into
 * *index (free it with unpack_checkpoint_free), *index_size bytes long.
 * options, progress and report may be NULL. UNPACK_OK; what a streaming
 * decode of the file gives (UNPACK_BAD_FORMAT, UNPACK_CORRUPT_DATA,
 * UNPACK_UNSUPPORTED_OPTIONS, UNPACK_MEMORY_LIMIT_EXCEEDED,
 * UNPACK_OUT_OF_MEMORY), UNPACK_READ_ERROR, UNPACK_CANCELLED;
 * UNPACK_BAD_BUFFERS for a NULL read_at, index or index_size, or options
 * out of range (a budget below 0 or above 100, every below 1 MiB). */
UNPACK_API unpack_status unpack_checkpoint_build(unpack_read_at_fn read_at, void *context,
                                                 uint64_t file_size,
                                                 const unpack_checkpoint_options *options,
                                                 unpack_checkpoint_progress_fn progress,
                                                 void *progress_context, uint8_t **index,
                                                 size_t *index_size,
                                                 unpack_checkpoint_report *report);

/* The same for the file at xz_path, written to index_path through a
 * temporary file beside it and a rename (an interrupted build leaves no
 * half index, and an existing index_path stays until the new one replaces
 * it). UNPACK_READ_ERROR when xz_path cannot be read, UNPACK_WRITE_ERROR
 * when the index cannot be written; UNPACK_BAD_BUFFERS for a NULL path. */
UNPACK_API unpack_status unpack_checkpoint_build_file(const char *xz_path, const char *index_path,
                                                      const unpack_checkpoint_options *options,
                                                      unpack_checkpoint_progress_fn progress,
                                                      void *progress_context,
                                                      unpack_checkpoint_report *report);

/* Releases an index from unpack_checkpoint_build. Accepts NULL. */
UNPACK_API void unpack_checkpoint_free(uint8_t *index);

#ifdef __cplusplus
}
#endif

#endif /* UNPACK_DECODER_C_H */
