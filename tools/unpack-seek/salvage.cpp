/*
 * Reads a damaged file through a Salvager in pieces of 1 MiB, writes each piece to standard output
 * and prints the damage found so far on standard error. The salvager's damage list grows as
 * reading proceeds, so each round prints just the entries added since the last one. Totals kept
 * across the rounds feed a closing summary and the exit status.
 */
#include "salvage.h"

#include <cstdio>
#include <cstdlib>

#include "listing.h"
#include "unpack_seek.h"

namespace unpack_seek_tool {

namespace {

using unpack::DecodeStatus;
using unpack::SalvageDamage;

constexpr size_t piece_size = size_t{1} << 20;

// Flushing first keeps the message behind the data already written when both streams share a
// terminal. The line is left open for the caller to finish.
void begin_message(const char* name) {
  std::fflush(stdout);
  std::fputs("unpack-seek: ", stderr);
  print_name(stderr, name);
  std::fputs(": ", stderr);
}

// uint64_t is unsigned long on some platforms, while %llu needs exactly unsigned long long.
unsigned long long number(uint64_t n) { return static_cast<unsigned long long>(n); }

// "bytes 20000 to 29999 lost (written as zeros); file bytes 10420 to
// 20903: File is corrupt", or, when the size is unknown, "bytes from 20000
// lost, size unknown (1234 decoded bytes written)".
void print_damage(const char* name, const SalvageDamage& d) {
  begin_message(name);
  // Ranges print with an inclusive end, hence the - 1. Size 0 needs its own branch: at offset 0
  // the end would wrap to 18446744073709551615.
  if (d.size_known && d.uncompressed_size != 0) {
    std::fprintf(stderr, "bytes %llu to %llu lost (written as zeros)", number(d.uncompressed_offset),
                 number(d.uncompressed_offset + d.uncompressed_size - 1));
  } else if (d.size_known) {
    std::fprintf(stderr, "an empty block at byte %llu lost", number(d.uncompressed_offset));
  } else if (d.uncompressed_size != 0) {
    std::fprintf(stderr, "bytes from %llu lost, size unknown (%llu decoded bytes written, unverified)",
                 number(d.uncompressed_offset), number(d.uncompressed_size));
  } else {
    std::fprintf(stderr, "bytes from %llu lost, size unknown", number(d.uncompressed_offset));
  }
  if (d.compressed_size != 0) {
    std::fprintf(stderr, "; file bytes %llu to %llu: %s\n", number(d.compressed_offset),
                 number(d.compressed_offset + d.compressed_size - 1), status_message(d.status));
  } else {
    std::fprintf(stderr, "; file byte %llu: %s\n", number(d.compressed_offset), status_message(d.status));
  }
}

}  // namespace

int salvage_file(const char* name, int fd, uint32_t dictionary_cap, bool* written) {
  *written = true;
  unpack::SeekOptions options = {};
  options.dictionary_cap = dictionary_cap;
  unpack::Salvager* salvager = nullptr;
  DecodeStatus status = unpack::Salvager::open_fd(fd, options, &salvager);
  if (status != DecodeStatus::Ok) {
    begin_message(name);
    std::fprintf(stderr, "%s\n", status_message(status));
    return 1;
  }
  // A warning only: if no range turns out damaged, the result is still 0.
  if (salvager->index_status() != DecodeStatus::Ok) {
    begin_message(name);
    std::fprintf(stderr, "the index cannot be used (%s): blocks found by their headers\n",
                 status_message(salvager->index_status()));
  }
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(piece_size));
  // A failed allocation skips the loop and takes the same cleanup and message path as a failed
  // read.
  status = buffer == nullptr ? DecodeStatus::OutOfMemory : DecodeStatus::Ok;
  uint64_t reported = 0;
  uint64_t lost = 0;
  bool unknown = false;
  while (status == DecodeStatus::Ok && *written) {
    size_t done = 0;
    status = salvager->read(buffer, piece_size, done);
    *written = std::fwrite(buffer, 1, done, stdout) == done;
    // Each damaged range as soon as it is known, after the bytes before it.
    for (; reported < salvager->damage_count(); ++reported) {
      SalvageDamage d;
      salvager->damage(reported, d);
      print_damage(name, d);
      if (d.size_known) {
        lost += d.uncompressed_size;
      } else {
        // Bytes of such a range stay out of `lost`, so the summary adds "and more of unknown
        // size".
        unknown = true;
      }
    }
    // Only a short piece ends the output; after exactly 2 MiB, a third read returning 0 bytes
    // does.
    if (done < piece_size) break;
  }
  std::free(buffer);
  unpack::Salvager::close(salvager);
  // No message here: the caller learns of the failed write from *written.
  if (!*written) return 1;
  if (status != DecodeStatus::Ok) {
    begin_message(name);
    std::fprintf(stderr, "%s\n", status_message(status));
    return 1;
  }
  if (reported == 0) return 0;
  begin_message(name);
  std::fprintf(stderr, "%llu damaged range%s, %llu bytes lost%s\n", number(reported), reported == 1 ? "" : "s",
               number(lost), unknown ? " and more of unknown size" : "");
  return 1;
}

}  // namespace unpack_seek_tool
