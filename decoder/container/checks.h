// Integrity checks: CRC32 and CRC64 with their read-only tables, SHA-256,
// the Check field sizes by check type, and the comparison of a stored check
// that arrives byte by byte.
#ifndef UNPACK_CONTAINER_CHECKS_H
#define UNPACK_CONTAINER_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "unpack_decoder.h"

namespace unpack {

// Reflected CRC-32 (polynomial 0xEDB88320) and ECMA-182 CRC-64
// (0xC96C5795D7870F42), from tables that the compiler builds: nothing to
// set up before the first call. Continue a CRC over [data, data + size). A new CRC starts from 0; passing
// one call's result as the next call's start continues over concatenated
// ranges. size 0 yields start unchanged.
uint32_t crc32_compute(const uint8_t* data, size_t size, uint32_t start);
uint64_t crc64_compute(const uint8_t* data, size_t size, uint64_t start);

// The byte-wise table method, one lookup per byte: the reference. On x86-64
// the compute functions above fold 16-byte blocks with carry-less multiply
// when the processor has it (chosen at each call, no state kept) and agree
// with these bit for bit; small builds (UNPACK_SMALL) use these alone.
uint32_t crc32_bytewise(const uint8_t* data, size_t size, uint32_t start);
uint64_t crc64_bytewise(const uint8_t* data, size_t size, uint64_t start);

// Check field size in bytes, indexed by the check type of the Stream Flags.
extern const uint8_t check_size_by_id[16];

// Check type IDs of the Stream Flags that this decoder can verify.
constexpr uint32_t check_none = 0;
constexpr uint32_t check_crc32 = 1;
constexpr uint32_t check_crc64 = 4;
constexpr uint32_t check_sha256 = 10;

// Whether this build holds the SHA-256 code: the small variant leaves it
// out (sha256.cpp is not compiled) and skips SHA-256 checks unverified.
#ifdef UNPACK_SMALL
constexpr bool sha256_built_in = false;
#else
constexpr bool sha256_built_in = true;
#endif

// SHA-256 (FIPS 180-4) of a byte sequence handed over in pieces of any size:
// start, update any number of times, finish. The record is always declared
// (decoder records hold one in every variant); its operations exist only
// where sha256_built_in.
struct Sha256 {
  uint32_t state[8];
  uint64_t length;    // bytes hashed so far; length % 64 of them wait in block
  uint8_t block[64];

  void start();
  void update(const uint8_t* data, size_t size);
  // The 32-byte digest, big-endian words as the format stores it. The
  // record must be started again before another use.
  void finish(uint8_t digest[32]);
};

// The compression function over `blocks` 64-byte blocks, in portable C++:
// the reference that the processor's SHA instructions, used by update and
// finish where present, must agree with.
void sha256_compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks);

}  // namespace unpack

#endif
