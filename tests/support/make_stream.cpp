// make_stream: compresses standard input into one .xz stream on standard
// output with the project's own writer, for benchmarks and fuzz seeds.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "writer.h"

namespace {

const char usage[] =
    "Usage: make_stream [options] < input > output.xz\n"
    "  --check TYPE        none, crc32, crc64, sha256 or a number 0..15 (default crc64)\n"
    "  --block-size N      bytes per block, K/M/G suffixes allowed (default: one block)\n"
    "  --block-sizes N,N,...  the first blocks' sizes (then --block-size's)\n"
    "  --filter NAME       x86, powerpc, ia64, arm, armthumb or sparc before LZMA2\n"
    "  --dict N            LZMA2 dictionary property 0..40 (default 22, 8 MiB)\n"
    "  --lc N --lp N --pb N  LZMA properties (lc + lp <= 4; default 3, 0, 2)\n"
    "  --chunks POLICY     auto, stored or lzma (default auto)\n"
    "  --chunk-size N      most unpacked bytes per chunk (default 2M)\n"
    "  --size-fields       write Compressed and Uncompressed Size in Block Headers\n"
    "  --declared-compressed-size N  write N as every block's Compressed Size (a lie\n"
    "                      unless it is the real size; for hostile test streams)\n"
    "  --header-padding N  extra Header Padding bytes\n"
    "  --depth N           match finder chain depth (default 16)\n"
    "  --nice N            match length taken at once (default 64)\n";

// Leaves through std::exit, so the stack is not unwound; a write error raised inside compress()'s
// sink callback leaves a partial stream on standard output.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "make_stream: %s\n", message.c_str());
  std::exit(1);
}

// Base 0 makes strtoull() take decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. One
// binary suffix may follow: "64K" gives 64 << 10 = 65536, while "64KB" is refused because the
// whole rest must match.
uint64_t parse_size(const std::string& s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (end == s.c_str()) fail("bad number: " + s);
  std::string suffix(end);
  if (suffix == "K" || suffix == "k") v <<= 10;
  else if (suffix == "M" || suffix == "m") v <<= 20;
  else if (suffix == "G" || suffix == "g") v <<= 30;
  else if (!suffix.empty()) fail("bad number: " + s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace unpack::writer;
  CompressOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's argument and advances the loop's own i, so the loop's ++i then lands on
    // the next option. Call it once per option, as a second call would consume another argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a == "--check") {
      std::string v = value();
      if (v == "none") o.check_type = 0;
      else if (v == "crc32") o.check_type = 1;
      else if (v == "crc64") o.check_type = 4;
      else if (v == "sha256") o.check_type = 10;
      else o.check_type = static_cast<uint8_t>(parse_size(v));
    } else if (a == "--block-size") {
      o.block_size = parse_size(value());
    } else if (a == "--block-sizes") {
      std::string v = value();
      // The bound is <= so that a trailing comma is not dropped silently: for "1M," the last round
      // starts at 3, the string's size, and parse_size() rejects the empty piece. For "1M,2M" the
      // pieces start at 0 and 3, and the next start, 6, ends the loop.
      for (size_t at = 0; at <= v.size();) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        const uint64_t size = parse_size(v.substr(at, comma - at));
        if (size == 0) fail("a block size must be above 0");
        o.block_sizes.push_back(size);
        at = comma + 1;
      }
    } else if (a == "--filter") {
      std::string v = value();
      if (v == "x86") o.block.bcj = bcj_x86;
      else if (v == "powerpc") o.block.bcj = bcj_powerpc;
      else if (v == "ia64") o.block.bcj = bcj_ia64;
      else if (v == "arm") o.block.bcj = bcj_arm;
      else if (v == "armthumb") o.block.bcj = bcj_arm_thumb;
      else if (v == "sparc") o.block.bcj = bcj_sparc;
      else fail("unknown filter: " + v);
    } else if (a == "--dict") {
      uint64_t d = parse_size(value());
      // Tested on the 64-bit value, since the cast below would turn 256 into 0.
      if (d > 40) fail("dictionary property must be 0..40");
      o.block.lzma2.dict_prop = static_cast<uint8_t>(d);
    } else if (a == "--lc") {
      o.block.lzma2.props.lc = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--lp") {
      o.block.lzma2.props.lp = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--pb") {
      o.block.lzma2.props.pb = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--chunks") {
      std::string v = value();
      if (v == "auto") o.block.lzma2.policy = ChunkPolicy::Auto;
      else if (v == "stored") o.block.lzma2.policy = ChunkPolicy::StoredOnly;
      else if (v == "lzma") o.block.lzma2.policy = ChunkPolicy::LzmaOnly;
      else fail("unknown chunk policy: " + v);
    } else if (a == "--chunk-size") {
      o.block.lzma2.max_chunk_unpacked = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--size-fields") {
      // With both flags set and no value given, StreamWriter has to hold back a block's compressed
      // bytes until its sizes are known.
      o.block.compressed_size_field = true;
      o.block.uncompressed_size_field = true;
    } else if (a == "--declared-compressed-size") {
      // A value given here also turns the field on, and block_header() writes it in place of the
      // real count.
      o.block.compressed_size_value = parse_size(value());
    } else if (a == "--header-padding") {
      o.block.extra_header_padding = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--depth") {
      o.block.lzma2.tuning.chain_depth = static_cast<uint32_t>(parse_size(value()));
    } else if (a == "--nice") {
      o.block.lzma2.tuning.nice_length = static_cast<uint32_t>(parse_size(value()));
    } else {
      fail("unknown option: " + a + " (see --help)");
    }
  }
  const LzmaProps& p = o.block.lzma2.props;
  // Checked after the loop because the options come in any order: with the default lc of 3, "--lp
  // 2 --lc 2" passes through a sum of 5 before it reaches 4.
  if (p.lc + p.lp > 4 || p.pb > 4) fail("lc + lp must be at most 4 and pb at most 4");
  if (o.check_type > 15) fail("check type must be 0..15");
  // A regular file's size keeps the encoder's tables small for small inputs.
  struct stat st;
  // The added 1 keeps the hint above 0 for an empty file, as compress() takes 0 for no hint. A
  // pipe is not S_ISREG and leaves the hint as it was.
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) o.size_hint = static_cast<uint64_t>(st.st_size) + 1;
  try {
    compress([](uint8_t* d, size_t n) { return std::fread(d, 1, n, stdin); },
             [](const uint8_t* d, size_t n) {
               if (std::fwrite(d, 1, n, stdout) != n) fail("write error");
             },
             o);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // fread() returns 0 on an error as it does at end of input, so compress() has by now finished a
  // stream over the bytes it got; this test is what reports the cut.
  if (std::ferror(stdin)) fail("read error");
  // Output may still sit in stdio's buffer after the last fwrite(), so a full disk can show up
  // only at this flush.
  if (std::fflush(stdout) != 0) fail("write error");
  return 0;
}
