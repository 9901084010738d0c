// Blocks with checkpoints: reading through a checkpoint index.
//
// A block's stretches are the spans between its checkpoints (stretch 0
// from the block's start to its first checkpoint, stretch k from its k-th
// checkpoint to the next or to the block's end). A read of a block decodes
// the part of each stretch it needs from the stretch's start, through a
// StretchDecoder that checks every piece and every state before its bytes
// count (checkpoint/stretch_decoder.h):
//   - reading forward (or a range over several stretches), the stretches go
//     to workers as slots: their compressed bytes are read here, then a
//     worker decodes them into a buffer of the cache (read on later) or
//     straight into the caller's buffer (the stretches the range covers);
//     and the next stretches are decoded ahead as blocks are;
//   - a read somewhere inside one stretch is decoded here, by the caller's
//     own decoder, which goes on from where it stopped when the next read
//     follows.
// A block is read through the index only once its Check field is found to
// be the one the index was built with. A read from a checkpoint that fails
// (damage in the file, or a damaged or forged index: the two cannot be
// told apart) sets the index aside for that block, and the read is done
// again without it, so that damage is reported exactly as without an index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "container/checks.h"
#include "seek/seek_state.h"
#include "threads/buffer_pool.h"

namespace unpack {

namespace {

// What a StretchDecoder holds beside its dictionary: its 1 MiB piece, its
// 256 KiB of input, a payload, the LZMA2 state.
constexpr uint64_t stretch_decoder_overhead = uint64_t{3} << 19;

uint64_t stretch_start(const CheckpointIndex& x, const IndexedBlock& b, uint32_t i) {
  return i == 0 ? 0 : x.checkpoints[b.first_checkpoint + i - 1].output_offset;
}

uint64_t stretch_end(const CheckpointIndex& x, const IndexedBlock& b, uint32_t i) {
  return i == b.checkpoint_count ? b.uncompressed_size : x.checkpoints[b.first_checkpoint + i].output_offset;
}

uint32_t stretch_of(const CheckpointIndex& x, const IndexedBlock& b, uint64_t offset) {
  return static_cast<uint32_t>(x.checkpoint_before(b, offset) + 1 - int64_t{b.first_checkpoint});
}

// The file bytes that decoding output [.., to) from stretch i's start
// reads: from the stretch's chunk (the Block Header for stretch 0) to just
// past the control byte of the first checkpoint that the decoding cannot
// reach (the LZMA2 output runs ahead of the converter's by less than its
// staging), or the end of the block's data.
void input_span(const CheckpointIndex& x, const IndexedBlock& b, uint32_t i, uint64_t to, uint64_t& lo,
                uint64_t& hi) {
  lo = i == 0 ? b.compressed_offset : x.checkpoints[b.first_checkpoint + i - 1].input_offset;
  const uint64_t data_end = b.compressed_offset + b.unpadded_size - check_size_by_id[b.check_id];
  const uint64_t piece = x.piece_size();
  const uint64_t reach = (to + piece - 1) / piece * piece + bcj_staging_capacity;
  hi = data_end;
  for (uint32_t k = b.first_checkpoint + i; k < b.first_checkpoint + b.checkpoint_count; ++k) {
    const CheckpointEntry& c = x.checkpoints[k];
    if (c.lzma2_offset >= reach) {
      if (c.input_offset + 1 < hi) hi = c.input_offset + 1;
      break;
    }
  }
}

// A slot's input as the file: only the bytes it holds can be read.
bool read_slot_input(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto& s = *static_cast<const StretchSlot*>(context);
  if (offset < s.input_offset || offset - s.input_offset > s.input_size ||
      length > s.input_size - (offset - s.input_offset)) {
    return false;
  }
  std::memcpy(buffer, s.input + (offset - s.input_offset), length);
  return true;
}

DecodeStatus decode_stretch(StretchSlot& s, ReadAt read_at, void* context) {
  s.decoder->assume_verified(*s.index, s.record);
  s.decoder->limit_input(read_at == read_slot_input ? s.input_offset + s.input_size : ~uint64_t{0});
  size_t done = 0;
  return s.decoder->read(*s.index, s.record, read_at, context, s.from, s.output, static_cast<size_t>(s.to - s.from),
                         done);
}

// The workers' task.
bool stretch_job(void* context) {
  auto& s = *static_cast<StretchSlot*>(context);
  s.status = decode_stretch(s, read_slot_input, &s);
  return s.status == DecodeStatus::Ok;
}

void free_stretch(StretchSlot& s) {
  s.state = StretchState::Free;
  s.direct = false;
  s.submitted = false;
  s.block = no_block;
  s.output = nullptr;
}

void drop_buffer(uint8_t*& buffer, size_t& capacity) {
  std::free(buffer);
  buffer = nullptr;
  capacity = 0;
}

CheckpointStatus status_of(IndexVerdict v) {
  switch (v) {
    case IndexVerdict::Usable:
      return CheckpointStatus::Used;
    case IndexVerdict::NotAnIndex:
      return CheckpointStatus::NotAnIndex;
    case IndexVerdict::NewerVersion:
      return CheckpointStatus::NewerVersion;
    case IndexVerdict::OtherFile:
      return CheckpointStatus::OtherFile;
    case IndexVerdict::OutOfMemory:
      return CheckpointStatus::OutOfMemory;
    case IndexVerdict::Damaged:
      break;
  }
  return CheckpointStatus::Damaged;
}

}  // namespace

void SeekRecord::drop_index() {
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    StretchSlot& s = stretch_slots[i];
    if (s.submitted) pool->reclaim(&s.job);
    std::free(s.buffer);
    std::free(s.input);
    StretchDecoder::destroy(s.decoder);
  }
  std::free(stretch_slots);
  stretch_slots = nullptr;
  stretch_capacity = 0;
  StretchDecoder::destroy(own_stretch);
  own_stretch = nullptr;
  CheckpointIndex::close(index);
  index = nullptr;
  set_aside = 0;
  for (uint64_t k = 0; k < block_total; ++k) progress[k].checkpoints = CheckpointUse::Unchecked;
}

CheckpointStatus SeekRecord::use_index(const uint8_t* data, size_t size) {
  drop_index();
  if (data == nullptr) return CheckpointStatus::NotAnIndex;
  CheckpointIndex* x = nullptr;
  const IndexVerdict v = CheckpointIndex::open(data, size, layout, &x);
  if (v != IndexVerdict::Usable) return status_of(v);
  // Three slots per worker and two more: while the reader waits for the
  // next stretch, or copies out those decoded last, the workers have two
  // each queued (jobs run in the order queued, and only a read queues more).
  const uint32_t slots = thread_count != 0 ? 3 * thread_count + 2 : 0;
  if (slots != 0) {
    stretch_slots = static_cast<StretchSlot*>(std::calloc(slots, sizeof(StretchSlot)));
    if (stretch_slots == nullptr) {
      CheckpointIndex::close(x);
      return CheckpointStatus::OutOfMemory;
    }
    for (uint32_t i = 0; i < slots; ++i) stretch_slots[i].block = no_block;
    stretch_capacity = slots;
  }
  index = x;
  return CheckpointStatus::Used;
}

const IndexedBlock* SeekRecord::indexed(uint64_t block, DecodeStatus& status) {
  status = DecodeStatus::Ok;
  if (index == nullptr) return nullptr;
  BlockProgress& p = progress[block];
  if (p.checkpoints == CheckpointUse::SetAside) return nullptr;
  const IndexedBlock* b = index->find_block(block);
  if (b == nullptr) return nullptr;
  if (p.checkpoints == CheckpointUse::Unchecked) {
    bool read_failed = false;
    const IndexVerdict v = index->verify_block(*b, read_at, context, read_failed);
    if (read_failed) {
      status = DecodeStatus::ReadError;
      return nullptr;
    }
    if (v != IndexVerdict::Usable) {
      p.checkpoints = CheckpointUse::SetAside;
      ++set_aside;
      return nullptr;
    }
    p.checkpoints = CheckpointUse::Usable;
  }
  return b;
}

uint64_t SeekRecord::stretches_held() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    const StretchSlot& s = stretch_slots[i];
    total += s.buffer_capacity + s.input_capacity + s.decoder_cost;
  }
  return total;
}

// Room for `needed` more bytes, for stretch `stretch` of `block`: buffers
// and decoders of free slots go first, then the compressed bytes of decoded
// stretches, then the least recently used decoded stretches (for a stretch
// decoded ahead, only those that the reading meets after it: evicting one
// it meets before would have it decoded twice); then the cache's own rule.
bool SeekRecord::make_stretch_room(uint64_t needed, const StretchSlot* keep, uint64_t block, uint32_t stretch,
                                   bool ahead) {
  if (needed > budget) return false;
  while (held() > budget - needed) {
    StretchSlot* idle = nullptr;
    StretchSlot* victim = nullptr;
    for (uint32_t i = 0; i < stretch_capacity && idle == nullptr; ++i) {
      StretchSlot& s = stretch_slots[i];
      if (&s == keep) continue;
      const bool holds = s.buffer != nullptr || s.input != nullptr || s.decoder != nullptr;
      if ((s.state == StretchState::Free && holds) || (s.state == StretchState::Ready && s.input != nullptr)) {
        idle = &s;
      } else if (s.state == StretchState::Ready && (victim == nullptr || s.last_use < victim->last_use) &&
                 (!ahead || s.block > block || (s.block == block && s.stretch > stretch))) {
        victim = &s;
      }
    }
    if (idle == nullptr && victim != nullptr) {
      free_stretch(*victim);
      idle = victim;
    }
    if (idle == nullptr) return make_room(needed, nullptr, no_block, no_block);
    drop_buffer(idle->input, idle->input_capacity);
    if (idle->state == StretchState::Free) {
      drop_buffer(idle->buffer, idle->buffer_capacity);
      StretchDecoder::destroy(idle->decoder);
      idle->decoder = nullptr;
      idle->decoder_cost = 0;
    }
  }
  return true;
}

StretchSlot* SeekRecord::find_stretch(uint64_t block, uint32_t stretch, uint64_t from, uint64_t to) {
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    StretchSlot& s = stretch_slots[i];
    if (s.state != StretchState::Free && s.block == block && s.stretch == stretch && s.from <= from && s.to >= to) {
      return &s;
    }
  }
  return nullptr;
}

// Output [from, to) of stretch `stretch` of `block` decoded on a worker
// (here when no worker can be had), into direct_output when it is given;
// `ahead`: for reads to come (see make_stretch_room).
JobStart SeekRecord::start_stretch(uint64_t block, const IndexedBlock& b, uint32_t stretch, uint64_t from,
                                   uint64_t to, uint8_t* direct_output, bool ahead) {
  uint64_t lo = 0, hi = 0;
  input_span(*index, b, stretch, to, lo, hi);
  const bool direct = direct_output != nullptr;
  if (hi - lo > SIZE_MAX || to - from > SIZE_MAX) return JobStart::Refused;
  const size_t input_size = static_cast<size_t>(hi - lo);
  const size_t buffer_size = direct ? 0 : static_cast<size_t>(to - from);
  StretchSlot* slot = nullptr;
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    StretchSlot& s = stretch_slots[i];
    if (s.state != StretchState::Free) continue;
    // The one whose buffers serve best.
    if (slot == nullptr || (s.decoder != nullptr && slot->decoder == nullptr) ||
        (buffer_serves(s.input_capacity, input_size) && !buffer_serves(slot->input_capacity, input_size))) {
      slot = &s;
    }
  }
  if (slot == nullptr) return JobStart::NoRoom;
  if (!buffer_serves(slot->input_capacity, input_size)) drop_buffer(slot->input, slot->input_capacity);
  if (!direct && !buffer_serves(slot->buffer_capacity, buffer_size)) drop_buffer(slot->buffer, slot->buffer_capacity);
  if (slot->decoder == nullptr) {
    // A decoded stretch needs its decoder no more.
    for (uint32_t i = 0; i < stretch_capacity; ++i) {
      StretchSlot& s = stretch_slots[i];
      if (s.state == StretchState::Ready && s.decoder != nullptr) {
        slot->decoder = s.decoder;
        slot->decoder_cost = s.decoder_cost;
        s.decoder = nullptr;
        s.decoder_cost = 0;
        break;
      }
    }
  }
  const uint64_t window = lzma2_dictionary_size(b.lzma2_properties);
  const uint64_t decoder_cost = window + stretch_decoder_overhead;
  const size_t input_capacity = input_size + input_size / 8;
  const uint64_t needed = (slot->input != nullptr ? 0 : input_capacity) +
                          (direct || slot->buffer != nullptr ? 0 : buffer_size) +
                          (slot->decoder_cost < decoder_cost ? decoder_cost - slot->decoder_cost : 0);
  if (!make_stretch_room(needed, slot, block, stretch, ahead)) return JobStart::NoRoom;
  if (slot->input == nullptr) {
    slot->input = static_cast<uint8_t*>(std::malloc(input_capacity != 0 ? input_capacity : 1));
    slot->input_capacity = slot->input != nullptr ? input_capacity : 0;
  }
  if (!direct && slot->buffer == nullptr) {
    slot->buffer = allocate_window(buffer_size);
    slot->buffer_capacity = slot->buffer != nullptr ? buffer_size : 0;
  }
  if (slot->decoder == nullptr) slot->decoder = StretchDecoder::create(dictionary_cap);
  if (slot->decoder_cost < decoder_cost) slot->decoder_cost = decoder_cost;
  if (slot->input == nullptr || slot->decoder == nullptr || (!direct && slot->buffer == nullptr)) {
    return JobStart::NoRoom;  // for now
  }
  if (read_bytes(lo, slot->input, input_size) != DecodeStatus::Ok) return JobStart::Refused;
  slot->state = StretchState::Pending;
  slot->direct = direct;
  slot->block = block;
  slot->record = static_cast<uint32_t>(&b - index->blocks);
  slot->stretch = stretch;
  slot->from = from;
  slot->to = to;
  slot->output = direct ? direct_output : slot->buffer;
  slot->input_offset = lo;
  slot->input_size = input_size;
  slot->index = index;
  slot->status = DecodeStatus::NoProgress;
  slot->last_use = ++use_clock;
  slot->job = BlockJob{};
  slot->job.run = stretch_job;
  slot->job.run_context = slot;
  if (ensure_pool()) {
    slot->submitted = true;
    pool->submit(&slot->job);
  } else {
    stretch_job(slot);
  }
  return JobStart::Started;
}

// Waits until the slot is decoded, decoding it here if no worker has
// started it (another queued one, decoded here, would hold up the reader:
// the workers have those); a stretch that a worker could not decode from
// its input alone, or never ran, is decoded here through read_at. The
// slot's status.
DecodeStatus SeekRecord::settle_stretch(StretchSlot& slot) {
  while (slot.submitted) {
    const JobState state = pool->state(&slot.job, false);
    if (state == JobState::Succeeded || state == JobState::Failed) {
      slot.submitted = false;
      break;
    }
    if (state == JobState::Queued && pool->withdraw(&slot.job)) {
      slot.submitted = false;
      stretch_job(&slot);
      break;
    }
    pool->state(&slot.job, true);
  }
  if (slot.status == DecodeStatus::NoProgress || slot.status == DecodeStatus::ReadError) {
    slot.status = decode_stretch(slot, read_at, context);
  }
  if (slot.status == DecodeStatus::Ok && slot.state == StretchState::Pending) slot.state = StretchState::Ready;
  return slot.status;
}

// Every slot of `block` goes (workers writing into the caller's buffer are
// waited for).
void SeekRecord::drop_stretches(uint64_t block) {
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    StretchSlot& s = stretch_slots[i];
    if (s.state == StretchState::Free || (s.block != block && !s.direct)) continue;
    if (s.submitted) pool->reclaim(&s.job);
    free_stretch(s);
  }
}

// Decoded, and waiting for the reader (settled or not).
bool SeekRecord::decoded_already(StretchSlot& s) {
  if (s.state == StretchState::Ready) return true;
  return s.state == StretchState::Pending && s.submitted && pool->state(&s.job, false) == JobState::Succeeded;
}

// Reading on from block-relative offset `at` of `block`: the first
// stretch the workers may take. The stretch at `at` is the caller's own
// when no worker has it (its decoder goes on with it in order); and when
// it and those after it are decoded already, the caller comes to the first
// one that no worker has sooner than a worker starting it now could decode
// it, so that one is the caller's too.
uint32_t SeekRecord::workers_from(uint64_t block, const IndexedBlock& b, uint64_t at) {
  if (at >= b.uncompressed_size) return b.checkpoint_count + 1;
  const CheckpointIndex& x = *index;
  const uint32_t i = stretch_of(x, b, at);
  StretchSlot* here = find_stretch(block, i, at, stretch_end(x, b, i));
  if (here == nullptr) return i + 1;
  uint32_t j = i;
  while (here != nullptr && decoded_already(*here) && j < b.checkpoint_count) {
    ++j;
    here = find_stretch(block, j, stretch_start(x, b, j), stretch_end(x, b, j));
  }
  return here == nullptr ? j + 1 : i + 1;
}

// The stretches that the workers have still to decode (decoded ones wait
// for the reader in their slots, within the budget).
uint32_t SeekRecord::stretches_ahead() {
  uint32_t ahead = 0;
  for (uint32_t i = 0; i < stretch_capacity; ++i) {
    StretchSlot& s = stretch_slots[i];
    if (s.state == StretchState::Free || s.direct || !s.submitted) continue;
    const JobState state = pool->state(&s.job, false);
    if (state == JobState::Queued || state == JobState::Running) ++ahead;
  }
  return ahead;
}

// Reading forward: the stretches of `block` from `from_stretch` on, decoded
// ahead into the cache while `ahead` is below `wanted`. False when the
// budget or the slots are full.
bool SeekRecord::prefetch_stretches(uint64_t block, const IndexedBlock& b, uint32_t from_stretch, uint32_t& ahead,
                                    uint32_t wanted) {
  for (uint32_t i = from_stretch; i <= b.checkpoint_count && ahead < wanted; ++i) {
    const uint64_t s0 = stretch_start(*index, b, i), e0 = stretch_end(*index, b, i);
    if (find_stretch(block, i, s0, e0) != nullptr) continue;
    if (start_stretch(block, b, i, s0, e0, nullptr, true) != JobStart::Started) return false;
    ++ahead;
  }
  return true;
}

// The stretches of `block` that a read of [from, to) needs, handed to the
// workers straight into their place: those the range spans (reading on,
// only those it covers whole: the caller decodes the others in order), and
// reading on, the next ones after them. Those already there stay.
void SeekRecord::plan_stretches(uint64_t block, const IndexedBlock& b, uint64_t from, uint64_t to, uint8_t* out,
                                bool forward) {
  if (stretch_capacity == 0 || pool_failed) return;
  const CheckpointIndex& x = *index;
  const uint32_t first = stretch_of(x, b, from);
  const uint32_t last = stretch_of(x, b, to - 1);
  if (forward || last > first) {
    for (uint32_t i = first; i <= last; ++i) {
      const uint64_t s0 = stretch_start(x, b, i), e0 = stretch_end(x, b, i);
      const uint64_t lo = from > s0 ? from : s0, hi = to < e0 ? to : e0;
      if (find_stretch(block, i, lo, hi) != nullptr) continue;
      // Reading on inside a stretch that no worker has: the caller's own
      // decoder goes on with it in order, straight into the caller's
      // buffer, while the workers take the stretches after it. Handing it
      // to a worker whole would have the caller wait for it, and hold a
      // buffer of it in the budget that the stretches ahead need.
      if (forward && (lo != s0 || hi != e0)) continue;
      if (start_stretch(block, b, i, lo, hi, out + (lo - from), false) == JobStart::NoRoom) break;
    }
  }
  if (forward) {
    uint32_t ahead = stretches_ahead();
    prefetch_stretches(block, b, workers_from(block, b, to), ahead, stretches_wanted());
  }
}

// A read's first block, before the blocks after the range are decoded
// ahead: its stretches go to the workers first, since the read needs them
// first (a block without checkpoints is left to plan).
void SeekRecord::plan_first_stretches(uint64_t block, uint64_t from, uint64_t to, uint8_t* out) {
  DecodeStatus status = DecodeStatus::Ok;
  const IndexedBlock* b = indexed(block, status);
  if (b != nullptr) plan_stretches(block, *b, from, to, out, true);
}

DecodeStatus SeekRecord::deliver_indexed(uint64_t block, uint64_t from, uint64_t to, uint8_t* out, bool sequential,
                                         bool forward, uint64_t& written) {
  written = 0;
  DecodeStatus status = DecodeStatus::Ok;
  const IndexedBlock* found = indexed(block, status);
  if (status != DecodeStatus::Ok) return status;
  if (found == nullptr) return deliver(block, from, to, out, sequential, written);
  const IndexedBlock& b = *found;
  const CheckpointIndex& x = *index;
  const uint32_t first = stretch_of(x, b, from);
  const uint32_t last = stretch_of(x, b, to - 1);
  plan_stretches(block, b, from, to, out, forward);

  for (uint32_t i = first; i <= last && status == DecodeStatus::Ok; ++i) {
    const uint64_t s0 = stretch_start(x, b, i), e0 = stretch_end(x, b, i);
    const uint64_t lo = from > s0 ? from : s0, hi = to < e0 ? to : e0;
    StretchSlot* slot = find_stretch(block, i, lo, hi);
    if (slot == nullptr) {
      if (own_stretch == nullptr) own_stretch = StretchDecoder::create(dictionary_cap);
      if (own_stretch == nullptr) {
        status = DecodeStatus::OutOfMemory;
        break;
      }
      // It reads the file no further than the range needs: the bytes after
      // are the workers' (a read that needs more than that, as the workers
      // are told too, is done again without the bound).
      uint64_t in_lo = 0, in_hi = 0;
      input_span(x, b, i, hi, in_lo, in_hi);
      const uint32_t record = static_cast<uint32_t>(&b - index->blocks);
      own_stretch->assume_verified(*index, record);
      const uint64_t limits[2] = {in_hi, ~uint64_t{0}};
      for (const uint64_t limit : limits) {
        size_t done = 0;
        own_stretch->limit_input(limit);
        status = own_stretch->read(*index, record, read_at, context, lo, out + (lo - from),
                                   static_cast<size_t>(hi - lo), done);
        if (status != DecodeStatus::ReadError) break;
      }
      continue;
    }
    status = settle_stretch(*slot);
    if (status == DecodeStatus::Ok && !slot->direct) {
      std::memcpy(out + (lo - from), slot->output + (lo - slot->from), static_cast<size_t>(hi - lo));
      slot->last_use = ++use_clock;
    }
    // A stretch read to its end is not read again by a forward read.
    if (status != DecodeStatus::Ok || slot->direct || hi == slot->to) free_stretch(*slot);
  }
  if (status == DecodeStatus::Ok) {
    written = to - from;
    return status;
  }
  drop_stretches(block);
  if (!lasting_failure(status)) return status;
  // The index and the file disagree here: the block is read without it. A
  // dictionary beyond the cap fails that read too, and is no fault of the
  // index: the caller is not told to doubt it.
  progress[block].checkpoints = CheckpointUse::SetAside;
  if (status != DecodeStatus::MemoryLimitExceeded) ++set_aside;
  return deliver(block, from, to, out, sequential, written);
}

// ---------------------------------------------------------------------------
// The public face

CheckpointStatus SeekReader::use_checkpoints(const uint8_t* data, size_t size) {
  return static_cast<SeekRecord*>(this)->use_index(data, size);
}

CheckpointStatus SeekReader::use_checkpoint_file(const char* path) {
  auto* d = static_cast<SeekRecord*>(this);
  d->drop_index();
  if (path == nullptr) return CheckpointStatus::NotAnIndex;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CheckpointStatus::ReadError;
  struct stat st;
  CheckpointStatus result = CheckpointStatus::ReadError;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= SIZE_MAX) {
    const size_t size = static_cast<size_t>(st.st_size);
    auto* bytes = static_cast<uint8_t*>(std::malloc(size != 0 ? size : 1));
    if (bytes == nullptr) {
      result = CheckpointStatus::OutOfMemory;
    } else {
      int descriptor = fd;
      if (read_descriptor(&descriptor, 0, bytes, size)) result = d->use_index(bytes, size);
      std::free(bytes);
    }
  }
  ::close(fd);
  return result;
}

uint64_t SeekReader::checkpoint_count() const {
  const auto* d = static_cast<const SeekRecord*>(this);
  return d->index != nullptr ? d->index->header.checkpoint_records : 0;
}

uint64_t SeekReader::checkpoint_index_size() const {
  const auto* d = static_cast<const SeekRecord*>(this);
  return d->index != nullptr ? d->index->size : 0;
}

bool SeekReader::checkpoint(uint64_t number, SeekCheckpoint& out) const {
  const auto* d = static_cast<const SeekRecord*>(this);
  if (d->index == nullptr || number >= d->index->header.checkpoint_records) return false;
  const CheckpointEntry& c = d->index->checkpoints[number];
  const IndexedBlock& b = d->index->blocks[c.block_record];
  out.block = b.block;
  out.uncompressed_offset = d->blocks[b.block].uncompressed_offset + c.output_offset;
  out.compressed_offset = c.input_offset;
  out.index_bytes = c.payload_size;
  return true;
}

uint64_t SeekReader::checkpoints_set_aside() const { return static_cast<const SeekRecord*>(this)->set_aside; }

}  // namespace unpack
