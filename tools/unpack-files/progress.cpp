// unpack-files -v: the progress line and the summary line.
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace unpack_files {

namespace {

// Times the decoding of one file and reports it on standard error. start records the clock and
// whether standard error is a terminal, and the later calls rely on both. On a terminal, update
// redraws a single line through draw, held back by next_draw_ns_, and finish draws it one last
// time; elsewhere update does nothing and finish prints a summary.
constexpr int64_t redraw_interval_ns = 250000000;  // four lines a second at most

int64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Bytes in B, KiB, MiB or GiB, three significant digits or so.
void size_text(char* out, size_t n, double bytes) {
  // TiB is the last unit, so larger values just grow in it; 1536 becomes 1.5 KiB.
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) {
    std::snprintf(out, n, "%.0f B", bytes);
  } else {
    std::snprintf(out, n, "%.1f %s", bytes, units[unit]);
  }
}

void time_text(char* out, size_t n, double seconds) {
  // Rounded to the nearest second before it is split, so 59.6 gives 1:00 and not 0:60.
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600) {
    std::snprintf(out, n, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(out, n, "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  }
}

}  // namespace

void Progress::start(const char* name, uint64_t input_size) {
  // Only the pointer is kept, so the name must stay valid until finish returns.
  name_ = name;
  input_size_ = input_size;
  start_ns_ = now_ns();
  // The first line waits a full interval, so a file done sooner shows just its final one.
  next_draw_ns_ = start_ns_ + redraw_interval_ns;
  terminal_ = isatty(STDERR_FILENO) != 0;
  width_ = 0;
}

void Progress::update(uint64_t in, uint64_t out) {
  if (!terminal_) return;
  const int64_t now = now_ns();
  if (now < next_draw_ns_) return;
  // Counted from now and not from the missed deadline, so a long gap between calls brings no burst
  // of redraws.
  next_draw_ns_ = now + redraw_interval_ns;
  draw(in, out, false);
}

void Progress::finish(uint64_t in, uint64_t out, bool succeeded) {
  if (terminal_) {
    draw(in, out, true);
    std::fputc('\n', stderr);
    return;
  }
  const double seconds = static_cast<double>(now_ns() - start_ns_) / 1e9;
  char in_text[32], out_text[32], speed[32];
  size_text(in_text, sizeof in_text, static_cast<double>(in));
  size_text(out_text, sizeof out_text, static_cast<double>(out));
  size_text(speed, sizeof speed, seconds > 0 ? static_cast<double>(out) / seconds : 0);
  std::fprintf(stderr, "unpack-files: %s: %s, %s in, %s out, ratio %.3f, %s/s, %.1f s\n", name_,
               succeeded ? "done" : "failed", in_text, out_text,
               out != 0 ? static_cast<double>(in) / static_cast<double>(out) : 0.0, speed, seconds);
}

void Progress::draw(uint64_t in, uint64_t out, bool final_line) {
  const double seconds = static_cast<double>(now_ns() - start_ns_) / 1e9;
  char line[512], in_text[32], out_text[32], speed[32], timing[32];
  size_text(in_text, sizeof in_text, static_cast<double>(in));
  size_text(out_text, sizeof out_text, static_cast<double>(out));
  size_text(speed, sizeof speed, seconds > 0 ? static_cast<double>(out) / seconds : 0);
  int n;
  if (input_size_ != 0) {
    const double done = static_cast<double>(in) / static_cast<double>(input_size_);
    // Stays empty when nothing has been read yet, as a zero share gives no estimate.
    timing[0] = '\0';
    if (final_line) {
      time_text(timing, sizeof timing, seconds);
      std::strcat(timing, " elapsed");
    } else if (done > 0) {
      // Assumes the average pace so far: 10 s for a quarter of the input make 40 s in all, hence
      // 0:30 left.
      time_text(timing, sizeof timing, seconds / done - seconds);
      std::strcat(timing, " left");
    }
    n = std::snprintf(line, sizeof line, "%s: %5.1f %%, %s in, %s out, %s/s, %s", name_, 100 * done, in_text,
                      out_text, speed, timing);
  } else {
    time_text(timing, sizeof timing, seconds);
    n = std::snprintf(line, sizeof line, "%s: %s in, %s out, %s/s, %s", name_, in_text, out_text, speed,
                      timing);
  }
  if (n < 0) return;
  // Spaces over what a longer earlier line left.
  const int pad = width_ > n ? width_ - n : 0;
  std::fprintf(stderr, "\r%s%*s", line, pad, "");
  // The padding is not counted, because those cells are already blank.
  width_ = n;
}

}  // namespace unpack_files
