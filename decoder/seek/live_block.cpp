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

// One call of the live decoder with `room` bytes of output at out. Ok with
// nothing produced only when it needs output room (room is 0).
DecodeStatus SeekRecord::live_step(uint8_t* out, size_t room, size_t& produced) {
  const BlockRecord& r = blocks[live_block];
  const uint64_t block_end = r.compressed_offset + block_length(r);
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

DecodeStatus SeekRecord::live_read(uint64_t block, uint64_t from, uint64_t to, uint8_t* out,
                                   bool to_end, uint64_t& written) {
  written = 0;
  const BlockRecord& r = blocks[block];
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
    live->begin_block(streams[r.stream].check_id);
    live_block = block;
    live_in = r.compressed_offset;
    live_out = 0;
    BlockHeaderFields f;
    const DecodeStatus h = check_header(block, input, n, f);
    if (h != DecodeStatus::Ok) return block_failed(block, h);
  }
  const uint64_t stop = to_end ? r.uncompressed_size : to;
  while (live_out < stop) {
    // Bytes before `from` and after `to` are decoded and dropped.
    const bool wanted = live_out >= from && live_out < to;
    uint8_t* area = wanted ? out + (live_out - from) : skip;
    const uint64_t limit = live_out < from ? from : (wanted ? to : stop);
    const uint64_t left = limit - live_out;
    const size_t room = wanted ? static_cast<size_t>(left)
                               : static_cast<size_t>(left < skip_capacity ? left : skip_capacity);
    size_t produced = 0;
    const DecodeStatus s = live_step(area, room, produced);
    live_out += produced;
    if (wanted) written += produced;
    if (s == DecodeStatus::StreamEnd) {
      // The block ended: before its record's size, or with its last byte.
      if (live_out < r.uncompressed_size) return block_failed(block, DecodeStatus::CorruptData);
      break;
    }
    if (s != DecodeStatus::Ok) return block_failed(block, s);
  }
  if (live_out == r.uncompressed_size) {
    const DecodeStatus s = live_finish();
    if (s != DecodeStatus::Ok) return block_failed(block, s);
    blocks[block].verified = true;
    live_drop();
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
