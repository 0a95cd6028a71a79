#pragma once
// Outside programs run once to their end, the way a person runs them from a shell: with this
// process's environment and folder, their standard output and error read together from one
// pipe. Nothing passes through a shell.
#include <cstdint>
#include <string>
#include <vector>

namespace quillane {

struct ProgramRun {
  // The exit status; 128 + the signal number when a signal ended the program; -1 when it could
  // not be started.
  std::int32_t status = -1;
  // Everything it wrote on standard output and error, in the order written; the system's text
  // for the error when it could not be started.
  std::string output;
};

// Runs `executable` with `arguments` (the program's own name is added first), standard input
// on the null device. Reads the output to its end, then waits for the exit.
ProgramRun runProgramToEnd(const std::string& executable,
                           const std::vector<std::string>& arguments);

}  // namespace quillane
