// What a C caller or a binding can get wrong, for every entry point of
// unpack_decoder_c.h: NULL handles, NULL records and results, NULL areas
// with a size, positions past their sizes, indexes past the tables, sizes
// too small. One rule answers all of them (the header's "NULL"): releasing
// and resetting do nothing, a status call returns UNPACK_BAD_BUFFERS having
// changed nothing (results it always sets are cleared), a count is 0, a
// text is never NULL. Built into unit_tests against the static libraries
// and into shared_library_tests against the shared one.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode_harness.h"
#include "unpack_decoder_c.h"

namespace unpack {
namespace testing_support {
namespace {

// A call's result; buffers that a refused call changed count as a wrong one.
constexpr uint64_t buffers_changed = ~uint64_t{0};

// Takes `b` by value, so each row works on its own copy and the callee's changes cannot leak into
// another row. The status is widened to 64 bits and returned only if all six fields still match
// `before`; otherwise `buffers_changed` takes its place and the row's comparison with the expected
// status fails.
uint64_t run_untouched(const std::function<unpack_status(unpack_buffers*)>& run, unpack_buffers b) {
  const unpack_buffers before = b;
  const unpack_status s = run(&b);
  // Compares the pointers, positions and sizes, not the bytes they point to. For the one row that
  // expects UNPACK_OK, with an input of {NULL, 0, 0}, this also shows that waiting moved neither
  // position: `input_pos` and `output_pos` both stay 0.
  const bool same = b.input == before.input && b.input_pos == before.input_pos &&
                    b.input_size == before.input_size && b.output == before.output &&
                    b.output_pos == before.output_pos && b.output_size == before.output_size;
  return same ? s : buffers_changed;
}

#ifdef UNPACK_TEST_PARALLEL
// The sample stream in memory, for the random-access reader.
int read_memory(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
  // `context` is the address of the vector itself, with its const cast away to fit the void
  // pointer parameter. Casting back to const here keeps the shared sample read-only.
  const Bytes& file = *static_cast<const Bytes*>(context);
  // The range has to lie inside the vector, as there is no check here. The size given to
  // `unpack_seek_open` is this vector's own size, so it must keep matching the vector passed as
  // `context`.
  std::copy(file.begin() + static_cast<ptrdiff_t>(offset),
            file.begin() + static_cast<ptrdiff_t>(offset + length), buffer);
  return 0;
}
#endif

// One row: the call, its result, the result expected, and for a call that
// always sets a result, whether it was cleared (each holds a non-zero value
// before the call).
struct Misuse {
  // Printed when an expectation fails, so it is the way to find the failing row. It holds a bare
  // pointer, which suits the string literals used in the table.
  const char* call;
  // Deferred until the loop at the end of the test, so that the loop can first give the result
  // variables non-zero values. Statuses, counts and true/false checks are all widened to uint64_t
  // so that one column can hold them.
  std::function<uint64_t()> result;
  uint64_t expected;
  // Left null where there is no result to inspect. Otherwise it is called after `result`, since it
  // looks at the variables that the call has just written.
  std::function<bool()> cleared;
};

uint64_t status(unpack_status s) { return s; }

// Fills one table of calls, runs it, then uses the same handles for real decodes. The rows capture
// local variables by reference, so they can run only inside this function, and the handles must
// stay alive until the last row has run.
TEST(CMisuse, EveryEntryPointAnswersByTheRule) {
  const Bytes xz = read_test_data("hostname-control-blocks.tar.xz");
  const Bytes contents = read_test_data("hostname-control.tar");
  // The two files are a pair: decoding the first must give exactly the second. Later checks
  // measure against both, so the test stops here if either is empty.
  ASSERT_FALSE(xz.empty() || contents.empty());
  uint8_t in[16] = {};
  uint8_t out[16] = {};
  // The second argument is 1 << 20 = 1048576. This one decoder serves the valid and the broken run
  // rows and then the full decode at the end, with no reset in between, so a refused call that
  // disturbed its state would show there.
  unpack_decoder* d = unpack_decoder_create(UNPACK_DYNAMIC, 1u << 20);
  ASSERT_NE(d, nullptr);
  const auto run = [d](unpack_buffers* b) { return unpack_decoder_run(d, b); };
  // Buffers each of which breaks one rule, for every run call.
  const unpack_buffers broken[] = {
      {in, 17, 16, out, 0, 16},      // input_pos past input_size
      {in, 0, 16, out, 17, 16},      // output_pos past output_size
      {nullptr, 0, 16, out, 0, 16},  // a NULL input area with bytes in it
      {in, 0, 16, nullptr, 0, 16},   // a NULL output area with room in it
      {nullptr, 3, 16, out, 0, 16},  // the same, from the middle
      {in, 0, 16, nullptr, 15, 16},
  };
  // Valid in every field, so that in the rows using it the NULL handle is the sole reason for the
  // refusal.
  const unpack_buffers fine = {in, 0, 16, out, 0, 16};
  // Both input and output of `unpack_decode_buffer`: the room on entry, the decoded size on
  // return. Rows that need a real room set it themselves just before the call, replacing the value
  // the loop put there.
  size_t out_size = 0;
  const auto out_size_cleared = [&] { return out_size == 0; };

  std::vector<Misuse> cases = {
      {"unpack_decoder_run(NULL, &b)",
       [&] { return run_untouched([](unpack_buffers* b) { return unpack_decoder_run(nullptr, b); }, fine); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_decoder_run(d, NULL)", [&] { return status(unpack_decoder_run(d, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      // Empty areas may be NULL: with nothing to read, the call waits.
      {"unpack_decoder_run(d, {NULL, 0, 0, out, 0, n})",
       [&] { return run_untouched(run, {nullptr, 0, 0, out, 0, 16}); }, UNPACK_OK, nullptr},
      {"unpack_decoder_reset(NULL)", [] { unpack_decoder_reset(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_decoder_destroy(NULL)", [] { unpack_decoder_destroy(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_decoder_create(3, cap) is NULL",
       [] { return uint64_t{unpack_decoder_create(3, 1u << 20) == nullptr}; }, 1, nullptr},
      {"unpack_decoder_create_flags(mode, cap, unknown bit) is NULL",
       [] { return uint64_t{unpack_decoder_create_flags(UNPACK_DYNAMIC, 1u << 20, 1u << 31) == nullptr}; }, 1,
       nullptr},
      {"unpack_decoder_finish(NULL)", [] { unpack_decoder_finish(nullptr); return uint64_t{0}; }, 0, nullptr},

      {"unpack_decode_buffer(xz, n, out, NULL)",
       [&] { return status(unpack_decode_buffer(xz.data(), xz.size(), out, nullptr)); }, UNPACK_BAD_BUFFERS,
       nullptr},
      {"unpack_decode_buffer(NULL, n, out, &size)",
       [&] { out_size = sizeof out; return status(unpack_decode_buffer(nullptr, 16, out, &out_size)); },
       UNPACK_BAD_BUFFERS, out_size_cleared},
      {"unpack_decode_buffer(xz, n, NULL, &size)",
       [&] { out_size = sizeof out; return status(unpack_decode_buffer(xz.data(), xz.size(), nullptr, &out_size)); },
       UNPACK_BAD_BUFFERS, out_size_cleared},
      // No input and no room may be NULL: an empty input is a cut one.
      {"unpack_decode_buffer(NULL, 0, NULL, &0)",
       [&] { out_size = 0; return status(unpack_decode_buffer(nullptr, 0, nullptr, &out_size)); },
       UNPACK_TRUNCATED, out_size_cleared},
      // Too small an area, and one of the size exactly.
      {"unpack_decode_buffer(xz, n, out, &16)",
       [&] { out_size = sizeof out; return status(unpack_decode_buffer(xz.data(), xz.size(), out, &out_size)); },
       UNPACK_NO_PROGRESS, out_size_cleared},
      {"unpack_decode_buffer(xz, n, decoded, &size)",
       [&] {
         // The area has exactly the decoded size, with no spare byte. The row folds three checks
         // into one number: status, reported size and bytes must all be right to give 0, and a
         // miss in one of them gives `buffers_changed`, which cannot equal the expected 0.
         Bytes decoded(contents.size());
         out_size = decoded.size();
         const unpack_status s = unpack_decode_buffer(xz.data(), xz.size(), decoded.data(), &out_size);
         return s == UNPACK_OK && out_size == contents.size() && decoded == contents ? uint64_t{0} : buffers_changed;
       },
       0, nullptr},
      // Text for any number, never NULL.
      {"unpack_status_string(UINT32_MAX)",
       [] { return uint64_t{std::string(unpack_status_string(UINT32_MAX)) == "Unknown status"}; }, 1, nullptr},
      {"unpack_check_name(16)", [] { return uint64_t{std::string(unpack_check_name(16)) == "Unknown"}; }, 1,
       nullptr},
      {"unpack_check_name(UINT32_MAX)",
       [] { return uint64_t{std::string(unpack_check_name(UINT32_MAX)) == "Unknown"}; }, 1, nullptr},
      {"unpack_filter_name(0)", [] { return uint64_t{std::string(unpack_filter_name(0)) == "Unknown"}; }, 1,
       nullptr},
      {"unpack_filter_name(UINT64_MAX)",
       [] { return uint64_t{std::string(unpack_filter_name(UINT64_MAX)) == "Unknown"}; }, 1, nullptr},
  };
  // Adds six rows, one for each broken record. `b` is captured by copy so that each row owns its
  // record, while `run` is captured by reference and lives until the end of the test.
  for (const unpack_buffers& b : broken) {
    cases.push_back({"unpack_decoder_run(d, broken)", [&, b] { return run_untouched(run, b); },
                     UNPACK_BAD_BUFFERS, nullptr});
  }

  // Checkpoint indexes: the results are cleared first.
  uint8_t* index = nullptr;
  // The final loop does not preset `index` and `index_size`; each build row sets them itself,
  // because which of the two the call can clear depends on which pointer it is given.
  size_t index_size = 0;
  // Copies nothing and returns 1, where `read_memory` returns 0 after its copy. The rows using it
  // expect UNPACK_BAD_BUFFERS, so the NULL argument has to decide the answer, not the outcome of a
  // read. Having no captures, the lambda converts to the plain function pointer that the C call
  // takes.
  const auto read_nothing = [](void*, uint64_t, uint8_t*, size_t) { return 1; };
  const auto index_cleared = [&] { return index == nullptr && index_size == 0; };
  cases.insert(cases.end(), {
      {"unpack_checkpoint_build(NULL, ...)",
       [&] {
         // The address of `out` merely serves as a non-NULL value that the call has to replace; it
         // is not an index and must not be passed to `unpack_checkpoint_free`.
         index = out;
         index_size = 99;
         return status(unpack_checkpoint_build(nullptr, nullptr, 100, nullptr, nullptr, nullptr, &index, &index_size,
                                               nullptr));
       },
       UNPACK_BAD_BUFFERS, index_cleared},
      {"unpack_checkpoint_build(..., NULL, &size, ...)",
       [&] {
         // This call gets no pointer to `index` and so cannot clear it. Starting it at NULL lets
         // `index_cleared` judge the size alone, which has to go from 99 to 0.
         index = nullptr;
         index_size = 99;
         return status(unpack_checkpoint_build(read_nothing, nullptr, 100, nullptr, nullptr, nullptr, nullptr,
                                               &index_size, nullptr));
       },
       UNPACK_BAD_BUFFERS, index_cleared},
      {"unpack_checkpoint_build(..., &index, NULL, ...)",
       [&] {
         index = out;
         // The mirror of the row before: the size is out of the call's reach, so it starts at 0
         // and the check rests on `index` becoming NULL.
         index_size = 0;
         return status(unpack_checkpoint_build(read_nothing, nullptr, 100, nullptr, nullptr, nullptr, &index, nullptr,
                                               nullptr));
       },
       UNPACK_BAD_BUFFERS, index_cleared},
      {"unpack_checkpoint_build_file(NULL, path, ...)",
       [] { return status(unpack_checkpoint_build_file(nullptr, "x.ckpt", nullptr, nullptr, nullptr, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_checkpoint_build_file(path, NULL, ...)",
       [] { return status(unpack_checkpoint_build_file("x.xz", nullptr, nullptr, nullptr, nullptr, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_checkpoint_free(NULL)", [] { unpack_checkpoint_free(nullptr); return uint64_t{0}; }, 0, nullptr},
  });

#ifdef UNPACK_TEST_PARALLEL
  // NULL options are accepted here, unlike a NULL handle in the run calls. As with `d`, the one
  // decoder takes the refused calls first and has to decode the whole sample afterwards.
  unpack_parallel_decoder* p = unpack_parallel_create(nullptr);
  ASSERT_NE(p, nullptr);
  const auto run_parallel = [p](unpack_buffers* b) { return unpack_parallel_run(p, b); };
  const auto run_whole = [p](unpack_buffers* b) { return unpack_parallel_run_whole(p, b); };
  const auto run_all = [p](unpack_buffers* b) { return unpack_parallel_run_all(p, b); };
  // Three run calls for each of the six broken records give 18 rows, holding the parallel entry
  // points to the same answers as `unpack_decoder_run`.
  for (const unpack_buffers& b : broken) {
    cases.push_back({"unpack_parallel_run(p, broken)", [&, b] { return run_untouched(run_parallel, b); },
                     UNPACK_BAD_BUFFERS, nullptr});
    cases.push_back({"unpack_parallel_run_whole(p, broken)", [&, b] { return run_untouched(run_whole, b); },
                     UNPACK_BAD_BUFFERS, nullptr});
    cases.push_back({"unpack_parallel_run_all(p, broken)", [&, b] { return run_untouched(run_all, b); },
                     UNPACK_BAD_BUFFERS, nullptr});
  }

  unpack_seek_reader* r = nullptr;
  // Unlike the rows, this open must succeed, since the block, stream and read rows need a working
  // reader. The reader calls back into `xz` through `read_memory`, so the vector has to outlive
  // it.
  ASSERT_EQ(unpack_seek_open(read_memory, const_cast<Bytes*>(&xz), xz.size(), nullptr, &r),
            unpack_status{UNPACK_OK});
  // Pins the sample's layout, because the row for a block index equal to the count passes a
  // literal 4: valid indexes are 0 to 3, and 4 is the first one past the table. A sample with
  // another number of blocks needs that row changed too.
  ASSERT_EQ(unpack_seek_block_count(r), 4u);
  void* file = const_cast<Bytes*>(&xz);
  uint64_t size = 0;
  // Receives the result of the opens that must fail. It holds either NULL or the loop's
  // placeholder address, so it is not closed at the end; `r` is the real reader.
  unpack_seek_reader* opened = nullptr;
  size_t done = 0;
  // These three records start uninitialized and are not read afterwards: their rows check the
  // status alone and have no `cleared` function.
  unpack_seek_stream stream;
  unpack_seek_block block;
  unpack_seek_block_header header;
  const auto size_cleared = [&] { return size == 0; };
  const auto reader_cleared = [&] { return opened == nullptr; };
  const auto done_cleared = [&] { return done == 0; };
  cases.insert(cases.end(), {
      {"unpack_parallel_run(NULL, &b)",
       [&] { return run_untouched([](unpack_buffers* b) { return unpack_parallel_run(nullptr, b); }, fine); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_run(p, NULL)", [&] { return status(unpack_parallel_run(p, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_run_all(NULL, &b)",
       [&] { return run_untouched([](unpack_buffers* b) { return unpack_parallel_run_all(nullptr, b); }, fine); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_run_all(p, NULL)", [&] { return status(unpack_parallel_run_all(p, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_run_whole(NULL, &b)",
       [&] { return run_untouched([](unpack_buffers* b) { return unpack_parallel_run_whole(nullptr, b); }, fine); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_run_whole(p, NULL)", [&] { return status(unpack_parallel_run_whole(p, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_parallel_reset(NULL)", [] { unpack_parallel_reset(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_parallel_destroy(NULL)", [] { unpack_parallel_destroy(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_parallel_threads(NULL)", [] { return uint64_t{unpack_parallel_threads(nullptr)}; }, 0, nullptr},
      {"unpack_parallel_finish(NULL)", [] { unpack_parallel_finish(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_parallel_create_flags(NULL, unknown bit) is NULL",
       [] { return uint64_t{unpack_parallel_create_flags(nullptr, 1u << 31) == nullptr}; }, 1, nullptr},

      {"unpack_decoded_size(NULL, n, &size)", [&] { return status(unpack_decoded_size(nullptr, 32, &size)); },
       UNPACK_BAD_BUFFERS, size_cleared},
      {"unpack_decoded_size(xz, n, NULL)", [&] { return status(unpack_decoded_size(xz.data(), xz.size(), nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      // Sizes that do not describe the file: one byte short, one byte, none.
      {"unpack_decoded_size(xz, n - 1, &size)",
       [&] { return status(unpack_decoded_size(xz.data(), xz.size() - 1, &size)); }, UNPACK_CORRUPT_DATA,
       size_cleared},
      {"unpack_decoded_size(xz, 1, &size)", [&] { return status(unpack_decoded_size(xz.data(), 1, &size)); },
       UNPACK_CORRUPT_DATA, size_cleared},
      {"unpack_decoded_size(NULL, 0, &size)", [&] { return status(unpack_decoded_size(nullptr, 0, &size)); },
       UNPACK_CORRUPT_DATA, size_cleared},

      {"unpack_seek_open(NULL, ...)", [&] { return status(unpack_seek_open(nullptr, file, 100, nullptr, &opened)); },
       UNPACK_BAD_BUFFERS, reader_cleared},
      {"unpack_seek_open(..., NULL)",
       [&] { return status(unpack_seek_open(read_memory, file, xz.size(), nullptr, nullptr)); }, UNPACK_BAD_BUFFERS,
       nullptr},
      {"unpack_seek_open_fd(0, NULL, NULL)", [] { return status(unpack_seek_open_fd(0, nullptr, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_open_fd(-1, NULL, &r)", [&] { return status(unpack_seek_open_fd(-1, nullptr, &opened)); },
       UNPACK_READ_ERROR, reader_cleared},
      {"unpack_seek_close(NULL)", [] { unpack_seek_close(nullptr); return uint64_t{0}; }, 0, nullptr},
      {"unpack_seek_size(NULL)", [] { return unpack_seek_size(nullptr); }, 0, nullptr},
      {"unpack_seek_stream_count(NULL)", [] { return unpack_seek_stream_count(nullptr); }, 0, nullptr},
      {"unpack_seek_block_count(NULL)", [] { return unpack_seek_block_count(nullptr); }, 0, nullptr},
      {"unpack_seek_stream_info(NULL, 0, &s)", [&] { return status(unpack_seek_stream_info(nullptr, 0, &stream)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_stream_info(r, 0, NULL)", [&] { return status(unpack_seek_stream_info(r, 0, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_stream_info(r, count, &s)", [&] { return status(unpack_seek_stream_info(r, 1, &stream)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_stream_info(r, UINT64_MAX, &s)",
       [&] { return status(unpack_seek_stream_info(r, UINT64_MAX, &stream)); }, UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_info(NULL, 0, &b)", [&] { return status(unpack_seek_block_info(nullptr, 0, &block)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_info(r, 0, NULL)", [&] { return status(unpack_seek_block_info(r, 0, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_info(r, count, &b)", [&] { return status(unpack_seek_block_info(r, 4, &block)); },
       UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_header_info(NULL, 0, &h)",
       [&] { return status(unpack_seek_block_header_info(nullptr, 0, &header)); }, UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_header_info(r, 0, NULL)",
       [&] { return status(unpack_seek_block_header_info(r, 0, nullptr)); }, UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_block_header_info(r, UINT64_MAX, &h)",
       [&] { return status(unpack_seek_block_header_info(r, UINT64_MAX, &header)); }, UNPACK_BAD_BUFFERS, nullptr},
      {"unpack_seek_read(NULL, 0, buf, n, &done)", [&] { return status(unpack_seek_read(nullptr, 0, out, 16, &done)); },
       UNPACK_BAD_BUFFERS, done_cleared},
      {"unpack_seek_read(r, 0, NULL, n, &done)", [&] { return status(unpack_seek_read(r, 0, nullptr, 16, &done)); },
       UNPACK_BAD_BUFFERS, done_cleared},
      {"unpack_seek_read(r, 0, buf, n, NULL)", [&] { return status(unpack_seek_read(r, 0, out, 16, nullptr)); },
       UNPACK_BAD_BUFFERS, nullptr},
      // An empty range may have no buffer; a range past the end reads nothing.
      {"unpack_seek_read(r, 0, NULL, 0, &done)", [&] { return status(unpack_seek_read(r, 0, nullptr, 0, &done)); },
       UNPACK_OK, done_cleared},
      {"unpack_seek_read(r, UINT64_MAX, buf, n, &done)",
       [&] { return status(unpack_seek_read(r, UINT64_MAX, out, 16, &done)); }, UNPACK_OK, done_cleared},
  });
#endif

  for (const Misuse& c : cases) {
    // Set again before each row, so that a 0 left by an earlier row cannot pass for a result
    // cleared by this one. The value 99 matters only in being non-zero.
    out_size = 99;
#ifdef UNPACK_TEST_PARALLEL
    size = 99;
    // Any non-NULL address will do to show that a failed open overwrites the pointer. This one
    // belongs to a plain integer, so it must not be used as a reader.
    opened = reinterpret_cast<unpack_seek_reader*>(&size);
    done = 99;
#endif
    // Has to come before the `cleared` check, because this is where the call is made. EXPECT
    // rather than ASSERT lets the remaining rows run after a failure.
    EXPECT_EQ(c.result(), c.expected) << c.call;
    // Rows without a result to inspect hold an empty function, and calling an empty std::function
    // throws std::bad_function_call.
    if (c.cleared) {
      EXPECT_TRUE(c.cleared()) << c.call << ": its result is not cleared";
    }
  }

  // Refused calls left the decoders as they were: each still decodes.
  Bytes decoded(contents.size());
  // Whole input and exactly enough room are offered at once. The loop repeats while the status is
  // UNPACK_OK, so an error ends it as well as the end of the stream, and the expectation after it
  // tells the two apart.
  unpack_buffers b = {xz.data(), 0, xz.size(), decoded.data(), 0, decoded.size()};
  unpack_status s;
  do {
    s = unpack_decoder_run(d, &b);
  } while (s == UNPACK_OK);
  EXPECT_EQ(s, unpack_status{UNPACK_STREAM_END});
  EXPECT_TRUE(decoded == contents);
  unpack_decoder_destroy(d);
#ifdef UNPACK_TEST_PARALLEL
  // The first decode moved both positions forward, so the record is built anew with them at 0
  // before the parallel decoder gets it.
  b = {xz.data(), 0, xz.size(), decoded.data(), 0, decoded.size()};
  EXPECT_EQ(unpack_parallel_run_whole(p, &b), unpack_status{UNPACK_STREAM_END});
  unpack_parallel_destroy(p);
  // The counterpart of the refused size rows: with the full file length the call must succeed.
  // `size` still holds the loop's 99 here, so matching the length of `contents` shows that the
  // call wrote it.
  EXPECT_EQ(unpack_decoded_size(xz.data(), xz.size(), &size), unpack_status{UNPACK_OK});
  EXPECT_EQ(size, contents.size());
  // Closed while `xz`, which its read callback uses, is still in scope.
  unpack_seek_close(r);
#endif
}

}  // namespace
}  // namespace testing_support
}  // namespace unpack
