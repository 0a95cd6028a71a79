#pragma once

// How the phone's direct-link listener makes itself known on the local network: one DNS-SD
// service of a type, under an instance name, on a port, with a TXT record. The phone app gives
// the listener the system's advertiser; tests give none or a fake.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace quillane {

class LANServiceAdvertiser {
 public:
  // The advertisement could not be kept up (after `publish` returned); the text says why.
  using FailureHandler = std::function<void(const std::string& description)>;

  virtual ~LANServiceAdvertiser() = default;

  // Publishes the service; a name already taken on the network is replaced by the system's
  // alternative. Throws std::runtime_error when publishing cannot begin. `onFailure` may run
  // on another thread, at most once.
  virtual void publish(const std::string& instanceName, const std::string& serviceType,
                       std::uint16_t port, const std::map<std::string, std::string>& txt,
                       FailureHandler onFailure) = 0;
  // Withdraws the service; no handler call begins afterwards. Idempotent.
  virtual void withdraw() = 0;
};

}  // namespace quillane
