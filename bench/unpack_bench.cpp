// Benchmarks of the decoder: whole streams in every dictionary mode, the raw
// LZMA2 layer, and the checks. Data: the shared corpus of real-world files
// (skipped when absent) and, when the test writer is built, streams it makes.
//
// The corpus is found through the UNPACK_CORPUS environment variable, else
// in the CMake cache variable UNPACK_CORPUS_DIR (default: ../shared/corpus
// beside the source tree).
// Throughput is decompressed bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/checks.h"
#include "lzma/lzma2_decoder.h"
#include "unpack_decoder.h"

#ifdef UNPACK_BENCH_WRITER
#include "writer.h"
#endif

namespace {

using unpack::DecodeBuffers;
using unpack::DecodeStatus;
using unpack::DictionaryMode;

constexpr uint32_t dictionary_cap = 64u << 20;

struct Sample {
  std::string name;
  std::vector<uint8_t> xz;
  size_t unpacked_size;  // from decoding it once
};

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return true;
}

// Decodes a whole stream in one of the modes; in the multi-call modes with
// input and output pieces of `piece` bytes, as unpack does with 4096. Returns
// the bytes produced, or 0 on failure.
size_t decode_stream(const std::vector<uint8_t>& xz, DictionaryMode mode, size_t piece,
                     std::vector<uint8_t>& out) {
  unpack::StreamDecoder* d = unpack::StreamDecoder::create(mode, dictionary_cap);
  if (d == nullptr) return 0;
  size_t produced = 0;
  DecodeStatus s;
  if (mode == DictionaryMode::SingleCall) {
    DecodeBuffers b{xz.data(), 0, xz.size(), out.data(), 0, out.size()};
    s = d->run(b);
    produced = b.output_pos;
  } else {
    size_t fed = 0;
    DecodeBuffers b{xz.data(), 0, 0, out.data(), 0, piece};
    int idle = 0;  // the decoder says NoProgress on the second idle call; a third is a fault
    do {
      if (b.input_pos == b.input_size) {
        b.input = xz.data() + fed;
        b.input_pos = 0;
        b.input_size = xz.size() - fed < piece ? xz.size() - fed : piece;
        fed += b.input_size;
      }
      const size_t in_before = b.input_pos, out_before = b.output_pos;
      s = d->run(b);
      idle = b.input_pos == in_before && b.output_pos == out_before ? idle + 1 : 0;
      if (b.output_pos == b.output_size || s != DecodeStatus::Ok) {
        produced += b.output_pos;
        b.output_pos = 0;
      }
    } while ((s == DecodeStatus::Ok || s == DecodeStatus::UnsupportedCheck) && idle < 3);
  }
  unpack::StreamDecoder::destroy(d);
  return s == DecodeStatus::StreamEnd ? produced : 0;
}

// The LZMA2 data of the first block and its dictionary properties byte,
// for streams whose first block has the LZMA2 filter alone.
bool first_block_lzma2(const std::vector<uint8_t>& xz, std::vector<uint8_t>& raw, uint8_t& props) {
  if (xz.size() < 12 + 8) return false;
  size_t at = 12;
  const size_t header_size = (size_t{xz[at]} + 1) * 4;
  const uint8_t flags = xz[at + 1];
  if ((flags & 0x03) != 0) return false;  // a filter before LZMA2
  size_t p = at + 2;
  auto skip_integer = [&]() {
    while (p < xz.size() && (xz[p] & 0x80)) ++p;
    ++p;
  };
  if (flags & 0x40) skip_integer();
  if (flags & 0x80) skip_integer();
  if (p + 3 > xz.size() || xz[p] != 0x21 || xz[p + 1] != 0x01) return false;
  props = xz[p + 2];
  const size_t start = at + header_size;
  if (start >= xz.size()) return false;
  raw.assign(xz.begin() + static_cast<long>(start), xz.end());  // the 0x00 end byte stops it
  return true;
}

std::vector<Sample>& samples() {
  static std::vector<Sample> all;
  return all;
}

void BM_Stream(benchmark::State& state, const Sample* sample, DictionaryMode mode, size_t piece) {
  std::vector<uint8_t> out(mode == DictionaryMode::SingleCall ? sample->unpacked_size : piece);
  for (auto _ : state) {
    size_t n = decode_stream(sample->xz, mode, piece, out);
    if (n != sample->unpacked_size) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample->unpacked_size));
}

// The chunk layer, range decoder and symbol decoder without the container:
// the first block's LZMA2 data, output in pieces of `piece` bytes.
void BM_Lzma2(benchmark::State& state, const Sample* sample, size_t piece) {
  std::vector<uint8_t> raw;
  uint8_t props = 0;
  if (!first_block_lzma2(sample->xz, raw, props)) {
    state.SkipWithError("not a plain LZMA2 block");
    return;
  }
  unpack::Lzma2Decoder* d = unpack::Lzma2Decoder::create(DictionaryMode::Dynamic, dictionary_cap);
  std::vector<uint8_t> out(piece);
  size_t total = 0;
  for (auto _ : state) {
    if (d->prepare(props) != DecodeStatus::Ok) {
      state.SkipWithError("prepare failed");
      break;
    }
    DecodeBuffers b{raw.data(), 0, raw.size(), out.data(), 0, out.size()};
    DecodeStatus s;
    // The whole block is there: a call that gives no output is a fault.
    do {
      b.output_pos = 0;
      s = d->run(b);
      total += b.output_pos;
    } while (s == DecodeStatus::Ok && b.output_pos != 0);
    if (s != DecodeStatus::StreamEnd) {
      state.SkipWithError("corrupt data");
      break;
    }
  }
  unpack::Lzma2Decoder::destroy(d);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_Crc64(benchmark::State& state, bool bytewise) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  uint64_t c = 0;
  for (auto _ : state) {
    c = bytewise ? unpack::crc64_bytewise(data.data(), data.size(), c)
                 : unpack::crc64_compute(data.data(), data.size(), c);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#ifndef UNPACK_SMALL_LIBRARY
// SHA-256 over whole blocks: through update (the SHA instructions where the
// processor has them) or the portable rounds alone.
void BM_Sha256(benchmark::State& state, bool portable) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  unpack::Sha256 h;
  h.start();
  for (auto _ : state) {
    if (portable) {
      unpack::sha256_compress_portable(h.state, data.data(), data.size() / 64);
    } else {
      h.update(data.data(), data.size());
    }
    benchmark::DoNotOptimize(h.state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
#endif

void add_sample(std::string name, std::vector<uint8_t> xz) {
  std::vector<uint8_t> out(65536);
  Sample s{std::move(name), std::move(xz), 0};
  s.unpacked_size = decode_stream(s.xz, DictionaryMode::Dynamic, out.size(), out);
  if (s.unpacked_size == 0) {
    std::fprintf(stderr, "%s does not decode; skipped\n", s.name.c_str());
    return;
  }
  samples().push_back(std::move(s));
}

#ifdef UNPACK_BENCH_WRITER
// Deterministic inputs for the writer (xorshift64*).
struct Random {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t below(uint32_t n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<uint32_t>((s * 2685821657736338717ull) >> 32) % n;
  }
};

// Words from a vocabulary of a few hundred, in lines: literal-light text.
std::vector<uint8_t> made_text(size_t size) {
  Random r;
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (uint32_t k = 0, n = 2 + r.below(9); k < n; ++k) w += static_cast<char>('a' + r.below(26));
    words.push_back(w);
  }
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const std::string& w = words[r.below(r.below(2) ? 40 : 400)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(r.below(12) == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

// Random literals mixed with copies from log-uniform distances and at
// recent distances: every symbol kind, many matched literals.
std::vector<uint8_t> made_mixed(size_t size) {
  Random r;
  std::vector<uint8_t> out;
  uint32_t recent = 1;
  while (out.size() < size) {
    const uint32_t kind = r.below(4);
    if (kind == 0 || out.size() < 64) {
      for (uint32_t k = 0, n = 1 + r.below(8); k < n; ++k) out.push_back(static_cast<uint8_t>(r.below(256)));
      continue;
    }
    uint32_t distance = recent;
    if (kind != 3) {
      const uint32_t bits = 1 + r.below(20);
      distance = 1 + r.below(1u << bits);
    }
    if (distance > out.size()) distance = static_cast<uint32_t>(out.size());
    recent = distance;
    for (uint32_t k = 0, n = 2 + r.below(r.below(8) == 0 ? 200 : 12); k < n; ++k) {
      out.push_back(out[out.size() - distance]);
    }
  }
  out.resize(size);
  return out;
}
#endif

void load_samples(bool quick) {
  const char* env = std::getenv("UNPACK_CORPUS");
  const std::string corpus = env != nullptr ? env : UNPACK_CORPUS_DIR;
  const char* quick_files[] = {"hostname-data.tar.xz"};
  const char* full_files[] = {"texinfo-data.tar.xz", "libgl1-mesa-dri-data.tar.xz", "bash-data.tar.xz"};
  bool any = false;
  for (const char* f : quick ? std::vector<const char*>(std::begin(quick_files), std::end(quick_files))
                             : std::vector<const char*>(std::begin(full_files), std::end(full_files))) {
    std::vector<uint8_t> xz;
    if (!read_file(corpus + "/" + f, xz)) continue;
    any = true;
    add_sample(std::string(f).substr(0, std::string(f).find('.')), std::move(xz));
  }
  if (!any) std::fprintf(stderr, "no corpus at %s: corpus benchmarks skipped\n", corpus.c_str());
#ifdef UNPACK_BENCH_WRITER
  const size_t size = quick ? (size_t{64} << 10) : (size_t{4} << 20);
  add_sample("writer-text", unpack::writer::compress(made_text(size)));
  add_sample("writer-mixed", unpack::writer::compress(made_mixed(size)));
#endif
}

}  // namespace

// Extra flag before Google Benchmark's own: --quick decodes one small file
// (for CI: proves the program builds and runs).
int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") quick = true;
    else args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  load_samples(quick);

  for (const Sample& s : samples()) {
    const Sample* p = &s;
    benchmark::RegisterBenchmark(("stream/" + s.name + "/single").c_str(), BM_Stream, p,
                                 DictionaryMode::SingleCall, size_t{0});
    benchmark::RegisterBenchmark(("stream/" + s.name + "/preallocated/4096").c_str(), BM_Stream, p,
                                 DictionaryMode::Preallocated, size_t{4096});
    benchmark::RegisterBenchmark(("stream/" + s.name + "/dynamic/4096").c_str(), BM_Stream, p,
                                 DictionaryMode::Dynamic, size_t{4096});
    benchmark::RegisterBenchmark(("stream/" + s.name + "/dynamic/65536").c_str(), BM_Stream, p,
                                 DictionaryMode::Dynamic, size_t{65536});
    benchmark::RegisterBenchmark(("lzma2/" + s.name + "/4096").c_str(), BM_Lzma2, p, size_t{4096});
    benchmark::RegisterBenchmark(("lzma2/" + s.name + "/1MiB").c_str(), BM_Lzma2, p, size_t{1} << 20);
  }
  benchmark::RegisterBenchmark("crc64/clmul", BM_Crc64, false)->Arg(4096)->Arg(1 << 20);
  benchmark::RegisterBenchmark("crc64/bytewise", BM_Crc64, true)->Arg(4096)->Arg(1 << 20);
#ifndef UNPACK_SMALL_LIBRARY
  benchmark::RegisterBenchmark("sha256/fast", BM_Sha256, false)->Arg(4096)->Arg(1 << 20);
  benchmark::RegisterBenchmark("sha256/portable", BM_Sha256, true)->Arg(4096)->Arg(1 << 20);
#endif

  benchmark::Initialize(&n, args.data());
  if (quick) {
    // One pass of each, no repetitions.
    static char min_time[] = "--benchmark_min_time=0.001";
    char* extra[] = {args[0], min_time};
    int m = 2;
    benchmark::Initialize(&m, extra);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
