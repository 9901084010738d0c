// The C interface of the checkpoint layer: each function hands its
// arguments to the C++ builder, the C caller's read and progress functions
// adapted to the C++ forms.
#include "unpack_checkpoint.h"
#include "unpack_decoder_c.h"

namespace unpack {
namespace {

// Both adapters below receive a pointer to this record as their context and unpack the caller's
// own function and context from it. It lives on the stack of the build call, so the pointer is
// good only until that call returns.
struct Callbacks {
  unpack_read_at_fn read_at;
  void* context;
  unpack_checkpoint_progress_fn progress;
  void* progress_context;
};

// The C function reports success as 0, which becomes true here; any other value becomes false.
bool read_through(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  const auto* c = static_cast<const Callbacks*>(context);
  return c->read_at(c->context, offset, buffer, length) == 0;
}

// Unlike the read function, nonzero maps to true here, so the two adapters must not share one
// conversion.
bool progress_through(void* context, uint64_t done, uint64_t total) {
  const auto* c = static_cast<const Callbacks*>(context);
  return c->progress(c->progress_context, done, total) != 0;
}

// Null options yield the value-initialized record, the same start from which the three copied
// fields are set otherwise.
CheckpointOptions options_of(const unpack_checkpoint_options* options) {
  CheckpointOptions o = {};
  if (options != nullptr) {
    o.budget_percent = options->budget_percent;
    o.every = options->every;
    o.dictionary_cap = options->dictionary_cap;
  }
  return o;
}

void report_to(const CheckpointReport& r, unpack_checkpoint_report* out) {
  if (out == nullptr) return;
  out->index_size = r.index_size;
  out->xz_size = r.xz_size;
  out->decoded_size = r.decoded_size;
  out->checkpoints = r.checkpoints;
  out->blocks = r.blocks;
  out->blocks_with_checkpoints = r.blocks_with_checkpoints;
  out->largest_stretch = r.largest_stretch;
  out->history_bytes = r.history_bytes;
}

}  // namespace
}  // namespace unpack

extern "C" {

unpack_status unpack_checkpoint_build(unpack_read_at_fn read_at, void* context, uint64_t file_size,
                                      const unpack_checkpoint_options* options,
                                      unpack_checkpoint_progress_fn progress, void* progress_context,
                                      uint8_t** index, size_t* index_size, unpack_checkpoint_report* report) {
  using namespace unpack;
  // Both outputs are cleared before the arguments are checked, so a call refused with
  // UNPACK_BAD_BUFFERS still leaves null and 0 in whichever of them was given.
  if (index != nullptr) *index = nullptr;
  if (index_size != nullptr) *index_size = 0;
  if (read_at == nullptr || index == nullptr || index_size == nullptr) return UNPACK_BAD_BUFFERS;
  Callbacks c = {read_at, context, progress, progress_context};
  CheckpointReport r = {};
  // A null progress must be passed on as null: progress_through calls the pointer without testing
  // it.
  const DecodeStatus s =
      build_checkpoint_index(read_through, &c, file_size, options_of(options),
                             progress != nullptr ? progress_through : nullptr, &c, index, index_size, &r);
  // On failure the caller's report keeps its former contents.
  if (s == DecodeStatus::Ok) report_to(r, report);
  // The cast carries the number over unchanged, so both enumerations must give each status the
  // same value.
  return static_cast<unpack_status>(s);
}

unpack_status unpack_checkpoint_build_file(const char* xz_path, const char* index_path,
                                           const unpack_checkpoint_options* options,
                                           unpack_checkpoint_progress_fn progress, void* progress_context,
                                           unpack_checkpoint_report* report) {
  using namespace unpack;
  // The read half stays null because read_through is not handed over here; only progress_through
  // uses this record.
  Callbacks c = {nullptr, nullptr, progress, progress_context};
  CheckpointReport r = {};
  const DecodeStatus s = build_checkpoint_file(xz_path, index_path, options_of(options),
                                               progress != nullptr ? progress_through : nullptr, &c, &r);
  if (s == DecodeStatus::Ok) report_to(r, report);
  return static_cast<unpack_status>(s);
}

// Takes the buffer that unpack_checkpoint_build stored through its index argument; the file
// variant hands none out.
void unpack_checkpoint_free(uint8_t* index) { unpack::free_checkpoint_index(index); }

}  // extern "C"
