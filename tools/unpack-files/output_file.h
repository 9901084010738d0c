// unpack-files: where a file decodes to, and how the output gets there
// without losing anything: a temporary file beside the target, renamed into
// place only once complete, and removed on any failure or on SIGINT,
// SIGTERM or SIGHUP.
#ifndef UNPACK_FILES_OUTPUT_FILE_H
#define UNPACK_FILES_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstddef>

namespace unpack_files {

// The output name of `input`: without its .xz suffix, or with .txz made
// .tar, in memory from malloc (the caller frees it). Null when the name
// has neither suffix, or nothing before it.
char* output_name(const char* input);

// Installs the handlers that remove the temporary file on SIGINT, SIGTERM
// and SIGHUP, then end the program by the same signal (signals that were
// ignored when the program started stay ignored).
void install_signal_cleanup();

// The output being written: a temporary file in the target's directory,
// made with mode 0600 and without following or replacing anything.
class OutputFile {
 public:
  // Creates the temporary file for `target`; false with errno set.
  bool create(const char* target);
  int fd() const { return fd_; }
  // Gives the file the input's mode, timestamps and, where allowed, owner
  // (group and set-ID bits only where the owner could be kept), makes it
  // durable when asked (before the input is removed), closes it and renames
  // it to the target: over an existing file only with `replace`. False with
  // errno set (EEXIST: the target exists); the temporary file is removed.
  bool commit(const struct stat& input, bool replace, bool durable);
  // Closes and removes the temporary file. Nothing when there is none.
  void discard();

 private:
  int fd_ = -1;
  char* target_ = nullptr;
};

}  // namespace unpack_files

#endif
