#pragma once
// Which advertised direct-link endpoints the daemon dials, without a socket or a browser:
// - a paired phone can be dialled when it is not revoked and has a channel and its secret;
// - an advertisement of the current protocol version is credited to the first such phone (in
//   the registry's order) whose daily discovery hint it carries (yesterday's, today's or
//   tomorrow's), unless it points at this computer itself (a loopback or unspecified address,
//   or a name, which could lead anywhere);
// - of a phone's advertised endpoints the one whose dial failed longest ago is dialled (never
//   failed counts as longest ago; on a tie the first met), and a failure is forgotten after the
//   failure memory.
//
//   auto phones = DirectLinkEndpoints::dialablePhones(registry->listDevices());
//   auto advertised = DirectLinkEndpoints::advertisedEndpoints(phones, results, now, false);
//   for (auto& dial : endpoints.choose(phones, advertised, steadyNow, isLinkedOrDialling)) ...
//   endpoints.recordFailure(endpoint.endpointDescription(), steadyNow);  // a dial that failed
//
// The static functions are pure; an object (the failure memory) is not thread-safe: the
// connector uses it under its lock.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/security/paired_device_registry.h"
#include "core/time/time_source.h"
#include "platform/service_browser.h"
#include "shared/text/date.h"

namespace quillane {

class DirectLinkEndpoints {
 public:
  struct Phone {
    std::string deviceId;
    std::string channelId;
    std::string secretHex;
  };
  struct Dial {
    Phone phone;
    BrowseResult endpoint;
  };
  // Each phone (by its index) and its advertised endpoints, in the order met.
  using Advertised = std::map<std::size_t, std::vector<BrowseResult>>;

  // The phones that can be dialled, in the registry's order.
  static std::vector<Phone> dialablePhones(
      const std::vector<PairedDeviceRegistry::DeviceRecord>& records);
  static Advertised advertisedEndpoints(const std::vector<Phone>& phones,
                                        const std::vector<BrowseResult>& results, Date now,
                                        bool dialLoopbackEndpoints);
  // An address of another machine: a literal address (in either family, or v4 mapped into v6,
  // with or without a zone) that is neither loopback nor unspecified.
  static bool isDialableAddress(const std::string& address);

  explicit DirectLinkEndpoints(double failureMemorySeconds);

  // Failures are timed on the steady clock, so that a clock set back does not keep them.
  using SteadyTime = TimeSource::SteadyTime;

  // A dial to the endpoint (its description) failed at `at`.
  void recordFailure(const std::string& endpoint, SteadyTime at);
  // For each advertised phone that is not `busy` (linked or being dialled), the endpoint to
  // dial. Failures older than the memory at `now` are forgotten first (later ones stay).
  std::vector<Dial> choose(const std::vector<Phone>& phones, const Advertised& advertised,
                           SteadyTime now,
                           const std::function<bool(const std::string& deviceId)>& busy);

 private:
  const double failureMemorySeconds_;
  std::map<std::string, SteadyTime> lastFailure_;
};

}  // namespace quillane
