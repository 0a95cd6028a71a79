#include "core/transport/mac_network_path_snapshot.h"

#include <utility>

namespace quillane {
namespace {

std::string joined(const std::vector<std::string>& items, std::string_view whenEmpty) {
  if (items.empty()) return std::string(whenEmpty);
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ",";
    text += item;
  }
  return text;
}

}  // namespace

std::string MacNetworkPathSnapshot::humanSummary() const {
  std::string text =
      status + " (" + joined(interfaces, "none") + " @ " + joined(ipv4Addresses, "no-ip") + ")";
  std::vector<std::string> flags;
  if (isExpensive) flags.emplace_back("expensive");
  if (isConstrained) flags.emplace_back("constrained");
  if (!flags.empty()) text += " [" + joined(flags, "") + "]";
  return text;
}

std::string MacNetworkPathSnapshot::signature() const {
  return status + "|if=" + joined(interfaces, "") + "|ip=" + joined(ipv4Addresses, "") +
         "|exp=" + (isExpensive ? "true" : "false") + "|con=" + (isConstrained ? "true" : "false");
}

MacNetworkPathSnapshot MacNetworkPathSnapshot::withoutPath(std::vector<std::string> ipv4Addresses) {
  MacNetworkPathSnapshot snapshot;
  snapshot.status = ipv4Addresses.empty() ? "unknown" : "satisfied";
  snapshot.ipv4Addresses = std::move(ipv4Addresses);
  return snapshot;
}

}  // namespace quillane
