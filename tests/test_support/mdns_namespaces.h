#pragma once
// Two network namespaces of the test's own ("phone" and "host") joined by a veth pair with
// multicast on, each with a private D-Bus and an avahi-daemon limited to its end of the pair, so
// that mDNS runs for real without ever leaving what the test made. Everything is stopped by
// process id and the namespaces are deleted when the object goes.
//
// Needs root and the ip, dbus-daemon, avahi-daemon and unshare programs; `available()` is false
// with `why()` set when the namespaces cannot be made here (a test then skips), and `broken()`
// says what of the rest did not start in them (a test then fails).
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace quillane {

class MdnsNamespaces {
 public:
  struct Side {
    std::string netns;
    std::string interfaceName;
    std::string address;
    std::string busAddress;
  };

  MdnsNamespaces() {
    removeLeftovers();
    const std::string tag = std::to_string(::getpid());
    phone_ = {"qlphone" + tag, "qlp" + tag, "192.0.2.1", ""};
    host_ = {"qlhost" + tag, "qlh" + tag, "192.0.2.2", ""};
    // What `ip` says of a failure is part of the reason given.
    const std::string said = (folder_.path() / "ip.out").string();
    const auto reason = [&](const std::string& what) {
      std::ifstream in(said);
      std::string last;
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) last = line;
      }
      return last.empty() ? what : what + " (" + last + ")";
    };
    if (!run({"ip", "netns", "add", phone_.netns}, said)) {
      fail(reason("cannot create a network namespace"));
      return;
    }
    madePhone_ = true;
    if (!run({"ip", "netns", "add", host_.netns}, said)) {
      fail(reason("cannot create a network namespace"));
      return;
    }
    madeHost_ = true;
    if (!run({"ip", "link", "add", phone_.interfaceName, "type", "veth", "peer", "name",
              host_.interfaceName},
             said)) {
      fail(reason("cannot create a veth pair"));
      return;
    }
    if (!run({"ip", "link", "set", phone_.interfaceName, "netns", phone_.netns}, said) ||
        !run({"ip", "link", "set", host_.interfaceName, "netns", host_.netns}, said)) {
      fail(reason("cannot move a veth pair into the namespaces"));
      run({"ip", "link", "del", phone_.interfaceName});  // whichever end is still here
      run({"ip", "link", "del", host_.interfaceName});
      return;
    }
    for (Side* side : {&phone_, &host_}) {
      if (!run({"ip", "-n", side->netns, "addr", "add", side->address + "/24", "dev",
                side->interfaceName},
               said) ||
          !run({"ip", "-n", side->netns, "link", "set", side->interfaceName, "up", "multicast",
                "on"},
               said) ||
          !run({"ip", "-n", side->netns, "link", "set", "lo", "up"}, said)) {
        fail(reason("cannot bring the veth pair up"));
        return;
      }
    }
    available_ = true;
    for (Side* side : {&phone_, &host_}) {
      if (!startBus(*side) || !startAvahi(*side)) return;
    }
  }

  ~MdnsNamespaces() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (madePhone_) run({"ip", "netns", "del", phone_.netns});
    if (madeHost_) run({"ip", "netns", "del", host_.netns});
  }

  bool available() const { return available_; }
  // What failed to start once the namespaces were made; empty when everything runs.
  const std::string& broken() const { return broken_; }
  // Both daemons' logs, for a failure message.
  std::string avahiLogs() const {
    std::string all;
    for (const Side* side : {&phone_, &host_}) {
      std::ifstream in(folder_.path() / (side->netns + ".avahi.log"));
      all += "--- avahi of " + side->netns + "\n";
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  const std::string& why() const { return why_; }
  const Side& phone() const { return phone_; }
  const Side& host() const { return host_; }

  // Runs `work` on a thread of its own that first enters the side's namespace: sockets and
  // threads it creates live there.
  template <class Work>
  static void inside(const Side& side, Work work) {
    std::thread thread([&] {
      int fd = ::open(("/run/netns/" + side.netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      ::close(fd);
      work();
    });
    thread.join();
  }

 private:
  void fail(std::string why) { why_ = std::move(why); }
  void breakDown(std::string what) { broken_ = std::move(what); }

  // Namespaces (and their daemons) of test processes that died before they could clean up.
  static void removeLeftovers() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
      const std::string name = entry.path().filename().string();
      for (std::string_view prefix : {"qlphone", "qlhost"}) {
        if (!name.starts_with(prefix)) continue;
        const std::string pidText = name.substr(prefix.size());
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos)
          continue;
        if (std::filesystem::exists("/proc/" + pidText)) continue;  // its test still runs
        run({"ip", "netns", "pids", name}, pidsFileFor(name));
        std::ifstream pids(pidsFileFor(name));
        for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
        std::filesystem::remove(pidsFileFor(name), error);
        run({"ip", "netns", "del", name});
      }
    }
  }
  static std::string pidsFileFor(const std::string& name) { return "/tmp/" + name + ".pids"; }

  static bool run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    pid_t pid = spawn(args, {}, output);
    if (pid <= 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& logPath = "/dev/null") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const auto& extra : env) environment.push_back(extra);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  bool startBus(Side& side) {
    auto socket = folder_.path() / (side.netns + ".bus");
    auto config = folder_.path() / (side.netns + ".bus.conf");
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)"
        << socket.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
)";
    // The bus prints its address once it listens (a socket file alone may not accept yet).
    const auto printed = folder_.path() / (side.netns + ".bus.address");
    pid_t pid =
        spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
              {}, printed.string());
    if (pid <= 0) {
      breakDown("cannot start dbus-daemon");
      return false;
    }
    pids_.push_back(pid);
    const bool listening = eventually(
        [&] {
          std::ifstream in(printed);  // its warnings too
          for (std::string line; std::getline(in, line) && !in.eof();) {
            if (line.starts_with("unix:")) return true;
          }
          return false;
        },
        std::chrono::seconds(30));
    if (!listening) {
      breakDown("dbus-daemon did not come up");
      return false;
    }
    side.busAddress = "unix:path=" + socket.string();
    return true;
  }

  bool startAvahi(Side& side) {
    auto config = folder_.path() / (side.netns + ".avahi.conf");
    auto log = folder_.path() / (side.netns + ".avahi.log");
    std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
                          << side.interfaceName
                          << "\nenable-dbus=yes\n[publish]\n[reflector]\n[rlimits]\n";
    // A mount namespace of its own gives the daemon a private /run for its pid file.
    pid_t pid = spawn({"ip", "netns", "exec", side.netns, "unshare", "-m", "sh", "-c",
                       "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec "
                       "avahi-daemon -f '" +
                           config.string() + "' --no-drop-root --no-chroot --no-rlimits"},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + side.busAddress}, log.string());
    if (pid <= 0) {
      breakDown("cannot start avahi-daemon");
      return false;
    }
    pids_.push_back(pid);
    const bool started = eventually(
        [&] {
          std::ifstream in(log);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.find("Server startup complete") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (!started) {
      breakDown("avahi-daemon did not start in the namespace");
      return false;
    }
    // The daemon must sit in the test's namespace, never in the machine's own.
    std::error_code error;
    auto daemonNet =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error);
    auto ownNet = std::filesystem::read_symlink("/proc/self/ns/net", error);
    if (error || daemonNet == ownNet) {
      breakDown("avahi-daemon is not inside the test's namespace");
      return false;
    }
    return true;
  }

  TempDir folder_;
  Side phone_;
  Side host_;
  bool madePhone_ = false;
  bool madeHost_ = false;
  bool available_ = false;
  std::string why_;
  std::string broken_;
  std::vector<pid_t> pids_;
};

}  // namespace quillane
