// Checkpoint indexes in the programs: FILE.ckpt beside FILE, put to use by
// a reader when it matches (unpack-seek's ranges and --list, unpack-files),
// and built by unpack-seek --checkpoint.
#ifndef UNPACK_SEEK_TOOL_CHECKPOINTS_H
#define UNPACK_SEEK_TOOL_CHECKPOINTS_H

#include <cstdint>

#include "unpack_seek.h"

namespace unpack_seek_tool {

// FILE.ckpt, in memory from malloc (null when it runs out).
char* index_path_of(const char* name);

// Whether FILE.ckpt exists beside FILE (never for standard input, "-").
bool has_index_beside(const char* name);

// What use_index_beside found.
enum class IndexBeside { None, Used, NotUsed };

// Puts FILE.ckpt to use for the reader of FILE when it exists and matches;
// a warning "PROGRAM: FILE.ckpt: warning: ...; not used" on standard error
// when it exists and does not (unless quiet). Nothing for standard input
// ("-").
IndexBeside use_index_beside(const char* program, const char* name, unpack::SeekReader& reader,
                             bool quiet = false);

// After reading: a warning when blocks were read without the index because
// it disagreed with them; true when there was one.
bool warn_set_aside(const char* program, const char* name, const unpack::SeekReader& reader, bool quiet = false);

// Why an index is not used, as the warning says it.
const char* checkpoint_problem(unpack::CheckpointStatus status);

struct BuildSettings {
  double budget_percent;  // 0: the library's default
  uint64_t every;         // 0: by the budget
  const char* output;     // null: FILE.ckpt
  bool force;             // overwrite an index that is not this file's
};

// unpack-seek --checkpoint: builds each FILE's index; 0 when every one was
// written, 1 otherwise.
int build_indexes(char** names, int count, const BuildSettings& settings);

}  // namespace unpack_seek_tool

#endif
