#include "test_support/process_handle.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/network_namespace.h"

extern char** environ;

namespace quillane {
namespace {

using namespace std::chrono_literals;

// A child of the test; killed and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    if (::posix_spawnp(&pid_, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);  // not reaped yet, so the id is still this child's
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The signal that ended the child, or 0.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

bool inNamespace(pid_t pid, const std::string& name) {
  struct stat space {
  }, net{};
  return ::stat(("/run/netns/" + name).c_str(), &space) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &net) == 0 &&
         net.st_dev == space.st_dev && net.st_ino == space.st_ino;
}

TEST(ProcessHandleTest, SignalsReachTheOpenedProcessUntilItEndsAndNothingAfter) {
  Child child({"sleep", "60"});
  ASSERT_GT(child.pid(), 0);
  const ProcessHandle handle(child.pid());
  ASSERT_TRUE(handle.valid());
  EXPECT_FALSE(handle.ended());
  EXPECT_TRUE(handle.signal(SIGTERM));
  // Exited but not collected yet counts as ended.
  EXPECT_TRUE(handle.waitForEnd(30s));
  child.reap();
  EXPECT_TRUE(handle.ended());
  // Whatever process has the id by now, the handle sends it nothing.
  EXPECT_FALSE(handle.signal(0));
  EXPECT_FALSE(ProcessHandle().signal(0));
  EXPECT_TRUE(ProcessHandle().ended());
}

TEST(ProcessHandleTest, TerminateKillsAProcessDeafToSIGTERM) {
  Child child({"sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
  ASSERT_GT(child.pid(), 0);
  const ProcessHandle handle(child.pid());
  // The trap is set once the shell reaches its loop's sleep.
  ASSERT_TRUE(eventually([&] {
    std::ifstream children("/proc/" + std::to_string(child.pid()) + "/task/" +
                           std::to_string(child.pid()) + "/children");
    std::string text;
    return std::getline(children, text) && !text.empty();
  }));
  EXPECT_TRUE(handle.terminate(100ms));
}

// An id listed for the namespace that by now names a process outside it (the listed one ended
// and the id was given again) is left alone.
TEST(ProcessHandleTest, KillingANamespacesProcessesSparesIdsThatNameAProcessOutsideIt) {
  NetworkNamespace space;
  if (!space.available()) GTEST_SKIP() << space.why();
  Child inside({"ip", "netns", "exec", space.name(), "sleep", "60"});
  Child outside({"sleep", "60"});
  ASSERT_GT(inside.pid(), 0);
  ASSERT_GT(outside.pid(), 0);
  ASSERT_TRUE(eventually([&] { return inNamespace(inside.pid(), space.name()); }, 30s));
  const ProcessHandle insideHandle(inside.pid());
  const ProcessHandle outsideHandle(outside.pid());

  std::istringstream pids(std::to_string(outside.pid()) + "\n" + std::to_string(inside.pid()));
  killProcessesInNamespace(space.name(), pids);

  EXPECT_TRUE(insideHandle.waitForEnd(30s));
  // The first signal that ends a process gives its exit status: SIGTERM sent now ends the
  // outside one only when nothing killed it before.
  ASSERT_TRUE(outsideHandle.signal(SIGTERM));
  EXPECT_EQ(outside.reap(), SIGTERM);
}

}  // namespace
}  // namespace quillane
