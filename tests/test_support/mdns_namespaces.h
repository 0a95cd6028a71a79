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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/eventually.h"
#include "test_support/network_namespace.h"
#include "test_support/temp_dir.h"

namespace quillane {

class MdnsNamespaces {
 public:
  struct Side {
    std::string netns;
    std::string interfaceName;
    std::string address;
    std::string busAddress;
  };

  MdnsNamespaces() : phoneNamespace_("qlphone"), hostNamespace_("qlhost") {
    const std::string tag = std::to_string(::getpid());
    phone_ = {phoneNamespace_.name(), "qlp" + tag, "192.0.2.1", ""};
    host_ = {hostNamespace_.name(), "qlh" + tag, "192.0.2.2", ""};
    for (const NetworkNamespace* made : {&phoneNamespace_, &hostNamespace_}) {
      if (!made->available()) {
        fail(made->why());
        return;
      }
    }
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
               said)) {
        fail(reason("cannot bring the veth pair up"));
        return;
      }
    }
    available_ = true;
    for (Side* side : {&phone_, &host_}) {
      if (!startBus(*side) || !startAvahi(*side)) return;
    }
  }

  // Stops the daemons; the namespaces go after them.
  ~MdnsNamespaces() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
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
    NetworkNamespace::inside(side.netns, std::move(work));
  }

 private:
  void fail(std::string why) { why_ = std::move(why); }
  void breakDown(std::string what) { broken_ = std::move(what); }

  static bool run(const std::vector<std::string>& args, const std::string& output = "/dev/null") {
    return NetworkNamespace::run(args, output);
  }
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& logPath = "/dev/null") {
    return NetworkNamespace::spawn(args, env, logPath);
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
  NetworkNamespace phoneNamespace_;
  NetworkNamespace hostNamespace_;
  Side phone_;
  Side host_;
  bool available_ = false;
  std::string why_;
  std::string broken_;
  std::vector<pid_t> pids_;
};

}  // namespace quillane
