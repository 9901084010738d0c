// Delivery in stream order on the caller's thread: the output of blocks a
// worker decoded, and the front decoder, which decodes every other block
// straight into the caller's output. The front keeps the serial decoder's
// pieces (FrontCursor), so that the output before a failure is byte for
// byte what the serial decoder gives, whoever decoded the blocks before it.
#include <cstring>

#include "parallel/parallel_state.h"

namespace unpack {

void ParallelRecord::pop_front() {
  BlockEntry& e = entry(0);
  if (e.stage == Stage::Decoded && e.uncompressed_size != 0) {
    // A worker's output went out; the front's steps keep `fill` themselves.
    drop_tail();
    cursor.fill = FrontCursor::Fill::None;
    if (cursor.out_offset % grid == 0) {
      cursor.fill = FrontCursor::Fill::Unknown;
      cursor.tail_offset = e.offset;
      cursor.tail_length = e.length;
      cursor.tail_size = e.uncompressed_size;
      cursor.tail_out_start = cursor.out_offset - e.uncompressed_size;
      cursor.tail_input = e.input;
      cursor.tail_capacity = e.input_capacity;
      e.input = nullptr;
    }
  }
  spares.give(e.input, e.input_capacity);
  spares.give(e.output, e.output_capacity);
  first = (first + 1) % entry_capacity;
  --count;
}

void ParallelRecord::flush_scratch(DecodeBuffers& b) {
  const size_t n = smaller(scratch_end - scratch_begin, b.output_size - b.output_pos);
  if (n == 0) return;
  std::memcpy(b.output + b.output_pos, out_scratch + scratch_begin, n);
  b.output_pos += n;
  scratch_begin += n;
}

// The first entry's turn: a worker's output handed out, or the front's next
// step; the entry is taken over when no worker decoded it.
ParallelRecord::Front ParallelRecord::advance_front(DecodeBuffers& b, bool offered_input,
                                                    bool reading_ahead, DecodeStatus& status) {
  if (count == 0) {
    if (walk == Walk::Done || walk == Walk::Failed) {
      status = walk == Walk::Done ? DecodeStatus::StreamEnd : walk_status;
      return Front::Finished;
    }
    if (mode == Mode::DrainThenSerial) {
      // From here on the serial decoder, with the blocks counted so far.
      front->continue_stream(check_id, walker->blocks_digest, walker->blocks_seen);
      cursor.pos = scan_pos;
      cursor.first_step = true;
      mode = Mode::Serial;
    }
    if (mode == Mode::Serial) return step_front(b, offered_input);
    return Front::NeedInput;  // the walker waits for bytes
  }
  BlockEntry& e = entry(0);
  const bool complete = e.offset + e.length <= consumed;
  if (e.stage == Stage::Planned && !e.on_front() && e.input != nullptr && count >= 2 && !pool_failed &&
      !complete && offered_input) {
    return Front::NeedInput;  // a worker takes it once its bytes are in
  }
  if (e.stage == Stage::WithWorker) {
    const JobState state = poll(e);
    // Its bytes come with the caller's input; with none offered, the
    // front takes the block over from the worker. Reading ahead goes on
    // while a worker decodes the rest.
    if (state == JobState::Running && (complete ? reading_ahead : offered_input)) {
      return Front::NeedInput;
    }
    if (e.stage == Stage::WithWorker) settle(e);
  }
  if (e.stage == Stage::Decoded) return deliver_decoded(e, b);
  if (e.stage != Stage::Fronting) take_over(e);
  return step_front(b, offered_input);
}

// Hands out what a worker decoded.
ParallelRecord::Front ParallelRecord::deliver_decoded(BlockEntry& e, DecodeBuffers& b) {
  const size_t n = smaller(e.uncompressed_size - e.delivered, b.output_size - b.output_pos);
  if (n != 0) std::memcpy(b.output + b.output_pos, e.output + e.delivered, n);
  b.output_pos += n;
  e.delivered += n;
  cursor.out_offset += n;
  if (e.delivered == e.uncompressed_size) {
    pop_front();
    return Front::Progress;
  }
  return n != 0 ? Front::Progress : Front::NeedOutput;
}

// The output room of the front's first call into a block that starts at
// stream offset `position`. It is the serial decoder's: the room left in
// the output piece, except when the output has just filled a whole piece.
// The serial call that filled it goes on, with no room, through the end of
// that block and into the next ones for as long as its input piece lasts
// (it stops for output only where it has output to give); only a call
// that begins after it gets a fresh piece of room. So a block whose first
// decodable bytes lie in that call's piece begins with no room: a block
// that runs past its declared size there fails before any of its output.
// When a worker delivered the last output, that call's piece is known only
// to lie between the first and the last piece of the block's bytes; in
// between, the block starts with no room, tentatively (see step_front).
size_t ParallelRecord::first_room(uint64_t position, bool& tentative) {
  const size_t room = grid - static_cast<size_t>(cursor.out_offset % grid);
  if (room != grid || cursor.out_offset == 0) return room;
  const uint64_t piece = position / grid;
  if (cursor.fill == FrontCursor::Fill::Piece) return cursor.fill_piece == piece ? 0 : grid;
  if (cursor.fill == FrontCursor::Fill::Unknown) {
    if (piece > (cursor.tail_offset + cursor.tail_length - 1) / grid) return grid;
    if (piece == cursor.tail_offset / grid) return 0;
    tentative = true;
    return 0;
  }
  return grid;
}

// The input piece of the serial call that delivered the kept block's last
// output byte: that block decoded again as the serial decoder's calls
// would, output thrown away. Only on the failure path, when it decides
// which bytes come out before the failure. All ones when it cannot tell
// (memory ran out): then the call is taken as ended.
uint64_t ParallelRecord::tail_fill_piece() {
  front->begin_block(check_id);
  const uint64_t end = cursor.tail_offset + cursor.tail_length;
  uint64_t pos = cursor.tail_offset;
  uint64_t out = cursor.tail_out_start;
  while (pos < end) {
    const uint64_t piece_end = (pos / grid + 1) * grid;
    DecodeBuffers fb = {cursor.tail_input + (pos - cursor.tail_offset), 0, smaller(piece_end, end) - smaller(pos, end),
                        out_scratch, 0, grid - static_cast<size_t>(out % grid)};
    const DecodeStatus s = front->step(fb);
    out += fb.output_pos;
    if (out == cursor.tail_out_start + cursor.tail_size) return pos / grid;
    pos += fb.input_pos;
    if (s == DecodeStatus::StreamEnd) {
      front->begin_block(check_id);  // the next block of a batch
    } else if (s != DecodeStatus::Ok || (fb.input_pos == 0 && fb.output_pos == 0)) {
      break;
    }
  }
  return ~uint64_t{0};
}

// One call of the front decoder with the serial decoder's limits: input to
// the next multiple of `grid` in the stream, output room to the next
// multiple of `grid` in the output (see first_room for a block's first).
ParallelRecord::Front ParallelRecord::step_front(DecodeBuffers& b, bool offered_input) {
  const uint64_t start = cursor.pos;
  bool tentative = false;
  size_t room = cursor.first_step ? first_room(start, tentative) : grid - static_cast<size_t>(cursor.out_offset % grid);
  // This call has filled the caller's output: the next piece waits for the
  // next call rather than being decoded into out_scratch and copied.
  if (room != 0 && b.output_pos == b.output_size && b.output_pos != call_output_start) {
    return Front::NeedOutput;
  }
  const uint64_t grid_end = (start / grid + 1) * grid;
  const size_t n = smaller(grid_end - start, visible(start, b));
  // An empty piece only when the caller has none to give (at its end).
  if (n == 0 && offered_input) return Front::NeedInput;
  const uint8_t* in = n != 0 ? view(start, n, b) : staging.piece;
  if (in == nullptr) return Front::NeedInput;
  bool direct;
  DecodeBuffers fb;
  DecodeStatus s;
  for (;;) {
    direct = b.output_size - b.output_pos >= room;
    fb = {in, 0, n, direct ? b.output + b.output_pos : out_scratch, 0, room};
    s = front->step(fb);
    if (!tentative || s == DecodeStatus::Ok || s == DecodeStatus::StreamEnd ||
        tail_fill_piece() == start / grid) {
      break;
    }
    // The serial call had ended before this block: it began with a whole
    // piece of room. Nothing was taken or written yet: decode it so.
    front->begin_block(check_id);
    room = grid;
    tentative = false;
  }
  if (fb.input_pos != 0 || fb.output_pos != 0 || s != DecodeStatus::Ok) cursor.first_step = false;
  cursor.pos += fb.input_pos;
  take(b, cursor.pos);
  cursor.out_offset += fb.output_pos;
  if (direct) {
    b.output_pos += fb.output_pos;
  } else {
    scratch_begin = 0;
    scratch_end = fb.output_pos;
  }
  // Where the serial call stands (first_room): one that returns (Ok) ends;
  // one that ends a block with its room used up goes on in its piece.
  if (s == DecodeStatus::StreamEnd && fb.output_pos == room && cursor.out_offset != 0) {
    if (cursor.fill != FrontCursor::Fill::Unknown || fb.output_pos != 0) {
      drop_tail();
      cursor.fill = FrontCursor::Fill::Piece;
      cursor.fill_piece = start / grid;
    }
  } else if (s == DecodeStatus::Ok || s == DecodeStatus::StreamEnd) {
    drop_tail();
    cursor.fill = FrontCursor::Fill::None;
  }
  if (s == DecodeStatus::StreamEnd && mode == Mode::Serial) {
    walk = Walk::Done;  // the footer was verified
    return Front::Progress;
  }
  if (s == DecodeStatus::StreamEnd) {
    if (++cursor.blocks_done < entry(0).blocks) {
      // The next block of a batch.
      front->begin_block(check_id);
      cursor.first_step = true;
      return Front::Progress;
    }
    if (!entry(0).sized()) {
      // The walk goes on after the block the front has just measured.
      scan_pos = cursor.pos;
      walk = Walk::Blocks;
      if (!walker->record_block(front->blocks_digest.unpadded_sum,
                                front->blocks_digest.uncompressed_sum)) {
        pending_status = DecodeStatus::CorruptData;  // as the serial decoder at its end
      }
    }
    pop_front();
    return Front::Progress;
  }
  if (s != DecodeStatus::Ok) {
    pending_status = s;
    return Front::Progress;
  }
  if (fb.input_pos != 0 || fb.output_pos != 0) return Front::Progress;
  return Front::NeedInput;
}


}  // namespace unpack
