// The StreamDecoder record behind the public handle, and the phase machine
// that walks one .xz stream: Stream Header, blocks, Index, Stream Footer.
//
// Every phase can stop at any byte and resume on the next call:
// header_staging holds a partial header, field_progress and number_value a
// partial multibyte integer or check comparison.
#ifndef UNPACK_CONTAINER_STREAM_STATE_H
#define UNPACK_CONTAINER_STREAM_STATE_H

#include <cstddef>
#include <cstdint>

#include "bcj/filter_stage.h"
#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
#include "unpack_decoder.h"

namespace unpack {

enum class ContainerPhase : uint32_t {
  ReadStreamHeader = 0,
  AwaitBlockOrIndex = 1,
  ReadBlockHeader = 2,
  DecodeBlockData = 3,
  SkipBlockPadding = 4,
  VerifyBlockCheck = 5,
  ReadIndexRecords = 6,
  SkipIndexPadding = 7,
  VerifyIndexCrc = 8,
  ReadStreamFooter = 9,
  // Between concatenated streams (flag_concatenated): zero bytes of Stream
  // Padding, then the next Stream Header or the end of the input.
  SkipStreamPadding = 10,
};

enum class IndexStep : uint32_t {
  ExpectRecordCount = 0,
  ExpectUnpaddedSize = 1,
  ExpectUncompressedSize = 2,
};

// The largest sum of sizes a stream can hold: every size of the format fits
// in 63 bits, and so must their sums.
constexpr uint64_t max_size_sum = (uint64_t{1} << 63) - 1;

// Matches the blocks against the index in constant memory, order included:
// the sums of Unpadded and Uncompressed Sizes, a CRC32 chained over the sums
// after every pair, and a multiply-mix hash chained over every size in turn.
// The CRC32 is linear, so records can be computed to collide with it; the
// hash is not, and with sums bounded by max_size_sum (no wrapping) a forged
// index must match all of them at once.
struct IndexDigest {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t pair_crc;
  uint64_t pair_hash;

  // add_unpadded and add_uncompressed return false, and change nothing, when
  // their sum would pass max_size_sum: the stream is corrupt. The index
  // hands over its sizes one at a time; add_uncompressed completes a pair.
  [[nodiscard]] bool add_unpadded(uint64_t size);
  [[nodiscard]] bool add_uncompressed(uint64_t size);
  [[nodiscard]] bool add_pair(uint64_t unpadded_size, uint64_t uncompressed_size) {
    return add_unpadded(unpadded_size) && add_uncompressed(uncompressed_size);
  }
  bool operator==(const IndexDigest& o) const {
    return unpadded_sum == o.unpadded_sum && uncompressed_sum == o.uncompressed_sum &&
           pair_crc == o.pair_crc && pair_hash == o.pair_hash;
  }

 private:
  void chain_crc();
};

// Receives the Index of a stream that is read without its blocks
// (begin_index), for a caller that learns the blocks from the Index: first
// the Number of Records, then every record in order. A status other than Ok
// stops the Index with that status (CorruptData for records that cannot
// describe the stream, OutOfMemory for a table that cannot grow).
struct IndexSink {
  DecodeStatus (*count)(void* context, uint64_t records);
  DecodeStatus (*record)(void* context, uint64_t unpadded_size, uint64_t uncompressed_size);
  void* context;
};

// What a Block Header declares, read without preparing the filter chain.
struct BlockHeaderFields {
  uint64_t compressed_size;    // size_absent when the header has no such field
  uint64_t uncompressed_size;  // size_absent when the header has no such field
  uint8_t bcj_filter;          // Filter ID of the branch converter; 0 when there is none
  uint8_t lzma2_properties;    // the LZMA2 properties byte (not yet checked)
  size_t padding_start;        // offset of the first Header Padding byte
};

// The shape of one block as its Block Header gives it (measure_block).
struct BlockShape {
  uint32_t header_size;        // Block Header, 8 to 1024 bytes
  uint64_t compressed_size;    // size_absent when the header has no such field
  uint64_t uncompressed_size;  // size_absent when the header has no such field
  // With a Compressed Size: the Unpadded Size (header, data and Check field,
  // what the Index records) and the block's length in the stream (Block
  // Padding included); size_absent without one.
  uint64_t unpadded_size;
  uint64_t length;
  uint8_t bcj_filter;  // Filter ID of the branch converter; 0 when there is none
  uint32_t dictionary_size;
  // Both sizes are declared, and small enough that sums of them cannot
  // wrap: the block can be decoded on its own, in one piece, into an area
  // of exactly its declared size, and its end is known before it is
  // decoded.
  bool whole;
};

constexpr uint8_t stream_header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;
constexpr size_t max_block_header_size = 1024;
constexpr uint8_t lzma2_filter_id = 0x21;
constexpr uint64_t size_absent = ~uint64_t{0};
// No dictionary limit, for measure_block: a SingleCall decoder ignores it.
constexpr uint32_t no_dictionary_cap = ~uint32_t{0};

// The real size of a Block Header from its first byte (not the Index
// Indicator, 0x00).
constexpr size_t block_header_size(uint8_t size_byte) { return (size_t{size_byte} + 1) * 4; }
// A block's length in the stream from its Unpadded Size: Block Padding makes
// the data a multiple of four, and the header and every Check field are.
constexpr uint64_t padded_block_length(uint64_t unpadded_size) {
  return (unpadded_size + 3) & ~uint64_t{3};
}

// Internal result of a phase that completed and lets run_phases go on.
constexpr DecodeStatus phase_continues = static_cast<DecodeStatus>(0xFFFFFFFFu);

struct StreamDecoderRecord final : StreamDecoder {
  ContainerPhase phase;
  uint32_t field_progress;  // bit shift inside a multibyte integer or a stored check
  uint64_t number_value;    // multibyte integer being accumulated
  size_t input_mark;        // input_pos at the start of the stretch being accounted
  size_t output_mark;       // output_pos before the current filter-chain call
  uint64_t running_check;   // CRC of the block's output, or of the index bytes
  uint32_t check_id;
  DictionaryMode dictionary_mode;
  bool previous_call_idle;
  uint64_t declared_compressed_size;
  uint64_t declared_uncompressed_size;
  uint32_t block_header_length;
  uint64_t block_compressed_count;
  uint64_t block_uncompressed_count;
  uint64_t blocks_seen;
  IndexDigest blocks_digest;
  IndexStep index_step;
  uint64_t index_length;
  uint64_t records_left;
  IndexDigest records_digest;
  size_t staging_filled;
  size_t staging_target;
  uint8_t header_staging[max_block_header_size];
  Lzma2Decoder* chunk_decoder;
  BcjFilterStage* filter_stage;
  bool filter_stage_active;
  // The status that ended this stream (an error or StreamEnd); Ok while the
  // stream goes on. Later run calls return it untouched until reset.
  DecodeStatus final_status;
  // Set by begin_block: the phases stop with StreamEnd once one block's
  // Check field has been read, before looking at what follows it.
  bool stop_after_block;
  // Set by begin_index: the Index is read without the blocks before it;
  // its records go to this sink instead of being matched against decoded
  // blocks. Null in every other use.
  const IndexSink* index_sink;
  uint64_t record_unpadded;  // the Unpadded Size of the record being read, for the sink

  // Creation flags: every stream of the input (SkipStreamPadding after each
  // footer), and SHA-256 checks verified.
  bool concatenated;
  bool verify_sha256;
  // finish was called: the input in the caller's area is all there is, and
  // a call that uses it up short of the end gives Truncated (or BadFormat).
  // Kept by restart (a SingleCall run's), cleared by reset.
  bool input_finished;
  uint64_t stream_padding;  // zero bytes seen since the last Stream Footer
  Sha256 sha256;            // of the block's output, when SHA-256 is verified
  uint8_t sha256_digest[32];

  // Whether the stream's check (check_id) is verified: None, CRC32, CRC64,
  // and SHA-256 when asked for and built in. Other checks are skipped unread.
  bool check_verified() const {
    return check_id == check_none || check_id == check_crc32 || check_id == check_crc64 ||
           (check_id == check_sha256 && verify_sha256 && sha256_built_in);
  }

  // The state of one stream, from its Stream Header: reset and the next of
  // concatenated streams start here.
  void begin_stream();
  // reset without forgetting finish: a SingleCall run's fresh start.
  void restart();
  // The status of a call that, after finish, has used up the input short
  // of the end: BadFormat for a Stream Header that already differs from
  // the magic, else Truncated.
  DecodeStatus end_of_input() const;

  // A record without a filter chain (no LZMA2 state, no dictionary), for a
  // caller that reads a stream's structure itself: Stream Header, Block
  // Headers through parse_block_header, record_block, Index and footer
  // through step. Its run_phases must never reach a Block Header (such a
  // call returns CorruptData). Released with StreamDecoder::destroy; null
  // when memory runs out.
  static StreamDecoderRecord* create_walker();

  // Block-level use, for a caller that walks the stream itself and hands
  // whole blocks to separate decoders (the parallel layer). begin_block puts
  // the decoder before a Block Header of a stream with the given check
  // type; step then decodes that one block, from its header through its
  // Check field, and returns StreamEnd at its end. step applies neither the
  // no-progress rule nor the SingleCall conversions of run; an error status
  // is final, as in run. In SingleCall mode one step gets the whole block and
  // an output area that becomes its window.
  void begin_block(uint32_t stream_check_id);
  // Puts the decoder before a Block Header or the Index of a stream with
  // the given check type, `blocks_seen` blocks (matched as `blocks`) into
  // it; run or step then go on as for a whole stream, through its footer.
  void continue_stream(uint32_t stream_check_id, const IndexDigest& blocks, uint64_t seen);
  DecodeStatus step(DecodeBuffers& b);
  // Index-level use, for a caller that reads a stream from its end:
  // begin_index puts the decoder before the Index Indicator of a stream with
  // the given check type; step then reads the Index and the Stream Footer,
  // hands the records to `sink` and returns StreamEnd once the footer is
  // verified (Backward Size against the Index's length, Stream Flags
  // against check_id). A Block Header where the Index Indicator should be
  // is CorruptData.
  void begin_index(uint32_t stream_check_id, const IndexSink* sink);
  // Counts a block that was decoded elsewhere, as if this decoder had
  // decoded it, so that the Index is matched against it. False when the
  // sizes take the sums past what a stream can hold: the serial decoder's
  // CorruptData at that block's end, after which the stream is over.
  [[nodiscard]] bool record_block(uint64_t unpadded_size, uint64_t uncompressed_size);

  // Checks a whole Block Header of `size` bytes (CRC32 last) up to its
  // Header Padding and reads its fields: CorruptData or UnsupportedOptions
  // for a header that read_block_header would refuse before preparing the
  // LZMA2 decoder, else Ok. The properties byte and the padding are left to
  // the caller (header_padding_is_zero).
  DecodeStatus parse_block_header(const uint8_t* header, size_t size, BlockHeaderFields& fields);

  // The one measure of a block, for every caller that looks at a Block
  // Header without decoding the block (the parallel walker, the single
  // call, the seekable reader's cache and its header query). `header` holds
  // the whole header, block_header_size(header[0]) bytes; the stream's check
  // type gives the Check field's size. Returns the status the serial
  // decoder gives for this header, in its order (CorruptData,
  // UnsupportedOptions, MemoryLimitExceeded for a dictionary above
  // `dictionary_cap`), and Ok with `shape` filled for a header that it
  // accepts. A caller adds only its own rule to shape.whole (the Index's
  // record, how much data is plausible). Allocates nothing.
  DecodeStatus measure_block(const uint8_t* header, uint32_t stream_check_id, uint32_t dictionary_cap,
                             BlockShape& shape);

  DecodeStatus run_phases(DecodeBuffers& b);

  // Shared readers.
  bool fill_staging(DecodeBuffers& b);
  DecodeStatus read_multibyte_integer(const uint8_t* bytes, size_t& cursor, size_t end);
  DecodeStatus compare_check_field(DecodeBuffers& b, uint32_t width);
  DecodeStatus compare_sha256_field(DecodeBuffers& b);
  void account_index_bytes(const DecodeBuffers& b);

  // Phases, in stream order. Each returns phase_continues once it has set
  // the next phase, or the status with which the run call stops.
  DecodeStatus read_stream_header(DecodeBuffers& b);
  DecodeStatus await_block_or_index(DecodeBuffers& b);
  DecodeStatus read_block_header(DecodeBuffers& b);
  DecodeStatus decode_block_data(DecodeBuffers& b);
  DecodeStatus skip_block_padding(DecodeBuffers& b);
  DecodeStatus verify_block_check(DecodeBuffers& b);
  DecodeStatus read_index_records(DecodeBuffers& b);
  DecodeStatus skip_index_padding(DecodeBuffers& b);
  DecodeStatus verify_index_crc(DecodeBuffers& b);
  DecodeStatus read_stream_footer(DecodeBuffers& b);
  DecodeStatus skip_stream_padding(DecodeBuffers& b);
};

// The end of every multi-call run call: a call that stops with Ok without
// having moved either position is Ok the first time and NoProgress the
// second time in a row, which is how a caller learns that the input ended
// early; every status but Ok and UnsupportedCheck ends the stream.
inline DecodeStatus finish_multi_call(DecodeStatus status, bool moved, bool& previous_call_idle,
                                      DecodeStatus& final_status) {
  if (status == DecodeStatus::Ok && !moved) {
    if (previous_call_idle) status = DecodeStatus::NoProgress;
    previous_call_idle = true;
  } else {
    previous_call_idle = false;
  }
  if (status != DecodeStatus::Ok && status != DecodeStatus::UnsupportedCheck) final_status = status;
  return status;
}

// Buffers that break the rules of DecodeBuffers: a position past its size,
// or a null area with bytes to read or room to write. Every run call
// refuses them with BadBuffers before anything else, with nothing changed:
// decoding them would read or write outside the caller's areas.
inline bool buffers_broken(const DecodeBuffers& b) {
  return b.input_pos > b.input_size || b.output_pos > b.output_size ||
         (b.input == nullptr && b.input_pos != b.input_size) ||
         (b.output == nullptr && b.output_pos != b.output_size);
}

// The checks of a 12-byte Stream Footer that closes an Index of
// index_length bytes (Index Indicator through Index Padding) in a stream of
// check type check_id: magic, CRC32, Backward Size, Stream Flags.
bool stream_footer_matches(const uint8_t* footer, uint64_t index_length, uint32_t check_id);

inline bool header_padding_is_zero(const uint8_t* header, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (header[i] != 0x00) return false;
  }
  return true;
}

inline uint32_t read_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A stored CRC32 that must equal the computed one. The fuzzing build accepts
// every value so that a fuzzer can reach what lies behind the checks.
inline bool stored_crc32_matches(uint32_t computed, const uint8_t* stored) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  (void)computed;
  (void)stored;
  return true;
#else
  return computed == read_le32(stored);
#endif
}

}  // namespace unpack

#endif
