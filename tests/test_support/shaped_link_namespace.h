#pragma once
// A network namespace of the test's own whose loopback is a slow link: its MTU lowered to 1500
// and a token bucket (tc "tbf") limiting it to a rate, so that everything talking over
// 127.0.0.1 inside (daemon, test relay, test phone) shares that rate, both legs of the relay
// path. A veth pair with a private address sits beside it, so that the daemon sees a usable
// network (a namespace with loopback alone counts as offline). The namespace's name carries the
// test process's id; one left by a test process that died is removed first. Deleted, with what
// still runs in it, when the object goes.
//
// Needs root, `ip` and `tc`: `available()` is false with `why()` set where the namespace cannot
// be made or shaped (a test then skips with that reason).
//
//   ShapedLinkNamespace link(1500);            // kbit/s
//   if (!link.available()) GTEST_SKIP() << link.why();
//   ShapedLinkNamespace::Inside inside(link);  // this thread, and what it starts, now in it
//   TestRelay relay;                           // listens on the shaped loopback
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "test_support/process_handle.h"
#include "test_support/shell_command_output.h"

namespace quillane {

class ShapedLinkNamespace {
 public:
  explicit ShapedLinkNamespace(int rateKbit) {
    removeLeftovers();
    static std::atomic<int> made{0};
    const std::string tag = std::to_string(::getpid());
    name_ = std::string(kPrefix) + tag + "-" + std::to_string(made++);
    const std::string veth = "qls" + tag;
    if (auto error = run("ip netns add " + name_)) {
      why_ = "cannot create a network namespace (" + *error + ")";
      return;
    }
    made_ = true;
    const std::string in = "ip -n " + name_ + " ";
    for (const std::string& step :
         {in + "link set lo mtu 1500", in + "link set lo up",
          in + "link add " + veth + "a type veth peer name " + veth + "b",
          in + "addr add 10.231.7.1/24 dev " + veth + "a", in + "link set " + veth + "a up",
          in + "link set " + veth + "b up"}) {
      if (auto error = run(step)) {
        why_ = "cannot set up the namespace's links: " + step + " (" + *error + ")";
        return;
      }
    }
    if (auto error = run("tc -n " + name_ + " qdisc add dev lo root " + shaping(rateKbit))) {
      why_ = "cannot shape the namespace's loopback with tc (" + *error + ")";
      return;
    }
    available_ = true;
  }

  ~ShapedLinkNamespace() {
    if (made_) remove(name_);
  }

  ShapedLinkNamespace(const ShapedLinkNamespace&) = delete;
  ShapedLinkNamespace& operator=(const ShapedLinkNamespace&) = delete;

  bool available() const { return available_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

  // Sets another rate on the shaped loopback; false when tc refuses.
  bool setRate(int rateKbit) {
    return !run("tc -n " + name_ + " qdisc change dev lo root " + shaping(rateKbit));
  }
  // Takes the shaping off the loopback (where a stand-in paces the slow leg itself); false when
  // tc refuses.
  bool unshape() { return !run("tc -n " + name_ + " qdisc del dev lo root"); }

  // While it lives, the constructing thread is inside the namespace: sockets it opens and the
  // threads and processes it starts from then on live there. Back in its own namespace when it
  // goes. Made and destroyed on the same thread.
  class Inside {
   public:
    explicit Inside(const ShapedLinkNamespace& link)
        : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
      const int target = ::open(("/run/netns/" + link.name()).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
      if (target >= 0) ::close(target);
      if (!entered) {
        if (own_ >= 0) ::close(own_);
        throw std::runtime_error("cannot enter the network namespace " + link.name());
      }
    }
    ~Inside() {
      ::setns(own_, CLONE_NEWNET);
      ::close(own_);
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    int own_;
  };

 private:
  static constexpr std::string_view kPrefix = "qlslow";

  // A token bucket as a busy mobile link has it: a 16 kB burst and up to 300 ms of queue.
  static std::string shaping(int rateKbit) {
    return "tbf rate " + std::to_string(rateKbit) + "kbit burst 16kb latency 300ms";
  }

  // Runs a command line; absent when it succeeded, else the last line it printed.
  static std::optional<std::string> run(const std::string& command) {
    const std::string out = shellCommandOutput(command + " 2>&1; echo \"exit $?\"");
    std::istringstream lines(out);
    std::string last, line, before;
    while (std::getline(lines, line)) {
      before = last;
      last = line;
    }
    if (last == "exit 0") return std::nullopt;
    return before.empty() ? last : before;
  }

  // Kills what still runs in the namespace, then deletes it.
  static void remove(const std::string& name) {
    std::istringstream pids(shellCommandOutput("ip netns pids " + name + " 2>/dev/null"));
    killProcessesInNamespace(name, pids);
    run("ip netns del " + name);
  }

  // Namespaces of test processes that died before they could delete theirs.
  static void removeLeftovers() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const std::string pidText = name.substr(kPrefix.size(), name.find('-') - kPrefix.size());
      if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      if (std::filesystem::exists("/proc/" + pidText)) continue;  // its test still runs
      remove(name);
    }
  }

  std::string name_;
  std::string why_;
  bool made_ = false;
  bool available_ = false;
};

}  // namespace quillane
