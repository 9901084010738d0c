// unpack_drive: a decoding driver for measurements and exactness runs.
//
// With no options it is the unpack program's loop: two 4096-byte buffers,
// fread / run / fwrite, a Dynamic decoder capped at 64 MiB. With options it
// feeds the whole input in pieces whose sizes cycle through a list, offers
// output in pieces that cycle likewise, or decodes in one SingleCall run.
//
//   unpack_drive [--mode single|preallocated|dynamic] [--in N[,N...]]
//                [--out N[,N...]] < file.xz > file
//
// Exit status 0 on StreamEnd, else 1 with the status on stderr.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "unpack_decoder.h"

using unpack::DecodeBuffers;
using unpack::DecodeStatus;
using unpack::DictionaryMode;

namespace {

constexpr uint32_t dictionary_cap = 64u << 20;

std::vector<size_t> parse_sizes(const char* text) {
  std::vector<size_t> sizes;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || v == 0) break;
    sizes.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

int fail(DecodeStatus s) {
  std::fprintf(stderr, "unpack_drive: status %u\n", static_cast<unsigned>(s));
  return 1;
}

// The unpack program's loop.
int plain_loop() {
  static uint8_t in[4096];
  static uint8_t out[4096];
  unpack::StreamDecoder* d = unpack::StreamDecoder::create(DictionaryMode::Dynamic, dictionary_cap);
  if (d == nullptr) return 1;
  DecodeBuffers b{in, 0, 0, out, 0, sizeof out};
  DecodeStatus s;
  for (;;) {
    if (b.input_pos == b.input_size) {
      b.input_size = std::fread(in, 1, sizeof in, stdin);
      b.input_pos = 0;
    }
    s = d->run(b);
    if (b.output_pos == b.output_size || s != DecodeStatus::Ok) {
      std::fwrite(out, 1, b.output_pos, stdout);
      b.output_pos = 0;
    }
    if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) break;
  }
  unpack::StreamDecoder::destroy(d);
  std::fclose(stdout);
  return s == DecodeStatus::StreamEnd ? 0 : fail(s);
}

std::vector<uint8_t> read_all() {
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) data.insert(data.end(), chunk, chunk + n);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "";
  std::vector<size_t> in_sizes{4096}, out_sizes{4096};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
    else if (std::strcmp(argv[i], "--in") == 0) in_sizes = parse_sizes(argv[i + 1]);
    else if (std::strcmp(argv[i], "--out") == 0) out_sizes = parse_sizes(argv[i + 1]);
  }
  if (mode.empty()) return plain_loop();

  const std::vector<uint8_t> input = read_all();
  if (mode == "single") {
    // Left uninitialised: only the pages the output reaches are touched
    // (a zero-filled 512 MiB vector cost 1.5 s of page faults per run).
    const size_t room = size_t{512} << 20;
    std::unique_ptr<uint8_t[]> output(new uint8_t[room]);
    unpack::StreamDecoder* d = unpack::StreamDecoder::create(DictionaryMode::SingleCall, 0);
    DecodeBuffers b{input.data(), 0, input.size(), output.get(), 0, room};
    DecodeStatus s = d->run(b);
    unpack::StreamDecoder::destroy(d);
    if (s != DecodeStatus::StreamEnd) return fail(s);
    std::fwrite(output.get(), 1, b.output_pos, stdout);
    return 0;
  }

  const DictionaryMode m = mode == "preallocated" ? DictionaryMode::Preallocated : DictionaryMode::Dynamic;
  unpack::StreamDecoder* d = unpack::StreamDecoder::create(m, dictionary_cap);
  if (d == nullptr) return 1;
  size_t max_out = 0;
  for (size_t s : out_sizes) max_out = s > max_out ? s : max_out;
  std::vector<uint8_t> out(max_out);
  size_t fed = 0, in_turn = 0, out_turn = 0;
  DecodeBuffers b{input.data(), 0, 0, out.data(), 0, out_sizes[0]};
  DecodeStatus s;
  for (;;) {
    if (b.input_pos == b.input_size && fed < input.size()) {
      // A fresh piece: the input area starts where the last one ended.
      size_t n = in_sizes[in_turn++ % in_sizes.size()];
      if (n > input.size() - fed) n = input.size() - fed;
      b.input = input.data() + fed;
      b.input_pos = 0;
      b.input_size = n;
      fed += n;
    }
    s = d->run(b);
    if (b.output_pos == b.output_size || s != DecodeStatus::Ok) {
      std::fwrite(out.data(), 1, b.output_pos, stdout);
      b.output_pos = 0;
      b.output_size = out_sizes[++out_turn % out_sizes.size()];
    }
    if (s != DecodeStatus::Ok && s != DecodeStatus::UnsupportedCheck) break;
  }
  unpack::StreamDecoder::destroy(d);
  return s == DecodeStatus::StreamEnd ? 0 : fail(s);
}
