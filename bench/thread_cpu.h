#pragma once
// CPU time (user and system) of this process's threads by name, from /proc/self/task, in
// seconds: a benchmark that runs a test relay or a test phone beside the daemon's code leaves
// their threads' work out of the daemon's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quillane {

inline double cpuSecondsOfThreadsNamed(const std::set<std::string>& names) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (!names.contains(comm)) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // Fields after the name in parentheses: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) user = std::stod(field);
      if (index == 15) {
        system = std::stod(field);
        break;
      }
    }
    total += (user + system) / ticks;
  }
  return total;
}

// The load average of the last minute, as /proc/loadavg tells it.
inline double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace quillane
