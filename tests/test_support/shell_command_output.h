#pragma once
// Runs a command line through "/bin/sh -c" and returns what it printed on standard output (an
// empty text when the shell cannot be started). Header-only.
#include <stdio.h>

#include <string>

namespace quillane {

inline std::string shellCommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t count;
    while ((count = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    ::pclose(pipe);
  }
  return output;
}

}  // namespace quillane
