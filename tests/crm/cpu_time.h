// CPU time of this process and of its threads by name (from /proc), for the tests and
// benchmarks that check what a thread velmora names ("velmora-ami-msg", "velmora-crm")
// costs.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace cputime {

// CPU seconds (user and system) of the whole process so far.
inline double Process() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user and system) from a /proc stat file (of a process or a thread).
inline double FromStat(const std::string& path) {
  std::ifstream stat(path);
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;  // utime and stime are fields 14 and 15
  double ut = 0, st = 0;
  rest >> ut >> st;
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds (user and system) of another process, such as a forked fake server.
inline double OfProcess(pid_t pid) { return FromStat("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds (user and system) of the live threads named `name`; 0 when there is none.
inline double Threads(const std::string& name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    if (!std::getline(comm, c) || c != name) continue;
    total += FromStat(base + "/stat");
  }
  closedir(d);
  return total;
}

}  // namespace cputime
