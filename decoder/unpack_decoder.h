// unpack_decoder.h - streaming .xz decoder (LZMA2, six branch converters,
// CRC32/CRC64 checks) that works in bounded memory.
//
// The one public header of the decoding library. Everything else under
// decoder/ is internal.
//
// Quick start (multi-call, dictionary allocated as blocks need it):
//
//   unpack::crc32_table_init();            // once per process, before any run
//   unpack::crc64_table_init();
//   unpack::StreamDecoder* d = unpack::StreamDecoder::create(
//       unpack::DictionaryMode::Dynamic, 64u << 20);
//   if (d == nullptr) { /* out of memory */ }
//   unpack::DecodeBuffers b = {in, 0, in_size, out, 0, sizeof out};
//   unpack::DecodeStatus s;
//   do {
//     s = d->run(b);        // refill b.input / empty b.output between calls
//   } while (s == unpack::DecodeStatus::Ok ||
//            s == unpack::DecodeStatus::UnsupportedCheck);
//   unpack::StreamDecoder::destroy(d);
//
// Thread safety: the two CRC tables are process-wide; build them once
// (crc32_table_init, crc64_table_init) before any decoder runs, from one
// thread. After that, separate decoders may run on separate threads at the
// same time; one decoder must be used by one thread at a time.
//
// The library never throws, never prints and never aborts on bad input.
// Memory is allocated only by StreamDecoder::create and, in Dynamic mode,
// when a Block Header announces a dictionary larger than the one held.
#ifndef UNPACK_DECODER_H
#define UNPACK_DECODER_H

#include <cstddef>
#include <cstdint>

namespace unpack {

// The caller's buffers, passed to every run call. The caller owns the record
// and both areas. The decoder reads input[input_pos .. input_size) and writes
// output[output_pos .. output_size), and advances only input_pos and
// output_pos; pointers and sizes are never changed. Between calls the caller
// may refill the input area and empty the output area and reset the
// positions: the decoder keeps everything it needs from earlier bytes.
struct DecodeBuffers {
  const uint8_t* input;  // the caller's input area (may be null when empty)
  size_t input_pos;      // index of the next unread input byte
  size_t input_size;     // number of valid bytes at input
  uint8_t* output;       // the caller's output area
  size_t output_pos;     // index of the next free output byte
  size_t output_size;    // capacity of the output area
};

// The result of every run call.
enum class DecodeStatus : uint32_t {
  // More input or more output space is needed; call again. In the
  // multi-call modes also the first call that moved neither position.
  // Never returned in SingleCall mode.
  Ok = 0,
  // The Stream Footer was read and verified. input_pos stands just past the
  // footer; nothing after it was read. Call reset() to decode another stream.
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
  // A block's dictionary is larger than the dictionary_cap given to create.
  MemoryLimitExceeded = 4,
  // The input does not begin with the .xz Stream Header magic.
  BadFormat = 5,
  // A header field holds a well-formed value this decoder does not support
  // (reserved flags, more than two filters, a filter other than one BCJ
  // filter before LZMA2, BCJ start offsets, non-zero header padding, an
  // LZMA2 dictionary size above 3 GiB).
  UnsupportedOptions = 6,
  // The data is damaged: a CRC or check mismatch, a malformed integer, sizes
  // that disagree with the headers or the index, corrupt compressed data, or
  // (SingleCall) input that ended before the stream did.
  CorruptData = 7,
  // Multi-call modes: the second consecutive call that moved neither
  // position (the input ended early, or no output space is offered).
  // SingleCall: the output area is too small.
  NoProgress = 8,
};

// How the decoder gets its dictionary (the LZMA sliding window).
enum class DictionaryMode : uint32_t {
  // One run call gets the whole input and an output area large enough for
  // the whole stream; the output area itself is the dictionary. Every run
  // call decodes from the start of a stream.
  SingleCall = 0,
  // A dictionary of dictionary_cap bytes is allocated by create and kept.
  Preallocated = 1,
  // The dictionary is allocated when a Block Header announces its size (at
  // most dictionary_cap), kept for later blocks that fit and grown for those
  // that do not.
  Dynamic = 2,
};

// Builds the process-wide CRC tables. Both must have run before the first
// run call of any decoder; calling them again is harmless but must not race
// with decoding.
void crc32_table_init();
void crc64_table_init();

// A decoder of one .xz stream at a time. Created on the heap by create and
// released by destroy; not copyable.
//
// Calling order: create, then any number of run calls, then destroy. reset
// may come between run calls to abandon a stream or to begin the next one
// (after StreamEnd, or after an error).
//
// Errors (every status but Ok, StreamEnd and UnsupportedCheck) are final for
// the stream: later run calls return the same status and touch nothing
// until reset is called.
class StreamDecoder {
 public:
  // Returns a new decoder, or null when memory runs out (nothing leaks).
  // dictionary_cap bounds the dictionary in Preallocated and Dynamic mode
  // (64 MiB is what the unpack program uses); SingleCall ignores it.
  static StreamDecoder* create(DictionaryMode mode, uint32_t dictionary_cap);

  // Releases the decoder and everything it owns. Accepts null.
  static void destroy(StreamDecoder* decoder);

  // Returns the decoder to the start of a stream. Keeps its memory.
  void reset();

  // Decodes as much as the buffers allow; see DecodeStatus.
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
