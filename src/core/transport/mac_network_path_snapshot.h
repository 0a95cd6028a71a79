#pragma once
// The relay link's picture of the network at one moment: the path status, the available
// interfaces and the active IPv4 addresses. The connector reports it in its audit summaries and
// compares two of them to decide whether a path change calls for a new connection.
#include <string>
#include <vector>

namespace quillane {

struct MacNetworkPathSnapshot {
  // "satisfied", "unsatisfied", "requiresConnection" or "unknown".
  std::string status = "unknown";
  // Each the interface name, ":" and a type word ("other", "wifi", "cellular", "ethernet",
  // "loopback" or "unknown"), in the path's order.
  std::vector<std::string> interfaces;
  // Each the interface name, "=" and the dotted address, sorted as text.
  std::vector<std::string> ipv4Addresses;
  bool isExpensive = false;
  bool isConstrained = false;

  bool operator==(const MacNetworkPathSnapshot&) const = default;

  // "satisfied (en0:wifi @ en0=192.168.1.20)", "unknown (none @ no-ip)", with " [expensive]",
  // " [constrained]" or " [expensive,constrained]" appended when a flag is set.
  std::string humanSummary() const;
  // "satisfied|if=en0:wifi|ip=en0=192.168.1.20|exp=false|con=false".
  std::string signature() const;

  // The picture without a path: "satisfied" when there is an address, else "unknown"; no
  // interfaces, no flags.
  static MacNetworkPathSnapshot withoutPath(std::vector<std::string> ipv4Addresses);
};

}  // namespace quillane
