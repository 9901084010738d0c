// unpack_decoder.h - streaming .xz decoder (LZMA2, six branch converters,
// CRC32/CRC64 checks) that works in bounded memory.
//
// The public C++ header of the decoding library (static libunpack_decoder.a,
// shared libunpack_decoder.so.0); unpack_decoder_c.h is the same interface
// in C. All names are in namespace unpack; everything else under decoder/
// is internal. Usable from C++11 on. Link with the CMake target
// unpack::unpack (static) or unpack::unpack_shared (find_package(unpack)),
// or with `pkg-config --cflags --libs unpack` (shared) or `pkg-config
// --cflags unpack` -Wl,-Bstatic `pkg-config --static --libs unpack`
// -Wl,-Bdynamic (static): each gives every layer (unpack_parallel.h and
// unpack_seek.h too). Whole example programs are
// installed with the development files, in
// share/doc/libunpack-decoder-dev/examples (/usr/share/doc/... from the
// Debian package).
//
// What it decodes: one .xz stream at a time (or, with flag_concatenated,
// every stream of a file with the Stream Padding between them), its blocks
// compressed with LZMA2, optionally after one x86, PowerPC, IA-64, ARM,
// ARM-Thumb or SPARC branch converter; the None, CRC32 and CRC64 checks are
// verified, and SHA-256 with flag_verify_sha256; other check types are
// skipped after a warning status (UnsupportedCheck).
//
// Quick start (multi-call, dictionary allocated as blocks need it):
//
//   unpack::StreamDecoder* d = unpack::StreamDecoder::create(
//       unpack::DictionaryMode::Dynamic, 64u << 20);
//   if (d == nullptr) { /* out of memory */ }
//   unpack::DecodeBuffers b = {in, 0, in_size, out, 0, sizeof out};
//   unpack::DecodeStatus s;
//   do {
//     s = d->run(b);        // refill b.input / empty b.output between calls
//   } while (s == unpack::DecodeStatus::Ok ||
//            s == unpack::DecodeStatus::UnsupportedCheck);
//   // s is StreamEnd on success, else an error status:
//   // unpack::status_string(s) says which, in words.
//   unpack::StreamDecoder::destroy(d);
//
// A whole file, every stream, with a cut file told apart from a damaged
// one (see the creation flags and finish below):
//
//   d = unpack::StreamDecoder::create(unpack::DictionaryMode::Dynamic,
//       64u << 20, unpack::flag_concatenated | unpack::flag_verify_sha256);
//   ... as above; when the input has no more bytes, call d->finish() once
//   and go on calling run: StreamEnd at the end of the last stream (and its
//   padding), Truncated when the input stopped short.
//
// Two calling disciplines:
//   - Multi-call (Preallocated or Dynamic mode): input and output are handed
//     over in pieces of any size, down to one byte, over as many run calls
//     as needed. The decoder keeps everything it needs between calls in its
//     own memory.
//   - Single call (SingleCall mode): one run call gets the whole stream and
//     an output area large enough for all of its decompressed bytes, which
//     also serves as the dictionary; the decoder allocates no dictionary.
//
// Memory: create allocates about 30 KiB (most of it the LZMA model), plus,
// in Preallocated mode, a dictionary of dictionary_cap bytes. In Dynamic
// mode the dictionary is allocated by run, while a Block Header is read,
// with the size that the block declares (at most dictionary_cap), and is
// kept and reused until destroy. Nothing else is ever allocated. The CRC
// tables are 3 KiB of read-only data, built by the compiler.
//
// Thread safety: nothing needs setting up. Separate decoders may run on
// separate threads at the same time; one decoder must be used by one thread
// at a time. The library holds no state that threads share except read-only
// tables.
//
// The library never throws, never prints, never aborts on bad input and
// holds no writable global state. It needs nothing from the
// C++ runtime (no libstdc++, no exceptions, no RTTI), only the C library's
// allocator and memory functions (malloc, calloc, free, memcpy, memmove,
// memset; on Linux also posix_memalign, and madvise to offer windows of
// 2 MiB or more for transparent huge pages).
#ifndef UNPACK_DECODER_H
#define UNPACK_DECODER_H

#include <cstddef>
#include <cstdint>

#include "unpack_version.h"  // UNPACK_VERSION_MAJOR, _MINOR, _PATCH, _STRING

// Marks the entry points that the shared library exports; everything else
// in it is hidden. (The same definition as in unpack_decoder_c.h.)
#ifndef UNPACK_API
#if defined(__GNUC__)
#define UNPACK_API __attribute__((visibility("default")))
#else
#define UNPACK_API
#endif
#endif

namespace unpack {

// The caller's buffers, passed to every run call. The caller owns the record
// and both areas; the decoder keeps no pointer into them once run returns,
// so between calls the caller may refill, move or free them.
//
// The decoder reads input[input_pos .. input_size) and writes
// output[output_pos .. output_size), and advances only input_pos and
// output_pos; pointers and sizes are never changed. Between calls the caller
// may refill the input area and empty the output area and reset the
// positions: the decoder keeps everything it needs from earlier bytes.
//
// Requirements on every call: input_pos <= input_size and output_pos <=
// output_size; each area is valid for its size (input may be null only when
// input_pos == input_size, output only when output_pos == output_size); the
// areas do not overlap. run checks the two positions and the null areas and
// returns BadBuffers when one is wrong.
struct DecodeBuffers {
  const uint8_t* input;  // the caller's input area (may be null when empty)
  size_t input_pos;      // index of the next unread input byte
  size_t input_size;     // number of valid bytes at input
  uint8_t* output;       // the caller's output area
  size_t output_pos;     // index of the next free output byte
  size_t output_size;    // capacity of the output area
};

// The result of every run call. Ok and UnsupportedCheck mean "go on";
// StreamEnd means success; every other status is an error, final for the
// stream (see StreamDecoder), except BadBuffers, which leaves the decoder as
// it was. New values may be added at the end; treat a value you do not know
// as an error. status_string gives each one's meaning in words.
enum class DecodeStatus : uint32_t {
  // More input or more output space is needed; call again. In the
  // multi-call modes also the first call that moved neither position.
  // Never returned in SingleCall mode.
  Ok = 0,
  // The Stream Footer was read and verified: the stream decoded completely
  // and every check matched. input_pos stands just past the footer; nothing
  // after it was read (a following stream, or Stream Padding, is the
  // caller's to handle: call reset and go on from input_pos). output_pos
  // stands after the last decompressed byte. With flag_concatenated: every
  // stream of the input decoded and verified, and the input ended after the
  // last one and its padding; input_pos then equals input_size.
  StreamEnd = 1,
  // The Stream Header is valid but its check type is none of None, CRC32
  // and CRC64: the data will be decoded without verification. Returned once,
  // right after the Stream Header. Not an error: in the multi-call modes
  // simply call run again. (In SingleCall mode every call returns it with
  // the positions restored; decode such streams in a multi-call mode.)
  UnsupportedCheck = 2,
  // Dynamic mode: the dictionary that a Block Header asks for could not be
  // allocated.
  OutOfMemory = 3,
  // Preallocated or Dynamic mode: a block's dictionary is larger than the
  // dictionary_cap given to create.
  MemoryLimitExceeded = 4,
  // The input does not begin with the .xz Stream Header magic. Looked at
  // only once the 12 bytes of the Stream Header are in: shorter input is
  // reported as truncated (NoProgress, or CorruptData in SingleCall mode),
  // unless finish was called and its bytes already differ from the magic.
  // With flag_concatenated also what follows a stream and its padding when
  // it is not a stream (trailing garbage): input_pos then stands after the
  // bytes examined, more than 12 bytes into the input.
  BadFormat = 5,
  // A header field holds a well-formed value this decoder does not support
  // (reserved flags, more than two filters, a filter other than one BCJ
  // filter before LZMA2, an unknown filter ID, BCJ start offsets, non-zero
  // header padding, an LZMA2 dictionary size above 3 GiB).
  UnsupportedOptions = 6,
  // The data is damaged: a CRC or check mismatch, a malformed integer, sizes
  // that disagree with the headers or the index, corrupt compressed data, or
  // (SingleCall) input that ended before the stream did.
  CorruptData = 7,
  // Multi-call modes: the second consecutive call that moved neither
  // position (the input ended early, or no output space is offered; after
  // finish a cut input is Truncated instead).
  // SingleCall: the output area is too small (input is left over).
  NoProgress = 8,
  // The caller's buffers break the requirements of DecodeBuffers:
  // input_pos > input_size, output_pos > output_size, or a null area with
  // bytes to read or room to write. A bug in the
  // caller, reported instead of reading or writing outside its areas:
  // nothing was read, written or moved, and the decoder is exactly as it
  // was before the call (this status is not final, is not repeated by later
  // calls and does not count as a call without progress). Checked first, in
  // every mode and in every state.
  BadBuffers = 9,
  // The random-access reader (unpack_seek.h) and the checkpoint layer
  // (unpack_checkpoint.h): the caller's read callback reported a failure
  // (an I/O error, or fewer bytes than asked for), or a file could not be
  // opened or read. Never returned by StreamDecoder or ParallelDecoder.
  ReadError = 10,
  // The input ended inside a stream (a cut file, or an empty one), after
  // the caller said it is finished (StreamDecoder::finish): a run call used
  // up its input, with output room left, before the stream's end. Only ever
  // returned after finish; without it a cut stream gives NoProgress
  // (multi-call) or CorruptData (SingleCall), as it always has. Final, like
  // every error.
  Truncated = 11,
  // The checkpoint layer: the caller's progress callback asked to stop.
  Cancelled = 12,
  // The checkpoint layer: a file could not be written (or renamed into
  // place).
  WriteError = 13,
};

// Creation flags, or-ed together into the `flags` of StreamDecoder::create
// and ParallelDecoder::create (0: none, the decoder of the calls without
// flags). A bit this version does not know makes create return null.
//
// flag_concatenated: decode every stream of the input, one after another,
// with the Stream Padding between them (runs of zero bytes, a multiple of
// four long, after any stream, the last one included), the streams'
// decoded bytes in order as one output. StreamEnd comes only at the true
// end of the input, so the decoder must learn where that is: from finish()
// in the multi-call modes (without it, the last stream decoded, calls go on
// returning Ok, then NoProgress), from the call itself in SingleCall mode.
// UnsupportedCheck comes once for each stream whose check type is not
// verified. After a stream, a non-zero byte begins the next one: input
// that is not a stream there (trailing garbage) is BadFormat once 12 bytes
// of it, or all that the finished input has, are in and differ from the
// Stream Header magic; padding whose length is not a multiple of four is
// CorruptData before another stream and Truncated at the end of the input.
constexpr uint32_t flag_concatenated = 1;
// flag_verify_sha256: verify the SHA-256 check (check type 10) of every
// block, as CRC32 and CRC64 are: a mismatch is CorruptData, and such a
// stream no longer gives UnsupportedCheck. Off by default (the unpack
// program's behaviour: skipped after the warning). The small variant of the
// library (built with UNPACK_SMALL) holds no SHA-256 code: it accepts the
// flag and skips the check after UnsupportedCheck, as without it.
constexpr uint32_t flag_verify_sha256 = 2;
constexpr uint32_t known_flags = flag_concatenated | flag_verify_sha256;

// How the decoder gets its dictionary (the LZMA sliding window). The
// mode is fixed at creation.
enum class DictionaryMode : uint32_t {
  // One run call gets the whole input and an output area large enough for
  // the whole stream; the output area itself, from output_pos on, is the
  // dictionary, so the decoder allocates none and dictionary_cap is ignored.
  // Every run call decodes from the start of a stream.
  SingleCall = 0,
  // A dictionary of dictionary_cap bytes is allocated by create and kept
  // until destroy; blocks that declare a larger one are refused with
  // MemoryLimitExceeded. For callers that must not allocate after start-up.
  Preallocated = 1,
  // The dictionary is allocated when a Block Header announces its size (at
  // most dictionary_cap), kept for later blocks and later streams that fit
  // and replaced by a larger one for those that do not. Memory follows what
  // the input asks for, bounded by dictionary_cap.
  Dynamic = 2,
};

// A short English text for a status, without a final newline, in static
// storage (never null, never to be freed). For UnsupportedCheck and the
// errors from OutOfMemory to CorruptData these are the words the unpack
// program prints ("File is corrupt" for CorruptData), ReadError's those of
// unpack-seek ("Read error") and Truncated's "Unexpected end of input";
// NoProgress and BadBuffers, which
// unpack reports more bluntly, say what they mean to a caller. A value that is none of the statuses above (a newer status, or
// a cast) gives "Unknown status". The same texts as unpack_status_string.
UNPACK_API const char* status_string(DecodeStatus status);

// The version of the library the program runs with, as "MAJOR.MINOR.PATCH"
// in static storage. UNPACK_VERSION_STRING is the version of the headers it
// was compiled with; the two differ when a shared library of another
// version is loaded.
UNPACK_API const char* version();

// Nothing to do: the CRC tables are built at compile time. Kept so that
// programs written for earlier versions, which had to call both before
// decoding, build and run unchanged; they may be called at any time, from
// any thread.
UNPACK_API void crc32_table_init();
UNPACK_API void crc64_table_init();

// A decoder of one .xz stream at a time. Created on the heap by create and
// released by destroy; not copyable. The caller owns the decoder; the
// decoder owns its dictionary (except in SingleCall mode, where the caller's
// output area is the window) and its internal state.
//
// Calling order: create, then any number of run calls, then destroy. reset
// may come between run calls to abandon a stream or to begin the next one
// (after StreamEnd, or after an error).
//
// Multi-call modes: after StreamEnd or an error (every status but Ok,
// UnsupportedCheck and BadBuffers) the stream is over: later run calls
// return the same status and touch nothing until reset is called. Output
// delivered before an error is not verified; discard it or treat it as
// suspect.
//
// SingleCall mode: each run call is a whole decode of its own, starting
// with a reset; repeating a call with a larger output area after NoProgress
// is the way to retry.
class UNPACK_API StreamDecoder {
 public:
  // Returns a new decoder, or null when memory runs out (nothing leaks) or
  // when mode is none of the three DictionaryMode values.
  // dictionary_cap bounds the dictionary in Preallocated and Dynamic mode
  // (64 MiB, 67108864, is what the unpack program uses; the largest
  // dictionary a stream can declare is 3 GiB); SingleCall ignores it.
  static StreamDecoder* create(DictionaryMode mode, uint32_t dictionary_cap);
  // The same with creation flags (flag_concatenated, flag_verify_sha256);
  // null also when flags holds a bit outside known_flags. flags 0 gives
  // exactly the decoder above.
  static StreamDecoder* create(DictionaryMode mode, uint32_t dictionary_cap, uint32_t flags);

  // Releases the decoder and everything it owns, in any state. Accepts null.
  static void destroy(StreamDecoder* decoder);

  // Returns the decoder to the start of a stream (with flag_concatenated:
  // of the first stream of a new input) and forgets finish. Keeps its
  // memory and its flags, including a Dynamic mode dictionary. Never fails.
  void reset();

  // Says that the input is finished: no byte will follow those the caller
  // has already handed over, or hands over with the run calls to come
  // (call it when a read returns the end of the input, then go on calling
  // run until the status is no longer Ok; the unread bytes of a buffer may
  // still be handed over). From then on, a run call that has used up its
  // input with output room left, before the input's end is a complete end,
  // returns Truncated instead of Ok; a stream cut inside its Stream Header,
  // by bytes that differ from the magic, is BadFormat (so "hello" is not a
  // .xz file, rather than a cut one). With flag_concatenated, the end of
  // the input after a complete stream and its padding gives StreamEnd. In
  // force until reset; in SingleCall mode it holds for every later call
  // (each call's input being all of it). May be called at any time, any
  // number of times.
  void finish();

  // Decodes as much as the buffers allow and returns why it stopped; see
  // DecodeStatus. Positions past their sizes return BadBuffers at once.
  // Multi-call modes: stops with Ok when the input is used up or the output
  // area is full, having moved the positions by what it consumed and
  // produced.
  // SingleCall: on every status but StreamEnd, input_pos and output_pos are
  // put back to their values on entry (bytes already written stay written).
  DecodeStatus run(DecodeBuffers& buffers);

  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

 protected:
  StreamDecoder() = default;
  ~StreamDecoder() = default;
};

}  // namespace unpack

#endif  // UNPACK_DECODER_H
