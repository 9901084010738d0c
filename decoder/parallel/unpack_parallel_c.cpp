// The C interface of the parallel layer over unpack::ParallelDecoder. The
// handle is a small record: the decoder and the C caller's peek function,
// which the C++ options take in their own form.
#include <cstdlib>
#include <new>

#include "unpack_decoder_c.h"
#include "unpack_parallel.h"

namespace unpack {
namespace {

// C calls arrive with an opaque pointer that is really a ParallelHandle, and are forwarded to the
// C++ decoder it owns. Creation builds the handle and decoder together, and destruction takes both
// down. Runs copy the caller's buffer record into a DecodeBuffers and bring the moved positions
// back, while statuses cross the boundary by plain casts. The decoder may keep the handle's
// address as its peek context, so the handle must stay in place for as long as the decoder lives.
struct ParallelHandle {
  ParallelDecoder* decoder;
  int (*peek_input)(void*, uint64_t, uint8_t*);
  void* peek_context;
};

// Needs no null check on the function pointer: creation installs this adapter only when the caller
// supplied one. Any nonzero int counts as true.
bool peek_through(void* context, uint64_t offset, uint8_t* byte) {
  const auto* handle = static_cast<const ParallelHandle*>(context);
  return handle->peek_input(handle->peek_context, offset, byte) != 0;
}

ParallelHandle* from_handle(unpack_parallel_decoder* decoder) {
  return reinterpret_cast<ParallelHandle*>(decoder);
}

DecodeStatus run_with(unpack_parallel_decoder* decoder, unpack_buffers* buffers, bool whole) {
  if (decoder == nullptr || buffers == nullptr) return DecodeStatus::BadBuffers;
  DecodeBuffers b = {buffers->input,  buffers->input_pos,  buffers->input_size,
                     buffers->output, buffers->output_pos, buffers->output_size};
  ParallelDecoder* d = from_handle(decoder)->decoder;
  const DecodeStatus status = whole ? d->run_whole(b) : d->run(b);
  // Written back whatever the status, so the caller also sees the progress of a call that ended in
  // an error.
  buffers->input_pos = b.input_pos;
  buffers->output_pos = b.output_pos;
  return status;
}

}  // namespace
}  // namespace unpack

extern "C" {

uint32_t unpack_available_cpus(void) { return unpack::available_cpus(); }

uint64_t unpack_default_memory_budget(uint32_t dictionary_cap) {
  return unpack::default_memory_budget(dictionary_cap);
}

unpack_parallel_decoder* unpack_parallel_create(const unpack_parallel_options* options) {
  return unpack_parallel_create_flags(options, 0);
}

unpack_parallel_decoder* unpack_parallel_create_flags(const unpack_parallel_options* options,
                                                      uint32_t flags) {
  // Zeroed memory leaves both peek fields null when the caller gives no peek function.
  auto* handle = static_cast<unpack::ParallelHandle*>(std::calloc(1, sizeof(unpack::ParallelHandle)));
  if (handle == nullptr) return nullptr;
  unpack::ParallelOptions o = {};
  if (options != nullptr) {
    o.threads = options->threads;
    o.memory_budget = options->memory_budget;
    o.dictionary_cap = options->dictionary_cap;
    if (options->peek_input != nullptr) {
      // Filled in before the decoder is created, so the adapter would already work if called
      // during creation.
      handle->peek_input = options->peek_input;
      handle->peek_context = options->peek_context;
      o.peek_input = unpack::peek_through;
      o.peek_context = handle;
    }
  }
  handle->decoder = unpack::ParallelDecoder::create(o, flags);
  if (handle->decoder == nullptr) {
    std::free(handle);
    return nullptr;
  }
  return reinterpret_cast<unpack_parallel_decoder*>(handle);
}

void unpack_parallel_destroy(unpack_parallel_decoder* decoder) {
  if (decoder == nullptr) return;
  // The decoder goes first, because its peek context may point into the handle freed next.
  unpack::ParallelDecoder::destroy(unpack::from_handle(decoder)->decoder);
  std::free(unpack::from_handle(decoder));
}

void unpack_parallel_reset(unpack_parallel_decoder* decoder) {
  if (decoder == nullptr) return;
  unpack::from_handle(decoder)->decoder->reset();
}

void unpack_parallel_finish(unpack_parallel_decoder* decoder) {
  if (decoder == nullptr) return;
  unpack::from_handle(decoder)->decoder->finish();
}

unpack_status unpack_parallel_run(unpack_parallel_decoder* decoder, unpack_buffers* buffers) {
  return static_cast<unpack_status>(unpack::run_with(decoder, buffers, false));
}

unpack_status unpack_parallel_run_all(unpack_parallel_decoder* decoder, unpack_buffers* buffers) {
  for (;;) {
    const size_t input_pos = buffers == nullptr ? 0 : buffers->input_pos;
    const size_t output_pos = buffers == nullptr ? 0 : buffers->output_pos;
    const unpack_status status = unpack_parallel_run(decoder, buffers);
    // The status is tested first: null buffers end the loop there with BadBuffers, before they are
    // dereferenced. Otherwise it repeats while calls return OK, move a position and leave output
    // room. With output_size 100, a call reaching 60 leads to another, and one reaching 100
    // returns OK even if input remains.
    if (status != UNPACK_OK || buffers->output_pos == buffers->output_size ||
        (buffers->input_pos == input_pos && buffers->output_pos == output_pos)) {
      return status;
    }
  }
}

unpack_status unpack_parallel_run_whole(unpack_parallel_decoder* decoder,
                                        unpack_buffers* buffers) {
  return static_cast<unpack_status>(unpack::run_with(decoder, buffers, true));
}

uint32_t unpack_parallel_threads(const unpack_parallel_decoder* decoder) {
  if (decoder == nullptr) return 0;
  // Casts directly because from_handle takes only a non-const pointer.
  return reinterpret_cast<const unpack::ParallelHandle*>(decoder)->decoder->threads();
}

}  // extern "C"
