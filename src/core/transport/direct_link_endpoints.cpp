#include "core/transport/direct_link_endpoints.h"

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <set>

#include "shared/lan/lan_direct.h"

namespace quillane {

namespace net = boost::asio;

std::vector<DirectLinkEndpoints::Phone> DirectLinkEndpoints::dialablePhones(
    const std::vector<PairedDeviceRegistry::DeviceRecord>& records) {
  std::vector<Phone> phones;
  for (const auto& record : records) {
    if (record.isRevoked) continue;
    if (!record.relayChannelId || record.relayChannelId->empty()) continue;
    if (!record.relayChannelSecretHex || record.relayChannelSecretHex->empty()) continue;
    phones.push_back(
        {record.identity.deviceId, *record.relayChannelId, *record.relayChannelSecretHex});
  }
  return phones;
}

bool DirectLinkEndpoints::isDialableAddress(const std::string& text) {
  boost::system::error_code error;
  auto address = net::ip::make_address(text.substr(0, text.find('%')), error);
  if (error) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return !address.is_loopback() && !address.is_unspecified();
}

DirectLinkEndpoints::Advertised DirectLinkEndpoints::advertisedEndpoints(
    const std::vector<Phone>& phones, const std::vector<BrowseResult>& results, Date now,
    bool dialLoopbackEndpoints) {
  std::vector<std::set<std::string>> hints;
  for (const auto& phone : phones) {
    hints.push_back(LANDirect::acceptedHints(phone.secretHex, phone.deviceId, now));
  }
  Advertised advertised;
  for (const auto& result : results) {
    if (!result.txt) continue;
    if (!dialLoopbackEndpoints && !isDialableAddress(result.address)) continue;
    auto version = result.txt->find(std::string(LANDirect::txtVersionKey));
    if (version == result.txt->end() || version->second != LANDirect::protocolVersion) continue;
    auto hint = result.txt->find(std::string(LANDirect::txtHintKey));
    if (hint == result.txt->end()) continue;
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (hints[i].count(hint->second)) {
        advertised[i].push_back(result);
        break;
      }
    }
  }
  return advertised;
}

DirectLinkEndpoints::DirectLinkEndpoints(double failureMemorySeconds)
    : failureMemorySeconds_(failureMemorySeconds) {}

void DirectLinkEndpoints::recordFailure(const std::string& endpoint, SteadyTime at) {
  lastFailure_[endpoint] = at;
}

std::vector<DirectLinkEndpoints::Dial> DirectLinkEndpoints::choose(
    const std::vector<Phone>& phones, const Advertised& advertised, SteadyTime now,
    const std::function<bool(const std::string& deviceId)>& busy) {
  std::erase_if(lastFailure_, [&](const auto& entry) {
    return !(TimeSource::secondsBetween(entry.second, now) < failureMemorySeconds_);
  });
  std::vector<Dial> dials;
  for (const auto& [index, endpoints] : advertised) {
    const auto& phone = phones.at(index);
    if (busy(phone.deviceId)) continue;
    const BrowseResult* chosen = nullptr;
    std::optional<SteadyTime> chosenFailure;
    for (const auto& endpoint : endpoints) {
      auto failure = lastFailure_.find(endpoint.endpointDescription());
      std::optional<SteadyTime> failedAt;
      if (failure != lastFailure_.end()) failedAt = failure->second;
      // No entry counts as the distant past; on equal dates the first met wins.
      if (!chosen || (chosenFailure && (!failedAt || *failedAt < *chosenFailure))) {
        chosen = &endpoint;
        chosenFailure = failedAt;
      }
    }
    if (chosen) dials.push_back({phone, *chosen});
  }
  return dials;
}

}  // namespace quillane
