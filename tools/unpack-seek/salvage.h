// unpack-seek --salvage: everything of a damaged file that decodes and
// verifies to standard output, each block at its place, and every damaged
// range on standard error.
#ifndef UNPACK_SEEK_TOOL_SALVAGE_H
#define UNPACK_SEEK_TOOL_SALVAGE_H

#include <cstdint>

namespace unpack_seek_tool {

// Salvages the open file `fd` (shown as `name`). 0 when nothing was lost, 1
// when something was (or it could not be done); *written tells whether
// standard output took everything.
int salvage_file(const char* name, int fd, uint32_t dictionary_cap, bool* written);

}  // namespace unpack_seek_tool

#endif
