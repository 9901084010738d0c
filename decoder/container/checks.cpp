#include "container/checks.h"
#include "container/stream_state.h"

#if !defined(UNPACK_SMALL) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UNPACK_CRC_CLMUL 1
#include <immintrin.h>
#endif

namespace unpack {

namespace {

// A CRC lookup table, built by the compiler: entry i is the CRC register
// after the eight bits of i, for the reflected polynomial given.
template <typename Word>
struct CrcTable {
  Word entry[256];
};

template <typename Word>
constexpr CrcTable<Word> make_crc_table(Word polynomial) {
  CrcTable<Word> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    Word r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ polynomial : r >> 1;
    table.entry[i] = r;
  }
  return table;
}

// Read-only data, complete before the program starts: no set-up call, no
// race between threads, nothing for a caller to forget.
constexpr CrcTable<uint32_t> crc32_table = make_crc_table<uint32_t>(0xEDB88320u);
constexpr CrcTable<uint64_t> crc64_table = make_crc_table<uint64_t>(0xC96C5795D7870F42ull);

static_assert(crc32_table.entry[1] == 0x77073096u && crc32_table.entry[255] == 0x2D02EF8Du,
              "CRC-32 table");
static_assert(crc64_table.entry[1] == 0xB32E4CBE03A75F6Full, "CRC-64 table");

}  // namespace

// Sizes of the .xz Check field: 0 for type 0, then 4, 8, 16, 32 and 64 bytes
// for each following group of three types.
const uint8_t check_size_by_id[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

// The tables are built at compile time; these stay, doing nothing, for the
// programs that call them.
void crc32_table_init() {}

void crc64_table_init() {}

// The byte-wise method on the inverted register; the reference every other
// path must agree with.
uint32_t crc32_bytewise(const uint8_t* data, size_t size, uint32_t start) {
  uint32_t c = ~start;
  for (size_t i = 0; i < size; ++i) c = crc32_table.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint64_t crc64_bytewise(const uint8_t* data, size_t size, uint64_t start) {
  uint64_t c = ~start;
  for (size_t i = 0; i < size; ++i) c = crc64_table.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

#ifdef UNPACK_CRC_CLMUL
namespace {

// Carry-less multiply folding for reflected CRCs (CRC-32 and CRC-64 alike).
//
// In the reflected bit order, bit j of a 16-byte block loaded little-endian
// is the coefficient of x^(127-j), counted back from the block's end, and
// the raw CRC register of a message M is M(x) * x^w mod P(x). A 128-bit
// accumulator A followed by D more bits contributes A(x) * x^D; splitting A
// into its low qword H (x^64 to x^127) and high qword L (x^0 to x^63),
//   A * x^D = H * x^(64+D) + L * x^D  (mod P),
// and each product of a qword with a 64-bit constant fits in 128 bits. A
// carry-less product of two reflected qwords lands one place too high in
// the 128-bit frame, hence the constants x^(64+D-1) and x^(D-1) mod P.
// At the end A is congruent to the whole message read so far, so the
// byte-wise method over A's 16 bytes, from a zero register, finishes it.

// x^n mod P in the reflected 64-bit form (bit i holds x^(63-i)); P has
// degree `width` and `normal` holds its lower terms, x^0 in bit 0.
constexpr uint64_t power_mod(uint32_t n, uint64_t normal, uint32_t width) {
  const uint64_t top = uint64_t{1} << (width - 1);
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  uint64_t r = 1;  // x^0
  for (uint32_t k = 0; k < n; ++k) {
    const bool carry = (r & top) != 0;
    r = (r << 1) & mask;
    if (carry) r ^= normal;
  }
  // Degree below width, as a 64-bit normal value; bit-reverse it.
  uint64_t reflected = 0;
  for (int i = 0; i < 64; ++i) reflected |= ((r >> i) & 1) << (63 - i);
  return reflected;
}

struct FoldConstants {
  uint64_t by512_h, by512_l;
  uint64_t by384_h, by384_l;
  uint64_t by256_h, by256_l;
  uint64_t by128_h, by128_l;
};

constexpr FoldConstants fold_constants(uint64_t normal, uint32_t width) {
  return FoldConstants{power_mod(64 + 512 - 1, normal, width), power_mod(512 - 1, normal, width),
                       power_mod(64 + 384 - 1, normal, width), power_mod(384 - 1, normal, width),
                       power_mod(64 + 256 - 1, normal, width), power_mod(256 - 1, normal, width),
                       power_mod(64 + 128 - 1, normal, width), power_mod(128 - 1, normal, width)};
}

// ECMA-182 and the standard CRC-32 polynomials, normal order.
constexpr FoldConstants crc64_fold = fold_constants(0x42F0E1EBA9EA3693ull, 64);
constexpr FoldConstants crc32_fold = fold_constants(0x04C11DB7ull, 32);

#define UNPACK_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

UNPACK_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  const __m128i h = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i l = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(h, l), next);
}

UNPACK_CLMUL_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds data[0, size) (size >= 64, a multiple of 16) with `initial` XORed
// into its first bytes, and stores the 16-byte residue congruent to it.
UNPACK_CLMUL_TARGET void fold_blocks(const uint8_t* data, size_t size, uint64_t initial,
                                     const FoldConstants& k, uint8_t residue[16]) {
  __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi64_si128(static_cast<long long>(initial)));
  __m128i x1 = load(data + 16);
  __m128i x2 = load(data + 32);
  __m128i x3 = load(data + 48);
  const uint8_t* p = data + 64;
  const uint8_t* const end = data + size;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(k.by512_l), static_cast<long long>(k.by512_h));
  while (end - p >= 64) {
    x0 = fold(x0, k512, load(p));
    x1 = fold(x1, k512, load(p + 16));
    x2 = fold(x2, k512, load(p + 32));
    x3 = fold(x3, k512, load(p + 48));
    p += 64;
  }
  const __m128i k384 = _mm_set_epi64x(static_cast<long long>(k.by384_l), static_cast<long long>(k.by384_h));
  const __m128i k256 = _mm_set_epi64x(static_cast<long long>(k.by256_l), static_cast<long long>(k.by256_h));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(k.by128_l), static_cast<long long>(k.by128_h));
  __m128i x = fold(x0, k384, fold(x1, k256, fold(x2, k128, x3)));
  while (p != end) {
    x = fold(x, k128, load(p));
    p += 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(residue), x);
}

// Below this the byte-wise method is as quick.
constexpr size_t clmul_minimum = 64;

inline bool clmul_available() { return __builtin_cpu_supports("pclmul") != 0; }

}  // namespace

uint32_t crc32_compute(const uint8_t* data, size_t size, uint32_t start) {
  if (size < clmul_minimum || !clmul_available()) return crc32_bytewise(data, size, start);
  const size_t blocks = size & ~size_t{15};
  uint8_t residue[16];
  fold_blocks(data, blocks, ~start, crc32_fold, residue);
  // The residue's CRC from a zero register, then the tail after it.
  const uint32_t c = crc32_bytewise(residue, 16, ~0u);
  return crc32_bytewise(data + blocks, size - blocks, c);
}

uint64_t crc64_compute(const uint8_t* data, size_t size, uint64_t start) {
  if (size < clmul_minimum || !clmul_available()) return crc64_bytewise(data, size, start);
  const size_t blocks = size & ~size_t{15};
  uint8_t residue[16];
  fold_blocks(data, blocks, ~start, crc64_fold, residue);
  const uint64_t c = crc64_bytewise(residue, 16, ~uint64_t{0});
  return crc64_bytewise(data + blocks, size - blocks, c);
}

#else

uint32_t crc32_compute(const uint8_t* data, size_t size, uint32_t start) {
  return crc32_bytewise(data, size, start);
}

uint64_t crc64_compute(const uint8_t* data, size_t size, uint64_t start) {
  return crc64_bytewise(data, size, start);
}

#endif

// The stored check is little-endian and arrives byte by byte; field_progress
// is the bit shift of the next expected byte.
DecodeStatus StreamDecoderRecord::compare_check_field(DecodeBuffers& b, uint32_t width) {
  while (b.input_pos < b.input_size) {
    uint8_t stored = b.input[b.input_pos++];
    uint8_t expected = static_cast<uint8_t>(running_check >> field_progress);
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (stored != expected) return DecodeStatus::CorruptData;
#else
    (void)stored;
    (void)expected;
#endif
    field_progress += 8;
    if (field_progress >= width) {
      running_check = 0;
      field_progress = 0;
      return DecodeStatus::StreamEnd;
    }
  }
  return DecodeStatus::Ok;
}

#ifndef UNPACK_SMALL
// A stored SHA-256 is the digest's 32 bytes in order. The digest is taken
// when the first stored byte is there (field_progress 0, which a first byte
// that matched has left), so a call without input changes nothing.
DecodeStatus StreamDecoderRecord::compare_sha256_field(DecodeBuffers& b) {
  if (b.input_pos == b.input_size) return DecodeStatus::Ok;
  if (field_progress == 0) sha256.finish(sha256_digest);
  while (b.input_pos < b.input_size) {
    const uint8_t stored = b.input[b.input_pos++];
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (stored != sha256_digest[field_progress]) return DecodeStatus::CorruptData;
#else
    (void)stored;
#endif
    if (++field_progress == sizeof sha256_digest) {
      field_progress = 0;
      return DecodeStatus::StreamEnd;
    }
  }
  return DecodeStatus::Ok;
}
#endif

}  // namespace unpack
