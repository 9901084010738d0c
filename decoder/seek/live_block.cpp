// The live decoder: one block at a time decoded on the caller's thread, from
// its Block Header, straight into the caller's buffer, and left where it
// stopped so that the next read goes on from there. Its input is read in
// pieces, never past the block's end as the Index places it, and its output
// room never passes the Index's uncompressed size: a block that runs longer
// or ends sooner than its record, or whose sizes at its end differ from the
// record's, is CorruptData, like a damaged one.
#include "container/checks.h"
#include "seek/seek_state.h"

namespace unpack {

// The live decoder met a fault in `block` after giving live_out bytes of it.
DecodeStatus SeekRecord::block_failed(uint64_t block, DecodeStatus status) {
  if (lasting_failure(status)) {
    blocks[block].failure = status;
    blocks[block].failure_at = live_out;
  }
  live_drop();
  return status;
}

// One call of the live decoder with `room` bytes of output at out, its
// input read from live_in on, never at or past live_end. Ok with nothing
// produced only when it needs output room (room is 0).
DecodeStatus SeekRecord::live_step(uint8_t* out, size_t room, size_t& produced) {
  const uint64_t block_end = live_end;
  produced = 0;
  for (;;) {
    if (live_in < input_offset || live_in >= input_offset + input_size) {
      const uint64_t left = block_end - live_in;
      input_size = 0;
      if (left != 0) {
        const size_t n = static_cast<size_t>(left < live_input_capacity ? left : live_input_capacity);
        const DecodeStatus s = read_bytes(live_in, input, n);
        if (s != DecodeStatus::Ok) return s;
        input_offset = live_in;
        input_size = n;
      }
    }
    const uint64_t buffered_end = input_offset + input_size;
    const size_t available =
        input_size == 0 ? 0
                        : static_cast<size_t>((buffered_end < block_end ? buffered_end : block_end) - live_in);
    const uint8_t* in = available != 0 ? input + (live_in - input_offset) : input;
    DecodeBuffers b = {in, 0, available, out, 0, room};
    const DecodeStatus s = live->step(b);
    live_in += b.input_pos;
    produced = b.output_pos;
    if (s != DecodeStatus::Ok) return s;  // StreamEnd at the block's end, or its failure
    if (b.input_pos != 0 || b.output_pos != 0 || room == 0) return DecodeStatus::Ok;
    // Room and no input left: the block's data goes on past its record.
    if (available == 0) return DecodeStatus::CorruptData;
  }
}

// Once the record's uncompressed bytes are all out: the block must end
// there (not one byte more), with its check, and with the record's sizes.
DecodeStatus SeekRecord::live_finish() {
  uint8_t probe;
  for (;;) {
    size_t produced = 0;
    const DecodeStatus s = live_step(&probe, 1, produced);
    if (produced != 0) return DecodeStatus::CorruptData;
    if (s == DecodeStatus::StreamEnd) break;
    if (s != DecodeStatus::Ok) return s;
  }
  const BlockRecord& r = blocks[live_block];
  if (live->blocks_digest.unpadded_sum != r.unpadded_size ||
      live->blocks_digest.uncompressed_sum != r.uncompressed_size ||
      live_in != r.compressed_offset + block_length(r)) {
    return DecodeStatus::CorruptData;
  }
  return DecodeStatus::Ok;
}

void SeekRecord::live_start(uint64_t offset, uint64_t end, uint32_t check_id) {
  live->begin_block(check_id);
  live_in = offset;
  live_end = end;
  live_out = 0;
}

// Decodes on from live_out up to `stop`, block-relative bytes [from, to)
// into out and the others into the skip buffer, each call's room at most
// `piece` bytes (0: the whole stretch). Ok at `stop`; StreamEnd when the
// block ended before it (or there); else the fault.
DecodeStatus SeekRecord::live_run(uint64_t from, uint64_t to, uint64_t stop, uint8_t* out, size_t piece,
                                  uint64_t& written) {
  while (live_out < stop) {
    const bool wanted = live_out >= from && live_out < to;
    uint8_t* area = wanted ? out + (live_out - from) : skip;
    const uint64_t limit = live_out < from ? (from < stop ? from : stop) : (wanted && to < stop ? to : stop);
    uint64_t room = limit - live_out;
    if (!wanted && room > skip_capacity) room = skip_capacity;
    if (piece != 0 && room > piece) room = piece;
    size_t produced = 0;
    const DecodeStatus s = live_step(area, static_cast<size_t>(room), produced);
    live_out += produced;
    if (wanted) written += produced;
    if (s != DecodeStatus::Ok) return s;
  }
  return DecodeStatus::Ok;
}

// After the live decoder met damage in a call that began at `good`: how
// many bytes the block gives before the damage, exactly, whatever room the
// call had (a call that fails keeps none of what it decoded in its own
// window). The block is decoded again from its start at `offset`: to
// `good` as before, then in pieces of 4 KiB, then again to the piece that
// failed and on byte by byte. It stops at `to` when it gets that far.
// Bytes [from, to) go into out as they come again.
uint64_t SeekRecord::live_prefix(uint64_t offset, uint64_t end, uint32_t check_id, uint64_t good, uint64_t from,
                                 uint64_t to, uint8_t* out) {
  static const size_t pieces[] = {4096, 1};
  for (const size_t piece : pieces) {
    live_start(offset, end, check_id);
    uint64_t written = 0;
    DecodeStatus s = live_run(from, to, good, out, 0, written);
    if (s != DecodeStatus::Ok) return live_out;  // not as before: the file changed, or cannot be read
    s = live_run(from, to, to, out, piece, written);
    if (s == DecodeStatus::Ok || s == DecodeStatus::StreamEnd || !lasting_failure(s)) return live_out;
    good = live_out;
  }
  return live_out;
}

DecodeStatus SeekRecord::live_read(uint64_t block, uint64_t from, uint64_t to, uint8_t* out,
                                   bool to_end, uint64_t& written) {
  written = 0;
  const BlockRecord& r = blocks[block];
  const uint32_t check_id = streams[r.stream].check_id;
  if (live_block != block || live_out > from) {
    // The block's first bytes, and its header against its record before
    // anything of it is decoded.
    const uint64_t length = block_length(r);
    const size_t n = static_cast<size_t>(length < live_input_capacity ? length : live_input_capacity);
    live_drop();
    input_size = 0;
    const DecodeStatus s = read_bytes(r.compressed_offset, input, n);
    if (s != DecodeStatus::Ok) return s;
    input_offset = r.compressed_offset;
    input_size = n;
    live_start(r.compressed_offset, r.compressed_offset + length, check_id);
    live_block = block;
    BlockShape shape;
    const DecodeStatus h = check_header(block, input, n, no_dictionary_cap, shape);
    if (h != DecodeStatus::Ok) return block_failed(block, h);
  }
  const uint64_t good = live_out;
  const DecodeStatus s = live_run(from, to, to_end ? r.uncompressed_size : to, out, 0, written);
  if (s == DecodeStatus::StreamEnd) {
    // The block ended: before its record's size, or with its last byte.
    if (live_out < r.uncompressed_size) return block_failed(block, DecodeStatus::CorruptData);
  } else if (s != DecodeStatus::Ok) {
    if (!lasting_failure(s)) return block_failed(block, s);
    // Damage inside the data: where exactly, so that every read of the
    // block sees it at the same place however it was decoded.
    const uint64_t prefix = live_prefix(r.compressed_offset, live_end, check_id, good, from, to, out);
    written = prefix > from ? (prefix < to ? prefix : to) - from : 0;
    if (prefix >= to && !to_end) {
      blocks[block].failure = s;
      blocks[block].failure_at = prefix;
      live_drop();
      return DecodeStatus::Ok;
    }
    live_out = prefix;
    return block_failed(block, s);
  }
  if (live_out == r.uncompressed_size) {
    const DecodeStatus f = live_finish();
    if (f != DecodeStatus::Ok) return block_failed(block, f);
    blocks[block].verified = true;
    live_drop();
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
