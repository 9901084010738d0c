// Whole blocks decoded into buffers: the cache of decoded blocks, the blocks
// handed to workers (their compressed bytes read on the caller's thread),
// and the memory budget that bounds both, spare buffers included.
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
  uint64_t total = spare_bytes;
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    const CacheSlot& s = slots[i];
    if (s.state == SlotState::Free) continue;
    total += s.input_capacity + (s.direct ? 0 : s.data_capacity);
  }
  return total;
}

// True when `cost` more bytes fit the budget beside what the slots hold,
// once the least recently used Ready blocks outside [pin_from, pin_to] are
// given up. Spare buffers are given up later, by take_buffer, when a new
// buffer is needed.
bool SeekRecord::make_room(uint64_t cost, uint64_t pin_from, uint64_t pin_to) {
  if (cost > budget) return false;
  for (;;) {
    if (held() - spare_bytes <= budget - cost) return true;
    CacheSlot* victim = nullptr;
    for (uint32_t i = 0; i < slot_capacity; ++i) {
      CacheSlot& s = slots[i];
      if (s.state == SlotState::Ready && !pinned(s.block, pin_from, pin_to) &&
          (victim == nullptr || s.last_use < victim->last_use)) {
        victim = &s;
      }
    }
    if (victim == nullptr) return false;
    free_slot(*victim);
  }
}

// A spare of at least `size` bytes (and not much more), else a new buffer,
// for which spares are given up as the budget requires.
uint8_t* SeekRecord::take_buffer(size_t size, size_t& capacity) {
  if (size == 0) size = 1;
  uint32_t best = spare_count;
  for (uint32_t i = 0; i < spare_count; ++i) {
    if (spare_capacity[i] >= size && spare_capacity[i] - size <= size / 4 &&
        (best == spare_count || spare_capacity[i] < spare_capacity[best])) {
      best = i;
    }
  }
  if (best != spare_count) {
    uint8_t* buffer = spares[best];
    capacity = spare_capacity[best];
    spare_bytes -= capacity;
    --spare_count;
    spares[best] = spares[spare_count];
    spare_capacity[best] = spare_capacity[spare_count];
    return buffer;
  }
  while (spare_count > 0 && held() + size > budget) {
    --spare_count;
    spare_bytes -= spare_capacity[spare_count];
    std::free(spares[spare_count]);
  }
  capacity = size;
  return allocate_window(size);
}

void SeekRecord::give_buffer(uint8_t* buffer, size_t capacity) {
  if (buffer == nullptr) return;
  if (spare_count == seek_spare_limit) {
    std::free(buffer);
    return;
  }
  spares[spare_count] = buffer;
  spare_capacity[spare_count] = capacity;
  ++spare_count;
  spare_bytes += capacity;
}

void SeekRecord::drop_spares() {
  while (spare_count > 0) std::free(spares[--spare_count]);
  spare_bytes = 0;
}

// Only for a slot that no worker holds (settled, or never submitted).
void SeekRecord::free_slot(CacheSlot& slot) {
  if (!slot.direct) give_buffer(slot.data, slot.data_capacity);
  give_buffer(slot.input, slot.input_capacity);
  std::memset(&slot, 0, sizeof slot);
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
// when it is given, else into a buffer of the cache. NoRoom, with nothing
// held, when the budget or the slots cannot take it now; Refused when its
// bytes cannot be read or its header is one that a whole-block decode must
// not be trusted with (damaged, a dictionary above the cap, sizes other
// than its record's): the live decoder then decodes it and reports what is
// wrong.
JobStart SeekRecord::start_job(uint64_t block, uint8_t* direct_output, uint64_t pin_from,
                                 uint64_t pin_to, bool on_worker) {
  const BlockRecord& r = blocks[block];
  const uint64_t length = block_length(r);
  const bool direct = direct_output != nullptr;
  const uint64_t cost = length + (direct ? 0 : r.uncompressed_size);
  if (length > SIZE_MAX || r.uncompressed_size > SIZE_MAX) return JobStart::Refused;
  if (!make_room(cost, pin_from, pin_to)) return JobStart::NoRoom;
  CacheSlot* slot = nullptr;
  for (uint32_t i = 0; i < slot_capacity && slot == nullptr; ++i) {
    if (slots[i].state == SlotState::Free) slot = &slots[i];
  }
  if (slot == nullptr) {
    // The least recently used Ready slot outside the pinned range.
    for (uint32_t i = 0; i < slot_capacity; ++i) {
      CacheSlot& s = slots[i];
      if (s.state == SlotState::Ready && !pinned(s.block, pin_from, pin_to) &&
          (slot == nullptr || s.last_use < slot->last_use)) {
        slot = &s;
      }
    }
    if (slot == nullptr) return JobStart::NoRoom;
    free_slot(*slot);
  }
  slot->block = block;
  slot->direct = direct;
  slot->state = SlotState::Pending;  // held() counts it from here on
  slot->input = take_buffer(static_cast<size_t>(length), slot->input_capacity);
  if (!direct && slot->input != nullptr) {
    slot->data = take_buffer(static_cast<size_t>(r.uncompressed_size), slot->data_capacity);
  } else {
    slot->data = direct_output;
  }
  if (slot->input == nullptr || slot->data == nullptr) {
    free_slot(*slot);
    return JobStart::NoRoom;  // the allocator's answer, for now
  }
  if (read_bytes(r.compressed_offset, slot->input, static_cast<size_t>(length)) != DecodeStatus::Ok) {
    free_slot(*slot);
    return JobStart::Refused;
  }

  // The header as the live decoder would take it, and its sizes against
  // the record (a worker's SingleCall decoder ignores the dictionary cap).
  const uint32_t check_id = streams[r.stream].check_id;
  const uint64_t check_size = check_size_by_id[check_id];
  const uint8_t* in = slot->input;
  const size_t header_size = (size_t{in[0]} + 1) * 4;
  BlockHeaderFields f;
  const bool sound =
      in[0] != 0x00 && header_size <= length &&
      whole->parse_block_header(in, header_size, f) == DecodeStatus::Ok &&
      header_padding_is_zero(in, f.padding_start, header_size - 4) &&
      f.lzma2_properties <= max_lzma2_properties &&
      lzma2_dictionary_size(f.lzma2_properties) <= dictionary_cap &&
      r.unpadded_size >= header_size + check_size &&
      (f.compressed_size == size_absent || f.compressed_size == r.unpadded_size - header_size - check_size) &&
      (f.uncompressed_size == size_absent || f.uncompressed_size == r.uncompressed_size);
  if (!sound) {
    free_slot(*slot);
    return JobStart::Refused;
  }

  slot->job.input = slot->input;
  slot->job.input_size = static_cast<size_t>(length);
  slot->job.output = slot->data;
  slot->job.output_size = static_cast<size_t>(r.uncompressed_size);
  slot->job.check_id = check_id;
  slot->job.unpadded_size = r.unpadded_size;
  slot->job.state = JobState::Idle;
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
  while (slot.submitted) {
    const JobState state = pool->state(&slot.job, false);
    if (state == JobState::Succeeded || state == JobState::Failed) {
      slot.submitted = false;
      slot.outcome = state;
      break;
    }
    CacheSlot* help = nullptr;
    if (state == JobState::Queued && pool->withdraw(&slot.job)) {
      help = &slot;
    } else {
      for (uint32_t i = 0; i < slot_capacity; ++i) {
        CacheSlot& s = slots[i];
        if (s.submitted && &s != &slot && (help == nullptr || s.block > help->block) &&
            pool->state(&s.job, false) == JobState::Queued) {
          help = &s;
        }
      }
      if (help != nullptr && !pool->withdraw(&help->job)) help = nullptr;
    }
    if (help == nullptr) {
      pool->state(&slot.job, true);
      continue;
    }
    help->submitted = false;
    help->outcome = decode_block_job(whole, help->job) ? JobState::Succeeded : JobState::Failed;
  }
  return slot.outcome;
}

// The direct slots of the read that ends: no worker may go on writing into
// the caller's buffer.
void SeekRecord::release_direct_slots() {
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    CacheSlot& s = slots[i];
    if (s.state == SlotState::Free || !s.direct) continue;
    if (s.submitted && !pool->withdraw(&s.job)) pool->state(&s.job, true);
    s.submitted = false;
    free_slot(s);
  }
}

// Sequential reading: the blocks from `from_block` on are decoded ahead on
// workers, as many as keep every worker busy and the budget allows. Jobs
// that have finished in the meantime are settled first, which frees their
// compressed bytes.
void SeekRecord::prefetch(uint64_t from_block) {
  if (thread_count == 0 || pool_failed) return;
  uint32_t in_flight = 0;
  for (uint32_t i = 0; i < slot_capacity; ++i) {
    CacheSlot& s = slots[i];
    if (s.state != SlotState::Pending) continue;
    const JobState state = s.submitted ? pool->state(&s.job, false) : s.outcome;
    if (state == JobState::Succeeded) {
      s.submitted = false;
      s.state = SlotState::Ready;
      give_buffer(s.input, s.input_capacity);
      s.input = nullptr;
      s.input_capacity = 0;
    } else if (state == JobState::Failed) {
      // The read that meets the block decodes it again and tells why.
      s.submitted = false;
      free_slot(s);
    } else {
      ++in_flight;
    }
  }
  for (uint64_t k = from_block; k < block_total && in_flight < 4 * thread_count; ++k) {
    const BlockRecord& r = blocks[k];
    if (r.uncompressed_size == 0 || r.failure != DecodeStatus::Ok || k == live_block ||
        find_slot(k) != nullptr) {
      continue;
    }
    // A refused block is the live decoder's when the reader gets there; it
    // is not read again at every call.
    if (start_job(k, nullptr, from_block, k, true) != JobStart::Started) return;
    ++in_flight;
  }
}

}  // namespace unpack
