#pragma once
// A network namespace of the test's own with its loopback up: a daemon started in it (through
// `launcher()`) or sockets made by a thread that entered it (`inside`) see none of the machine's
// ports, so a test may serve on a fixed port, the daemon's default one included, and dial the
// daemon's fixed addresses knowing that nothing of the machine answers there. It is deleted when
// the object goes; namespaces left by test processes that died are deleted by the next one.
//
// Named after the prefix and this process's id (with a count after a dash for a second one in
// the same process). Needs root and the `ip` program; `available()` is false with `why()` set
// when it cannot be made here (a test then skips and says why).
//
//   NetworkNamespace network;
//   if (!network.available()) GTEST_SKIP() << "no network namespace here: " << network.why();
//   CompanionProcess daemon(home, {"serve-loopback"}, {.launcher = network.launcher()});
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/process_handle.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace quillane {

class NetworkNamespace {
 public:
  explicit NetworkNamespace(const std::string& prefix = "qlnet") {
    removeLeftovers(prefix);
    static std::atomic<int> made{0};
    const int count = ++made;
    name_ = prefix + std::to_string(::getpid()) + (count > 1 ? "-" + std::to_string(count) : "");
    if (!runSaying({"ip", "netns", "add", name_}, "cannot create a network namespace")) return;
    made_ = true;
    if (!runSaying({"ip", "-n", name_, "link", "set", "lo", "up"},
                   "cannot bring up the namespace's loopback")) {
      return;
    }
    available_ = true;
  }

  ~NetworkNamespace() {
    if (!made_) return;
    // What still runs in it (a daemon a test started) goes with it.
    killEverythingIn(name_);
    run({"ip", "netns", "del", name_});
  }

  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool available() const { return available_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

  // The launcher that runs a program in the namespace (`CompanionProcess::Options::launcher`).
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }

  // Gives the namespace a network beside its loopback: a veth pair inside it, one end with
  // `address` (/24), both ends up. A daemon that serves through a relay needs one, since with
  // only a loopback it counts itself offline. When it cannot be made the namespace counts as
  // not available, with `why()` set.
  void addNetwork(const std::string& address = "192.0.2.2") {
    available_ = available_ &&
                 runSaying({"ip", "-n", name_, "link", "add", "qlv0", "type", "veth", "peer",
                            "name", "qlv1"},
                           "cannot create a veth pair") &&
                 runSaying({"ip", "-n", name_, "addr", "add", address + "/24", "dev", "qlv0"},
                           "cannot give the veth pair an address") &&
                 runSaying({"ip", "-n", name_, "link", "set", "qlv1", "up"},
                           "cannot bring the veth pair up") &&
                 runSaying({"ip", "-n", name_, "link", "set", "qlv0", "up"},
                           "cannot bring the veth pair up");
  }

  // Moves the calling thread into a namespace until the object goes, then back: sockets and
  // threads it makes meanwhile live there. For what must be made on the caller's own thread
  // (a member of a test fixture); elsewhere `inside` is simpler.
  class Entered {
   public:
    explicit Entered(const NetworkNamespace* network) {
      if (!network || !network->available()) return;
      own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      const int fd = ::open(("/run/netns/" + network->name()).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = own_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) {
        if (own_ >= 0) ::close(own_);
        own_ = -1;
        throw std::runtime_error("cannot enter the network namespace");
      }
    }
    ~Entered() { leave(); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

    void leave() {
      if (own_ < 0) return;
      if (::setns(own_, CLONE_NEWNET) != 0) std::terminate();  // the thread would stay there
      ::close(own_);
      own_ = -1;
    }

   private:
    int own_ = -1;
  };

  // Runs `args` to its end in the machine's namespace; true when it exits with status 0. What
  // it prints goes to `output` (appended).
  static bool run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    const pid_t pid = spawn(args, {}, output);
    if (pid <= 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts `args` with the test's environment plus `environment`, its standard input from the
  // null device and both outputs appended to `logPath`; its process id, or -1.
  static pid_t spawn(const std::vector<std::string>& args,
                     const std::vector<std::string>& environment,
                     const std::string& logPath = "/dev/null") {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : variables) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  // Runs `work` on a thread of its own that first enters the namespace `name`: sockets it
  // creates (and threads it starts) live there. What `work` throws is thrown here.
  template <class Work>
  static void inside(const std::string& name, Work work) {
    std::exception_ptr thrown;
    std::thread thread([&] {
      try {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
          throw std::runtime_error("cannot enter the network namespace " + name);
        }
        ::close(fd);
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
    thread.join();
    if (thrown) std::rethrow_exception(thrown);
  }
  template <class Work>
  void inside(Work work) const {
    inside(name_, std::move(work));
  }

  // Deletes the namespaces named `prefix` + the id of a process that no longer runs (and what
  // still runs in them).
  static void removeLeftovers(std::string_view prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string rest = name.substr(prefix.size());
      const std::string pidText = rest.substr(0, rest.find('-'));
      if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::filesystem::exists("/proc/" + pidText)) continue;  // its test still runs
      killEverythingIn(name);
      run({"ip", "netns", "del", name});
    }
  }

 private:
  // Runs `args`; on failure records `what` with the last line `ip` printed as the reason.
  bool runSaying(const std::vector<std::string>& args, const std::string& what) {
    const std::string said = (folder_.path() / "ip.out").string();
    if (run(args, said)) return true;
    std::ifstream in(said);
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) last = line;
    }
    why_ = last.empty() ? what : what + " (" + last + ")";
    return false;
  }

  static void killEverythingIn(const std::string& name) {
    TempDir folder;
    const std::string pidsFile = (folder.path() / "pids").string();
    run({"ip", "netns", "pids", name}, pidsFile);
    std::ifstream pids(pidsFile);
    killProcessesInNamespace(name, pids);
  }

  TempDir folder_;
  std::string name_;
  bool made_ = false;
  bool available_ = false;
  std::string why_;
};

}  // namespace quillane
