// unpack-seek: random access into .xz files.
//
//   unpack-seek [--unverified] FILE [OFFSET [LENGTH]]
//                                         decoded bytes [OFFSET, OFFSET+LENGTH)
//                                         of FILE (all its streams in order;
//                                         to the end without LENGTH, all of
//                                         it without OFFSET) to standard
//                                         output, every block they touch
//                                         verified to its end first
//                                         (--unverified: as decoded)
//   unpack-seek --list [--json] FILE...   each file's streams and blocks, read
//                                         without decoding anything
//   unpack-seek --salvage FILE            everything of FILE that decodes and
//                                         verifies, damaged blocks as zeros,
//                                         and what was lost on standard error
//
// FILE is read with positional reads, through the library's random-access
// reader: it must be a regular file or a block device ("-" is standard
// input, which must be one too); a pipe is refused at once. Failures are
// reported as "unpack-seek: FILE: message" on standard error (control
// characters in the name shown as \xHH) with exit status 1. Nothing from a
// file name or a file's contents ever reaches a shell or a format string.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "listing.h"
#include "salvage.h"
#include "unpack_decoder.h"
#include "unpack_parallel.h"
#include "unpack_seek.h"

namespace {

using unpack::DecodeStatus;
using unpack::SeekReader;
using unpack_seek_tool::print_name;

const char usage_text[] =
    "Usage: unpack-seek [--unverified] FILE [OFFSET [LENGTH]]\n"
    "       unpack-seek --list [--json] FILE...\n"
    "       unpack-seek --salvage FILE\n"
    "Write bytes OFFSET to OFFSET+LENGTH-1 of what the .xz FILE decodes to (all\n"
    "its streams in order; to the end without LENGTH, all of it without OFFSET)\n"
    "to standard output, decoding only the blocks that hold them, each verified\n"
    "to its end first (--unverified: as decoded). --list shows each FILE's\n"
    "streams and blocks (--json: as one JSON document) without decoding them.\n"
    "--salvage writes all of FILE that decodes and verifies, damaged blocks as\n"
    "zeros, and tells what was lost. --version shows the version.\n";

// Decoded bytes asked for per read: sequential reads of this size go on with
// the live block decoder while the next blocks are decoded ahead.
constexpr size_t piece_size = size_t{1} << 20;
constexpr uint32_t dictionary_cap = 64u << 20;  // as unpack's

// "unpack-seek: NAME: message" (NAME left out when null), after whatever was
// listed on standard output before it.
void print_error(const char* name, const char* message, const char* quoted = nullptr) {
  std::fflush(stdout);
  std::fputs("unpack-seek: ", stderr);
  if (name != nullptr) {
    print_name(stderr, name);
    std::fputs(": ", stderr);
  }
  std::fputs(message, stderr);
  if (quoted != nullptr) {
    std::fputs(" '", stderr);
    print_name(stderr, quoted);
    std::fputc('\'', stderr);
  }
  std::fputc('\n', stderr);
}

[[noreturn]] void usage_error(const char* message, const char* quoted = nullptr) {
  print_error(nullptr, message, quoted);
  std::fputs("Try 'unpack-seek --help'.\n", stderr);
  std::exit(1);
}

// Standard output written and closed: false (and the message) when not.
bool close_output() {
  const bool failed = std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 || failed) {
    print_error("(stdout)", "Write error");
    return false;
  }
  return true;
}

// Decimal digits only, at most 2^64 - 1.
bool parse_number(const char* text, uint64_t& value) {
  value = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Opens FILE for the reader: its descriptor, or -1 and what is wrong. A
// named pipe is opened without waiting for a writer, then refused.
int open_file(const char* name, const char*& problem) {
  const bool standard_input = std::strcmp(name, "-") == 0;
  const int fd = standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problem = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    problem = "Is a directory";
  } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    problem = "Not a regular file: a pipe, a terminal or a socket cannot be read at random";
  } else {
    return fd;
  }
  if (!standard_input) close(fd);
  return -1;
}

void close_file(const char* name, int fd) {
  if (std::strcmp(name, "-") != 0) close(fd);
}

// Every CPU, and the library's budget: a range is read in order, so the
// budget bounds the blocks decoded ahead of the output, which the library
// keeps to what the workers can use.
SeekReader* open_reader(int fd, DecodeStatus& status) {
  SeekReader* reader = nullptr;
  unpack::SeekOptions options = {};
  options.dictionary_cap = dictionary_cap;
  status = SeekReader::open_fd(fd, options, &reader);
  return reader;
}

// As unpack warns: a stream of the range whose check the library does not
// verify (its sizes still are). SHA-256 is verified.
void warn_unverified_checks(const char* name, const SeekReader& reader, uint64_t offset, uint64_t length) {
  const uint64_t end = length < UINT64_MAX - offset ? offset + length : UINT64_MAX;
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    unpack::SeekStream s;
    reader.stream(i, s);
    const bool touched = s.uncompressed_offset < end && s.uncompressed_offset + s.uncompressed_size > offset;
    if (touched && s.check != 0 && s.check != 1 && s.check != 4 && s.check != 10) {
      print_error(name, "Unsupported check; not verifying file integrity");
      return;
    }
  }
}

// unpack-seek [--unverified] FILE OFFSET [LENGTH]
int write_range(const char* name, uint64_t offset, uint64_t length, bool verified) {
  const char* problem = nullptr;
  const int fd = open_file(name, problem);
  if (fd < 0) {
    print_error(name, problem);
    return 1;
  }
  DecodeStatus status;
  SeekReader* reader = open_reader(fd, status);
  if (reader == nullptr) {
    print_error(name, unpack_seek_tool::status_message(status));
    close_file(name, fd);
    return 1;
  }
  if (!verified) reader->set_verification(unpack::SeekVerification::Unverified);
  warn_unverified_checks(name, *reader, offset, length);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(piece_size));
  status = buffer == nullptr ? DecodeStatus::OutOfMemory : DecodeStatus::Ok;
  bool written = true;
  while (status == DecodeStatus::Ok && length != 0 && written) {
    const size_t want = length < piece_size ? static_cast<size_t>(length) : piece_size;
    size_t done = 0;
    status = reader->read(offset, buffer, want, done);
    // What was decoded before a failure is written too.
    written = std::fwrite(buffer, 1, done, stdout) == done;
    if (done < want) break;  // the end of the file, or a failure
    offset += done;
    length -= done;
  }
  std::free(buffer);
  SeekReader::close(reader);
  close_file(name, fd);
  const bool closed = close_output();  // a write error comes first
  if (!written || !closed) return 1;
  if (status != DecodeStatus::Ok) {
    print_error(name, unpack_seek_tool::status_message(status));
    return 1;
  }
  return 0;
}

// unpack-seek --list [--json] FILE...
int list_files(char** names, int count, bool json) {
  int exit_status = 0;
  bool listed = false;  // a table has been printed: the next one after a blank line
  if (json) std::fputs("{\"files\":[", stdout);
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    if (json && i != 0) std::fputc(',', stdout);
    const char* problem = nullptr;
    const int fd = open_file(name, problem);
    if (fd < 0) {
      if (json) unpack_seek_tool::print_json_failure(stdout, name, problem);
      print_error(name, problem);
      exit_status = 1;
      continue;
    }
    DecodeStatus status;
    SeekReader* reader = open_reader(fd, status);
    if (reader != nullptr) {
      if (!json && listed) std::fputc('\n', stdout);
      status = json ? unpack_seek_tool::print_json(stdout, name, *reader)
                    : unpack_seek_tool::print_table(stdout, name, *reader);
      listed = true;
      SeekReader::close(reader);
    } else if (json) {
      unpack_seek_tool::print_json_failure(stdout, name, unpack_seek_tool::status_message(status));
    }
    close_file(name, fd);
    if (status != DecodeStatus::Ok) {
      print_error(name, unpack_seek_tool::status_message(status));
      exit_status = 1;
    }
  }
  if (json) std::fputs("]}\n", stdout);
  return close_output() ? exit_status : 1;
}

// unpack-seek --salvage FILE
int salvage(const char* name) {
  const char* problem = nullptr;
  const int fd = open_file(name, problem);
  if (fd < 0) {
    print_error(name, problem);
    return 1;
  }
  bool written = true;
  const int status = unpack_seek_tool::salvage_file(name, fd, dictionary_cap, &written);
  close_file(name, fd);
  const bool closed = close_output();
  return written && closed ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false;
  bool json = false;
  bool salvage_mode = false;
  bool unverified = false;
  bool options_done = false;
  // Operands are gathered at the front of argv, in their order.
  int operands = 0;
  char** operand = argv + 1;
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    if (options_done || a[0] != '-' || a[1] == '\0') {
      operand[operands++] = a;
    } else if (std::strcmp(a, "--") == 0) {
      options_done = true;
    } else if (std::strcmp(a, "--help") == 0) {
      std::fputs(usage_text, stdout);
      return close_output() ? 0 : 1;
    } else if (std::strcmp(a, "--version") == 0) {
      std::printf("unpack-seek (unpack) %s\n", unpack::version());
      return close_output() ? 0 : 1;
    } else if (std::strcmp(a, "--list") == 0) {
      list = true;
    } else if (std::strcmp(a, "--json") == 0) {
      json = true;
    } else if (std::strcmp(a, "--salvage") == 0) {
      salvage_mode = true;
    } else if (std::strcmp(a, "--unverified") == 0) {
      unverified = true;
    } else {
      usage_error("unknown option", a);
    }
  }
  if (json && !list) usage_error("--json goes with --list");
  if (list && salvage_mode) usage_error("--list and --salvage do not go together");
  if (unverified && (list || salvage_mode)) usage_error("--unverified goes with a range");
  if (salvage_mode) {
    if (operands != 1) usage_error("--salvage needs exactly one FILE");
    return salvage(operand[0]);
  }
  if (list) {
    if (operands == 0) usage_error("--list needs at least one FILE");
    return list_files(operand, operands, json);
  }
  if (operands < 1 || operands > 3) usage_error("expected FILE [OFFSET [LENGTH]], or --list FILE...");
  uint64_t offset = 0;
  uint64_t length = UINT64_MAX;
  if (operands >= 2 && !parse_number(operand[1], offset)) usage_error("invalid OFFSET", operand[1]);
  if (operands == 3 && !parse_number(operand[2], length)) usage_error("invalid LENGTH", operand[2]);
  return write_range(operand[0], offset, length, !unverified);
}
