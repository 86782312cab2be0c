// CPU time of this process's threads by name, from /proc: the benchmarks name what they
// measure by the threads velmora names ("velmora-ami-msg", "velmora-crm").
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// CPU seconds (user and system) of the live threads named `name`; 0 when there is none.
inline double ThreadCpu(const std::string& name) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    if (!std::getline(comm, c) || c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) rest >> skip;  // utime and stime are fields 14 and 15
    double ut = 0, st = 0;
    rest >> ut >> st;
    total += (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return total;
}

}  // namespace bench
