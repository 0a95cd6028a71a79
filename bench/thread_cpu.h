#pragma once
// CPU time (user and system) of this process's threads by name, from /proc/self/task, or of
// another whole process, in seconds: a benchmark that runs a test relay or a test phone beside the
// daemon's code leaves their threads' work out of the daemon's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quillane {

// User and system time in a /proc `stat` file (of a process or of one of its threads).
inline double cpuSecondsInStat(const std::filesystem::path& statFile) {
  std::string stat;
  std::getline(std::ifstream(statFile), stat);
  if (stat.find(')') == std::string::npos) return 0;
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
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double cpuSecondsOfThreadsNamed(const std::set<std::string>& names) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (names.contains(comm)) total += cpuSecondsInStat(task.path() / "stat");
  }
  return total;
}

// All threads of another process.
inline double cpuSecondsOfProcess(pid_t pid) {
  return cpuSecondsInStat(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

// The load average of the last minute, as /proc/loadavg tells it.
inline double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace quillane
