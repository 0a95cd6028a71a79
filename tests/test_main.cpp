// The main of every test program: GoogleTest and GoogleMock, run apart from the machine's user,
// and a record of the tests skipped and why.
//
// Before any test (or thread) starts, the process is set apart from the machine's user (see
// tests/test_support/machine_user_isolation.h); the folder it gets goes at exit.
//
// When QUILLANE_SKIPPED_TESTS names a file (CTest sets it), a skipped test adds the line
// "Suite.Name: why" to it, which CTest prints after its summary: the reason shows in the normal
// output, not only in the verbose one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/transport/connector_threads.h"
#include "test_support/machine_user_isolation.h"

namespace {

class SkippedTestRecorder : public ::testing::EmptyTestEventListener {
 public:
  explicit SkippedTestRecorder(std::string file) : file_(std::move(file)) {}

  void OnTestStart(const ::testing::TestInfo&) override { reason_.clear(); }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.skipped() && reason_.empty()) reason_ = result.message();
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    std::string line = std::string(test.test_suite_name()) + "." + test.name() + ": " +
                       (reason_.empty() ? "no reason given" : reason_);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    // One write in append mode: lines of tests that run at once do not mix.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  const std::string file_;
  std::string reason_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = quillane::isolateFromTheMachinesUser();
  ::testing::InitGoogleMock(&argc, argv);
  if (const char* file = std::getenv("QUILLANE_SKIPPED_TESTS"); file && *file) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkippedTestRecorder(file));
  }
  const int result = RUN_ALL_TESTS();
  // A connector whose last owner let go on one of its own threads finishes there: it must not
  // outlive the statics it still uses (the audit's rules, the allocator's pools). Every test has
  // let go of its connectors by now, though the last owner may still be finishing a callback.
  if (!quillane::ConnectorThreads::awaitAllEnded(std::chrono::seconds(30))) {
    std::fprintf(stderr, "A connector still ran at the end of the tests\n");
    quillane::ConnectorThreads::awaitLeftovers();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
