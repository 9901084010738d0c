// unpack-seek --list: a file's streams and blocks as a table or as JSON,
// from the random-access reader's tables and its blocks' headers. Plain C
// library output, no C++ containers: the program needs libc alone.
#ifndef UNPACK_SEEK_TOOL_LISTING_H
#define UNPACK_SEEK_TOOL_LISTING_H

#include <cstdio>

#include "unpack_seek.h"

namespace unpack_seek_tool {

// The message for a status that ends the work on a file ("File is corrupt").
const char* status_message(unpack::DecodeStatus status);

// A file name as it may be shown on a terminal: control characters as \xHH.
void print_name(std::FILE* out, const char* name);

// A JSON string of bytes that may not be UTF-8: quotes, backslashes and
// control characters escaped, invalid sequences as U+FFFD.
void print_json_string(std::FILE* out, const char* bytes);

// Lists one opened file. Returns the status of the first block header that
// could not be read (its row says so), Ok when every one could.
unpack::DecodeStatus print_table(std::FILE* out, const char* name, unpack::SeekReader& reader);
unpack::DecodeStatus print_json(std::FILE* out, const char* name, unpack::SeekReader& reader);
// The JSON entry of a file that could not be opened, with the message.
void print_json_failure(std::FILE* out, const char* name, const char* message);

}  // namespace unpack_seek_tool

#endif
