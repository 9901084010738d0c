// Concatenated streams (flag_concatenated) and the end of the input
// (finish), as a layer at the public face of the parallel decoder: every
// stream is decoded by the one-stream decoder below, which is reset between
// streams; this layer skips the Stream Padding between them, shifts the
// peek offsets to the current stream, and tells a cut input (Truncated)
// from one that merely waits for more. It sees what a caller sees, and the
// results are those of a StreamDecoder with the same flags.
#include "parallel/parallel_state.h"

namespace unpack {

namespace {

// The one-stream decoder asks for offsets from its stream's first byte;
// the caller answers for offsets from the file's.
bool peek_in_stream(void* context, uint64_t offset, uint8_t* byte) {
  const StreamSequence& q = static_cast<ParallelRecord*>(context)->sequence;
  return q.peek_input(q.peek_context, q.stream_start + offset, byte);
}

// Counts the bytes the one-stream decoder took from `from` on, keeping the
// first ones of its stream.
void note_taken(StreamSequence& q, const DecodeBuffers& b, size_t from) {
  const size_t n = b.input_pos - from;
  const uint64_t at = q.taken - q.stream_start;
  if (at < sizeof q.head) {
    const size_t k = smaller(n, sizeof q.head - at);
    for (size_t i = 0; i < k; ++i) q.head[at + i] = b.input[from + i];
  }
  q.taken += n;
}

// The input, finished, ended inside the current stream: inside its Stream
// Header by bytes that are not the magic, it was no stream at all.
DecodeStatus cut_status(const StreamSequence& q) {
  const uint64_t seen = q.taken - q.stream_start;
  if (seen < stream_header_size) {
    for (uint64_t i = 0; i < seen && i < sizeof q.head; ++i) {
      if (q.head[i] != stream_header_magic[i]) return DecodeStatus::BadFormat;
    }
  }
  return DecodeStatus::Truncated;
}

// Zero bytes after a footer, then the next stream (phase_continues, the
// one-stream decoder reset for it) or the end of the input. Ok when the
// input ran out and more may come.
DecodeStatus skip_padding(ParallelRecord& d, DecodeBuffers& b) {
  StreamSequence& q = d.sequence;
  while (b.input_pos < b.input_size && b.input[b.input_pos] == 0x00) {
    ++b.input_pos;
    ++q.padding;
    ++q.taken;
  }
  if (b.input_pos < b.input_size) {
    if (q.padding % 4 != 0) return DecodeStatus::CorruptData;
    d.reset_stream();
    q.stream_start = q.taken;
    q.stage = Sequence::InStream;
    return phase_continues;
  }
  if (!q.finished) return DecodeStatus::Ok;
  return q.padding % 4 == 0 ? DecodeStatus::StreamEnd : DecodeStatus::Truncated;
}

}  // namespace

void ParallelRecord::start_sequence() {
  StreamSequence& q = sequence;
  q.stage = Sequence::InStream;
  q.taken = 0;
  q.stream_start = 0;
  q.padding = 0;
  q.final_status = DecodeStatus::Ok;
  q.previous_call_idle = false;
  if (q.concatenated && q.peek_input != nullptr) {
    peek_input = peek_in_stream;
    peek_context = this;
  } else {
    peek_input = q.peek_input;
    peek_context = q.peek_context;
  }
}

DecodeStatus ParallelRecord::run_sequence(DecodeBuffers& b) {
  StreamSequence& q = sequence;
  if (q.final_status != DecodeStatus::Ok) return q.final_status;
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  DecodeStatus status;
  for (;;) {
    if (q.stage == Sequence::Padding) {
      status = skip_padding(*this, b);
      if (status == phase_continues) continue;
      // A call that ends between streams follows the serial decoder's rule
      // on calls without progress itself.
      const bool moved = b.input_pos != input_on_entry || b.output_pos != output_on_entry;
      return finish_multi_call(status, moved, q.previous_call_idle, q.final_status);
    }
    const size_t from = b.input_pos;
    const size_t output_from = b.output_pos;
    status = run_stream(b);
    note_taken(q, b, from);
    const bool in_header = q.taken - q.stream_start < stream_header_size;
    if (status == DecodeStatus::Ok && q.finished && b.input_pos == b.input_size &&
        (b.output_pos < b.output_size || in_header) && b.input_pos == from && b.output_pos == output_from) {
      // Nothing moved, with no input to come and room to spare (or none
      // needed: a Stream Header gives no output): a second call is
      // NoProgress when the decoder waits for input, and then the input was
      // cut.
      status = run_stream(b);
      if (status == DecodeStatus::NoProgress) status = cut_status(q);
    }
    if (status == DecodeStatus::StreamEnd && q.concatenated) {
      q.stage = Sequence::Padding;
      q.padding = 0;
      continue;
    }
    break;
  }
  q.previous_call_idle = false;
  if (status != DecodeStatus::Ok && status != DecodeStatus::UnsupportedCheck) q.final_status = status;
  return status;
}

DecodeStatus ParallelRecord::run_whole_sequence(DecodeBuffers& b) {
  const StreamSequence& q = sequence;
  const size_t input_on_entry = b.input_pos;
  const size_t output_on_entry = b.output_pos;
  DecodeStatus status;
  for (;;) {
    status = run_whole_stream(b);
    if (status != DecodeStatus::StreamEnd || !q.concatenated) break;
    // The single call's input is all there is: padding to its end is the
    // end, a non-zero byte the next stream.
    uint64_t padding = 0;
    while (b.input_pos < b.input_size && b.input[b.input_pos] == 0x00) {
      ++b.input_pos;
      ++padding;
    }
    if (padding % 4 != 0) {
      status = b.input_pos == b.input_size && q.finished ? DecodeStatus::Truncated : DecodeStatus::CorruptData;
      break;
    }
    if (b.input_pos == b.input_size) break;
  }
  if (status != DecodeStatus::StreamEnd) {
    b.input_pos = input_on_entry;
    b.output_pos = output_on_entry;
  }
  return status;
}

}  // namespace unpack
