#include "utils/process.h"

#include <sched.h>

#include <atomic>
#include <thread>

namespace utils {

namespace {
std::atomic<unsigned> g_parallelism{0};

unsigned CountProcessors() {
  // The affinity mask, not the machine's count: a container or taskset may allow fewer.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}
}  // namespace

void SetParallelism() { g_parallelism = CountProcessors(); }

unsigned Parallelism() {
  unsigned n = g_parallelism.load();
  if (n == 0) {
    n = CountProcessors();
    g_parallelism = n;
  }
  return n;
}

}  // namespace utils
