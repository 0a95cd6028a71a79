// The main of the benchmarks: Google Benchmark's, run apart from the machine's user as the tests
// are (its home, tmux, sound server, buses and display are never reached), in a folder that goes
// at exit.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "test_support/machine_user_isolation.h"

int main(int argc, char** argv) {
  const std::filesystem::path home = quillane::isolateFromTheMachinesUser();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
