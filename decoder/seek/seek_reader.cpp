// The public face of SeekReader: open (over a callback or a descriptor),
// close, the tables, a block's header, and read.
//
// A read plans its range first: when it spans several blocks, those it
// covers whole go to workers, which decode them straight into the caller's
// buffer, and the partly covered ones into the cache, as far as the budget
// goes. Then every block is delivered in order: from the cache or a
// worker's result; from the live decoder when it can go on from where it
// is, or when the read is sequential; else decoded whole into the cache
// here when it fits the budget, and by the live decoder from the block's
// start when it does not.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
#include "seek/seek_state.h"
#include "unpack_parallel.h"

namespace unpack {

namespace {

// More threads than this are taken for a mistake, not a machine.
constexpr uint32_t max_seek_threads = 256;

bool read_fd(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const int fd = *static_cast<const int*>(context);
  while (length > 0) {
    const ssize_t n = pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SeekRecord* SeekRecord::create(const SeekOptions& options) {
  void* memory = std::calloc(1, sizeof(SeekRecord));
  if (memory == nullptr) return nullptr;
  auto* d = new (memory) SeekRecord;
  d->fd = -1;
  d->dictionary_cap = options.dictionary_cap ? options.dictionary_cap : default_seek_dictionary_cap;
  uint32_t threads = options.threads ? options.threads : available_cpus();
  if (threads > max_seek_threads) threads = max_seek_threads;
  d->thread_count = threads > 1 ? threads : 0;
  d->live_block = no_block;
  d->live = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::Dynamic, d->dictionary_cap, flag_verify_sha256));
  d->whole = static_cast<StreamDecoderRecord*>(
      StreamDecoder::create(DictionaryMode::SingleCall, 0, flag_verify_sha256));
  d->input = static_cast<uint8_t*>(std::malloc(live_input_capacity));
  d->skip = static_cast<uint8_t*>(std::malloc(skip_capacity));
  // Enough slots to keep every worker busy and hold a few blocks besides.
  d->slot_capacity = 4 * d->thread_count + 4;
  d->slots = static_cast<CacheSlot*>(std::calloc(d->slot_capacity, sizeof(CacheSlot)));
  if (d->live == nullptr || d->whole == nullptr || d->input == nullptr || d->skip == nullptr ||
      d->slots == nullptr) {
    SeekReader::close(d);
    return nullptr;
  }
  return d;
}

void SeekRecord::use_file(ReadAt function, void* function_context, uint64_t size) {
  read_at = function;
  context = function_context;
  file_size = size;
}

DecodeStatus SeekRecord::use_fd(int descriptor) {
  struct stat st;
  if (fstat(descriptor, &st) != 0) return DecodeStatus::ReadError;
  uint64_t size = 0;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else if (!S_ISBLK(st.st_mode) || ioctl(descriptor, BLKGETSIZE64, &size) != 0) {
    return DecodeStatus::ReadError;  // nothing that can be read at any offset
  }
  fd = descriptor;
  use_file(read_fd, &fd, size);
  return DecodeStatus::Ok;
}

DecodeStatus SeekRecord::create_over(ReadAt read_at, void* context, uint64_t file_size, int fd,
                                     const SeekOptions& options, SeekRecord** record) {
  *record = nullptr;
  SeekRecord* d = create(options);
  if (d == nullptr) return DecodeStatus::OutOfMemory;
  DecodeStatus s = DecodeStatus::Ok;
  if (read_at != nullptr) {
    d->use_file(read_at, context, file_size);
  } else {
    s = d->use_fd(fd);
  }
  if (s != DecodeStatus::Ok) {
    SeekReader::close(d);
    return s;
  }
  *record = d;
  return DecodeStatus::Ok;
}

namespace {

DecodeStatus finish_open(SeekRecord* d, uint64_t budget, SeekReader** reader) {
  const DecodeStatus s = d->walk_file();
  if (s != DecodeStatus::Ok) {
    SeekReader::close(d);
    return s;
  }
  d->choose_budget(budget);
  *reader = d;
  return DecodeStatus::Ok;
}

}  // namespace

DecodeStatus SeekReader::open(ReadAt read_at, void* context, uint64_t file_size,
                              const SeekOptions& options, SeekReader** reader) {
  if (reader == nullptr) return DecodeStatus::BadBuffers;
  *reader = nullptr;
  if (read_at == nullptr) return DecodeStatus::BadBuffers;
  SeekRecord* d = nullptr;
  const DecodeStatus s = SeekRecord::create_over(read_at, context, file_size, -1, options, &d);
  return s == DecodeStatus::Ok ? finish_open(d, options.memory_budget, reader) : s;
}

DecodeStatus SeekReader::open_fd(int fd, const SeekOptions& options, SeekReader** reader) {
  if (reader == nullptr) return DecodeStatus::BadBuffers;
  *reader = nullptr;
  SeekRecord* d = nullptr;
  const DecodeStatus s = SeekRecord::create_over(nullptr, nullptr, 0, fd, options, &d);
  return s == DecodeStatus::Ok ? finish_open(d, options.memory_budget, reader) : s;
}

void SeekReader::close(SeekReader* reader) {
  if (reader == nullptr) return;
  auto* d = static_cast<SeekRecord*>(reader);
  // Workers first: none may be left with a buffer about to be freed.
  WorkerPool::destroy(d->pool);
  for (uint32_t i = 0; i < d->slot_capacity && d->slots != nullptr; ++i) {
    std::free(d->slots[i].buffer);
    std::free(d->slots[i].input);
  }
  StreamDecoder::destroy(d->live);
  StreamDecoder::destroy(d->whole);
  std::free(d->slots);
  std::free(d->input);
  std::free(d->skip);
  std::free(d->streams);
  std::free(d->blocks);
  std::free(d);
}

uint64_t SeekReader::size() const { return static_cast<const SeekRecord*>(this)->decoded_size; }

uint64_t SeekReader::memory_budget() const { return static_cast<const SeekRecord*>(this)->budget; }

void SeekReader::set_verification(SeekVerification mode) {
  static_cast<SeekRecord*>(this)->verification =
      mode == SeekVerification::Unverified ? SeekVerification::Unverified : SeekVerification::Verified;
}

uint64_t SeekReader::stream_count() const {
  return static_cast<const SeekRecord*>(this)->stream_total;
}

uint64_t SeekReader::block_count() const {
  return static_cast<const SeekRecord*>(this)->block_total;
}

bool SeekReader::stream(uint64_t index, SeekStream& out) const {
  const auto* d = static_cast<const SeekRecord*>(this);
  if (index >= d->stream_total) return false;
  const StreamRecord& r = d->streams[index];
  out = {r.compressed_offset, r.compressed_size, r.uncompressed_offset, r.uncompressed_size,
         r.padding,           r.first_block,     r.block_count,         r.check_id};
  return true;
}

bool SeekReader::block(uint64_t index, SeekBlock& out) const {
  const auto* d = static_cast<const SeekRecord*>(this);
  if (index >= d->block_total) return false;
  const BlockRecord& r = d->blocks[index];
  out = {r.compressed_offset, r.uncompressed_offset, r.unpadded_size, r.uncompressed_size, r.stream};
  return true;
}

DecodeStatus SeekReader::block_header(uint64_t index, SeekBlockHeader& out) {
  auto* d = static_cast<SeekRecord*>(this);
  if (index >= d->block_total) return DecodeStatus::BadBuffers;
  const BlockRecord& r = d->blocks[index];
  uint8_t header[max_block_header_size];
  DecodeStatus s = d->read_bytes(r.compressed_offset, header, 1);
  if (s != DecodeStatus::Ok) return s;
  const size_t size = block_header_size(header[0]);
  if (header[0] != 0x00 && size <= block_length(r)) {
    s = d->read_bytes(r.compressed_offset + 1, header + 1, size - 1);
    if (s != DecodeStatus::Ok) return s;
  }
  // Any dictionary: the header is described, not decoded.
  BlockShape shape;
  s = d->check_header(index, header, size <= block_length(r) ? size : 1, no_dictionary_cap, shape);
  if (s != DecodeStatus::Ok) return s;
  out.header_size = shape.header_size;
  out.filter_count = shape.bcj_filter != 0 ? 2 : 1;
  out.filters[0] = shape.bcj_filter != 0 ? shape.bcj_filter : 0x21;
  out.filters[1] = shape.bcj_filter != 0 ? 0x21 : 0;
  out.dictionary_size = shape.dictionary_size;
  out.compressed_size = shape.compressed_size;
  out.uncompressed_size = shape.uncompressed_size;
  return DecodeStatus::Ok;
}

// The Block Header of `block`, from the first `available` bytes of the
// block at `bytes`: the container's measure of it (with a dictionary of at
// most `dictionary_cap`: a decoder that has a cap judges it), then the
// Index's rule (room for it and the Check field, the sizes it declares the
// record's). One rule for every path: the header's own reader, whole-block
// decoding and the live decoder before it decodes anything.
DecodeStatus SeekRecord::check_header(uint64_t block, const uint8_t* bytes, size_t available,
                                      uint32_t dictionary_limit, BlockShape& shape) {
  const BlockRecord& r = blocks[block];
  const uint32_t check_id = streams[r.stream].check_id;
  // The Index Indicator, or a header that does not fit the block.
  if (bytes[0] == 0x00 || block_header_size(bytes[0]) > available ||
      block_header_size(bytes[0]) + check_size_by_id[check_id] > r.unpadded_size) {
    return DecodeStatus::CorruptData;
  }
  const DecodeStatus s = whole->measure_block(bytes, check_id, dictionary_limit, shape);
  if (s != DecodeStatus::Ok) return s;
  return shape_matches_record(shape, r, check_id) ? DecodeStatus::Ok : DecodeStatus::CorruptData;
}

// The first block a read from `offset` touches: the first that ends after
// it, or an empty one at it (empty blocks end where they begin; one at the
// offset comes after any block that ends there). block_total when none.
uint64_t SeekRecord::find_block(uint64_t offset) const {
  uint64_t low = 0;
  uint64_t high = block_total;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const BlockRecord& r = blocks[middle];
    const uint64_t end = r.uncompressed_offset + r.uncompressed_size;
    if (end > offset || (end == offset && r.uncompressed_size == 0)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// The default budget: a block of the file per worker and two more (the one
// being read and the next), each decoded and compressed (its compressed
// bytes with the eighth more room start_job gives them), within the floor
// and the ceilings.
void SeekRecord::choose_budget(uint64_t given) {
  if (given != 0) {
    budget = given;
    return;
  }
  uint64_t largest = 0;
  for (uint64_t k = 0; k < block_total; ++k) {
    const BlockRecord& r = blocks[k];
    const uint64_t length = block_length(r);
    const uint64_t cost = length + length / 8 + r.uncompressed_size;  // no overflow: both below 2^63
    if (cost > largest) largest = cost;
  }
  const uint64_t share = uint64_t{thread_count} + 2;
  uint64_t wanted = largest > seek_budget_ceiling / share ? seek_budget_ceiling : largest * share;
  if (wanted < default_seek_budget) wanted = default_seek_budget;
  if (wanted > seek_budget_ceiling) wanted = seek_budget_ceiling;
  const uint64_t room = default_memory_budget(dictionary_cap);
  budget = wanted < room ? wanted : room;
}

// Hands blocks `planned` to `last` of a read over [offset, end) to workers,
// until the budget or the slots are full (a later call goes on from there):
// those the range covers whole straight into the caller's buffer, the
// others into the cache; not those the live decoder delivers (the one it
// can go on with, the first of a sequential unverified read, blocks too
// large for the budget, empty ones).
void SeekRecord::plan(uint64_t from_block, uint64_t last, uint64_t& planned, uint64_t offset,
                      uint64_t end, uint8_t* buffer, bool sequential) {
  if (thread_count == 0 || pool_failed) return;
  if (planned < from_block) planned = from_block;
  const bool verified = verification == SeekVerification::Verified;
  for (; planned <= last; ++planned) {
    const BlockRecord& r = blocks[planned];
    const uint64_t from = offset > r.uncompressed_offset ? offset - r.uncompressed_offset : 0;
    const bool covered = from == 0 && r.uncompressed_offset + r.uncompressed_size <= end;
    if (r.uncompressed_size == 0 || r.failure != DecodeStatus::Ok || r.job_failed || find_slot(planned) != nullptr ||
        (!verified && (live_can_go_on(planned, from) || (sequential && from != 0))) ||
        (!covered && block_length(r) + r.uncompressed_size > budget)) {
      continue;
    }
    uint8_t* direct = covered ? buffer + (r.uncompressed_offset - offset) : nullptr;
    if (start_job(planned, direct, from_block, last, true) == JobStart::NoRoom) return;
  }
}

// Delivers block-relative bytes [from, to) of `block` into out; `written`
// is how many of them the read may count.
DecodeStatus SeekRecord::deliver(uint64_t block, uint64_t from, uint64_t to, uint8_t* out,
                                 bool sequential, uint64_t& written) {
  written = 0;
  BlockRecord& r = blocks[block];
  const bool verified = verification == SeekVerification::Verified;
  // The block's end must be checked: always when verified, else when the
  // range reaches it.
  const bool to_end = verified || to == r.uncompressed_size;
  if (r.failure != DecodeStatus::Ok) {
    if (verified) return r.failure;
    // Unverified: a range that ends before the damage still has its bytes,
    // and one that reaches it has those before it (decoded again: a
    // damaged block is never cached).
    if ((to_end || to > r.failure_at) && from >= r.failure_at) return r.failure;
    return live_read(block, from, to, out, to_end, written);
  }
  CacheSlot* slot = find_slot(block);
  // Not continued by the live decoder: the whole block into the cache, when
  // it fits.
  if (slot == nullptr && r.uncompressed_size != 0 && (verified || (!sequential && !live_can_go_on(block, from))) &&
      block_length(r) + r.uncompressed_size <= budget &&
      start_job(block, nullptr, block, block, false) == JobStart::Started) {
    slot = find_slot(block);
  }
  if (slot != nullptr && slot->state == SlotState::Pending) {
    if (settle(*slot) != JobState::Succeeded) {
      // Decoded again by the live decoder, which finds the fault and
      // delivers what comes before it.
      r.job_failed = true;
      free_slot(*slot);
      const DecodeStatus s = live_read(block, from, to, out, to_end, written);
      if (s != DecodeStatus::Ok && verified) written = 0;
      return s;
    }
    r.verified = true;
    if (slot->direct) {
      free_slot(*slot);
      written = to - from;
      return DecodeStatus::Ok;
    }
    slot->state = SlotState::Ready;
  }
  if (slot != nullptr) {
    std::memcpy(out, slot->output + from, static_cast<size_t>(to - from));
    slot->last_use = ++use_clock;
    written = to - from;
    return DecodeStatus::Ok;
  }
  // The live decoder: a block proven before need not be decoded past the
  // range again.
  const DecodeStatus s = live_read(block, from, to, out, to_end && !r.verified, written);
  if (s != DecodeStatus::Ok && verified) written = 0;
  return s;
}

DecodeStatus SeekReader::read(uint64_t offset, uint8_t* buffer, size_t length, size_t& done) {
  auto* d = static_cast<SeekRecord*>(this);
  done = 0;
  if (buffer == nullptr && length != 0) return DecodeStatus::BadBuffers;
  if (length == 0 || offset > d->decoded_size) return DecodeStatus::Ok;
  const uint64_t left = d->decoded_size - offset;
  const uint64_t end = offset + (length < left ? length : left);
  const bool sequential = offset == d->next_sequential;
  // Reading on, or skipping forward a second time in a row (a listing that
  // reads headers and seeks over what lies between them): the next blocks
  // are worth decoding ahead. One read somewhere is not.
  const bool forward_again = offset >= d->next_sequential && d->went_forward;
  const bool forward = sequential || forward_again;
  d->went_forward = offset >= d->next_sequential;
  const uint64_t first = d->find_block(offset);
  uint64_t last = first;
  while (last + 1 < d->block_total && d->touches(last + 1, end)) ++last;
  if (first == d->block_total || !d->touches(first, end)) {
    // Nothing to read: a range at the end of a file with no empty block
    // there.
    d->next_sequential = end;
    return DecodeStatus::Ok;
  }
  uint64_t planned = first;
  // The range's blocks first, then (reading forward) the next ones, so that
  // the workers decode ahead while this thread decodes what is its own.
  d->plan(first, last, planned, offset, end, buffer, sequential);
  if (forward) d->prefetch(last + 1, first);
  DecodeStatus status = DecodeStatus::Ok;
  for (uint64_t k = first; k <= last; ++k) {
    const BlockRecord& r = d->blocks[k];
    // Workers take what the budget allows; more as delivered blocks free it.
    if (k > first) d->plan(k, last, planned, offset, end, buffer, sequential);
    const uint64_t from = offset > r.uncompressed_offset ? offset - r.uncompressed_offset : 0;
    const uint64_t block_end = r.uncompressed_offset + r.uncompressed_size;
    const uint64_t to = (end < block_end ? end : block_end) - r.uncompressed_offset;
    uint64_t written = 0;
    status = d->deliver(k, from, to, buffer + (r.uncompressed_offset + from - offset), sequential,
                        written);
    done += static_cast<size_t>(written);
    if (status != DecodeStatus::Ok) break;
  }
  d->release_direct_slots();
  if (status != DecodeStatus::Ok) return status;
  d->next_sequential = end;
  if (forward) {
    uint64_t next = d->find_block(end);
    if (next == d->live_block) ++next;
    d->prefetch(next, next);
  }
  return DecodeStatus::Ok;
}

}  // namespace unpack
