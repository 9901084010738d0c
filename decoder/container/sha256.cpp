// SHA-256 (FIPS 180-4), the .xz check type 10: a block's Check field is the
// digest of its uncompressed bytes. Verified only when the caller asks for
// it (flag_verify_sha256); the small variant leaves this file out.
//
// Two ways to compress a 64-byte block, with the same results bit for bit:
// the portable rounds, and on x86-64 processors that have them the SHA
// instructions (chosen at each call from the CPU model libgcc keeps, no
// state of our own), several times faster.
#include <cstring>

#include "container/checks.h"

// GCC's run-time CPU check knows the SHA extensions; clang 14's does not,
// so clang builds (the fuzzers') use the portable rounds.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define UNPACK_SHA_NI 1
#include <immintrin.h>
#endif

namespace unpack {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

#ifdef UNPACK_SHA_NI
#define UNPACK_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The SHA instructions keep the eight working variables as two vectors,
// ABEF and CDGH (A in the top lane), and take four message words at a time,
// each pair of rounds from the low half of a vector of word + constant.
UNPACK_SHA_TARGET void compress_sha_ni(uint32_t state[8], const uint8_t* data, size_t blocks) {
  // The message words are big-endian: reverse the bytes of each 32-bit lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    // words[i % 4] holds message words 4i to 4i + 3.
    __m128i words[4];
    for (int i = 0; i < 4; ++i) {
      words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                  byte_swap);
    }
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * group));
      __m128i wk = _mm_add_epi32(words[group % 4], k);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      if (group < 12) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        __m128i next = _mm_sha256msg1_epu32(words[group % 4], words[(group + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(words[(group + 3) % 4], words[(group + 2) % 4], 4));
        words[group % 4] = _mm_sha256msg2_epu32(next, words[(group + 3) % 4]);
      }
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

inline bool sha_ni_available() {
  return __builtin_cpu_supports("sha") != 0 && __builtin_cpu_supports("sse4.1") != 0;
}
#endif

void compress(uint32_t state[8], const uint8_t* data, size_t blocks) {
#ifdef UNPACK_SHA_NI
  if (sha_ni_available()) {
    compress_sha_ni(state, data, blocks);
    return;
  }
#endif
  sha256_compress_portable(state, data, blocks);
}

}  // namespace

void sha256_compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t big_s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
      const uint32_t choose = (e & f) ^ (~e & g);
      const uint32_t t1 = h + big_s1 + choose + round_constants[t] + w[t];
      const uint32_t big_s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = big_s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void Sha256::start() {
  std::memcpy(state, initial_state, sizeof state);
  length = 0;
}

void Sha256::update(const uint8_t* data, size_t size) {
  size_t pending = static_cast<size_t>(length % 64);
  length += size;
  if (pending != 0) {
    const size_t n = size < 64 - pending ? size : 64 - pending;
    std::memcpy(block + pending, data, n);
    data += n;
    size -= n;
    if (pending + n < 64) return;
    compress(state, block, 1);
  }
  // Whole blocks straight from the caller's bytes.
  if (size >= 64) {
    compress(state, data, size / 64);
    data += size & ~size_t{63};
    size %= 64;
  }
  if (size != 0) std::memcpy(block, data, size);
}

void Sha256::finish(uint8_t digest[32]) {
  // A 1 bit, zeros up to 56 bytes into a block, then the bit length
  // big-endian.
  const uint64_t bits = length * 8;
  size_t pending = static_cast<size_t>(length % 64);
  block[pending++] = 0x80;
  if (pending > 56) {
    std::memset(block + pending, 0, 64 - pending);
    compress(state, block, 1);
    pending = 0;
  }
  std::memset(block + pending, 0, 56 - pending);
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  compress(state, block, 1);
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(state[i] >> (24 - 8 * k));
  }
}

}  // namespace unpack
