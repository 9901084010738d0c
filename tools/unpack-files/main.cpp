// unpack-files: decompresses .xz files the way users of the common
// decompressors expect: FILE.xz to FILE (FILE.txz to FILE.tar), every
// stream of each file, the input removed once its output is complete,
// verified and in place; standard input to standard output without FILE.
//
// Nothing is lost: the output is written to a temporary file beside the
// target and renamed into place only once decoded and verified, never over
// an existing file without -f; on a failure, or on SIGINT, SIGTERM or
// SIGHUP, the temporary file is removed and the input stays. A failure on
// one file does not stop the others. Messages are "unpack-files: FILE:
// message" on standard error, with the reason wherever one is known; exit
// status 0, 1 when any file failed, 2 when there were only warnings.
// unpack(1) stays the fixed, minimal filter; see unpack-files(1).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkpoints.h"
#include "decode.h"
#include "listing.h"
#include "output_file.h"
#include "progress.h"
#include "unpack_decoder.h"
#include "unpack_seek.h"

namespace {

using unpack::DecodeStatus;
using unpack_files::DecodeReport;
using unpack_files::Input;

// Turns the command line into an Options, then runs the named files in order through one Program,
// which either decodes or lists them. Program copies the options into the decoder's settings in
// start(), and that must succeed before a file is decoded, because the same decoder and buffers
// serve all of them. For a decode, the file is opened and classified first, then decoded to a
// temporary file, to standard output or to nowhere, and the report decides whether the output is
// committed or discarded. Results are folded into the worst one seen, and closing standard output
// comes last because a late write error can still turn success into failure.
const char usage_text[] =
    "Usage: unpack-files [OPTION]... [FILE]...\n"
    "Decompress .xz files: FILE.xz to FILE and FILE.txz to FILE.tar, every stream\n"
    "of each, removing FILE once its output is complete. Without FILE, or with -,\n"
    "standard input to standard output.\n"
    "\n"
    "  -c, --stdout         write every file's bytes to standard output, in order,\n"
    "                       and keep the files\n"
    "  -k, --keep           keep the input files\n"
    "  -f, --force          overwrite existing output files\n"
    "  -t, --test           decode and verify, write nothing\n"
    "  -l, --list           show each file's streams and blocks, without decoding\n"
    "      --json           with --list: as one JSON document\n"
    "  -T, --threads=N      decode on N threads; 0 (the default): one per CPU\n"
    "  -M, --memlimit=SIZE  the largest dictionary a file may need (64 MiB by\n"
    "                       default), and the most memory for blocks decoded\n"
    "                       ahead; SIZE in bytes, or with K, M, G, KiB, MiB, GiB\n"
    "  -v, --verbose        show progress on standard error\n"
    "  -q, --quiet          give no warnings\n"
    "      --no-checkpoint  ignore FILE.ckpt, the checkpoint index that unpack-seek\n"
    "                       --checkpoint writes (by default one that matches FILE\n"
    "                       lets several threads decode inside its large blocks)\n"
    "  -d, --decompress     accepted and ignored (for tar -I unpack-files)\n"
    "  -V, --version        show the version\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 on success, 1 if any file failed, 2 if there were only\n"
    "warnings. See unpack-files(1).\n";

constexpr uint32_t default_dictionary_cap = 64u << 20;  // as unpack's

// Filled by main while it parses and not changed after. Program holds a reference to it, so it has
// to outlive the Program.
struct Options {
  bool to_stdout = false;
  bool keep = false;
  bool force = false;
  bool test = false;
  bool list = false;
  bool json = false;
  bool verbose = false;
  bool quiet = false;
  bool checkpoints = true;
  uint32_t threads = 0;
  // Giving -M 0 is therefore the same as leaving -M out.
  uint64_t memlimit = 0;  // 0: the defaults
};

// The order of the values matters: worse() compares them, so they must stay listed from best to
// worst.
enum class Result { Done, Warned, Failed };

Result worse(Result a, Result b) { return a > b ? a : b; }

// "unpack-files: NAME: message" (NAME left out when null), control
// characters in NAME shown as \xHH.
void print_error(const char* name, const char* message) {
  // Text still buffered for standard output goes out first, so that a listing and the messages
  // about it keep their order when both streams end in the same place.
  std::fflush(stdout);
  std::fputs("unpack-files: ", stderr);
  if (name != nullptr) {
    unpack_seek_tool::print_name(stderr, name);
    std::fputs(": ", stderr);
  }
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
}

// Exits with status 1 and never returns. It is called only while main still parses options, before
// a Program or a temporary file exists, so there is nothing to undo.
[[noreturn]] void usage_error(const char* message, const char* quoted = nullptr) {
  std::fputs("unpack-files: ", stderr);
  std::fputs(message, stderr);
  if (quoted != nullptr) {
    std::fputs(" '", stderr);
    unpack_seek_tool::print_name(stderr, quoted);
    std::fputc('\'', stderr);
  }
  std::fputs("\nTry 'unpack-files --help'.\n", stderr);
  std::exit(1);
}

// A name as it may be shown on a terminal, for the progress line.
char* shown_name(const char* name) {
  // The text is allocated by open_memstream and the caller frees it. A null return means only that
  // the stream could not be made; the caller then goes without a progress line.
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return nullptr;
  unpack_seek_tool::print_name(out, name);
  // text and size are settled only by a flush or a close, so the stream is closed before text is
  // returned.
  std::fclose(out);
  return text;
}

// Accepts plain decimal digits alone: no sign, no space, no empty text, nothing after the last
// digit. On false, value may hold a partial count and is not to be used.
bool parse_count(const char* text, uint64_t limit, uint64_t& value) {
  value = 0;
  if (*text < '0' || *text > '9') return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Tests before multiplying, so nothing can wrap. With limit 4294967295 and 429496729 read so
    // far, a next digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes; a 6 gives 429496728
    // and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return *text == '\0';
}

// Bytes, or a count with K, M or G, KiB, MiB or GiB (all powers of 1024).
bool parse_size(const char* text, uint64_t& value) {
  // Reads the digits first, then looks up what is left as a unit. "64MiB" gives 64, then a shift
  // of 20, so 67108864.
  value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  static const struct {
    const char* suffix;
    int shift;
  } suffixes[] = {{"", 0},    {"K", 10},  {"k", 10},  {"KiB", 10}, {"M", 20},
                  {"MiB", 20}, {"G", 30}, {"GiB", 30}};
  for (const auto& s : suffixes) {
    // The whole remainder has to equal a suffix, so "64MB" and "64 M" match nothing and are
    // refused, while plain "64" matches the empty suffix with shift 0.
    if (std::strcmp(p, s.suffix) != 0) continue;
    // Refuses a count whose shift would push bits off the top: with G the largest accepted is
    // 17179869183, which is UINT64_MAX >> 30.
    if (value > (UINT64_MAX >> s.shift)) return false;
    value <<= s.shift;
    return true;
  }
  return false;
}

// Ends the program as a closed pipe ends the usual tools: by SIGPIPE, even
// when it was ignored.
[[noreturn]] void end_by_broken_pipe() {
  // The default action and the unblocking must both be in place before raise, or the signal would
  // be ignored or stay pending. _Exit is reached only if raise returns after all, and it does not
  // try to flush the buffered output to the broken pipe again.
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  std::_Exit(1);
}

// Carries what lasts from one file to the next: the settings, the decoder and whether standard
// output was used. start() comes first, then decode() per name or one list(), then close_output().
class Program {
 public:
  // Only the reference is kept, so a temporary must not be passed here.
  explicit Program(const Options& options) : options_(options) {}

  bool start() {
    settings_.threads = options_.threads;
    settings_.dictionary_cap = default_dictionary_cap;
    settings_.memory_budget = 0;
    settings_.checkpoints = options_.checkpoints;
    settings_.quiet = options_.quiet;
    // One SIZE sets two limits. The dictionary cap has 32 bits and is clamped, the budget is not:
    // 8G gives a cap of 4294967295 and a budget of 8589934592. Without a SIZE the cap is 64 MiB
    // and the budget 0, the library's default.
    if (options_.memlimit != 0) {
      settings_.dictionary_cap = options_.memlimit > UINT32_MAX ? UINT32_MAX
                                                                 : static_cast<uint32_t>(options_.memlimit);
      settings_.memory_budget = options_.memlimit;
    }
    return decoding_.start(settings_);
  }

  Result decode(const char* name);
  Result list(const char* const* names, int count);
  // Standard output closed, when it was written: false after a failure.
  bool close_output();

 private:
  Result decode_input(const char* name, const char* shown, const Input& input, const struct stat& st,
                      bool standard_input);

  const Options& options_;
  unpack_files::DecodeSettings settings_{};
  unpack_files::Decoding decoding_;
  // Set once standard output is chosen as the destination, whether or not the decode then
  // succeeds, so close_output() knows that its errors matter.
  bool wrote_stdout_ = false;
};

bool is_standard_input(const char* name) { return std::strcmp(name, "-") == 0; }

// Opens and checks one input, works out where its data starts, and leaves the decoding to
// decode_input(). result starts as Failed, so the branches that only print a message need not set
// it.
Result Program::decode(const char* name) {
  const bool standard_input = is_standard_input(name);
  const char* shown = standard_input ? "(stdin)" : name;
  int fd = STDIN_FILENO;
  if (!standard_input) {
    // Not waiting for a writer on a named pipe; not taking a terminal.
    fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      print_error(shown, std::strerror(errno));
      return Result::Failed;
    }
  }
  struct stat st;
  Result result = Result::Failed;
  // Directories are always refused. Pipes and devices given by name are refused only when a file
  // would be written beside them and the input removed; with -c or -t they are decoded.
  if (fstat(fd, &st) != 0) {
    print_error(shown, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    print_error(shown, "Is a directory");
  } else if (!standard_input && !S_ISREG(st.st_mode) && !options_.to_stdout && !options_.test) {
    print_error(shown, "Not a regular file (use -c to write its bytes to standard output)");
  } else {
    // O_NONBLOCK was wanted for the open alone. Left on, a read from a pipe that is empty for the
    // moment would fail with EAGAIN instead of waiting. Standard input is left alone, as its flags
    // are shared with whoever else holds that open file.
    if (!standard_input) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Input input = {fd, S_ISREG(st.st_mode), 0, 0, standard_input ? nullptr : name};
    // Standard input redirected from a file may already be partly read. With 1000 bytes and an
    // offset of 200, start is 200 and size 800. An offset at or past the end gives size 0, where a
    // plain subtraction would wrap to a huge unsigned number.
    if (input.regular) {
      input.start = lseek(fd, 0, SEEK_CUR);
      if (input.start < 0) input.start = 0;
      input.size = static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(input.start)
                       ? static_cast<uint64_t>(st.st_size - input.start)
                       : 0;
    }
    result = decode_input(name, shown, input, st, standard_input);
  }
  // Standard input was not opened here, so it stays open, and "-" may be named more than once.
  if (!standard_input) close(fd);
  return result;
}

// Picks the destination, decodes, reports at most one error for the decode, then commits or
// discards. The name is needed for the target and for removing the input; shown is for messages
// only.
Result Program::decode_input(const char* name, const char* shown, const Input& input, const struct stat& st,
                             bool standard_input) {
  const bool to_file = !standard_input && !options_.to_stdout && !options_.test;
  char* target = nullptr;
  unpack_files::OutputFile output;
  // -t wins over -c: the descriptor is -1 and nothing is written.
  int output_fd = options_.test ? -1 : STDOUT_FILENO;
  if (to_file) {
    // The returned name is heap memory owned by this function, and each return below this point
    // frees it.
    target = unpack_files::output_name(name);
    if (target == nullptr) {
      print_error(shown, "Not named FILE.xz or FILE.txz (use -c to write to standard output)");
      return Result::Failed;
    }
    struct stat existing;
    // An early check that spares decoding a whole file in vain; commit() decides for good, since a
    // file can still appear meanwhile. lstat does not follow links, so a dangling symbolic link
    // also counts as existing.
    if (!options_.force && lstat(target, &existing) == 0) {
      print_error(target, "File exists (use -f to overwrite)");
      std::free(target);
      return Result::Failed;
    }
    // Opens a temporary file in the target's own directory, so that the later rename stays within
    // one file system. The target itself is not touched yet.
    if (!output.create(target)) {
      print_error(target, std::strerror(errno));
      std::free(target);
      return Result::Failed;
    }
    output_fd = output.fd();
  }
  if (output_fd == STDOUT_FILENO) wrote_stdout_ = true;

  // Without -v, or when the name cannot be built, progress_name is null and the decoder gets no
  // Progress. The name is freed only after finish().
  char* progress_name = options_.verbose ? shown_name(shown) : nullptr;
  unpack_files::Progress progress;
  if (progress_name != nullptr) progress.start(progress_name, input.size);
  const DecodeReport report = decoding_.run(input, output_fd, progress_name != nullptr ? &progress : nullptr);
  const bool decoded = report.status == DecodeStatus::StreamEnd && report.read_error == 0 && report.write_error == 0;
  if (progress_name != nullptr) progress.finish(report.consumed, report.produced, decoded);
  std::free(progress_name);

  Result result = Result::Done;
  char message[256];
  // The order matters. A read or write failure also leaves the status short of StreamEnd, so these
  // are handled first, and describe_failure() sees only what the decoder itself reported. EPIPE on
  // standard output ends the program without a message.
  if (report.write_error == EPIPE && output_fd == STDOUT_FILENO) {
    end_by_broken_pipe();
  } else if (report.write_error != 0) {
    std::snprintf(message, sizeof message, "Write error: %s", std::strerror(report.write_error));
    print_error(to_file ? target : "(stdout)", message);
    result = Result::Failed;
  } else if (report.read_error != 0) {
    std::snprintf(message, sizeof message, "Read error: %s", std::strerror(report.read_error));
    print_error(shown, message);
    result = Result::Failed;
  } else if (report.status != DecodeStatus::StreamEnd) {
    unpack_files::describe_failure(input, report, settings_, message, sizeof message);
    print_error(shown, message);
    result = Result::Failed;
  }
  // With -q a warning does not count at all: the exit status is then 0, not 2. worse() keeps an
  // earlier Failed from being lowered to Warned.
  if (report.warned && !options_.quiet) result = worse(result, Result::Warned);
  if (report.unverified && !options_.quiet) {
    print_error(shown, unpack::status_string(DecodeStatus::UnsupportedCheck));
    result = worse(result, Result::Warned);
  }

  if (to_file) {
    // Only Failed discards the output; a Warned one is still put in place. When commit() fails it
    // has already removed the temporary file and set errno to the cause, so no discard() follows
    // it.
    if (result == Result::Failed) {
      output.discard();
    } else if (!output.commit(st, options_.force, !options_.keep)) {
      // An existing file that appeared while decoding is not replaced.
      print_error(target, errno == EEXIST ? "File exists (use -f to overwrite)" : std::strerror(errno));
      result = Result::Failed;
    } else if (!options_.keep && unlink(name) != 0) {
      // The output is complete and in place by now, so an input that cannot be unlinked is a
      // warning, not a failure. Unless -k was given, commit() has synced the output to disk before
      // this removal was tried.
      std::snprintf(message, sizeof message, "Cannot remove the input: %s", std::strerror(errno));
      if (!options_.quiet) {
        print_error(shown, message);
        result = worse(result, Result::Warned);
      }
    }
  }
  std::free(target);
  return result;
}

// Shows the files one after another and goes on after a failure. problem stays null as long as the
// current file is fine; once set, it holds the message for it and makes the result Failed.
Result Program::list(const char* const* names, int count) {
  Result result = Result::Done;
  bool listed = false;
  // The brackets and commas are written here, the entries by the print functions, so two files
  // give {"files":[A,B]}.
  if (options_.json) std::fputs("{\"files\":[", stdout);
  for (int i = 0; i < count; ++i) {
    const bool standard_input = is_standard_input(names[i]);
    const char* shown = standard_input ? "(stdin)" : names[i];
    // Goes by position, not by success, because a file that cannot be opened gets an entry too.
    if (options_.json && i != 0) std::fputc(',', stdout);
    const int fd = standard_input ? STDIN_FILENO : open(names[i], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char* problem = nullptr;
    struct stat st;
    // fstat is not tried on a failed open, so errno is still that of the failing call, and st is
    // looked at only once it has been filled.
    if (fd < 0 || fstat(fd, &st) != 0) {
      problem = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
      problem = "Is a directory";
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      problem = "Not a regular file: a pipe, a terminal or a socket cannot be listed";
    }
    DecodeStatus status = DecodeStatus::Ok;
    unpack::SeekReader* reader = nullptr;
    if (problem == nullptr) {
      unpack::SeekOptions seek = {};
      seek.dictionary_cap = settings_.dictionary_cap;
      status = unpack::SeekReader::open_fd(fd, seek, &reader);
      if (reader == nullptr) problem = unpack_seek_tool::status_message(status);
    }
    // The index is looked for by the input's name, so standard input has none to offer. One that
    // exists but goes unused is a warning, unless -q is given.
    if (reader != nullptr && options_.checkpoints && !standard_input &&
        unpack_seek_tool::use_index_beside("unpack-files", names[i], *reader, options_.quiet) ==
            unpack_seek_tool::IndexBeside::NotUsed &&
        !options_.quiet) {
      result = worse(result, Result::Warned);
    }
    if (reader != nullptr) {
      // A blank line between tables, counted by files listed and not by position, so a failed
      // first file leaves no empty line at the top.
      if (!options_.json && listed) std::fputc('\n', stdout);
      status = options_.json ? unpack_seek_tool::print_json(stdout, shown, *reader)
                             : unpack_seek_tool::print_table(stdout, shown, *reader);
      listed = true;
      unpack::SeekReader::close(reader);
      // A file that opened can still fail while it is printed, so the status is checked a second
      // time.
      if (status != DecodeStatus::Ok) problem = unpack_seek_tool::status_message(status);
    } else if (options_.json) {
      unpack_seek_tool::print_json_failure(stdout, shown, problem);
    }
    // The reader works on this descriptor, so the descriptor is closed only after the reader.
    if (fd >= 0 && !standard_input) close(fd);
    if (problem != nullptr) {
      print_error(shown, problem);
      result = Result::Failed;
    }
  }
  if (options_.json) std::fputs("]}\n", stdout);
  wrote_stdout_ = true;
  return result;
}

// A full disk may show only when buffered text is flushed or the descriptor is closed, so success
// is claimed only after both. When standard output was not used, its state does not matter and is
// not checked.
bool Program::close_output() {
  if (!wrote_stdout_) return true;
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (failed && errno == EPIPE) end_by_broken_pipe();
  // close is tried only after a clean flush, so errno still belongs to the step that failed.
  if (failed || close(STDOUT_FILENO) != 0) {
    if (errno == EPIPE) end_by_broken_pipe();
    char message[256];
    std::snprintf(message, sizeof message, "Write error: %s", std::strerror(errno));
    print_error("(stdout)", message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Values from 256 up cannot collide with the letters that getopt_long returns for short options.
  enum { option_json = 256, option_no_checkpoint };
  static const struct option long_options[] = {
      {"stdout", no_argument, nullptr, 'c'},     {"to-stdout", no_argument, nullptr, 'c'},
      {"keep", no_argument, nullptr, 'k'},       {"force", no_argument, nullptr, 'f'},
      {"test", no_argument, nullptr, 't'},       {"list", no_argument, nullptr, 'l'},
      {"json", no_argument, nullptr, option_json}, {"threads", required_argument, nullptr, 'T'},
      {"memlimit", required_argument, nullptr, 'M'}, {"verbose", no_argument, nullptr, 'v'},
      {"no-checkpoint", no_argument, nullptr, option_no_checkpoint},
      {"quiet", no_argument, nullptr, 'q'},      {"decompress", no_argument, nullptr, 'd'},
      {"uncompress", no_argument, nullptr, 'd'}, {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;  // the messages below instead of getopt's
  for (;;) {
    // Within a cluster of short options optind does not move until its last letter: for -xk, the
    // unknown x leaves optind at 1, and argv[optind - 1] would be the program's name. The earlier
    // index then finds the right argument.
    const int previous = optind;
    // The leading colon makes a missing value come back as ':' and not as '?', so it gets its own
    // message.
    const int c = getopt_long(argc, argv, ":cdfhklqtvVT:M:", long_options, nullptr);
    if (c == -1) break;
    uint64_t value = 0;
    switch (c) {
      case 'c': options.to_stdout = true; break;
      case 'd': break;
      case 'f': options.force = true; break;
      case 'k': options.keep = true; break;
      case 'l': options.list = true; break;
      case 'q': options.quiet = true; break;
      case 't': options.test = true; break;
      case 'v': options.verbose = true; break;
      case option_json: options.json = true; break;
      case option_no_checkpoint: options.checkpoints = false; break;
      case 'T':
        if (!parse_count(optarg, UINT32_MAX, value)) usage_error("invalid number of threads", optarg);
        // The cast loses nothing, since parse_count() was given UINT32_MAX as its limit.
        options.threads = static_cast<uint32_t>(value);
        break;
      case 'M':
        if (!parse_size(optarg, value)) usage_error("invalid size", optarg);
        options.memlimit = value;
        break;
      case 'h':
        std::fputs(usage_text, stdout);
        // Help that could not be written counts as a failure. Options after -h or -V are not
        // looked at.
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
      case 'V':
        std::printf("unpack-files (unpack) %s\n", unpack::version());
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
      case ':':
        // usage_error() does not return, so control cannot fall into the default case.
        usage_error("missing value for", argv[optind - 1]);
      default: {
        // The option as written: a long one is the whole argument; a short
        // one, the letter.
        const char* bad = argv[optind - 1 < previous ? previous : optind - 1];
        // optopt is also set when a long option that takes no value is given one, as in --keep=x,
        // so the "--" test is needed to show that argument whole.
        if (optopt != 0 && std::strncmp(bad, "--", 2) != 0) {
          char letter[3] = {'-', static_cast<char>(optopt), '\0'};
          usage_error("unknown option", letter);
        }
        usage_error("unknown option", bad);
      }
    }
  }
  // Checked after the loop, so --json may come before or after --list.
  if (options.json && !options.list) usage_error("--json goes with --list");
  const char* const standard_input[] = {"-"};
  const char* const* names = optind < argc ? argv + optind : standard_input;
  const int count = optind < argc ? argc - optind : 1;

  // Compressed data from a terminal is someone's mistake: say so at once.
  for (int i = 0; i < count; ++i) {
    // All names are checked before the first is decoded, so a "-" at the end of the list stops the
    // run while the files are still untouched. This holds for --list too.
    if (is_standard_input(names[i]) && isatty(STDIN_FILENO)) {
      print_error(nullptr, "Compressed data cannot be read from a terminal");
      return 1;
    }
  }

  Program program(options);
  if (!program.start()) {
    print_error(nullptr, "Memory allocation failed");
    return 1;
  }
  Result result = Result::Done;
  if (options.list) {
    result = program.list(names, count);
  } else {
    // Must come before the first decode(), which may create a temporary file. Listing creates none
    // and keeps the default signal actions.
    unpack_files::install_signal_cleanup();
    // decode() runs for each name whatever result already holds, so one failure does not skip the
    // rest.
    for (int i = 0; i < count; ++i) result = worse(result, program.decode(names[i]));
  }
  // Has to follow all output. A failure here overrides even a result that was only Done or Warned.
  if (!program.close_output()) result = Result::Failed;
  return result == Result::Failed ? 1 : result == Result::Warned ? 2 : 0;
}
