// The main of every test program: GoogleTest and GoogleMock, run apart from the machine's user,
// and a record of the tests skipped and why.
//
// Before any test (or thread) starts, the process gets a fresh folder of its own as its home,
// its tmux socket folder and its runtime folder, and addresses where nothing answers as its
// sound server and system bus; the display, the session bus and the tmux client it was started
// from are forgotten. A test that needs one of those starts its own (see tests/test_support) and
// points the process or its children at it, so no test reaches, changes or writes anything of
// the machine's user, whatever the shell that ran the tests had set. The folder goes at exit.
//
// When QUILLANE_SKIPPED_TESTS names a file (CTest sets it), a skipped test adds the line
// "Suite.Name: why" to it, which CTest prints after its summary: the reason shows in the normal
// output, not only in the verbose one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

// Gives the process the environment described above; returns its folder.
std::filesystem::path isolateFromTheMachinesUser() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillane-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("cannot make the test's home folder");
    std::exit(1);
  }
  const std::filesystem::path home = pattern;
  const auto nowhere = [&](const char* name) { return (home / name).string(); };
  for (const char* name : {"HOME", "TMUX_TMPDIR", "XDG_RUNTIME_DIR"}) {
    ::setenv(name, home.c_str(), 1);
  }
  ::setenv("PULSE_SERVER", ("unix:" + nowhere("no-sound-server")).c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere("no-system-bus")).c_str(), 1);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TMUX",
                           "TMUX_PANE", "PULSE_COOKIE", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "XDG_CACHE_HOME", "RELAY_CHANNEL_SECRET"}) {
    ::unsetenv(name);
  }
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path home = isolateFromTheMachinesUser();
  ::testing::InitGoogleMock(&argc, argv);
  if (const char* file = std::getenv("QUILLANE_SKIPPED_TESTS"); file && *file) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkippedTestRecorder(file));
  }
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
