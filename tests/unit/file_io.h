// Whole files as strings, for the tests that run the programs.
#ifndef UNPACK_TESTS_FILE_IO_H
#define UNPACK_TESTS_FILE_IO_H

#include <fstream>
#include <sstream>
#include <string>

namespace unpack {
namespace testing_support {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

}  // namespace testing_support
}  // namespace unpack

#endif
