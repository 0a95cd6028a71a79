#pragma once
// A private system bus (dbus-daemon on a socket in a fresh folder) with the tests' stand-in
// for logind on it (tests/tools/fake_logind.cpp). While the object lives, this process's
// DBUS_SYSTEM_BUS_ADDRESS points at that bus; the earlier value comes back afterwards.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "test_support/spawned_process.h"
#include "test_support/temp_dir.h"

namespace quillane {

class FakeLogind {
 public:
  FakeLogind() {
    if (const char* value = ::getenv(kVariable)) previous_ = value;
    const auto config = folder_.path() / "bus.conf";
    address_ = "unix:path=" + (folder_.path() / "bus").string();
    std::ofstream(config) << "<busconfig>\n"
                             "  <listen>"
                          << address_
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    bus_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
    if (bus_->waitForMatch([](const std::string& line) { return !line.empty(); }) < 0) return;
    ::setenv(kVariable, address_.c_str(), 1);
    logind_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{QUILLANE_FAKE_LOGIND},
                                               std::vector{environment()});
    ready_ = logind_->waitForLine("ready") >= 0;
  }
  ~FakeLogind() {
    logind_.reset();
    bus_.reset();
    if (previous_) {
      ::setenv(kVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }

  bool ready() const { return ready_; }
  std::string environment() const { return std::string(kVariable) + "=" + address_; }

  // "locked 0|1", "active 0|1" or "no-display"; returns once the stand-in has taken it.
  bool send(const std::string& command) {
    const std::size_t before = logind_->lines().size();
    logind_->writeLine(command);
    return logind_->waitForLine("ok", std::chrono::seconds(10), before) >= 0;
  }

 private:
  static constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
  TempDir folder_;
  std::string address_;
  std::optional<std::string> previous_;
  std::unique_ptr<SpawnedProcess> bus_;
  std::unique_ptr<SpawnedProcess> logind_;
  bool ready_ = false;
};

}  // namespace quillane
