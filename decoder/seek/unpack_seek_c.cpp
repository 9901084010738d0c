// The C interface of the random-access layer over unpack::SeekReader. The
// handle is a small record: the reader and the C caller's read function,
// which the C++ reader takes in its own form. Every function accepts a NULL
// handle or NULL results without touching them (a binding's mistake must
// not crash the process).
#include <cstdlib>
#include <cstring>

#include "unpack_decoder_c.h"
#include "unpack_seek.h"

namespace unpack {
namespace {

// Turns C calls into calls on a SeekReader or a Salvager, and their results back into status codes
// and plain C structs. The opaque pointer a C caller holds is really a SeekHandle or SalvageHandle
// cast to the public type, allocated zeroed by an open call and freed by the matching close. File
// reads go the other way: the C++ object calls a small adapter with the handle as its context, and
// the adapter calls the caller's function with the caller's context. So the handle must be filled
// before the object is opened, and must outlive it.
struct SeekHandle {
  SeekReader* reader;
  unpack_read_at_fn read_at;
  void* context;
};

// The same for a salvager; its read callback is read_through too (the two
// records begin alike).
struct SalvageHandle {
  Salvager* salvager;
  // Both this and the context stay null in a handle opened on a descriptor, where the C++ side is
  // given the descriptor and no callback.
  unpack_read_at_fn read_at;
  void* context;
};

// The C callback reports success as 0 while the C++ side expects true, so a nonzero result of
// either sign becomes false here.
bool read_through(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* handle = static_cast<const SeekHandle*>(context);
  return handle->read_at(handle->context, offset, buffer, length) == 0;
}

// Casts the context to SalvageHandle, so it may only be paired with a context of that type.
bool salvage_read_through(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* handle = static_cast<const SalvageHandle*>(context);
  return handle->read_at(handle->context, offset, buffer, length) == 0;
}

SalvageHandle* from_handle(unpack_salvager* salvager) { return reinterpret_cast<SalvageHandle*>(salvager); }

// Lets the query functions test one pointer: a NULL handle gives a null Salvager, and each query
// then picks its own answer for that case.
const Salvager* salvager_of(const unpack_salvager* salvager) {
  return salvager == nullptr ? nullptr : reinterpret_cast<const SalvageHandle*>(salvager)->salvager;
}

// Ends both salvage opens. The handle passes to the caller only on Ok; on failure it is freed
// here, and *salvager keeps the null that the open function stored before.
unpack_status salvage_open_with(SalvageHandle* handle, DecodeStatus status, unpack_salvager** salvager) {
  if (status != DecodeStatus::Ok) {
    std::free(handle);
    // The cast carries the number over unchanged, so DecodeStatus and the C status codes must
    // agree value for value.
    return static_cast<unpack_status>(status);
  }
  *salvager = reinterpret_cast<unpack_salvager*>(handle);
  return UNPACK_OK;
}

SeekHandle* from_handle(unpack_seek_reader* reader) { return reinterpret_cast<SeekHandle*>(reader); }

// Keeps the const through the cast, so the queries reach only the reader's const methods.
// Functions that need a non-const reader go through from_handle and test for NULL themselves.
const SeekReader* reader_of(const unpack_seek_reader* reader) {
  return reader == nullptr ? nullptr : reinterpret_cast<const SeekHandle*>(reader)->reader;
}

// NULL options give the same result as a C struct with these three fields at 0. The fields are
// copied one by one, so a field added to the C struct has no effect until it is copied here too.
SeekOptions options_of(const unpack_seek_options* options) {
  SeekOptions o = {};
  if (options != nullptr) {
    o.threads = options->threads;
    o.memory_budget = options->memory_budget;
    o.dictionary_cap = options->dictionary_cap;
  }
  return o;
}

// The file in memory, for unpack_decoded_size.
struct MemoryFile {
  const uint8_t* bytes;
  size_t size;
};

// Offset 12 with length 4 copies bytes 12 to 15. The result is always true, since a copy from
// memory has no read error to report.
bool read_memory(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* file = static_cast<const MemoryFile*>(context);
  // The reader reads only inside the size it was given.
  std::memcpy(buffer, file->bytes + offset, length);
  return true;
}

// On failure the handle is freed, so the caller must not touch it afterwards; both seek opens
// return this result at once.
unpack_status open_with(SeekHandle* handle, DecodeStatus status, unpack_seek_reader** reader) {
  if (status != DecodeStatus::Ok) {
    std::free(handle);
    return static_cast<unpack_status>(status);
  }
  *reader = reinterpret_cast<unpack_seek_reader*>(handle);
  return UNPACK_OK;
}

}  // namespace
}  // namespace unpack

extern "C" {

unpack_status unpack_decoded_size(const uint8_t* input, size_t input_size, uint64_t* size) {
  if (size == nullptr) return UNPACK_BAD_BUFFERS;
  *size = 0;
  // NULL is accepted together with size 0: the empty input then goes to the reader, whose status
  // decides the result.
  if (input == nullptr && input_size != 0) return UNPACK_BAD_BUFFERS;
  // The reader's walk at open is the whole job; one thread, since nothing
  // is decoded.
  unpack::MemoryFile file = {input, input_size};
  unpack::SeekOptions options = {};
  options.threads = 1;
  unpack::SeekReader* reader = nullptr;
  const unpack::DecodeStatus s =
      unpack::SeekReader::open(unpack::read_memory, &file, input_size, options, &reader);
  if (s != unpack::DecodeStatus::Ok) return static_cast<unpack_status>(s);
  *size = reader->size();
  // Must come before the return, because the reader's context points to `file` in this stack
  // frame.
  unpack::SeekReader::close(reader);
  return UNPACK_OK;
}

// Clears *reader before the remaining checks, so a failed open leaves NULL there, which
// unpack_seek_close accepts.
unpack_status unpack_seek_open(unpack_read_at_fn read_at, void* context, uint64_t file_size,
                               const unpack_seek_options* options, unpack_seek_reader** reader) {
  if (reader == nullptr) return UNPACK_BAD_BUFFERS;
  *reader = nullptr;
  if (read_at == nullptr) return UNPACK_BAD_BUFFERS;
  auto* handle = static_cast<unpack::SeekHandle*>(std::calloc(1, sizeof(unpack::SeekHandle)));
  if (handle == nullptr) return UNPACK_OUT_OF_MEMORY;
  // Set before the open below, because the reader walks the file's layout during it and already
  // reads through this handle.
  handle->read_at = read_at;
  handle->context = context;
  const unpack::DecodeStatus s = unpack::SeekReader::open(
      unpack::read_through, handle, file_size, unpack::options_of(options), &handle->reader);
  return unpack::open_with(handle, s, reader);
}

unpack_status unpack_seek_open_fd(int fd, const unpack_seek_options* options,
                                  unpack_seek_reader** reader) {
  if (reader == nullptr) return UNPACK_BAD_BUFFERS;
  *reader = nullptr;
  auto* handle = static_cast<unpack::SeekHandle*>(std::calloc(1, sizeof(unpack::SeekHandle)));
  if (handle == nullptr) return UNPACK_OUT_OF_MEMORY;
  const unpack::DecodeStatus s =
      unpack::SeekReader::open_fd(fd, unpack::options_of(options), &handle->reader);
  return unpack::open_with(handle, s, reader);
}

void unpack_seek_close(unpack_seek_reader* reader) {
  if (reader == nullptr) return;
  // The reader goes first: it may hold the handle as its read context, so the handle has to stay
  // valid until the reader is closed.
  unpack::SeekReader::close(unpack::from_handle(reader)->reader);
  std::free(unpack::from_handle(reader));
}

// A result of 0 stands for a NULL handle as well as for a file that decodes to nothing.
uint64_t unpack_seek_size(const unpack_seek_reader* reader) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  return r == nullptr ? 0 : r->size();
}

uint64_t unpack_seek_memory_budget(const unpack_seek_reader* reader) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  return r == nullptr ? 0 : r->memory_budget();
}

unpack_status unpack_seek_set_verification(unpack_seek_reader* reader, uint32_t mode) {
  // Tested before the cast, so that only the two named modes reach SeekVerification; another
  // number leaves the mode as it was.
  if (reader == nullptr || (mode != UNPACK_SEEK_VERIFIED && mode != UNPACK_SEEK_UNVERIFIED)) {
    return UNPACK_BAD_BUFFERS;
  }
  unpack::from_handle(reader)->reader->set_verification(static_cast<unpack::SeekVerification>(mode));
  return UNPACK_OK;
}

uint64_t unpack_seek_stream_count(const unpack_seek_reader* reader) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  return r == nullptr ? 0 : r->stream_count();
}

uint64_t unpack_seek_block_count(const unpack_seek_reader* reader) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  return r == nullptr ? 0 : r->block_count();
}

unpack_status unpack_seek_stream_info(const unpack_seek_reader* reader, uint64_t index,
                                      unpack_seek_stream* out) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  unpack::SeekStream s;
  // The tests run left to right, so stream() is called only with a reader and a place for the
  // result. *out is written only after stream() has filled s; a refused index gives the same code
  // as a NULL argument.
  if (r == nullptr || out == nullptr || !r->stream(index, s)) return UNPACK_BAD_BUFFERS;
  out->compressed_offset = s.compressed_offset;
  out->compressed_size = s.compressed_size;
  out->uncompressed_offset = s.uncompressed_offset;
  out->uncompressed_size = s.uncompressed_size;
  out->padding = s.padding;
  out->first_block = s.first_block;
  out->block_count = s.block_count;
  out->check = s.check;
  return UNPACK_OK;
}

unpack_status unpack_seek_block_info(const unpack_seek_reader* reader, uint64_t index,
                                     unpack_seek_block* out) {
  const unpack::SeekReader* r = unpack::reader_of(reader);
  unpack::SeekBlock b;
  if (r == nullptr || out == nullptr || !r->block(index, b)) return UNPACK_BAD_BUFFERS;
  out->compressed_offset = b.compressed_offset;
  out->uncompressed_offset = b.uncompressed_offset;
  out->unpadded_size = b.unpadded_size;
  out->uncompressed_size = b.uncompressed_size;
  out->stream = b.stream;
  return UNPACK_OK;
}

unpack_status unpack_seek_block_header_info(unpack_seek_reader* reader, uint64_t index,
                                            unpack_seek_block_header* out) {
  if (reader == nullptr || out == nullptr) return UNPACK_BAD_BUFFERS;
  unpack::SeekBlockHeader h;
  // Unlike the stream and block queries, block_header gives a DecodeStatus rather than a bool. It
  // is passed on as it is, and *out is left alone unless it is Ok.
  const unpack::DecodeStatus s = unpack::from_handle(reader)->reader->block_header(index, h);
  if (s != unpack::DecodeStatus::Ok) return static_cast<unpack_status>(s);
  out->header_size = h.header_size;
  out->filter_count = h.filter_count;
  // Both entries are copied whatever filter_count is.
  out->filters[0] = h.filters[0];
  out->filters[1] = h.filters[1];
  out->dictionary_size = h.dictionary_size;
  out->compressed_size = h.compressed_size;
  out->uncompressed_size = h.uncompressed_size;
  return UNPACK_OK;
}

unpack_status unpack_seek_read(unpack_seek_reader* reader, uint64_t offset, uint8_t* buffer,
                               size_t length, size_t* done) {
  // Cleared before the NULL checks, so a call refused for its handle still reports 0 bytes.
  if (done != nullptr) *done = 0;
  if (reader == nullptr || done == nullptr) return UNPACK_BAD_BUFFERS;
  // The reader writes the count straight into *done, so what it stored there reaches the caller
  // along with an error status too.
  return static_cast<unpack_status>(
      unpack::from_handle(reader)->reader->read(offset, buffer, length, *done));
}

unpack_status unpack_salvage_open(unpack_read_at_fn read_at, void* context, uint64_t file_size,
                                  const unpack_seek_options* options, unpack_salvager** salvager) {
  if (salvager == nullptr) return UNPACK_BAD_BUFFERS;
  *salvager = nullptr;
  if (read_at == nullptr) return UNPACK_BAD_BUFFERS;
  auto* handle = static_cast<unpack::SalvageHandle*>(std::calloc(1, sizeof(unpack::SalvageHandle)));
  if (handle == nullptr) return UNPACK_OUT_OF_MEMORY;
  handle->read_at = read_at;
  handle->context = context;
  const unpack::DecodeStatus s = unpack::Salvager::open(unpack::salvage_read_through, handle, file_size,
                                                        unpack::options_of(options), &handle->salvager);
  return unpack::salvage_open_with(handle, s, salvager);
}

unpack_status unpack_salvage_open_fd(int fd, const unpack_seek_options* options, unpack_salvager** salvager) {
  if (salvager == nullptr) return UNPACK_BAD_BUFFERS;
  *salvager = nullptr;
  auto* handle = static_cast<unpack::SalvageHandle*>(std::calloc(1, sizeof(unpack::SalvageHandle)));
  if (handle == nullptr) return UNPACK_OUT_OF_MEMORY;
  const unpack::DecodeStatus s = unpack::Salvager::open_fd(fd, unpack::options_of(options), &handle->salvager);
  return unpack::salvage_open_with(handle, s, salvager);
}

void unpack_salvage_close(unpack_salvager* salvager) {
  if (salvager == nullptr) return;
  // The same order as for a seek reader: the salvager may hold the handle as its read context
  // until it is closed.
  unpack::Salvager::close(unpack::from_handle(salvager)->salvager);
  std::free(unpack::from_handle(salvager));
}

// The salvager's index status and the answer for a NULL handle share one return value, so
// UNPACK_BAD_BUFFERS here does not by itself tell the caller which of the two it got.
unpack_status unpack_salvage_index_status(const unpack_salvager* salvager) {
  const unpack::Salvager* s = unpack::salvager_of(salvager);
  return s == nullptr ? unpack_status{UNPACK_BAD_BUFFERS} : static_cast<unpack_status>(s->index_status());
}

// Takes no offset, unlike unpack_seek_read: the place to read from is left to the salvager.
unpack_status unpack_salvage_read(unpack_salvager* salvager, uint8_t* buffer, size_t length, size_t* done) {
  if (done != nullptr) *done = 0;
  if (salvager == nullptr || done == nullptr) return UNPACK_BAD_BUFFERS;
  return static_cast<unpack_status>(unpack::from_handle(salvager)->salvager->read(buffer, length, *done));
}

uint64_t unpack_salvage_damage_count(const unpack_salvager* salvager) {
  const unpack::Salvager* s = unpack::salvager_of(salvager);
  return s == nullptr ? 0 : s->damage_count();
}

unpack_status unpack_salvage_damage_info(const unpack_salvager* salvager, uint64_t index,
                                         unpack_salvage_damage* out) {
  const unpack::Salvager* s = unpack::salvager_of(salvager);
  unpack::SalvageDamage d;
  if (s == nullptr || out == nullptr || !s->damage(index, d)) return UNPACK_BAD_BUFFERS;
  out->uncompressed_offset = d.uncompressed_offset;
  out->uncompressed_size = d.uncompressed_size;
  out->compressed_offset = d.compressed_offset;
  out->compressed_size = d.compressed_size;
  // The status recorded for this damage, separate from the function's own result, which is
  // UNPACK_OK once the entry was found.
  out->status = static_cast<unpack_status>(d.status);
  out->size_known = d.size_known ? 1 : 0;
  return UNPACK_OK;
}

}  // extern "C"
