// Decoding a block of an indexed file from a checkpoint, checked before
// anything is handed out: the decoder resumes at the last checkpoint at or
// before the range (or at the block's start), decodes whole pieces (a piece
// ends at each multiple of the index's piece size, and the first one of a
// checkpoint at the next such multiple), and each piece must match its
// CRC32 before its bytes count as read. At every checkpoint that decoding
// passes, and at the block's end, the decoder's state must equal the one
// recorded there. So a read decodes at most to the end of the last piece
// it returns, never to the stretch's end.
//
// A read that begins where the last one ended (inside the piece it ended
// in, too), or after it with no checkpoint in between, goes on with the
// same decoder.
//
// One StretchDecoder is used by one thread at a time; separate ones are
// independent, over the same CheckpointIndex too (loading a payload is the
// index's only change, and each decoder loads through its own copy).
#ifndef UNPACK_CHECKPOINT_STRETCH_DECODER_H
#define UNPACK_CHECKPOINT_STRETCH_DECODER_H

#include <cstddef>
#include <cstdint>

#include "checkpoint/file_input.h"
#include "checkpoint/index_reader.h"
#include "container/file_walk.h"

namespace unpack {

struct BcjFilterStage;
struct Lzma2Decoder;
struct StreamDecoderRecord;

struct StretchDecoder {
  // Null when memory runs out. dictionary_cap bounds the window (0: 64 MiB).
  static StretchDecoder* create(uint32_t dictionary_cap);
  static void destroy(StretchDecoder* decoder);

  // Decodes bytes [from, from + length) of the block that block record
  // `block` of `index` describes (block-relative offsets; the range must lie
  // inside the block) into out, the block's compressed bytes read through
  // read_at. Stores in `done` how many bytes, from the range's start, are
  // verified and written. Ok (done = length); CorruptData (the file or the
  // index is damaged: a piece that fails its CRC32, a state that differs
  // from its checkpoint's, a payload that does not load); ReadError;
  // MemoryLimitExceeded (a window above the cap); OutOfMemory; BadBuffers
  // for a range outside the block. `out` after `done` is unspecified.
  DecodeStatus read(CheckpointIndex& index, uint32_t block, ReadAt read_at, void* context, uint64_t from,
                    uint8_t* out, size_t length, size_t& done);

  // The caller has found block record `block`'s Check field to be the one
  // the index was built with (verify_block), so that reads of it need not
  // read it again: for a decoder whose reads see only the block's bytes.
  void assume_verified(const CheckpointIndex& index, uint32_t block) {
    verified_index = &index;
    verified_block = block;
  }

  // Reads never ask read_at for bytes at or past file offset `limit`
  // (~0: no limit); a read that needs them fails with ReadError.
  void limit_input(uint64_t limit) { input.limit = limit; }

  // Where the last read started decoding: the checkpoint's number, or -1
  // for the block's start (for tests and measurements).
  int64_t last_start() const { return started_at; }

  StretchDecoder(const StretchDecoder&) = delete;
  StretchDecoder& operator=(const StretchDecoder&) = delete;

 private:
  StretchDecoder() = default;
  DecodeStatus start(CheckpointIndex& index, uint32_t block, int64_t checkpoint, ReadAt read_at,
                     void* context);
  DecodeStatus decode_piece(uint8_t* to, size_t n);
  DecodeStatus at_chunk_start(uint64_t delivered);
  void place_history(const StretchStart& from, uint64_t here);

  Lzma2Decoder* lzma2 = nullptr;
  BcjFilterStage* filter = nullptr;
  StreamDecoderRecord* header_reader = nullptr;  // parses Block Headers
  uint8_t* piece = nullptr;
  size_t piece_capacity = 0;
  uint8_t* payload = nullptr;  // the checkpoint loaded last
  size_t payload_capacity = 0;
  uint8_t* image = nullptr;  // a state image, for the digests
  uint32_t dictionary_cap = 0;
  // The block whose Check field was last found as the index has it.
  const CheckpointIndex* verified_index = nullptr;
  uint32_t verified_block = 0;

  // The decoder's place: valid while `live` is set.
  bool live = false;
  const CheckpointIndex* index = nullptr;
  uint32_t block = 0;
  int64_t started_at = -1;
  uint64_t position = 0;   // block-relative output decoded and checked so far
  // `piece` holds the checked output [held_from, position) when the last
  // piece decoded went there (a read that ended inside it): the next read
  // that starts inside it goes on from there instead of starting again.
  uint64_t held_from = 0;
  uint64_t resumed_at = 0;  // LZMA2 position where decoding resumed (0: the block's start)
  uint32_t next_checkpoint = 0;  // the first checkpoint not passed yet
  bool filter_active = false;
  bool ended = false;  // the block's data has ended
  FileInput input;  // the block's compressed bytes
};

}  // namespace unpack

#endif
