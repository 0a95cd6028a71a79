#pragma once

// Finding the services of one DNS-SD type on the local network (mDNS), as the direct link finds
// the owner's phone. Each result is one resolved advertisement on one interface: its address,
// port and TXT record.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillane {

struct BrowseResult {
  // The advertised instance name ("ql-1a2b3c4d").
  std::string name;
  // The interface the advertisement was seen on.
  std::string interfaceName;
  // The resolved address (IPv4 dotted or IPv6 text; a link-local IPv6 address carries its
  // interface as the zone, "fe80::1%eth0") and port.
  std::string address;
  std::uint16_t port = 0;
  // The TXT record; absent when the advertisement had none.
  std::optional<std::map<std::string, std::string>> txt;

  // The endpoint's text form, unique per interface: "address%interface:port" (IPv6 addresses
  // in brackets).
  std::string endpointDescription() const;

  bool operator==(const BrowseResult&) const = default;
};

class ServiceBrowser {
 public:
  // The whole current result set after every change.
  using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;
  // The browser failed and will report nothing more; the text says why.
  using FailureHandler = std::function<void(const std::string& description)>;

  virtual ~ServiceBrowser() = default;

  // Begins browsing on the browser's own thread; handlers run there, one call at a time.
  // Called at most once. A failure to begin is reported through `onFailure`.
  virtual void start(ResultsHandler onResults, FailureHandler onFailure) = 0;
  // Ends browsing; no handler call begins afterwards. Idempotent.
  virtual void cancel() = 0;
};

// Browses `serviceType` ("_name._tcp") through the Avahi daemon on the system bus.
std::unique_ptr<ServiceBrowser> makeServiceBrowser(const std::string& serviceType);

}  // namespace quillane
