// The C interface: each function hands its arguments to the C++ decoder and
// its result back. The handle is the StreamDecoder itself, so nothing is
// allocated here, and a run call costs one copy of the buffers record each
// way. Also the status texts and the version, which both interfaces share.
#include "unpack_decoder_c.h"

#include <cstddef>

#include "bcj/filter_stage.h"
#include "container/stream_state.h"
#include "unpack_decoder.h"

namespace unpack {
namespace {

constexpr uint32_t no_c_constant = ~uint32_t{0};

// The C constant named for each enumerator. No default: -Wswitch (an error
// in this build) stops the build when DecodeStatus or DictionaryMode gains
// an enumerator that has no C constant here.
constexpr uint32_t c_constant(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return UNPACK_OK;
    case DecodeStatus::StreamEnd: return UNPACK_STREAM_END;
    case DecodeStatus::UnsupportedCheck: return UNPACK_UNSUPPORTED_CHECK;
    case DecodeStatus::OutOfMemory: return UNPACK_OUT_OF_MEMORY;
    case DecodeStatus::MemoryLimitExceeded: return UNPACK_MEMORY_LIMIT_EXCEEDED;
    case DecodeStatus::BadFormat: return UNPACK_BAD_FORMAT;
    case DecodeStatus::UnsupportedOptions: return UNPACK_UNSUPPORTED_OPTIONS;
    case DecodeStatus::CorruptData: return UNPACK_CORRUPT_DATA;
    case DecodeStatus::NoProgress: return UNPACK_NO_PROGRESS;
    case DecodeStatus::BadBuffers: return UNPACK_BAD_BUFFERS;
    case DecodeStatus::ReadError: return UNPACK_READ_ERROR;
    case DecodeStatus::Truncated: return UNPACK_TRUNCATED;
    case DecodeStatus::Cancelled: return UNPACK_CANCELLED;
    case DecodeStatus::WriteError: return UNPACK_WRITE_ERROR;
  }
  return no_c_constant;
}

constexpr uint32_t c_constant(DictionaryMode mode) {
  switch (mode) {
    case DictionaryMode::SingleCall: return UNPACK_SINGLE_CALL;
    case DictionaryMode::Preallocated: return UNPACK_PREALLOCATED;
    case DictionaryMode::Dynamic: return UNPACK_DYNAMIC;
  }
  return no_c_constant;
}

// The enumerators are numbered 0, 1, 2, ... without a gap: walks them up to
// the first value that has no case and checks that each C constant equals
// its enumerator's value. Returns how many there are, or 0 on a mismatch.
template <typename Enum>
constexpr uint32_t checked_constant_count() {
  uint32_t value = 0;
  for (; c_constant(static_cast<Enum>(value)) != no_c_constant; ++value) {
    if (c_constant(static_cast<Enum>(value)) != value) return 0;
  }
  return value;
}
static_assert(checked_constant_count<DecodeStatus>() != 0,
              "every UNPACK_* status must have its DecodeStatus value");
static_assert(checked_constant_count<DictionaryMode>() == 3,
              "the UNPACK_* modes must have their DictionaryMode values");
static_assert(UNPACK_FLAG_CONCATENATED == flag_concatenated &&
                  UNPACK_FLAG_VERIFY_SHA256 == flag_verify_sha256,
              "the UNPACK_FLAG_* values must be the C++ flags'");

// The text of each status, indexed by its value. A status added to
// DecodeStatus (and so to c_constant above) stops the build until its text
// is added here.
constexpr const char* status_texts[] = {
    /* Ok */ "More input or output space is needed",
    /* StreamEnd */ "The stream was decoded and verified",
    /* UnsupportedCheck */ "Unsupported check; not verifying file integrity",
    /* OutOfMemory */ "Memory allocation failed",
    /* MemoryLimitExceeded */ "Memory usage limit reached",
    /* BadFormat */ "Not a .xz file",
    /* UnsupportedOptions */ "Unsupported options in the .xz headers",
    /* CorruptData */ "File is corrupt",
    /* NoProgress */ "No progress: the input ended early, or there is no output space",
    /* BadBuffers */ "Buffer positions past their sizes (a fault of the caller)",
    /* ReadError */ "Read error",
    /* Truncated */ "Unexpected end of input",
    /* Cancelled */ "Cancelled",
    /* WriteError */ "Write error",
};
constexpr const char unknown_status_text[] = "Unknown status";
static_assert(sizeof status_texts / sizeof status_texts[0] ==
                  checked_constant_count<DecodeStatus>(),
              "every status needs its text, in the order of the values");

// unpack_buffers mirrors DecodeBuffers field for field, so that the C
// header documents the same record; the fields are copied, not aliased.
static_assert(sizeof(unpack_buffers) == sizeof(DecodeBuffers), "buffers records differ");
static_assert(offsetof(unpack_buffers, input_pos) == offsetof(DecodeBuffers, input_pos) &&
                  offsetof(unpack_buffers, output) == offsetof(DecodeBuffers, output) &&
                  offsetof(unpack_buffers, output_size) == offsetof(DecodeBuffers, output_size),
              "buffers records differ");

// Check type IDs are four bits of the Stream Flags; the format names four
// of them and reserves the rest.
constexpr const char* check_names[16] = {
    "None",       "CRC32",      "Unknown-2",  "Unknown-3",  "CRC64",     "Unknown-5",
    "Unknown-6",  "Unknown-7",  "Unknown-8",  "Unknown-9",  "SHA-256",   "Unknown-11",
    "Unknown-12", "Unknown-13", "Unknown-14", "Unknown-15"};
constexpr const char unknown_name[] = "Unknown";

StreamDecoder* from_handle(unpack_decoder* decoder) {
  return reinterpret_cast<StreamDecoder*>(decoder);
}

}  // namespace

const char* status_string(DecodeStatus status) {
  const auto value = static_cast<uint32_t>(status);
  return value < sizeof status_texts / sizeof status_texts[0] ? status_texts[value]
                                                              : unknown_status_text;
}

const char* version() { return UNPACK_VERSION_STRING; }


}  // namespace unpack

extern "C" {

const char* unpack_status_string(unpack_status status) {
  return unpack::status_string(static_cast<unpack::DecodeStatus>(status));
}

const char* unpack_version(void) { return unpack::version(); }

uint32_t unpack_version_number(void) { return UNPACK_VERSION_NUMBER; }

const char* unpack_check_name(uint32_t id) {
  return id < 16 ? unpack::check_names[id] : unpack::unknown_name;
}

const char* unpack_filter_name(uint64_t id) {
  switch (id) {
    case unpack::lzma2_filter_id: return "LZMA2";
    case unpack::bcj_filter_x86: return "x86";
    case unpack::bcj_filter_powerpc: return "PowerPC";
    case unpack::bcj_filter_ia64: return "IA-64";
    case unpack::bcj_filter_arm: return "ARM";
    case unpack::bcj_filter_arm_thumb: return "ARM-Thumb";
    case unpack::bcj_filter_sparc: return "SPARC";
  }
  return unpack::unknown_name;
}

void unpack_crc32_table_init(void) { unpack::crc32_table_init(); }

void unpack_crc64_table_init(void) { unpack::crc64_table_init(); }

unpack_decoder* unpack_decoder_create(unpack_mode mode, uint32_t dictionary_cap) {
  return unpack_decoder_create_flags(mode, dictionary_cap, 0);
}

unpack_decoder* unpack_decoder_create_flags(unpack_mode mode, uint32_t dictionary_cap,
                                            uint32_t flags) {
  // A C caller can pass any number; the decoder is defined for the three
  // modes alone.
  if (mode != UNPACK_SINGLE_CALL && mode != UNPACK_PREALLOCATED && mode != UNPACK_DYNAMIC) {
    return nullptr;
  }
  unpack::StreamDecoder* decoder = unpack::StreamDecoder::create(
      static_cast<unpack::DictionaryMode>(mode), dictionary_cap, flags);
  return reinterpret_cast<unpack_decoder*>(decoder);
}

void unpack_decoder_destroy(unpack_decoder* decoder) {
  unpack::StreamDecoder::destroy(unpack::from_handle(decoder));
}

void unpack_decoder_reset(unpack_decoder* decoder) {
  if (decoder == nullptr) return;
  unpack::from_handle(decoder)->reset();
}

void unpack_decoder_finish(unpack_decoder* decoder) {
  if (decoder != nullptr) unpack::from_handle(decoder)->finish();
}

unpack_status unpack_decoder_run(unpack_decoder* decoder, unpack_buffers* buffers) {
  if (decoder == nullptr || buffers == nullptr) return UNPACK_BAD_BUFFERS;
  unpack::DecodeBuffers b = {buffers->input,  buffers->input_pos,  buffers->input_size,
                             buffers->output, buffers->output_pos, buffers->output_size};
  const unpack::DecodeStatus status = unpack::from_handle(decoder)->run(b);
  buffers->input_pos = b.input_pos;
  buffers->output_pos = b.output_pos;
  return static_cast<unpack_status>(status);
}

unpack_status unpack_decode_buffer(const uint8_t* input, size_t input_size, uint8_t* output,
                                   size_t* output_size) {
  if (output_size == nullptr) return UNPACK_BAD_BUFFERS;
  const size_t capacity = *output_size;
  *output_size = 0;
  // The one decode of the concatenated streams: one single call over the
  // whole input, finished, with the output area as the window (no
  // dictionary is allocated) and every check this library can verify
  // verified. Its buffers check refuses NULL areas with a size.
  unpack::StreamDecoder* d = unpack::StreamDecoder::create(
      unpack::DictionaryMode::SingleCall, 0, unpack::flag_concatenated | unpack::flag_verify_sha256);
  if (d == nullptr) return UNPACK_OUT_OF_MEMORY;
  d->finish();
  unpack::DecodeBuffers b = {input, 0, input_size, output, 0, capacity};
  const unpack::DecodeStatus status = d->run(b);
  unpack::StreamDecoder::destroy(d);
  if (status != unpack::DecodeStatus::StreamEnd) return static_cast<unpack_status>(status);
  *output_size = b.output_pos;
  return UNPACK_OK;
}

}  // extern "C"
