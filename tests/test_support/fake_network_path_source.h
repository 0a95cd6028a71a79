#pragma once

// A network path source driven by the test through its shared control: `report` delivers a
// path to the started handler on the calling thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/network_path_source.h"

namespace quillane {

class FakeNetworkPathSource final : public NetworkPathSource {
 public:
  struct Control {
    void report(const NetworkPath& path) {
      PathHandler handler;
      {
        std::lock_guard guard(mutex);
        current = path;
        if (!started || stopped) return;
        handler = onPath;
      }
      handler(path);
    }
    void setAddresses(std::vector<std::string> list) {
      std::lock_guard guard(mutex);
      addresses = std::move(list);
    }

    std::mutex mutex;
    PathHandler onPath;
    std::optional<NetworkPath> current;
    std::vector<std::string> addresses;
    bool started = false;
    bool stopped = false;
    bool failStart = false;
  };

  // A computer with one wired card and one address.
  static NetworkPath wired(const std::string& name = "eth0") {
    return {NetworkPathStatus::satisfied, {{name, NetworkInterfaceType::wiredEthernet}}};
  }
  // A computer whose only interface is the loopback: no path.
  static NetworkPath loopbackOnly() { return {NetworkPathStatus::unsatisfied, {}}; }

  explicit FakeNetworkPathSource(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  void start(PathHandler onPath) override {
    std::lock_guard guard(control_->mutex);
    if (control_->failStart) {
      throw std::system_error(std::make_error_code(std::errc::permission_denied));
    }
    control_->onPath = std::move(onPath);
    control_->started = true;
  }
  std::optional<NetworkPath> currentPath() const override {
    std::lock_guard guard(control_->mutex);
    return control_->current;
  }
  std::vector<std::string> activeNonLoopbackIPv4Addresses() const override {
    std::lock_guard guard(control_->mutex);
    return control_->addresses;
  }
  void stop() override {
    std::lock_guard guard(control_->mutex);
    control_->stopped = true;
  }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace quillane
