#pragma once
// CPU time (user and system) used so far by this process (RUSAGE_SELF) or by its finished and
// waited-for children (RUSAGE_CHILDREN), in seconds.
#include <sys/resource.h>

namespace quillane {

inline double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace quillane
