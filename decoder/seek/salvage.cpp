// Salvage (unpack_seek.h): everything of a damaged file that decodes and
// verifies, each block at its place, and the damaged ranges listed.
//
// Two routes, chosen at open:
//   Table  the file's Indexes are sound: a seek record over them, each
//          block delivered as a verified read delivers it (the cache, the
//          workers decoding ahead, the live decoder for blocks over the
//          budget); a block that fails becomes zeros of its record's size.
//   Walk   they are not: the file is walked forward from its start with
//          the seek record's live decoder (no table): Stream Padding and
//          Stream Headers, then Block Headers, each block decoded to its
//          end and verified before anything of it is given out (held when
//          it fits the budget, else decoded a second time), then the Index
//          and Stream Footer, read and checked but not needed. Past a
//          damaged block the walk goes on after it when its header gives
//          its Compressed Size, else it scans for the next plausible Block
//          Header (CRC32 right), Stream Footer or Stream Header, all of
//          which stand at multiples of four bytes in the file.
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
#include "seek/seek_state.h"

namespace unpack {

namespace {

enum class SalvageRoute : uint32_t { Table = 0, Walk = 1 };

// Where the forward walk stands.
enum class WalkStage : uint32_t {
  StreamHeader = 0,  // at pos: Stream Padding, then a Stream Header, or the file's end
  Blocks = 1,        // at pos, inside a stream: a Block Header or the Index
  Scan = 2,          // from pos: the next plausible structure, past damage
  Done = 3,
};

// What the next salvaged bytes are, before the route goes on.
enum class Pending : uint32_t {
  None = 0,
  Held = 1,    // hold[hold_pos, hold_size): a verified block, or a damaged one's prefix
  Zeros = 2,   // pending_left zeros for a damaged block of known size
  Decode = 3,  // the block at redo_offset decoded again: its first pending_left bytes
};

constexpr uint64_t no_damage = ~uint64_t{0};
// Bytes a scan reads at a time; a Block Header found near a piece's end is
// looked at again at the start of the next piece.
constexpr size_t scan_piece = live_input_capacity;

DecodeStatus count_nothing(void*, uint64_t) { return DecodeStatus::Ok; }
DecodeStatus record_nothing(void*, uint64_t, uint64_t) { return DecodeStatus::Ok; }

uint64_t padded(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

struct SalvageRecord final : Salvager {
  SeekRecord* seek;
  SalvageRoute route;
  DecodeStatus index_status;
  SalvageDamage* damages;
  uint64_t damage_total;
  uint64_t damage_capacity;
  uint64_t out_pos;  // salvaged bytes given so far

  Pending pending;
  uint64_t pending_left;

  // Table route: the block being given out, and how much of it.
  uint64_t block;
  uint64_t block_pos;

  // Walk route.
  WalkStage stage;
  uint64_t pos;
  bool in_stream;   // a Stream Header was read and its stream has not ended
  bool any_stream;  // a Stream Header was read
  uint32_t check_id;
  uint64_t open_damage;  // the damage whose compressed range a scan ends, or no_damage
  bool block_if_found;   // a scan past what looked like an Index: a Block Header found means damage
  uint64_t scan_start;
  uint8_t* hold;
  size_t hold_size;
  size_t hold_capacity;
  size_t hold_pos;
  uint64_t hold_limit;
  uint64_t redo_offset;
  uint64_t redo_end;
  uint32_t redo_check;
  bool redo_started;

  bool add_damage(uint64_t size, uint64_t compressed_offset, uint64_t compressed_size, DecodeStatus status,
                  bool size_known);
  DecodeStatus table_read(uint8_t* buffer, size_t length, size_t& done);
  DecodeStatus walk_read(uint8_t* buffer, size_t length, size_t& done);
  bool give_pending(uint8_t* buffer, size_t length, size_t& done);
  DecodeStatus walk_step();
  DecodeStatus walk_stream_header();
  DecodeStatus walk_block();
  DecodeStatus walk_index();
  DecodeStatus scan();
  bool block_header_at(const uint8_t* bytes, size_t available, uint64_t at);
  bool stream_header_at(const uint8_t* bytes, size_t available);
  void begin_live(uint64_t offset, uint64_t end, uint32_t check);
};

bool SalvageRecord::add_damage(uint64_t size, uint64_t compressed_offset, uint64_t compressed_size,
                               DecodeStatus status, bool size_known) {
  if (damage_total == damage_capacity) {
    const uint64_t capacity = damage_capacity == 0 ? 16 : damage_capacity * 2;
    if (capacity > SIZE_MAX / sizeof(SalvageDamage)) return false;
    void* grown = std::realloc(damages, static_cast<size_t>(capacity) * sizeof(SalvageDamage));
    if (grown == nullptr) return false;
    damages = static_cast<SalvageDamage*>(grown);
    damage_capacity = capacity;
  }
  damages[damage_total++] = {out_pos, size, compressed_offset, compressed_size, status, size_known};
  return true;
}

// ---------------------------------------------------------------------------
// The Table route

DecodeStatus SalvageRecord::table_read(uint8_t* buffer, size_t length, size_t& done) {
  SeekRecord& d = *seek;
  for (;;) {
    if (pending == Pending::Zeros) {
      if (done == length) break;
      give_pending(buffer, length, done);
      continue;
    }
    if (block == d.block_total) break;
    const BlockRecord& r = d.blocks[block];
    // An empty block is checked too, even when the buffer is full.
    if (done == length && r.uncompressed_size != 0) break;
    const uint64_t left = r.uncompressed_size - block_pos;
    const size_t n = static_cast<size_t>(left < length - done ? left : length - done);
    uint64_t written = 0;
    const DecodeStatus s = d.deliver(block, block_pos, block_pos + n, buffer + done, false, written);
    if (s == DecodeStatus::OutOfMemory) return s;
    if (s == DecodeStatus::Ok) {
      done += n;
      block_pos += n;
      out_pos += n;
    } else {
      // The rest of the block as zeros (all of it: a verified read gives
      // nothing of a block that fails).
      if (!add_damage(left, r.compressed_offset, block_length(r), s, true)) return DecodeStatus::OutOfMemory;
      pending = left != 0 ? Pending::Zeros : Pending::None;
      pending_left = left;
      block_pos = r.uncompressed_size;
    }
    if (block_pos == r.uncompressed_size) {
      ++block;
      block_pos = 0;
      d.prefetch(block, block);
    }
  }
  return DecodeStatus::Ok;
}

// ---------------------------------------------------------------------------
// The Walk route

void SalvageRecord::begin_live(uint64_t offset, uint64_t end, uint32_t check) {
  SeekRecord& d = *seek;
  d.live->begin_block(check);
  d.live_block = no_block;
  d.live_in = offset;
  d.live_end = end;
  d.input_size = 0;
}

// Gives out what is pending; false when nothing is.
bool SalvageRecord::give_pending(uint8_t* buffer, size_t length, size_t& done) {
  const size_t room = length - done;
  switch (pending) {
    case Pending::None:
      return false;
    case Pending::Held: {
      const size_t n = hold_size - hold_pos < room ? hold_size - hold_pos : room;
      std::memcpy(buffer + done, hold + hold_pos, n);
      hold_pos += n;
      done += n;
      out_pos += n;
      if (hold_pos == hold_size) pending = Pending::None;
      return true;
    }
    case Pending::Zeros: {
      const size_t n = static_cast<size_t>(pending_left < room ? pending_left : room);
      std::memset(buffer + done, 0, n);
      done += n;
      out_pos += n;
      pending_left -= n;
      if (pending_left == 0) pending = Pending::None;
      return true;
    }
    case Pending::Decode: {
      if (!redo_started) {
        begin_live(redo_offset, redo_end, redo_check);
        redo_started = true;
      }
      const size_t n = static_cast<size_t>(pending_left < room ? pending_left : room);
      size_t produced = 0;
      const DecodeStatus s = seek->live_step(buffer + done, n, produced);
      done += produced;
      out_pos += produced;
      pending_left -= produced;
      if (pending_left == 0) {
        pending = Pending::None;
      } else if (s != DecodeStatus::Ok || produced == 0) {
        // The second decode gave less than the first (the file could not
        // be read again): the rest as zeros.
        add_damage(pending_left, redo_offset, redo_end - redo_offset,
                   s == DecodeStatus::Ok || s == DecodeStatus::StreamEnd ? DecodeStatus::ReadError : s, true);
        pending = Pending::Zeros;
      }
      return true;
    }
  }
  return false;
}

DecodeStatus SalvageRecord::walk_read(uint8_t* buffer, size_t length, size_t& done) {
  while (done < length) {
    if (give_pending(buffer, length, done)) continue;
    if (stage == WalkStage::Done) break;
    const DecodeStatus s = walk_step();
    if (s != DecodeStatus::Ok) return s;
  }
  return DecodeStatus::Ok;
}

DecodeStatus SalvageRecord::walk_step() {
  switch (stage) {
    case WalkStage::StreamHeader:
      return walk_stream_header();
    case WalkStage::Blocks: {
      if (pos >= seek->file_size) {
        // The file ends inside a stream: whatever followed is lost.
        if (!add_damage(0, pos, 0, DecodeStatus::CorruptData, false)) return DecodeStatus::OutOfMemory;
        stage = WalkStage::Done;
        return DecodeStatus::Ok;
      }
      uint8_t first = 0;
      if (seek->read_bytes(pos, &first, 1) != DecodeStatus::Ok) {
        if (!add_damage(0, pos, 0, DecodeStatus::ReadError, false)) return DecodeStatus::OutOfMemory;
        open_damage = damage_total - 1;
        scan_start = pos + 4;
        stage = WalkStage::Scan;
        return DecodeStatus::Ok;
      }
      return first == 0x00 ? walk_index() : walk_block();
    }
    case WalkStage::Scan:
      return scan();
    case WalkStage::Done:
      return DecodeStatus::Ok;
  }
  return DecodeStatus::Ok;
}

bool SalvageRecord::stream_header_at(const uint8_t* bytes, size_t available) {
  if (available < stream_header_size || std::memcmp(bytes, stream_header_magic, sizeof stream_header_magic) != 0) {
    return false;
  }
  StreamDecoderRecord* live = seek->live;
  live->reset();
  uint8_t none = 0;
  DecodeBuffers b = {bytes, 0, stream_header_size, &none, 0, 0};
  const DecodeStatus s = live->step(b);
  return s == DecodeStatus::Ok || s == DecodeStatus::UnsupportedCheck;
}

// Stream Padding (zero bytes, four at a time), then a Stream Header, or the
// end of the file.
DecodeStatus SalvageRecord::walk_stream_header() {
  SeekRecord& d = *seek;
  in_stream = false;
  d.input_size = 0;  // d.input is the walk's here, not the live decoder's
  while (pos < d.file_size) {
    const uint64_t left = d.file_size - pos;
    const size_t n = static_cast<size_t>(left < scan_piece ? left : scan_piece);
    if (d.read_bytes(pos, d.input, n) != DecodeStatus::Ok) break;
    size_t zeros = 0;
    while (zeros + 4 <= n && read_le32(d.input + zeros) == 0) zeros += 4;
    if (zeros != 0) {
      pos += zeros;  // and read again from the first byte that is not padding
      continue;
    }
    if (stream_header_at(d.input, n)) {
      check_id = d.live->check_id;
      in_stream = true;
      any_stream = true;
      pos += stream_header_size;
      stage = WalkStage::Blocks;
      return DecodeStatus::Ok;
    }
    break;
  }
  if (pos >= d.file_size) {
    // A file must hold a stream: one that ends before any is cut short.
    if (!any_stream && !add_damage(0, 0, d.file_size, DecodeStatus::CorruptData, false)) {
      return DecodeStatus::OutOfMemory;
    }
    stage = WalkStage::Done;
    return DecodeStatus::Ok;
  }
  // Bytes that are no stream: lost, up to whatever a scan finds.
  if (!add_damage(0, pos, 0, DecodeStatus::CorruptData, false)) return DecodeStatus::OutOfMemory;
  open_damage = damage_total - 1;
  scan_start = pos + 4;
  stage = WalkStage::Scan;
  return DecodeStatus::Ok;
}

// One block at pos: decoded to its end and verified, held when it fits.
DecodeStatus SalvageRecord::walk_block() {
  SeekRecord& d = *seek;
  uint8_t header[max_block_header_size];
  const uint64_t at = pos;
  DecodeStatus s = d.read_bytes(at, header, 1);
  const size_t size = (size_t{header[0]} + 1) * 4;
  if (s == DecodeStatus::Ok && size > d.file_size - at) {
    // The file ends inside the header.
    if (!add_damage(0, at, d.file_size - at, DecodeStatus::CorruptData, false)) return DecodeStatus::OutOfMemory;
    stage = WalkStage::Done;
    return DecodeStatus::Ok;
  }
  if (s == DecodeStatus::Ok) s = d.read_bytes(at + 1, header + 1, size - 1);
  BlockHeaderFields f;
  if (s == DecodeStatus::Ok) s = d.whole->parse_block_header(header, size, f);
  if (s == DecodeStatus::Ok &&
      (f.lzma2_properties > max_lzma2_properties || !header_padding_is_zero(header, f.padding_start, size - 4))) {
    s = DecodeStatus::UnsupportedOptions;
  }
  if (s != DecodeStatus::Ok) {
    // Without its header nothing of the block is known.
    if (!add_damage(0, at, 0, s, false)) return DecodeStatus::OutOfMemory;
    open_damage = damage_total - 1;
    scan_start = at + 4;
    stage = WalkStage::Scan;
    return DecodeStatus::Ok;
  }
  const uint64_t check_size = check_size_by_id[check_id];
  uint64_t end = d.file_size;
  bool cut = false;  // the file ends inside the block
  if (f.compressed_size != size_absent) {
    // Past the file's end: the file was cut inside the block.
    const uint64_t room = d.file_size - at - size;
    if (f.compressed_size <= room && padded(f.compressed_size) + check_size <= room) {
      end = at + size + padded(f.compressed_size) + check_size;
    } else {
      cut = true;
    }
  }

  // The first decode: to the block's end, holding what fits the budget.
  begin_live(at, end, check_id);
  hold_size = 0;
  hold_pos = 0;
  bool holding = true;
  uint64_t produced_total = 0;
  uint64_t good = 0;  // produced before the last call
  for (;;) {
    good = produced_total;
    if (holding && hold_size == hold_capacity) {
      const uint64_t wanted = hold_capacity < (64u << 10) ? (64u << 10) : uint64_t{hold_capacity} * 2;
      const uint64_t capacity = wanted < hold_limit ? wanted : hold_limit;
      void* grown = capacity > hold_capacity && capacity <= SIZE_MAX ? std::realloc(hold, static_cast<size_t>(capacity))
                                                                     : nullptr;
      if (grown != nullptr) {
        hold = static_cast<uint8_t*>(grown);
        hold_capacity = static_cast<size_t>(capacity);
      } else {
        holding = false;  // too large to hold: given out by a second decode
      }
    }
    uint8_t* area = holding ? hold + hold_size : d.skip;
    const size_t room = holding ? hold_capacity - hold_size : skip_capacity;
    size_t produced = 0;
    s = d.live_step(area, room, produced);
    produced_total += produced;
    if (holding) hold_size += produced;
    if (s != DecodeStatus::Ok) break;
  }
  if (s == DecodeStatus::StreamEnd) {
    if (holding) {
      pending = produced_total != 0 ? Pending::Held : Pending::None;
    } else {
      pending = Pending::Decode;
      pending_left = produced_total;
      redo_offset = at;
      redo_end = d.live_in;
      redo_check = check_id;
      redo_started = false;
    }
    pos = d.live_in;
    return DecodeStatus::Ok;
  }

  // Damaged: zeros of the size its header gives, else what it gives before
  // the damage (exactly, whatever the room of the call that met it).
  const bool known = f.uncompressed_size != size_absent;
  if (!known && lasting_failure(s) && s != DecodeStatus::ReadError) {
    produced_total = d.live_prefix(at, end, check_id, good, ~uint64_t{0}, ~uint64_t{0}, nullptr);
    if (produced_total > hold_size) holding = false;
  }
  const uint64_t standing = known ? f.uncompressed_size : produced_total;
  const bool stepped_over = f.compressed_size != size_absent && !cut;
  if (!add_damage(standing, at, stepped_over ? end - at : d.live_in - at, s, known)) {
    return DecodeStatus::OutOfMemory;
  }
  if (known) {
    pending = standing != 0 ? Pending::Zeros : Pending::None;
    pending_left = standing;
  } else if (holding || produced_total == 0) {
    hold_size = static_cast<size_t>(produced_total);
    pending = produced_total != 0 ? Pending::Held : Pending::None;
  } else {
    pending = Pending::Decode;
    pending_left = produced_total;
    redo_offset = at;
    redo_end = end;
    redo_check = check_id;
    redo_started = false;
  }
  if (cut) {
    stage = WalkStage::Done;
  } else if (stepped_over) {
    pos = end;
  } else {
    open_damage = damage_total - 1;
    scan_start = at + size;
    stage = WalkStage::Scan;
  }
  return DecodeStatus::Ok;
}

// The Index and the Stream Footer at pos, read and checked by the
// container's Index code; their records are not needed.
DecodeStatus SalvageRecord::walk_index() {
  SeekRecord& d = *seek;
  static const IndexSink sink = {count_nothing, record_nothing, nullptr};
  d.live->begin_index(check_id, &sink);
  uint64_t at = pos;
  DecodeStatus s = DecodeStatus::Ok;
  while (s == DecodeStatus::Ok && at < d.file_size) {
    const uint64_t left = d.file_size - at;
    const size_t n = static_cast<size_t>(left < live_input_capacity ? left : live_input_capacity);
    s = d.read_bytes(at, d.input, n);
    if (s != DecodeStatus::Ok) break;
    DecodeBuffers b = {d.input, 0, n, d.skip, 0, 0};
    s = d.live->step(b);
    at += b.input_pos;
  }
  d.input_size = 0;  // not the live decoder's bytes
  if (s == DecodeStatus::StreamEnd) {
    pos = at;
    stage = WalkStage::StreamHeader;
    return DecodeStatus::Ok;
  }
  // A damaged Index or footer (or a damaged block that begins with a zero
  // byte): what follows is found by a scan.
  block_if_found = true;
  scan_start = pos + 4;
  stage = WalkStage::Scan;
  return DecodeStatus::Ok;
}

bool SalvageRecord::block_header_at(const uint8_t* bytes, size_t available, uint64_t at) {
  const size_t size = (size_t{bytes[0]} + 1) * 4;
  if (bytes[0] == 0x00 || (bytes[1] & 0x3E) != 0 || size > available || size > seek->file_size - at) return false;
  if (!stored_crc32_matches(crc32_compute(bytes, size - 4, 0), bytes + size - 4)) return false;
  BlockHeaderFields f;
  return seek->whole->parse_block_header(bytes, size, f) == DecodeStatus::Ok &&
         f.lzma2_properties <= max_lzma2_properties && header_padding_is_zero(bytes, f.padding_start, size - 4);
}

// From scan_start: the next Block Header (inside a stream), Stream Footer or
// Stream Header, at a multiple of four; the file's end when there is none.
DecodeStatus SalvageRecord::scan() {
  SeekRecord& d = *seek;
  d.input_size = 0;  // d.input is the scan's here, not the live decoder's
  uint64_t p = padded(scan_start);
  uint64_t found = d.file_size;  // where the walk goes on
  uint64_t start = d.file_size;  // where the structure found begins
  WalkStage next = WalkStage::Done;
  bool is_block = false;
  while (p < d.file_size && next == WalkStage::Done) {
    const uint64_t left = d.file_size - p;
    const size_t n = static_cast<size_t>(left < scan_piece ? left : scan_piece);
    if (d.read_bytes(p, d.input, n) != DecodeStatus::Ok) {
      p += n;  // unreadable: passed over
      continue;
    }
    const bool last_piece = n == left;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const size_t available = n - i;
      // A header near the piece's end is looked at again in the next.
      if (!last_piece && available < max_block_header_size) break;
      const uint8_t* b = d.input + i;
      if (in_stream && block_header_at(b, available, p + i)) {
        found = start = p + i;
        next = WalkStage::Blocks;
        is_block = true;
        break;
      }
      if (available >= stream_footer_size && b[10] == 'Y' && b[11] == 'Z' &&
          stream_footer_matches(b, uint64_t{read_le32(b + 4)} * 4, b[9])) {
        start = p + i;
        found = start + stream_footer_size;
        next = WalkStage::StreamHeader;
        break;
      }
      if (stream_header_at(b, available)) {
        found = start = p + i;
        next = WalkStage::StreamHeader;
        break;
      }
    }
    if (next == WalkStage::Done) p += i == 0 ? n : i;
  }
  if (open_damage != no_damage) {
    damages[open_damage].compressed_size = start - damages[open_damage].compressed_offset;
    open_damage = no_damage;
  } else if (block_if_found && is_block) {
    // What looked like an Index was a damaged block.
    if (!add_damage(0, pos, found - pos, DecodeStatus::CorruptData, false)) return DecodeStatus::OutOfMemory;
  }
  block_if_found = false;
  pos = found;
  stage = next;
  return DecodeStatus::Ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The public face

namespace {

DecodeStatus start(SeekRecord* d, const SeekOptions& options, Salvager** salvager) {
  // Not a .xz file at all: nothing to salvage.
  uint8_t magic[sizeof stream_header_magic];
  const size_t n = d->file_size < sizeof magic ? static_cast<size_t>(d->file_size) : sizeof magic;
  DecodeStatus s = d->read_bytes(0, magic, n);
  if (s == DecodeStatus::Ok && std::memcmp(magic, stream_header_magic, n) != 0) s = DecodeStatus::BadFormat;
  void* memory = s == DecodeStatus::Ok ? std::calloc(1, sizeof(SalvageRecord)) : nullptr;
  if (s == DecodeStatus::Ok && memory == nullptr) s = DecodeStatus::OutOfMemory;
  if (s != DecodeStatus::Ok) {
    SeekReader::close(d);
    return s;
  }
  auto* r = new (memory) SalvageRecord;
  r->seek = d;
  r->open_damage = no_damage;
  r->index_status = d->walk_file();
  if (r->index_status == DecodeStatus::Ok) {
    r->route = SalvageRoute::Table;
  } else {
    // The walk builds no table: what the failed open left goes.
    std::free(d->streams);
    std::free(d->blocks);
    d->streams = nullptr;
    d->blocks = nullptr;
    d->stream_total = d->block_total = d->decoded_size = 0;
    d->input_size = 0;
    r->route = SalvageRoute::Walk;
    r->stage = WalkStage::StreamHeader;
  }
  d->choose_budget(options.memory_budget);
  r->hold_limit = d->budget;
  if (r->route == SalvageRoute::Table) d->prefetch(0, 0);
  *salvager = r;
  return DecodeStatus::Ok;
}

}  // namespace

DecodeStatus Salvager::open(ReadAt read_at, void* context, uint64_t file_size, const SeekOptions& options,
                            Salvager** salvager) {
  if (salvager == nullptr) return DecodeStatus::BadBuffers;
  *salvager = nullptr;
  if (read_at == nullptr) return DecodeStatus::BadBuffers;
  SeekRecord* d = nullptr;
  const DecodeStatus s = SeekRecord::create_over(read_at, context, file_size, -1, options, &d);
  return s == DecodeStatus::Ok ? start(d, options, salvager) : s;
}

DecodeStatus Salvager::open_fd(int fd, const SeekOptions& options, Salvager** salvager) {
  if (salvager == nullptr) return DecodeStatus::BadBuffers;
  *salvager = nullptr;
  SeekRecord* d = nullptr;
  const DecodeStatus s = SeekRecord::create_over(nullptr, nullptr, 0, fd, options, &d);
  return s == DecodeStatus::Ok ? start(d, options, salvager) : s;
}

void Salvager::close(Salvager* salvager) {
  if (salvager == nullptr) return;
  auto* r = static_cast<SalvageRecord*>(salvager);
  SeekReader::close(r->seek);
  std::free(r->damages);
  std::free(r->hold);
  std::free(r);
}

DecodeStatus Salvager::index_status() const { return static_cast<const SalvageRecord*>(this)->index_status; }

DecodeStatus Salvager::read(uint8_t* buffer, size_t length, size_t& done) {
  auto* r = static_cast<SalvageRecord*>(this);
  done = 0;
  if (buffer == nullptr && length != 0) return DecodeStatus::BadBuffers;
  if (length == 0) return DecodeStatus::Ok;
  return r->route == SalvageRoute::Table ? r->table_read(buffer, length, done) : r->walk_read(buffer, length, done);
}

uint64_t Salvager::damage_count() const { return static_cast<const SalvageRecord*>(this)->damage_total; }

bool Salvager::damage(uint64_t index, SalvageDamage& out) const {
  const auto* r = static_cast<const SalvageRecord*>(this);
  if (index >= r->damage_total) return false;
  out = r->damages[index];
  return true;
}

}  // namespace unpack
