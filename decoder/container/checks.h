// Integrity checks: CRC32 and CRC64 with their read-only tables, the
// Check field sizes by check type, and the comparison of a stored check that
// arrives byte by byte.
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

}  // namespace unpack

#endif
