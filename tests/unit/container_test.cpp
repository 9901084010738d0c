// The stream layer through the public API: Stream Header, Index and Stream
// Footer faults, the two calling disciplines of run, and resumption at every
// byte. Streams here are written by hand; streams with blocks come from the
// project's writer in other tests.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/checks.h"
#include "container/stream_state.h"
#include "unpack_decoder.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;

void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A stream without blocks: header, index (indicator, zero records, padding,
// CRC32) and footer; 32 bytes.
Bytes empty_stream(uint8_t check_id) {
  Bytes s = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, check_id};
  put_le32(s, crc32_compute(s.data() + 6, 2, 0));
  const uint8_t index[4] = {0x00, 0x00, 0x00, 0x00};
  s.insert(s.end(), index, index + 4);
  put_le32(s, crc32_compute(index, 4, 0));
  Bytes footer_fields = {0x01, 0x00, 0x00, 0x00, 0x00, check_id};  // Backward Size 1, flags
  put_le32(s, crc32_compute(footer_fields.data(), 6, 0));
  s.insert(s.end(), footer_fields.begin(), footer_fields.end());
  s.push_back(0x59);
  s.push_back(0x5A);
  return s;
}

void refix_crc(Bytes& s, size_t from, size_t length, size_t crc_at) {
  uint32_t crc = crc32_compute(s.data() + from, length, 0);
  for (int i = 0; i < 4; ++i) s[crc_at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

struct Outcome {
  DecodeStatus status;
  Bytes output;
  size_t input_consumed;
  int unsupported_check_count;
};

// Drives a multi-call decoder with input and output in pieces of the given
// sizes, the way a streaming caller does; stops at the first status other
// than Ok and UnsupportedCheck, at a second UnsupportedCheck, or (a failure)
// at a second call in a row that moved nothing and still returned Ok.
Outcome decode_pieces(const Bytes& input, size_t in_piece, size_t out_piece,
                      DictionaryMode mode = DictionaryMode::Dynamic) {
  StreamDecoder* d = StreamDecoder::create(mode, 1u << 20);
  EXPECT_NE(d, nullptr);
  Outcome r{DecodeStatus::Ok, {}, 0, 0};
  Bytes out(out_piece);
  size_t fed = 0;
  DecodeBuffers b{input.data(), 0, 0, out.data(), 0, out_piece};
  for (int idle = 0; idle < 2;) {
    if (b.input_pos == b.input_size) {
      fed += b.input_size;
      b.input = input.data() + fed;
      b.input_pos = 0;
      b.input_size = std::min(in_piece, input.size() - fed);
    }
    const size_t in_before = b.input_pos;
    r.status = d->run(b);
    idle = b.input_pos == in_before && b.output_pos == 0 ? idle + 1 : 0;
    r.output.insert(r.output.end(), out.begin(), out.begin() + b.output_pos);
    b.output_pos = 0;
    if (r.status == DecodeStatus::UnsupportedCheck && ++r.unsupported_check_count == 1) continue;
    if (r.status != DecodeStatus::Ok) break;
    if (idle == 2) ADD_FAILURE() << "a second call in a row without progress returned Ok";
  }
  r.input_consumed = fed + b.input_pos;
  StreamDecoder::destroy(d);
  return r;
}

class ContainerTest : public ::testing::Test {
};

TEST_F(ContainerTest, StreamWithoutBlocksEndsForEveryCheckType) {
  for (uint8_t check : {0, 1, 4}) {
    Bytes s = empty_stream(check);
    ASSERT_EQ(s.size(), 32u);
    Outcome r = decode_pieces(s, 4096, 4096);
    EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << int(check);
    EXPECT_EQ(r.unsupported_check_count, 0);
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(r.input_consumed, 32u);
  }
  for (uint8_t check = 0; check < 16; ++check) {
    if (check == 0 || check == 1 || check == 4) continue;
    Outcome r = decode_pieces(empty_stream(check), 4096, 4096);
    EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << int(check);
    EXPECT_EQ(r.unsupported_check_count, 1) << int(check);
  }
}

TEST_F(ContainerTest, BytesAfterTheFooterAreNotRead) {
  Bytes s = empty_stream(4);
  Bytes with_tail = s;
  with_tail.insert(with_tail.end(), {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 'x', 'y'});
  for (size_t piece : {size_t{1}, size_t{5}, with_tail.size()}) {
    Outcome r = decode_pieces(with_tail, piece, 16);
    EXPECT_EQ(r.status, DecodeStatus::StreamEnd);
    EXPECT_EQ(r.input_consumed, s.size()) << "piece " << piece;
  }
}

// Each damaged field of a block-less stream, with the status it must give.
struct Fault {
  const char* name;
  void (*edit)(Bytes&);
  DecodeStatus expected;
};

const Fault header_index_footer_faults[] = {
    {"wrong magic", [](Bytes& s) { s[0] = 0xFE; }, DecodeStatus::BadFormat},
    {"wrong magic beats a bad CRC", [](Bytes& s) { s[5] = 0x01; s[8] ^= 1; }, DecodeStatus::BadFormat},
    {"header CRC", [](Bytes& s) { s[8] ^= 0x01; }, DecodeStatus::CorruptData},
    {"reserved first flags byte", [](Bytes& s) { s[6] = 0x01; refix_crc(s, 6, 2, 8); },
     DecodeStatus::UnsupportedOptions},
    {"check type byte 0x11", [](Bytes& s) { s[7] = 0x11; refix_crc(s, 6, 2, 8); },
     DecodeStatus::UnsupportedOptions},
    {"record count 1 without blocks", [](Bytes& s) { s[13] = 0x01; }, DecodeStatus::CorruptData},
    {"non-zero index padding", [](Bytes& s) { s[15] = 0x01; refix_crc(s, 12, 4, 16); },
     DecodeStatus::CorruptData},
    {"index CRC", [](Bytes& s) { s[19] ^= 0x80; }, DecodeStatus::CorruptData},
    {"footer magic", [](Bytes& s) { s[31] = 0x00; }, DecodeStatus::CorruptData},
    {"footer CRC", [](Bytes& s) { s[20] ^= 0x01; }, DecodeStatus::CorruptData},
    {"backward size", [](Bytes& s) { s[24] = 0x02; refix_crc(s, 24, 6, 20); }, DecodeStatus::CorruptData},
    {"footer flags differ from header",
     [](Bytes& s) { s[29] = 0x01; refix_crc(s, 24, 6, 20); }, DecodeStatus::CorruptData},
    {"footer reserved flags byte", [](Bytes& s) { s[28] = 0x01; refix_crc(s, 24, 6, 20); },
     DecodeStatus::CorruptData},
};

TEST_F(ContainerTest, DamagedHeaderIndexAndFooter) {
  for (const Fault& f : header_index_footer_faults) {
    Bytes s = empty_stream(4);
    f.edit(s);
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      Outcome r = decode_pieces(s, piece, 64);
      EXPECT_EQ(r.status, f.expected) << f.name << ", pieces of " << piece;
      EXPECT_TRUE(r.output.empty()) << f.name;
    }
  }
}

TEST_F(ContainerTest, ShortInputIsCorruptNotBadFormat) {
  // The magic is judged only once all 12 header bytes are in.
  for (size_t n = 0; n < 12; ++n) {
    Bytes junk(n, 'A');
    EXPECT_EQ(decode_pieces(junk, 4096, 64).status, DecodeStatus::NoProgress) << n;
  }
  EXPECT_EQ(decode_pieces(Bytes(12, 'A'), 4096, 64).status, DecodeStatus::BadFormat);
  // Every truncation of a valid stream.
  Bytes s = empty_stream(1);
  for (size_t n = 0; n < s.size(); ++n) {
    Bytes cut(s.begin(), s.begin() + n);
    EXPECT_EQ(decode_pieces(cut, 3, 64).status, DecodeStatus::NoProgress) << n;
  }
}

TEST_F(ContainerTest, NoProgressNeedsTwoIdleCallsInARow) {
  Bytes s = empty_stream(0);
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Dynamic, 1u << 20);
  ASSERT_NE(d, nullptr);
  uint8_t out[8];
  DecodeBuffers b{s.data(), 0, 0, out, 0, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);  // idle once
  b.input_size = 5;                        // one call with progress restarts the count
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);
  EXPECT_EQ(b.input_pos, 5u);
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);
  EXPECT_EQ(d->run(b), DecodeStatus::NoProgress);
  // The failure is final: later calls change nothing until reset.
  b.input_size = s.size();
  EXPECT_EQ(d->run(b), DecodeStatus::NoProgress);
  EXPECT_EQ(b.input_pos, 5u);
  d->reset();
  b.input_pos = 0;
  EXPECT_EQ(d->run(b), DecodeStatus::StreamEnd);
  EXPECT_EQ(b.input_pos, s.size());
  StreamDecoder::destroy(d);
}

TEST_F(ContainerTest, UnsupportedCheckClearsTheIdleState) {
  Bytes s = empty_stream(10);
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::Preallocated, 4096);
  ASSERT_NE(d, nullptr);
  uint8_t out[8];
  DecodeBuffers b{s.data(), 0, 0, out, 0, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);  // idle
  b.input_size = 12;
  EXPECT_EQ(d->run(b), DecodeStatus::UnsupportedCheck);
  EXPECT_EQ(d->run(b), DecodeStatus::Ok);  // idle again, but only once in a row
  b.input_size = s.size();
  EXPECT_EQ(d->run(b), DecodeStatus::StreamEnd);
  EXPECT_EQ(d->run(b), DecodeStatus::StreamEnd);  // the end is final too
  EXPECT_EQ(b.input_pos, s.size());
  StreamDecoder::destroy(d);
}

TEST_F(ContainerTest, SingleCallConvertsAndRestoresPositions) {
  StreamDecoder* d = StreamDecoder::create(DictionaryMode::SingleCall, 0);
  ASSERT_NE(d, nullptr);
  uint8_t out[16];
  Bytes good = empty_stream(4);
  good.push_back(0xAA);  // a byte after the footer stays unread

  DecodeBuffers b{good.data(), 0, good.size(), out, 3, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::StreamEnd);
  EXPECT_EQ(b.input_pos, good.size() - 1);
  EXPECT_EQ(b.output_pos, 3u);
  // Each call starts a new stream.
  b.input_pos = 0;
  EXPECT_EQ(d->run(b), DecodeStatus::StreamEnd);

  // Input that ends before the stream does, starting at input_pos 2.
  Bytes truncated = {0x00, 0x00};
  truncated.insert(truncated.end(), good.begin(), good.begin() + 20);
  b = DecodeBuffers{truncated.data(), 2, truncated.size(), out, 1, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::CorruptData);
  EXPECT_EQ(b.input_pos, 2u);
  EXPECT_EQ(b.output_pos, 1u);

  Bytes unsupported = empty_stream(7);
  for (int i = 0; i < 2; ++i) {
    b = DecodeBuffers{unsupported.data(), 0, unsupported.size(), out, 0, sizeof out};
    EXPECT_EQ(d->run(b), DecodeStatus::UnsupportedCheck);
    EXPECT_EQ(b.input_pos, 0u);
  }

  Bytes bad = empty_stream(4);
  bad[30] = 0;
  b = DecodeBuffers{bad.data(), 0, bad.size(), out, 0, sizeof out};
  EXPECT_EQ(d->run(b), DecodeStatus::CorruptData);
  EXPECT_EQ(b.input_pos, 0u);
  StreamDecoder::destroy(d);
}

TEST_F(ContainerTest, CreateRefusesAModeOutsideTheThree) {
  for (uint32_t mode : {3u, 0x80000000u, 0xFFFFFFFFu}) {
    StreamDecoder* d = StreamDecoder::create(static_cast<DictionaryMode>(mode), 1u << 16);
    EXPECT_EQ(d, nullptr) << "mode " << mode;
    StreamDecoder::destroy(d);
  }
}

// Every size of the format fits in 63 bits, and so must the sums that the
// blocks and the index are matched by: exactly 2^63 - 1 is a sum, one more
// is refused (and changes nothing), on either side.
TEST(IndexDigestTest, SumsStopAt2To63Minus1) {
  const uint64_t most = (uint64_t{1} << 63) - 1;
  IndexDigest d{};
  EXPECT_TRUE(d.add_pair(most - 1, most));
  EXPECT_TRUE(d.add_unpadded(1));
  const IndexDigest full = d;
  EXPECT_FALSE(d.add_unpadded(1));
  EXPECT_FALSE(d.add_uncompressed(1));
  EXPECT_FALSE(d.add_pair(1, 0));
  EXPECT_TRUE(d == full);
  EXPECT_TRUE(d.add_uncompressed(0));
}

TEST_F(ContainerTest, DestroyAcceptsNullAndDecodersInAnyPhase) {
  StreamDecoder::destroy(nullptr);
  Bytes s = empty_stream(4);
  for (DictionaryMode mode :
       {DictionaryMode::SingleCall, DictionaryMode::Preallocated, DictionaryMode::Dynamic}) {
    for (size_t stop = 0; stop <= s.size(); stop += 7) {
      StreamDecoder* d = StreamDecoder::create(mode, 1u << 16);
      ASSERT_NE(d, nullptr);
      uint8_t out[4];
      DecodeBuffers b{s.data(), 0, stop, out, 0, sizeof out};
      d->run(b);
      StreamDecoder::destroy(d);  // the leak checker of the sanitizer build watches this
    }
  }
}

}  // namespace
}  // namespace unpack
