// Branch-converter blocks end to end: the writer converts in the encoding
// direction, the stream decoder converts back, and every mode and split
// must give the original bytes. x86 runs over real machine code (this test
// program's own), the other five over data with their call and branch
// patterns planted at every alignment among random bytes.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "decode_harness.h"
#include "writer.h"

namespace unpack {
namespace {

using namespace testing_support;
using writer::BlockSetup;
using writer::StreamSetup;

Bytes own_machine_code(size_t limit) {
  std::ifstream f("/proc/self/exe", std::ios::binary);
  Bytes code((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (code.size() > limit) code.resize(limit);
  return code;
}

// Random bytes with the filter's instruction pattern planted at random
// offsets (so at every alignment, matched or not).
Bytes planted(uint8_t filter, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out = random_bytes(size, seed);
  for (size_t n = 0; n < size / 12; ++n) {
    size_t at = rng() % (size - 16);
    uint8_t* p = out.data() + at;
    uint32_t r = rng();
    switch (filter) {
      case writer::bcj_powerpc:  // bl: opcode 18, AA 0, LK 1 (big-endian)
        p[0] = 0x48 | (r & 3);
        p[3] = static_cast<uint8_t>((p[3] & 0xFC) | 0x01);
        break;
      case writer::bcj_arm:  // BL, condition always
        p[3] = 0xEB;
        break;
      case writer::bcj_arm_thumb:  // the BL halfword pair
        p[1] = 0xF0 | (r & 7);
        p[3] = 0xF8 | ((r >> 3) & 7);
        break;
      case writer::bcj_sparc:  // CALL with a short displacement, either sign
        if (r & 1) {
          p[0] = 0x40;
          p[1] &= 0x3F;
        } else {
          p[0] = 0x7F;
          p[1] |= 0xC0;
        }
        break;
      case writer::bcj_ia64: {  // a branch template with opcode 5 in slot 2
        static const uint8_t templates[] = {0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x18, 0x19, 0x1C, 0x1D};
        p[0] = static_cast<uint8_t>((p[0] & 0xE0) | templates[r % 10]);
        p[12] &= 0xF8;
        p[15] = static_cast<uint8_t>(0x50 | (p[15] & 0x0F));
        break;
      }
    }
  }
  return out;
}

BlockSetup filtered_block(Bytes data, uint8_t filter) {
  BlockSetup b;
  b.data = std::move(data);
  b.options.bcj = filter;
  b.options.lzma2.dict_prop = 16;
  return b;
}

void expect_round_trip(const StreamSetup& setup, const std::string& what) {
  expect_stream_decodes(writer::write_stream(setup), writer::stream_contents(setup), what);
}

class BcjRoundTrip : public ::testing::Test {
};

TEST_F(BcjRoundTrip, EveryFilterOverItsOwnKindOfCode) {
  const uint8_t filters[] = {writer::bcj_x86, writer::bcj_powerpc, writer::bcj_ia64,
                             writer::bcj_arm, writer::bcj_arm_thumb, writer::bcj_sparc};
  for (uint8_t filter : filters) {
    Bytes data = filter == writer::bcj_x86 ? own_machine_code(400 << 10) : planted(filter, 120000, filter);
    // The fixture must give the converter work: encoding changes it.
    Bytes encoded = data;
    writer::bcj_encode(filter, encoded);
    ASSERT_NE(encoded, data) << "filter " << int(filter);
    StreamSetup setup;
    setup.blocks.push_back(filtered_block(data, filter));
    expect_round_trip(setup, "filter " + std::to_string(filter));
  }
}

TEST_F(BcjRoundTrip, FilteredBlocksNextToPlainAndEmptyOnes) {
  for (uint8_t filter : {writer::bcj_x86, writer::bcj_ia64, writer::bcj_arm_thumb}) {
    for (uint8_t check : {0, 1, 4}) {
      StreamSetup setup;
      setup.check_type = check;
      setup.blocks.push_back(filtered_block(planted(filter, 5000, check), filter));
      setup.blocks.push_back(filtered_block({}, 0));
      setup.blocks.push_back(filtered_block({}, filter));
      setup.blocks.push_back(filtered_block(own_machine_code(7000), 0));
      setup.blocks.push_back(filtered_block(Bytes{0xE8, 0x00, 0x01}, filter));  // shorter than a unit
      setup.blocks.push_back(filtered_block(planted(filter, 4099, 7), filter));
      expect_round_trip(setup, "filter " + std::to_string(filter) + ", check " + std::to_string(check));
    }
  }
}

TEST_F(BcjRoundTrip, ExactOutputRoomAroundTheBlockEnd) {
  // Output areas of exactly the stream's size and one byte either side:
  // the last bytes of a filtered block are the held-back tail.
  StreamSetup setup;
  setup.blocks.push_back(filtered_block(own_machine_code(10007), writer::bcj_x86));
  setup.blocks.push_back(filtered_block({}, writer::bcj_x86));
  const Bytes xz = writer::write_stream(setup);
  const Bytes expected = writer::stream_contents(setup);
  for (size_t room : {expected.size() - 1, expected.size(), expected.size() + 1}) {
    for (size_t in : {size_t{1}, xz.size() - 1, xz.size(), xz.size() + 1}) {
      Decoded r = decode_stream(xz, DictionaryMode::Dynamic, Split{"exact", in, room});
      EXPECT_EQ(r.status, DecodeStatus::StreamEnd) << room << " " << in;
      EXPECT_TRUE(r.output == expected) << room << " " << in;
    }
    Decoded s = decode_stream(xz, DictionaryMode::SingleCall, Split{"whole", 0, 0}, room);
    EXPECT_EQ(s.status, room < expected.size() ? DecodeStatus::NoProgress : DecodeStatus::StreamEnd) << room;
  }
}

}  // namespace
}  // namespace unpack
