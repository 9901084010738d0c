// End-to-end tests of unpack-seek: the real binary runs, and its standard
// output, standard error and exit status are compared exactly. The files are
// the sample files of tests/data (fixed bytes, so the listings are written
// out here in full), concatenated and damaged as each test needs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"
#include "program_run.h"
#include "support/hostile_seek.h"
#include "unpack_decoder.h"

namespace unpack {
namespace {

using Bytes = std::vector<uint8_t>;

// This path and data_dir are fixed at compile time through macros; no argument or environment
// variable of the test program changes them.
const std::string seek_path = std::string(UNPACK_BIN_DIR) + "/unpack-seek";
const std::string data_dir = UNPACK_TEST_DATA_DIR;

using testing_support::read_file;
using testing_support::write_file;

using Outcome = testing_support::Ran;

// Runs unpack-seek with `args` in folder `dir`, standard input from
// `input_fd` (/dev/null when -1), standard output to `output` (read back
// when empty).
Outcome run_seek(const std::vector<std::string>& args, const std::string& dir, int input_fd = -1,
                 const std::string& output = "") {
  // Relative file names in `args` depend on the child running in `dir`, which is why the tests can
  // pass plain names such as "two.xz" and expect those same names in the messages.
  testing_support::Program program = testing_support::program_in(dir, seek_path, "unpack-seek", args);
  program.input_fd = input_fd;
  // With an empty `output`, output_fd keeps its default and the program's output comes back in the
  // Outcome. Tests that pass "/dev/full" therefore check only standard error and the exit status.
  // O_CREAT lets the path be a new file, and needs the mode argument.
  if (!output.empty()) program.output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const Outcome outcome = testing_support::run_program(program);
  // Only the descriptor opened here is closed. `input_fd` stays with the caller, who closes it
  // after the run, as Ranges does.
  if (program.output_fd >= 0) close(program.output_fd);
  return outcome;
}

// Gives each test its own temporary folder holding two.xz, plus the pieces it was made from.
// GoogleTest builds a new fixture object for each test, so a test may add or damage files without
// affecting another.
class CliSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/unpack_seek_cli_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    blocks_ = read_file(data_dir + "/hostname-control-blocks.tar.xz");
    one_ = read_file(data_dir + "/python-testtar.tar.xz");
    // Each tar is 10240 bytes, so contents_ is 20480 bytes long and an index into it equals an
    // offset given to the program. In two.xz the first stream takes 836 bytes, and the four zero
    // bytes after it put the second at 840. Stream Padding must be a multiple of four bytes, so
    // another count would make the file invalid.
    contents_ = read_file(data_dir + "/hostname-control.tar") + read_file(data_dir + "/python-testtar.tar");
    // Two streams: the four-block sample, Stream Padding, the one-block one.
    write_file(dir_ + "/two.xz", blocks_ + std::string(4, '\0') + one_);
  }
  void TearDown() override {
    // The single quotes are enough because the folder name is the fixed pattern with letters and
    // digits filled in by mkdtemp. The whole folder goes, including the FIFO and oddly named files
    // that tests create.
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  Outcome run(const std::vector<std::string>& args, int input_fd = -1, const std::string& output = "") {
    return run_seek(args, dir_, input_fd, output);
  }
  std::string dir_;
  // The compressed four-block stream, also the starting point for the damaged files. On its own it
  // decodes to the first 10240 bytes of contents_, so the same offsets serve for both.
  std::string blocks_;
  std::string one_;
  std::string contents_;
};

// Compared byte for byte with the output of --help, so a change to the program's help text has to
// be made here too.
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

// Streams and blocks numbered from 1; every offset in the file and, for
// blocks, in their stream too.
const char two_table[] =
    "two.xz\n"
    "  Streams:\n"
    "    Stream  File offset  Compressed  Uncomp. file offset  Uncompressed  Ratio  Padding  Blocks  Check\n"
    "         1            0         836                    0         10240  0.082        4       4  CRC64\n"
    "         2          840         172                10240         10240  0.017        0       1  CRC64\n"
    "  Blocks:\n"
    "    Stream  Block  Stream offset  File offset  Uncomp. stream offset  Uncomp. file offset  Compressed  "
    "Uncompressed  Ratio  Filters\n"
    "         1      1             12           12                      0                    0         644  "
    "        3000  0.215  LZMA2 256 KiB\n"
    "         1      2            656          656                   3000                 3000          49  "
    "        3000  0.016  LZMA2 256 KiB\n"
    "         1      3            708          708                   6000                 6000          49  "
    "        3000  0.016  LZMA2 256 KiB\n"
    "         1      4            760          760                   9000                 9000          41  "
    "        1240  0.033  LZMA2 256 KiB\n"
    "         2      5             12          852                      0                10240         136  "
    "       10240  0.013  LZMA2 8 MiB\n"
    "  Total: 2 streams, 5 blocks, 1012 bytes compressed, 20480 bytes uncompressed, ratio 0.049\n";

// Holds the same layout as two_table, with sizes in plain bytes. unpadded_size leaves out the
// padding that aligns blocks to four bytes, so offsets advance by the rounded size: block 2 starts
// at 656 with 49 bytes, which round to 52, so block 3 starts at 708. Block 4 likewise takes 44
// bytes for its 41, from 760 to 804, where the Index begins. Block numbers run on across streams,
// so the second stream's only block is number 5.
const char two_json[] =
    "{\"files\":[{\"file\":\"two.xz\",\"compressed_size\":1012,\"uncompressed_size\":20480,\"streams\":["
    "{\"number\":1,\"file_offset\":0,\"compressed_size\":836,\"uncompressed_file_offset\":0,"
    "\"uncompressed_size\":10240,\"check\":\"CRC64\",\"padding\":4,\"blocks\":["
    "{\"number\":1,\"stream_offset\":12,\"file_offset\":12,\"uncompressed_stream_offset\":0,"
    "\"uncompressed_file_offset\":0,\"unpadded_size\":644,\"uncompressed_size\":3000,\"header_size\":16,"
    "\"filters\":[\"LZMA2\"],\"dictionary_size\":262144},"
    "{\"number\":2,\"stream_offset\":656,\"file_offset\":656,\"uncompressed_stream_offset\":3000,"
    "\"uncompressed_file_offset\":3000,\"unpadded_size\":49,\"uncompressed_size\":3000,\"header_size\":12,"
    "\"filters\":[\"LZMA2\"],\"dictionary_size\":262144},"
    "{\"number\":3,\"stream_offset\":708,\"file_offset\":708,\"uncompressed_stream_offset\":6000,"
    "\"uncompressed_file_offset\":6000,\"unpadded_size\":49,\"uncompressed_size\":3000,\"header_size\":12,"
    "\"filters\":[\"LZMA2\"],\"dictionary_size\":262144},"
    "{\"number\":4,\"stream_offset\":760,\"file_offset\":760,\"uncompressed_stream_offset\":9000,"
    "\"uncompressed_file_offset\":9000,\"unpadded_size\":41,\"uncompressed_size\":1240,\"header_size\":12,"
    "\"filters\":[\"LZMA2\"],\"dictionary_size\":262144}]},"
    "{\"number\":2,\"file_offset\":840,\"compressed_size\":172,\"uncompressed_file_offset\":10240,"
    "\"uncompressed_size\":10240,\"check\":\"CRC64\",\"padding\":0,\"blocks\":["
    "{\"number\":5,\"stream_offset\":12,\"file_offset\":852,\"uncompressed_stream_offset\":0,"
    "\"uncompressed_file_offset\":10240,\"unpadded_size\":136,\"uncompressed_size\":10240,\"header_size\":12,"
    "\"filters\":[\"LZMA2\"],\"dictionary_size\":8388608}]}]}]}\n";

TEST_F(CliSeekTest, HelpAndVersion) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  r = run({"--version"});
  // The version comes from the build's macro, so a new version number needs no edit here.
  EXPECT_EQ(r.out, std::string("unpack-seek (unpack) ") + UNPACK_VERSION_STRING + "\n");
  EXPECT_EQ(r.exit_status, 0);
}

// Ranges of the two streams' decoded bytes, across every boundary, and past
// the end.
TEST_F(CliSeekTest, Ranges) {
  // Byte 2999 is the last of block 1, so "2999 2" takes one byte from each of two blocks, and
  // "10230 20" takes ten from each stream. "20470 1000" is cut to the ten bytes that are left. An
  // offset at or past 20480 is no error: it gives empty output and status 0. In the last row
  // offset plus length exceeds 64 bits, so a sum that wrapped around would show up as a wrong
  // range.
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"two.xz"}, contents_},
      {{"two.xz", "0"}, contents_},
      {{"two.xz", "2999", "2"}, contents_.substr(2999, 2)},
      {{"two.xz", "10230", "20"}, contents_.substr(10230, 20)},
      {{"two.xz", "10240"}, contents_.substr(10240)},
      {{"two.xz", "20470", "1000"}, contents_.substr(20470)},
      {{"two.xz", "20480"}, ""},
      {{"two.xz", "99999999999", "5"}, ""},
      {{"two.xz", "5", "0"}, ""},
      {{"--", "two.xz", "18446744073709551615", "18446744073709551615"}, ""},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 20 KB of tar data; the
    // last argument identifies the case.
    EXPECT_TRUE(r.out == c.expected) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
    EXPECT_EQ(r.exit_status, 0) << c.args.back();
  }
  // Standard input, when it is a file.
  const int fd = open((dir_ + "/two.xz").c_str(), O_RDONLY);
  // The range runs from 10000 to 10499 and so crosses from the first stream into the second at
  // 10240.
  const Outcome r = run({"-", "10000", "500"}, fd);
  close(fd);
  EXPECT_TRUE(r.out == contents_.substr(10000, 500));
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(CliSeekTest, ListTableAndJson) {
  Outcome r = run({"--list", "two.xz"});
  EXPECT_EQ(r.out, two_table);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  // --json comes before --list here and after it below: the order of the two options must not
  // matter.
  r = run({"--json", "--list", "two.xz"});
  EXPECT_EQ(r.out, two_json);
  EXPECT_EQ(r.exit_status, 0);
  // Several files, one of them missing: the others are listed.
  r = run({"--list", "two.xz", "missing.xz", "two.xz"});
  // Tables are separated by one empty line, and the missing file leaves no trace on standard
  // output, only its message and the exit status.
  EXPECT_EQ(r.out, std::string(two_table) + "\n" + two_table);
  EXPECT_EQ(r.err, "unpack-seek: missing.xz: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);
  r = run({"--list", "--json", "missing.xz", "two.xz"});
  // The first ten characters of two_json are {"files":[ and substr(10) drops them, so the failed
  // file's entry can be put in front of the unchanged rest. In JSON the error is part of the
  // document, which stays complete although the exit status is 1.
  EXPECT_EQ(r.out, "{\"files\":[{\"file\":\"missing.xz\",\"error\":\"No such file or directory\"}," +
                       std::string(two_json).substr(10));
  EXPECT_EQ(r.exit_status, 1);
}

// File names, whatever their bytes, are never more than text: control
// characters are shown escaped on the terminal, and JSON strings stay valid.
TEST_F(CliSeekTest, HostileFileNames) {
  // Mixes a quote, a backslash, a newline, a terminal escape sequence, the byte 0xFF (never valid
  // in UTF-8), a valid two-byte UTF-8 character, and printf directives that would do harm if the
  // name were used as a format string.
  const std::string name = "a\"b\\c\n\x1b[31m\xff\xc3\xa9%s%n-.xz";
  write_file(dir_ + "/" + name, blocks_);
  Outcome r = run({"--list", "--json", name});
  // JSON escapes the quote, the backslash and the control characters, and puts U+FFFD in place of
  // 0xFF, since a JSON text must be valid Unicode. The valid two-byte character passes unchanged.
  const std::string json_name = "{\"files\":[{\"file\":\"a\\\"b\\\\c\\u000a\\u001b[31m\\ufffd\xc3\xa9%s%n-.xz\",";
  EXPECT_EQ(r.out.substr(0, json_name.size()), json_name);
  EXPECT_EQ(r.exit_status, 0);
  r = run({"--list", name});
  // The table escapes only the control characters. Quote, backslash and the byte 0xFF appear as
  // they are, unlike in JSON.
  const std::string shown = "a\"b\\c\\x0A\\x1B[31m\xff\xc3\xa9%s%n-.xz\n  Streams:\n";
  EXPECT_EQ(r.out.substr(0, shown.size()), shown);
  // Error messages must escape names the same way as the table does.
  r = run({name + ".missing", "0"});
  EXPECT_EQ(r.err, "unpack-seek: a\"b\\c\\x0A\\x1B[31m\xff\xc3\xa9%s%n-.xz.missing: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);
  // A name that begins with "-" after "--".
  write_file(dir_ + "/-x.xz", blocks_);
  r = run({"--", "-x.xz", "9000", "5"});
  EXPECT_EQ(r.out, contents_.substr(9000, 5));
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(CliSeekTest, Errors) {
  write_file(dir_ + "/text", "hello, this is not compressed\n");
  std::string footer = blocks_;
  // The last byte belongs to the Stream Footer's magic. The Stream Header is still intact, so the
  // file counts as a corrupt .xz file and not, like "text", as something else.
  footer[footer.size() - 1] ^= 1;
  write_file(dir_ + "/footer.xz", footer);
  mkdir((dir_ + "/folder").c_str(), 0700);
  // Command line mistakes add a second line that points to --help; faults of a file do not. "-1"
  // is taken for an option, not a negative offset, and an empty number is refused instead of read
  // as 0. 18446744073709551616 is 2^64, one more than the largest value, which Ranges shows to be
  // accepted.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"missing.xz", "0"}, "unpack-seek: missing.xz: No such file or directory\n"},
      {{"folder", "0"}, "unpack-seek: folder: Is a directory\n"},
      {{"text", "0"}, "unpack-seek: text: Not a .xz file\n"},
      {{"footer.xz", "0"}, "unpack-seek: footer.xz: File is corrupt\n"},
      {{"--list", "footer.xz"}, "unpack-seek: footer.xz: File is corrupt\n"},
      {{"--bogus"}, "unpack-seek: unknown option '--bogus'\nTry 'unpack-seek --help'.\n"},
      {{"--json", "two.xz", "0"}, "unpack-seek: --json goes with --list\nTry 'unpack-seek --help'.\n"},
      {{"--list"}, "unpack-seek: --list needs at least one FILE\nTry 'unpack-seek --help'.\n"},
      {{}, "unpack-seek: expected FILE [OFFSET [LENGTH]], or --list FILE...\nTry 'unpack-seek --help'.\n"},
      {{"two.xz", "1", "2", "3"},
       "unpack-seek: expected FILE [OFFSET [LENGTH]], or --list FILE...\nTry 'unpack-seek --help'.\n"},
      {{"two.xz", "-1"}, "unpack-seek: unknown option '-1'\nTry 'unpack-seek --help'.\n"},
      {{"two.xz", "12x"}, "unpack-seek: invalid OFFSET '12x'\nTry 'unpack-seek --help'.\n"},
      {{"two.xz", ""}, "unpack-seek: invalid OFFSET ''\nTry 'unpack-seek --help'.\n"},
      {{"two.xz", "0", ""}, "unpack-seek: invalid LENGTH ''\nTry 'unpack-seek --help'.\n"},
      {{"--salvage"}, "unpack-seek: --salvage needs exactly one FILE\nTry 'unpack-seek --help'.\n"},
      {{"--salvage", "two.xz", "two.xz"}, "unpack-seek: --salvage needs exactly one FILE\nTry 'unpack-seek --help'.\n"},
      {{"--salvage", "--list", "two.xz"},
       "unpack-seek: --list and --salvage do not go together\nTry 'unpack-seek --help'.\n"},
      {{"--unverified", "--list", "two.xz"}, "unpack-seek: --unverified goes with a range\nTry 'unpack-seek --help'.\n"},
      {{"--salvage", "missing.xz"}, "unpack-seek: missing.xz: No such file or directory\n"},
      {{"--salvage", "text"}, "unpack-seek: text: Not a .xz file\n"},
      {{"two.xz", "0", "18446744073709551616"},
       "unpack-seek: invalid LENGTH '18446744073709551616'\nTry 'unpack-seek --help'.\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    // One case has no arguments at all, where args[0] would be undefined behaviour.
    const std::string what = c.args.empty() ? "(no argument)" : c.args[0];
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.exit_status, 1) << what;
  }
  // A pipe, at once and without waiting for anyone to write into it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end stays open in this process, so a program that tried to read would wait forever
  // instead of seeing the end of input.
  Outcome r = run({"-", "0"}, fds[0]);
  EXPECT_EQ(r.err, "unpack-seek: -: Not a regular file: a pipe, a terminal or a socket cannot be read at random\n");
  EXPECT_EQ(r.exit_status, 1);
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so this
  // run ends only if the program avoids such a wait.
  r = run({"fifo", "0"});
  EXPECT_EQ(r.err, "unpack-seek: fifo: Not a regular file: a pipe, a terminal or a socket cannot be read at random\n");
  EXPECT_EQ(r.exit_status, 1);
  // Standard output that cannot be written.
  r = run({"two.xz", "0"}, -1, "/dev/full");
  EXPECT_EQ(r.err, "unpack-seek: (stdout): Write error\n");
  EXPECT_EQ(r.exit_status, 1);
  r = run({"--list", "two.xz"}, -1, "/dev/full");
  EXPECT_EQ(r.err, "unpack-seek: (stdout): Write error\n");
  EXPECT_EQ(r.exit_status, 1);
}

// A damaged block: a range through it writes what comes before it, then
// fails; ranges elsewhere work; the listing says which header is damaged;
// salvage writes every other block at its place, the damaged one as zeros.
TEST_F(CliSeekTest, DamagedBlock) {
  std::string damaged = blocks_;
  // Block 2 starts at 656 and its header is 12 bytes long, so this byte lies within 656 to 667.
  // The Index is untouched and still gives the block's place and size.
  damaged[656 + 5] ^= 1;  // inside block 2's header (its CRC32 no longer matches)
  write_file(dir_ + "/damaged.xz", damaged);
  Outcome r = run({"damaged.xz", "2000", "2000"});
  // Block 1 supplies bytes 2000 to 2999. Nothing of block 2 is written, as its header fails before
  // any data is decoded.
  EXPECT_EQ(r.out, contents_.substr(2000, 1000));
  EXPECT_EQ(r.err, "unpack-seek: damaged.xz: File is corrupt\n");
  EXPECT_EQ(r.exit_status, 1);
  r = run({"--salvage", "damaged.xz"});
  // The Index still says that block 2 holds 3000 bytes, so as many zeros keep blocks 3 and 4 at
  // their offsets. The file range in the message ends at 707 because it includes the padding: 656
  // + 52 - 1.
  EXPECT_TRUE(r.out == contents_.substr(0, 3000) + std::string(3000, '\0') + contents_.substr(6000, 4240));
  EXPECT_EQ(r.err,
            "unpack-seek: damaged.xz: bytes 3000 to 5999 lost (written as zeros); file bytes 656 to 707: "
            "File is corrupt\n"
            "unpack-seek: damaged.xz: 1 damaged range, 3000 bytes lost\n");
  EXPECT_EQ(r.exit_status, 1);
  // Its Index gone too: the blocks are found by their headers, and the
  // damaged one, whose header is lost, has no known size.
  write_file(dir_ + "/cut.xz", damaged.substr(0, 804));  // cut where the Index begins
  r = run({"--salvage", "cut.xz"});
  // With no known size there are no zeros to write, so blocks 3 and 4 follow block 1 directly.
  // Offsets in the messages count the output as written: 3000 + 4240 = 7240 is where the second
  // loss, the missing Index at file byte 804, is reported. Neither loss has a size, hence "0 bytes
  // lost and more of unknown size".
  EXPECT_TRUE(r.out == contents_.substr(0, 3000) + contents_.substr(6000, 4240));
  EXPECT_EQ(r.err,
            "unpack-seek: cut.xz: the index cannot be used (File is corrupt): blocks found by their headers\n"
            "unpack-seek: cut.xz: bytes from 3000 lost, size unknown; file bytes 656 to 707: File is corrupt\n"
            "unpack-seek: cut.xz: bytes from 7240 lost, size unknown; file byte 804: File is corrupt\n"
            "unpack-seek: cut.xz: 2 damaged ranges, 0 bytes lost and more of unknown size\n");
  EXPECT_EQ(r.exit_status, 1);
  r = run({"--salvage", "two.xz"});
  EXPECT_TRUE(r.out == contents_);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  r = run({"--salvage", "two.xz"}, -1, "/dev/full");
  EXPECT_EQ(r.err, "unpack-seek: (stdout): Write error\n");
  EXPECT_EQ(r.exit_status, 1);
  // Starts right after the damaged block and succeeds, which shows that blocks outside the range
  // are not checked.
  r = run({"damaged.xz", "6000"});
  EXPECT_EQ(r.out, contents_.substr(6000, 4240));
  EXPECT_EQ(r.exit_status, 0);
  r = run({"--list", "damaged.xz"});
  // The row's offsets and sizes come from the Index, so only the filters, which are stored in the
  // block's header, give way to the error. The block still counts in the total, but the exit
  // status is 1.
  EXPECT_NE(r.out.find("         1      2            656          656                   3000                 3000  "
                       "        49          3000  0.016  (header: File is corrupt)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Total: 1 stream, 4 blocks"), std::string::npos);
  EXPECT_EQ(r.err, "unpack-seek: damaged.xz: File is corrupt\n");
  EXPECT_EQ(r.exit_status, 1);
}

// The hostile seek table's files, read whole (in 1 MiB pieces) and by the
// ranges of the table: the program writes exactly the bytes the library
// gives, exits 0 only when the read succeeded (verified by default, and
// with --unverified as decoded), and warns when a check cannot be
// verified.
TEST_F(CliSeekTest, HostileSeekTable) {
  for (const writer::HostileSeekFile& row : writer::hostile_seek_files()) {
    write_file(dir_ + "/" + row.name, std::string(row.file.begin(), row.file.end()));
    // A check that cannot be verified is only a warning: the exit status below depends on the
    // read's status alone.
    const std::string warning =
        row.checks_verified ? "" : "unpack-seek: " + row.name + ": Unsupported check; not verifying file integrity\n";
    for (const writer::HostileRead& read : row.reads) {
      // Each range runs in both modes, and the table holds separate bytes and status for each,
      // because without verification a read can write data before the fault is found.
      for (bool verified : {true, false}) {
        std::vector<std::string> args = {row.name, std::to_string(read.offset), std::to_string(read.length)};
        if (!verified) args.insert(args.begin(), "--unverified");
        const Outcome r = run(args);
        const std::vector<uint8_t>& bytes = verified ? read.bytes : read.unverified_bytes;
        const DecodeStatus status = verified ? read.status : read.unverified_status;
        // Offset and length are taken from the end of `args`, since --unverified, when present,
        // shifts the positions from the front.
        const std::string what = row.name + " " + args[args.size() - 2] + " " + args.back() +
                                 (verified ? "" : ", unverified");
        EXPECT_TRUE(r.out == std::string(bytes.begin(), bytes.end())) << what;
        EXPECT_EQ(r.exit_status, status == DecodeStatus::Ok ? 0 : 1) << what;
        const std::string message = status == DecodeStatus::Ok ? ""
                                    : "unpack-seek: " + row.name + ": " + status_string(status) + "\n";
        // The warning is expected before any error message, and only when the offset is below the
        // row's size; a read that starts at or past the end must not warn.
        EXPECT_EQ(r.err, (read.offset < row.size ? warning : "") + message) << what;
      }
    }
  }
}

}  // namespace
}  // namespace unpack
