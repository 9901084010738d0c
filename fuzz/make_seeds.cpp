// Writes the seed corpora under fuzz/corpus/<target>/ with the project's
// stream writer: streams with several blocks, every branch converter, every
// kind of check, size fields, empty blocks, every chunk control byte and
// small dictionaries (so the window wraps), plus the small real-world
// streams from tests/data with their dictionary size lowered to 64 KiB, each
// with a few piece schedules; and the LZMA2 data of such blocks for the raw
// LZMA2 target, and machine-code-like bytes for the branch converter target.
//
//   fuzz_make_seeds <fuzz/corpus> <tests/data>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/sample_data.h"
#include "harness/stream_check.h"
#include "hostile_seek.h"
#include "unpack_checkpoint.h"
#include "writer.h"

using Bytes = std::vector<uint8_t>;
using namespace unpack::writer;
using unpack::fuzz::code_bytes;
using unpack::fuzz::repetitive_text;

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

ChunkPlan chunk(uint8_t control, uint32_t unpacked_size = 0) {
  ChunkPlan c;
  c.control = control;
  c.unpacked_size = unpacked_size;
  return c;
}

BlockSetup block(Bytes data, uint8_t bcj, uint8_t dict_prop, bool size_fields = false) {
  BlockSetup b{std::move(data), nullptr, {}};
  b.options.bcj = bcj;
  b.options.lzma2.dict_prop = dict_prop;
  b.options.compressed_size_field = b.options.uncompressed_size_field = size_fields;
  return b;
}

// A real-world stream with the LZMA2 properties byte of its first Block
// Header set to 64 KiB and the header's CRC32 fixed (its data reaches back
// less than that).
Bytes with_small_dictionary(Bytes stream) {
  const size_t start = 12;
  const size_t size = (size_t{stream[start]} + 1) * 4;
  for (size_t i = start + 2; i + 2 < start + size - 4; ++i) {
    if (stream[i] == 0x21 && stream[i + 1] == 0x01) {
      stream[i + 2] = 8;
      break;
    }
  }
  uint32_t crc = crc32_of(stream.data() + start, size - 4);
  for (int k = 0; k < 4; ++k) stream[start + size - 4 + k] = static_cast<uint8_t>(crc >> (8 * k));
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <fuzz/corpus> <tests/data>\n", argv[0]);
    return 2;
  }
  const std::string corpus = argv[1];
  const std::string data_dir = argv[2];

  struct Named {
    std::string name;
    Bytes stream;
  };
  std::vector<Named> streams;
  streams.push_back({"no_blocks", write_stream(StreamSetup{0, {}, {}, {}})});
  {
    StreamSetup s;  // CRC64, two LZMA blocks and an empty one, 4 KiB window
    s.blocks = {block(repetitive_text(6000, 1), bcj_none, 0),
                block(code_bytes(3000, 2), bcj_none, 0, true), block({}, bcj_none, 0)};
    streams.push_back({"three_blocks_crc64", write_stream(s)});
  }
  {
    StreamSetup s;  // every converter, CRC32
    s.check_type = 1;
    uint32_t seed = 3;
    for (uint8_t id : {bcj_x86, bcj_powerpc, bcj_ia64, bcj_arm, bcj_arm_thumb, bcj_sparc}) {
      s.blocks.push_back(block(code_bytes(700, seed++), id, 4, id == bcj_ia64));
    }
    s.blocks.push_back(block({}, bcj_x86, 4));
    s.blocks.push_back(block(code_bytes(3, 9), bcj_arm, 4));
    streams.push_back({"every_converter_crc32", write_stream(s)});
  }
  {
    StreamSetup s;  // every control byte, no check
    s.check_type = 0;
    BlockSetup b = block(repetitive_text(9000, 4), bcj_none, 2);
    b.options.lzma2.plan = {chunk(0x01, 500), chunk(0x02, 300), chunk(0xC0, 2000), chunk(0x80, 1500),
                            chunk(0xA0, 1500), chunk(0xE0, 1000), chunk(0x01, 200), chunk(0xC0)};
    b.options.lzma2.props = LzmaProps{0, 2, 0};
    s.blocks.push_back(b);
    streams.push_back({"control_bytes_none", write_stream(s)});
  }
  {
    StreamSetup s;  // an unsupported check type; x86 with size fields
    s.check_type = 10;
    s.blocks = {block(code_bytes(2500, 5), bcj_x86, 1, true), block(repetitive_text(100, 6), bcj_none, 1)};
    streams.push_back({"x86_check10", write_stream(s)});
  }
  for (const char* name : {"python-testtar.tar.xz", "hostname-control.tar.xz"}) {
    streams.push_back({name, with_small_dictionary(read_file(data_dir + "/" + name))});
  }

  const std::vector<Bytes> schedules = {{}, {0x11}, {0xF1, 0x1F, 0x0E, 0xA3}, {0x7B, 0x00, 0xE6}};
  for (const Named& s : streams) {
    for (size_t k = 0; k < schedules.size(); ++k) {
      Bytes seed = unpack::fuzz::with_schedule(schedules[k], s.stream);
      for (const char* target : {"stream", "stream_verified"}) {
        write_file(corpus + "/" + target + "/" + s.name + "." + std::to_string(k), seed);
      }
    }
  }

  // Block-parallel decoding: byte 0 the threads and budget, then the stream
  // layout. Multi-block streams with sizes in their headers (what the
  // parallel decoder hands to workers), one block without them among them.
  {
    std::vector<Named> sized;
    StreamSetup s;
    s.blocks = {block(repetitive_text(5000, 30), bcj_none, 0, true),
                block(code_bytes(3000, 31), bcj_none, 0, true),
                block(repetitive_text(6000, 32), bcj_none, 0, true), block({}, bcj_none, 0, true),
                block(code_bytes(1, 33), bcj_none, 0, true)};
    sized.push_back({"five_sized_blocks", write_stream(s)});
    s.check_type = 1;
    s.blocks[1] = block(code_bytes(3000, 31), bcj_x86, 0, false);
    sized.push_back({"unsized_among_sized_crc32", write_stream(s)});
    s.check_type = 10;
    s.blocks = {block(code_bytes(2000, 34), bcj_arm, 1, true), block(repetitive_text(3000, 35), bcj_none, 1, true)};
    sized.push_back({"sized_check10", write_stream(s)});
    const uint8_t settings[4] = {0x01, 0x03, 0x1E, 0x0F};  // threads and budgets
    for (const Named& n : sized) {
      for (size_t k = 0; k < schedules.size(); ++k) {
        Bytes seed = {settings[k]};
        Bytes rest = unpack::fuzz::with_schedule(schedules[k], n.stream);
        seed.insert(seed.end(), rest.begin(), rest.end());
        write_file(corpus + "/parallel/" + n.name + "." + std::to_string(k), seed);
      }
    }
  }

  // Random access: byte 0 the threads and budget, byte 1 the number of
  // reads, three bytes per read (seek_check.h), then a file of one or more
  // streams with Stream Padding between them.
  {
    std::vector<Named> files;
    StreamSetup a;
    a.blocks = {block(repetitive_text(2500, 40), bcj_none, 0, true), block({}, bcj_none, 0),
                block(code_bytes(1500, 41), bcj_x86, 0, false), block(repetitive_text(900, 42), bcj_none, 0, true)};
    StreamSetup empty;
    empty.check_type = 1;
    StreamSetup c;
    c.check_type = 10;
    c.blocks = {block(code_bytes(700, 43), bcj_arm, 1, true), block(repetitive_text(1200, 44), bcj_none, 1)};
    Bytes three = write_stream(a);
    three.insert(three.end(), 4, 0x00);
    const Bytes e = write_stream(empty);
    three.insert(three.end(), e.begin(), e.end());
    const Bytes cs = write_stream(c);
    three.insert(three.end(), cs.begin(), cs.end());
    three.insert(three.end(), 8, 0x00);
    files.push_back({"three_streams_padded", three});
    StreamSetup one;
    one.check_type = 0;
    one.blocks = {block(repetitive_text(5000, 45), bcj_none, 2)};
    files.push_back({"one_block_no_check", write_stream(one)});
    files.push_back({"hostname-control-blocks.tar.xz", read_file(data_dir + "/hostname-control-blocks.tar.xz")});
    files.push_back({"hostname-control.tar.xz", with_small_dictionary(read_file(data_dir + "/hostname-control.tar.xz"))});
    // Reads: sequential runs from the start; offsets anywhere and every
    // length; block and stream boundaries.
    const Bytes read_lists[3] = {
        {4, 0xA7, 0, 0, 0xB9, 0, 0, 0xCB, 0, 0, 0xA1, 0, 0},
        {5, 0x07, 0x00, 0x80, 0x3E, 0x40, 0x10, 0x5A, 0xF0, 0xFF, 0x91, 0x33, 0x33, 0x2F, 0x00, 0x00},
        {4, 0xD4, 0x01, 0x00, 0xE2, 0x02, 0x00, 0xF8, 0x01, 0x00, 0xDB, 0x03, 0x00}};
    const uint8_t settings[3] = {0x00, 0x03, 0x16};
    for (const Named& n : files) {
      for (size_t k = 0; k < 3; ++k) {
        Bytes seed = {settings[k]};
        seed.insert(seed.end(), read_lists[k].begin(), read_lists[k].end());
        seed.insert(seed.end(), n.stream.begin(), n.stream.end());
        write_file(corpus + "/seek/" + n.name + "." + std::to_string(k), seed);
      }
    }
    // The hostile seek table (tests/support/hostile_seek.h), as regressions
    // the suite replays: a whole read, the start, a sequential run, block
    // and stream boundaries and a read past the end; on two threads, on
    // three with no budget, and unverified.
    const Bytes hostile_reads = {8,    0x0E, 0, 0, 0x02, 0, 0, 0xA5, 0, 0, 0xB7, 0, 0,
                                 0xD3, 1,    0, 0xE7, 2, 0, 0xF1, 0, 0, 0x04, 0xFF, 0xFF};
    const uint8_t hostile_settings[3] = {0x01, 0x1E, 0x21};
    for (const HostileSeekFile& h : hostile_seek_files()) {
      for (size_t k = 0; k < 3; ++k) {
        Bytes seed = {hostile_settings[k]};
        seed.insert(seed.end(), hostile_reads.begin(), hostile_reads.end());
        seed.insert(seed.end(), h.file.begin(), h.file.end());
        write_file(corpus + "/../regressions/seek/" + h.name + "." + std::to_string(k), seed);
      }
    }
  }

  // Checkpoint indexes: byte 0 the number of reads, four bytes per read
  // (checkpoint_check.h), the .xz file's size, the file, its index (a
  // checkpoint per MiB).
  {
    std::vector<Named> files;
    auto with_small_chunks = [](BlockSetup b) {
      b.options.lzma2.max_chunk_unpacked = 256 << 10;
      return b;
    };
    // Blocks of a few MiB (a checkpoint per MiB) that compress to little,
    // index included: a short sample over and over, a byte of it changed
    // every 40 KiB.
    auto repeated = [](Bytes sample, size_t size) {
      Bytes out;
      while (out.size() < size) out.insert(out.end(), sample.begin(), sample.end());
      out.resize(size);
      for (size_t i = 5000; i < size; i += 40000) out[i] ^= 0x5A;
      return out;
    };
    StreamSetup text;
    text.blocks = {with_small_chunks(block(repeated(repetitive_text(3000, 50), 2600000), bcj_none, 22))};
    files.push_back({"text_one_block", write_stream(text)});
    StreamSetup code;
    code.check_type = 1;
    code.blocks = {with_small_chunks(block(repeated(repetitive_text(5000, 51), 2300000), bcj_x86, 22, true)),
                   block(repetitive_text(3000, 52), bcj_none, 0),
                   with_small_chunks(block(repeated(code_bytes(3000, 53), 2100000), bcj_none, 21))};
    files.push_back({"x86_three_blocks_crc32", write_stream(code)});
    const Bytes read_lists[2] = {{3, 0x00, 0x00, 0x10, 0x00, 0x00, 0x70, 0x00, 0x01, 0x00, 0xC0, 0x40, 0x40},
                                 {4, 0x55, 0x55, 0xFF, 0x00, 0x10, 0x20, 0x01, 0x00, 0xF0, 0xFF, 0x01, 0x00,
                                  0x00, 0x90, 0x00, 0x80}};
    for (const Named& n : files) {
      auto read_at = [](void* context, uint64_t offset, uint8_t* buffer, size_t length) {
        const Bytes& f = *static_cast<const Bytes*>(context);
        if (offset > f.size() || length > f.size() - offset) return false;
        std::copy(f.begin() + static_cast<long>(offset), f.begin() + static_cast<long>(offset + length), buffer);
        return true;
      };
      unpack::CheckpointOptions options = {};
      options.every = 1 << 20;
      uint8_t* index = nullptr;
      size_t index_size = 0;
      if (unpack::build_checkpoint_index(read_at, const_cast<Bytes*>(&n.stream), n.stream.size(), options, nullptr,
                                         nullptr, &index, &index_size, nullptr) != unpack::DecodeStatus::Ok) {
        std::fprintf(stderr, "cannot index %s\n", n.name.c_str());
        continue;
      }
      for (size_t k = 0; k < 2; ++k) {
        Bytes seed = read_lists[k];
        for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(n.stream.size() >> (8 * i)));
        seed.insert(seed.end(), n.stream.begin(), n.stream.end());
        seed.insert(seed.end(), index, index + index_size);
        write_file(corpus + "/checkpoint/" + n.name + "." + std::to_string(k), seed);
      }
      unpack::free_checkpoint_index(index);
    }
  }

  // Raw LZMA2: byte 0 the properties byte, byte 1 the schedule length.
  struct Raw {
    std::string name;
    Bytes data;
    Lzma2Options options;
  };
  std::vector<Raw> raws;
  {
    Lzma2Options o;  // 4 KiB window, the data wraps it several times
    o.dict_prop = 0;
    raws.push_back({"wrap_4k", repetitive_text(20000, 7), o});
  }
  {
    Lzma2Options o;
    o.dict_prop = 6;
    o.plan = {chunk(0x01, 100), chunk(0xE0, 700), chunk(0x80, 900), chunk(0x02, 50), chunk(0xC0, 1000), chunk(0xA0)};
    o.props = LzmaProps{4, 0, 4};
    raws.push_back({"every_control_byte", code_bytes(5000, 8), o});
  }
  {
    Lzma2Options o;
    o.dict_prop = 3;
    o.props = LzmaProps{0, 4, 1};
    o.max_chunk_unpacked = 1500;
    raws.push_back({"small_chunks_lp4", code_bytes(6000, 9), o});
  }
  {
    Lzma2Options o;
    o.dict_prop = 2;
    o.policy = ChunkPolicy::LzmaOnly;
    raws.push_back({"incompressible", unpack::fuzz::code_bytes(1, 1), o});
    Bytes noise(3000);
    uint32_t x = 99;
    for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    raws.back().data = noise;
  }
  for (const Raw& r : raws) {
    Bytes lzma2 = lzma2_encode(r.data, r.options);
    for (size_t k = 0; k < 2; ++k) {
      const Bytes& sched = schedules[k * 2];
      Bytes seed = {r.options.dict_prop, static_cast<uint8_t>(sched.size())};
      seed.insert(seed.end(), sched.begin(), sched.end());
      seed.insert(seed.end(), lzma2.begin(), lzma2.end());
      write_file(corpus + "/lzma2/" + r.name + "." + std::to_string(k), seed);
    }
  }

  // Branch converters: byte 0 the converter, byte 1 the chunk size (high
  // bits) and the schedule length, then the bytes to encode and decode.
  const char* const converter_names[6] = {"x86", "powerpc", "ia64", "arm", "armthumb", "sparc"};
  for (uint8_t k = 0; k < 6; ++k) {
    for (size_t j = 0; j < 2; ++j) {
      const Bytes& sched = schedules[1 + j * 2];
      Bytes seed = {k, static_cast<uint8_t>((j ? 0x30 : 0x60) | sched.size())};
      seed.insert(seed.end(), sched.begin(), sched.end());
      Bytes code = code_bytes(j ? 300 : 2000, 20 + k);
      seed.insert(seed.end(), code.begin(), code.end());
      write_file(corpus + "/bcj/" + converter_names[k] + "." + std::to_string(j), seed);
    }
  }
  return 0;
}
