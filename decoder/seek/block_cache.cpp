// Whole blocks decoded into buffers: the cache of decoded blocks, the blocks
// handed to workers (their compressed bytes read on the caller's thread),
// and the memory budget that bounds both, the buffers that free slots keep
// included.
//
// A slot is Pending from the moment its block's bytes are read until its
// decoding is settled: by a worker (submitted), or here on the caller's
// thread, which also takes queued jobs back from the pool and decodes them
// itself rather than wait. A Succeeded job's slot becomes Ready (or, when it
// decoded into the caller's buffer, is freed); a Failed one is freed and the
// block is decoded again by the live decoder, which tells why.
#include <cstdlib>
#include <cstring>

#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
#include "seek/seek_state.h"
#include "threads/buffer_pool.h"

namespace unpack {

namespace {
bool pinned(uint64_t block, uint64_t pin_from, uint64_t pin_to) {
  return block >= pin_from && block <= pin_to;
}
}  // namespace

CacheSlot* SeekRecord::find_slot(uint64_t block) {
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    if (slots[i].state != SlotState::Free && slots[i].block == block) return &slots[i];
  }
  return nullptr;
}

uint64_t SeekRecord::held() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < slot_capacity; ++i) total += slots[i].buffer_capacity + slots[i].input_capacity;
  return total + stretches_held();
}

namespace {

void drop(uint8_t*& buffer, size_t& capacity) {
  std::free(buffer);
  buffer = nullptr;
  capacity = 0;
}

}  // namespace

// True when `needed` more bytes fit the budget, once buffers that serve
// nothing (those kept by free slots, the compressed bytes of decoded
// blocks) and then the least recently used decoded blocks outside [pin_from,
// pin_to] are given up; `keep`'s buffers stay.
bool SeekRecord::make_room(uint64_t needed, const CacheSlot* keep, uint64_t pin_from, uint64_t pin_to) {
  if (needed > budget) return false;
  while (held() > budget - needed) {
    CacheSlot* idle = nullptr;
    CacheSlot* victim = nullptr;
    for (uint32_t i = 0; i < slot_capacity && idle == nullptr; ++i) {
      CacheSlot& s = slots[i];
      if (&s == keep) continue;
      const bool free_with_buffers = s.state == SlotState::Free && (s.buffer != nullptr || s.input != nullptr);
      if (free_with_buffers || (s.state == SlotState::Ready && s.input != nullptr)) {
        idle = &s;
      } else if (s.state == SlotState::Ready && !pinned(s.block, pin_from, pin_to) &&
                 (victim == nullptr || s.last_use < victim->last_use)) {
        victim = &s;
      }
    }
    if (idle != nullptr) {
      drop(idle->input, idle->input_capacity);
      if (idle->state == SlotState::Free) drop(idle->buffer, idle->buffer_capacity);
    } else if (victim != nullptr) {
      free_slot(*victim);
      drop(victim->input, victim->input_capacity);
      drop(victim->buffer, victim->buffer_capacity);
    } else {
      return false;
    }
  }
  return true;
}

// Only for a slot that no worker holds (settled, or never submitted). Its
// buffers stay with it.
void SeekRecord::free_slot(CacheSlot& slot) {
  slot.state = SlotState::Free;
  slot.direct = false;
  slot.submitted = false;
  slot.outcome = JobState::Idle;
  slot.block = no_block;
  slot.output = nullptr;
}

// A slot for a block of `input_size` compressed and `buffer_size` decoded
// bytes (0: decoded elsewhere): the free one whose kept buffers serve best,
// else the least recently used decoded block outside [pin_from, pin_to].
CacheSlot* SeekRecord::choose_slot(size_t input_size, size_t buffer_size, uint64_t pin_from, uint64_t pin_to) {
  CacheSlot* best = nullptr;
  int best_score = -1;
  CacheSlot* victim = nullptr;
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    CacheSlot& s = slots[i];
    if (s.state == SlotState::Free) {
      const int score = (buffer_serves(s.input_capacity, input_size) ? 1 : 0) +
                        (buffer_size != 0 && buffer_serves(s.buffer_capacity, buffer_size) ? 1 : 0);
      if (score > best_score) {
        best = &s;
        best_score = score;
      }
    } else if (s.state == SlotState::Ready && !pinned(s.block, pin_from, pin_to) &&
               (victim == nullptr || s.last_use < victim->last_use)) {
      victim = &s;
    }
  }
  if (best == nullptr && victim != nullptr) {
    free_slot(*victim);
    best = victim;
  }
  return best;
}

bool SeekRecord::ensure_pool() {
  if (pool != nullptr) return true;
  if (pool_failed || thread_count == 0) return false;
  pool = WorkerPool::create(thread_count);
  pool_failed = pool == nullptr;
  return pool != nullptr;
}

// Reads `block`'s bytes into a new Pending slot and decodes it whole: on a
// worker when on_worker is set and workers can be had, else here at once.
// Into direct_output (exactly the block's size, in the caller's buffer)
// when it is given, else into a buffer of the cache. NoRoom when the budget
// or the slots cannot take it now; Refused when its
// bytes cannot be read or its header is one that a whole-block decode must
// not be trusted with (damaged, a dictionary above the cap, sizes other
// than its record's): the live decoder then decodes it and reports what is
// wrong.
JobStart SeekRecord::start_job(uint64_t block, uint8_t* direct_output, uint64_t pin_from,
                               uint64_t pin_to, bool on_worker) {
  const BlockRecord& r = blocks[block];
  const uint64_t length = block_length(r);
  const bool direct = direct_output != nullptr;
  if (length > SIZE_MAX || r.uncompressed_size > SIZE_MAX) return JobStart::Refused;
  if (length + (direct ? 0 : r.uncompressed_size) > budget) return JobStart::NoRoom;
  const size_t input_size = static_cast<size_t>(length);
  const size_t buffer_size = direct ? 0 : static_cast<size_t>(r.uncompressed_size);
  CacheSlot* slot = choose_slot(input_size, buffer_size, pin_from, pin_to);
  if (slot == nullptr) return JobStart::NoRoom;
  // Kept buffers that do not serve go; what is missing must fit.
  if (!buffer_serves(slot->input_capacity, input_size)) drop(slot->input, slot->input_capacity);
  if (!direct && !buffer_serves(slot->buffer_capacity, buffer_size)) drop(slot->buffer, slot->buffer_capacity);
  // Compressed sizes differ from block to block: a new input buffer has an
  // eighth more room, so that the next blocks' bytes fit it too.
  const size_t input_capacity = input_size + input_size / 8;
  const uint64_t needed =
      (slot->input != nullptr ? 0 : input_capacity) + (direct || slot->buffer != nullptr ? 0 : buffer_size);
  if (!make_room(needed, slot, pin_from, pin_to)) return JobStart::NoRoom;
  if (slot->input == nullptr) {
    slot->input = allocate_window(input_capacity);
    slot->input_capacity = slot->input != nullptr ? input_capacity : 0;
  }
  if (!direct && slot->buffer == nullptr) {
    slot->buffer = allocate_window(buffer_size);
    slot->buffer_capacity = slot->buffer != nullptr ? buffer_size : 0;
  }
  if (slot->input == nullptr || (!direct && slot->buffer == nullptr)) return JobStart::NoRoom;  // for now
  if (read_bytes(r.compressed_offset, slot->input, input_size) != DecodeStatus::Ok) return JobStart::Refused;

  // The header as the live decoder would take it, with its sizes against
  // the record (a worker's SingleCall decoder ignores the dictionary cap).
  const uint32_t check_id = streams[r.stream].check_id;
  BlockShape shape;
  const bool sound = check_header(block, slot->input, input_size, dictionary_cap, shape) == DecodeStatus::Ok;
  if (!sound) return JobStart::Refused;

  slot->block = block;
  slot->direct = direct;
  slot->state = SlotState::Pending;
  slot->output = direct ? direct_output : slot->buffer;
  slot->job = BlockJob{};  // one block, all its input there: nothing pending
  slot->job.input = slot->input;
  slot->job.input_size = input_size;
  slot->job.output = slot->output;
  slot->job.output_size = static_cast<size_t>(r.uncompressed_size);
  slot->job.check_id = check_id;
  slot->job.verify_sha256 = true;
  slot->job.unpadded_size = r.unpadded_size;
  slot->last_use = ++use_clock;
  if (on_worker && ensure_pool()) {
    slot->submitted = true;
    pool->submit(&slot->job);
  } else {
    slot->outcome = decode_block_job(whole, slot->job) ? JobState::Succeeded : JobState::Failed;
  }
  return JobStart::Started;
}

// Waits until the slot's job is decoded, decoding queued jobs here in the
// meantime (its own, or the one furthest ahead); Succeeded or Failed.
JobState SeekRecord::settle(CacheSlot& slot) {
  if (!slot.submitted) return slot.outcome;
  const JobState finished = wait_helping(
      *pool, slot, slots, slot_capacity, [](const CacheSlot& a, const CacheSlot& b) { return a.block > b.block; },
      [this](CacheSlot& s) { s.outcome = decode_block_job(whole, s.job) ? JobState::Succeeded : JobState::Failed; });
  if (finished != JobState::Idle) slot.outcome = finished;
  return slot.outcome;
}

// The direct slots of the read that ends: no worker may go on writing into
// the caller's buffer.
void SeekRecord::release_direct_slots() {
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    CacheSlot& s = slots[i];
    if (s.state == SlotState::Free || !s.direct) continue;
    if (s.submitted) pool->reclaim(&s.job);
    s.submitted = false;
    free_slot(s);
  }
}

// Reading forward: the blocks from `from_block` on are decoded ahead on
// workers, as many as the workers can use (one each and one more, counting
// jobs in flight and blocks decoded ahead that wait to be read; stretches
// of blocks with checkpoints, stretches_wanted) and the budget allows;
// blocks from pin_from on stay in the cache. Jobs that have
// finished in the meantime are settled first, which frees their compressed
// bytes.
void SeekRecord::prefetch(uint64_t from_block, uint64_t pin_from) {
  if (thread_count == 0 || pool_failed) return;
  uint32_t ahead = 0;
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    CacheSlot& s = slots[i];
    if (s.state == SlotState::Pending && !s.direct) {
      const JobState state = s.submitted ? pool->state(&s.job, false) : s.outcome;
      if (state == JobState::Succeeded) {
        s.submitted = false;
        s.state = SlotState::Ready;
      } else if (state == JobState::Failed) {
        // The read that meets the block decodes it again and tells why.
        s.submitted = false;
        progress[s.block].job_failed = true;
        free_slot(s);
        continue;
      }
    }
    if (s.state == SlotState::Pending || (s.state == SlotState::Ready && s.block >= from_block)) ++ahead;
  }
  ahead += stretches_ahead();
  const uint32_t wanted = thread_count + 1;
  for (uint64_t k = from_block; k < block_total && ahead < stretches_wanted(); ++k) {
    const BlockRecord& r = blocks[k];
    // A block with checkpoints: its stretches, from those after the
    // caller's own in the block the reading stands in.
    DecodeStatus s = DecodeStatus::Ok;
    if (const IndexedBlock* b = indexed(k, s)) {
      const bool inside =
          next_sequential >= r.uncompressed_offset && next_sequential - r.uncompressed_offset < r.uncompressed_size;
      const uint32_t from_stretch = inside ? workers_from(k, *b, next_sequential - r.uncompressed_offset) : 0;
      if (!prefetch_stretches(k, *b, from_stretch, ahead, stretches_wanted())) return;
      continue;
    }
    if (s != DecodeStatus::Ok || ahead >= wanted) return;
    const BlockProgress& p = progress[k];
    if (r.uncompressed_size == 0 || p.failure != DecodeStatus::Ok || p.job_failed || k == live_block ||
        find_slot(k) != nullptr) {
      continue;
    }
    // A block the budget cannot hold, or a refused one, is the live
    // decoder's when the reader gets there; nothing after it is read ahead
    // before that (nor read again at every call).
    if (block_length(r) + r.uncompressed_size > budget) return;
    if (start_job(k, nullptr, pin_from, k, true) != JobStart::Started) return;
    ++ahead;
  }
}

}  // namespace unpack
