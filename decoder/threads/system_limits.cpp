// How many CPUs the process may use, and how much memory parallel decoding
// may hold: the defaults of ParallelOptions.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "unpack_parallel.h"

namespace unpack {

namespace {

// Room kept apart from the budget besides the dictionary: the workers'
// stacks (1 MiB of address space each), their decoders, the allocator's
// own overhead and whatever the program around the decoder uses.
constexpr uint64_t reserve_per_thread = (uint64_t{1} << 20) + (64u << 10);
constexpr uint64_t reserve_slack = uint64_t{16} << 20;

// Fields of /proc/self/statm, in pages: 0 = total program size, 5 = data
// and stack. False when the file cannot be read.
bool read_statm(uint64_t& total_pages, uint64_t& data_pages) {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  uint64_t fields[7] = {};
  const char* p = text;
  for (int i = 0; i < 7; ++i) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') fields[i] = fields[i] * 10 + static_cast<uint64_t>(*p++ - '0');
  }
  total_pages = fields[0];
  data_pages = fields[5];
  return true;
}

// What a limit leaves for the budget: half of the room above what is used
// and reserved (half, so that what is allocated besides the counted buffers
// never makes an allocation of the serial path fail).
uint64_t room_under(int resource, uint64_t used, uint64_t reserve) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~uint64_t{0};
  const uint64_t cap = limit.rlim_cur;
  if (cap <= used + reserve) return 0;
  return (cap - used - reserve) / 2;
}

}  // namespace

uint32_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

uint64_t default_memory_budget(uint32_t dictionary_cap) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  uint64_t budget = (pages > 0 && page_size > 0)
                        ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 4
                        : uint64_t{256} << 20;
  const uint64_t reserve = uint64_t{dictionary_cap} + available_cpus() * reserve_per_thread +
                           reserve_slack;
  uint64_t total_pages = 0, data_pages = 0;
  if (!read_statm(total_pages, data_pages) || page_size <= 0) {
    total_pages = data_pages = 0;
  }
  const uint64_t used_total = total_pages * static_cast<uint64_t>(page_size);
  const uint64_t used_data = data_pages * static_cast<uint64_t>(page_size);
  const uint64_t as_room = room_under(RLIMIT_AS, used_total, reserve);
  const uint64_t data_room = room_under(RLIMIT_DATA, used_data, reserve);
  if (as_room < budget) budget = as_room;
  if (data_room < budget) budget = data_room;
  return budget;
}

}  // namespace unpack
