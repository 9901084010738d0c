// Writes the seed corpora under fuzz/corpus/<target>/: hand-built streams
// (every check type, several blocks, header size fields, a branch
// converter, an empty block), the small real-world streams from tests/data,
// each with a few piece schedules, and the LZMA2 data of the same blocks for
// the raw LZMA2 target.
//
//   fuzz_make_seeds <fuzz/corpus> <tests/data>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/hand_stream.h"
#include "harness/stream_check.h"

using unpack::fuzz::Bytes;
using unpack::fuzz::HandBlock;

namespace {

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The LZMA2 data of a stream's first block and its properties byte, found by
// walking the Block Header (no size fields needed).
bool first_block_lzma2(const Bytes& stream, uint8_t& properties, Bytes& lzma2) {
  if (stream.size() < 13) return false;
  size_t header_size = (size_t{stream[12]} + 1) * 4;
  if (stream.size() < 12 + header_size) return false;
  // The LZMA2 Filter Flags (0x21 0x01 props) end the filter list.
  for (size_t i = 12 + 2; i + 2 < 12 + header_size - 4; ++i) {
    if (stream[i] == 0x21 && stream[i + 1] == 0x01) {
      properties = stream[i + 2];
      lzma2.assign(stream.begin() + 12 + header_size, stream.end());
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus> <tests/data>\n", argv[0]);
    return 2;
  }
  unpack::crc32_table_init();
  unpack::crc64_table_init();
  const std::string corpus = argv[1];
  const std::string data = argv[2];

  struct Named {
    std::string name;
    Bytes stream;
  };
  std::vector<Named> streams;
  streams.push_back({"no_blocks", unpack::fuzz::hand_stream(0, {})});
  for (uint8_t check : {0, 1, 4, 10}) {
    HandBlock a{unpack::fuzz::text_bytes(300, check)};
    a.chunk_size = 100;
    HandBlock b{unpack::fuzz::noise_bytes(40, check)};
    b.sizes_in_header = true;
    HandBlock empty{{}};
    streams.push_back({"three_blocks_check" + std::to_string(check),
                       unpack::fuzz::hand_stream(check, {a, b, empty})});
  }
  HandBlock x86{unpack::fuzz::text_bytes(200)};
  x86.bcj_id = 0x04;
  HandBlock x86_empty{{}};
  x86_empty.bcj_id = 0x04;
  streams.push_back({"x86_block", unpack::fuzz::hand_stream(0, {x86, x86_empty})});
  for (const char* name : {"python-testtar.tar.xz", "hostname-control.tar.xz"}) {
    streams.push_back({name, read_file(data + "/" + name)});
  }

  const std::vector<Bytes> schedules = {{}, {0x11}, {0xF1, 0x1F, 0x0E, 0xA3}, {0x7B, 0x00, 0xE6}};
  for (const Named& s : streams) {
    for (size_t k = 0; k < schedules.size(); ++k) {
      Bytes seed = unpack::fuzz::with_schedule(schedules[k], s.stream);
      for (const char* target : {"stream", "stream_verified"}) {
        write_file(corpus + "/" + target + "/" + s.name + "." + std::to_string(k), seed);
      }
    }
    uint8_t properties;
    Bytes lzma2;
    if (s.stream.size() > 12 && s.stream[12] != 0 && first_block_lzma2(s.stream, properties, lzma2)) {
      for (size_t k = 0; k < 2; ++k) {
        Bytes seed = {properties, static_cast<uint8_t>(schedules[k * 2].size())};
        seed.insert(seed.end(), schedules[k * 2].begin(), schedules[k * 2].end());
        seed.insert(seed.end(), lzma2.begin(), lzma2.end());
        write_file(corpus + "/lzma2/" + s.name + "." + std::to_string(k), seed);
      }
    }
  }
  return 0;
}
