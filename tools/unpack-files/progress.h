// unpack-files -v: progress on standard error. On a terminal, one line
// rewritten at most four times a second (percent of the input when its
// size is known, bytes in and out, speed and time left); elsewhere, one
// summary line per file once it is done.
#ifndef UNPACK_FILES_PROGRESS_H
#define UNPACK_FILES_PROGRESS_H

#include <cstdint>

namespace unpack_files {

class Progress {
 public:
  // `name` as shown (already made safe for a terminal); `input_size` 0
  // when unknown (a pipe).
  void start(const char* name, uint64_t input_size);
  // Bytes read and written so far; cheap enough to call on every piece.
  void update(uint64_t in, uint64_t out);
  // The last line: on a terminal the final figures, elsewhere the summary.
  void finish(uint64_t in, uint64_t out, bool succeeded);

 private:
  void draw(uint64_t in, uint64_t out, bool final_line);

  const char* name_ = nullptr;
  uint64_t input_size_ = 0;
  int64_t start_ns_ = 0;
  int64_t next_draw_ns_ = 0;
  bool terminal_ = false;
  int width_ = 0;  // characters of the line on screen
};

}  // namespace unpack_files

#endif
