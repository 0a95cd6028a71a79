#pragma once

// The protocol's fixed values, the peer roles and the two message directions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"

namespace quillane {

namespace QuillaneRemoteConstants {
// The protocol version the host reports (health answer, status report heading).
inline constexpr std::string_view protocolVersion = "2.0.0";
// The loopback HTTP listener's default port, also the local pairing endpoint's port.
inline constexpr std::uint16_t defaultLoopbackPort = 48721;
// Shared with the phone; the host side does not use it.
inline constexpr std::uint16_t defaultRelayPort = 48722;
// Lifetime of a single-use pairing challenge when the owner gives none.
inline constexpr double defaultPairingTTLSeconds = 90;
// The session lifetime every front passes to the handshake.
inline constexpr double defaultSessionTTLSeconds = 900;
// Largest accepted difference, either way, between a peer's timestamp and the local clock.
inline constexpr double maxClockSkewSeconds = 120;
}  // namespace QuillaneRemoteConstants

// The kind of device behind an identity.
enum class PeerRole { iphoneClient, androidClient, macCompanion };

template <>
struct EnumTraits<PeerRole> {
  static constexpr std::string_view name = "PeerRole";
  static constexpr std::array cases{
      std::pair{PeerRole::iphoneClient, std::string_view("iphone_client")},
      std::pair{PeerRole::androidClient, std::string_view("android_client")},
      std::pair{PeerRole::macCompanion, std::string_view("mac_companion")},
  };
};

// True for the phone roles, false for the host.
constexpr bool isClientRole(PeerRole role) { return role != PeerRole::macCompanion; }

// Exact: only the three canonical raw values give a role.
std::optional<PeerRole> peerRoleFromRawValue(std::string_view text);

// Roles are written as their raw value and read leniently: the text is lower-cased (full
// Unicode lower-casing, nothing trimmed) and may omit the underscore, so "IPHONE_CLIENT" and
// "MacCompanion" decode while "iphone-client" or " mac_companion" do not.
template <>
struct JsonCoder<PeerRole> {
  static Json encode(PeerRole role, DateForm) { return std::string(rawValue(role)); }
  static PeerRole decode(const Json& json, DateForm);
};

// Which way a sealed envelope travels.
enum class MessageDirection { clientToHost, hostToClient };

template <>
struct EnumTraits<MessageDirection> {
  static constexpr std::string_view name = "MessageDirection";
  static constexpr std::array cases{
      std::pair{MessageDirection::clientToHost, std::string_view("C2H")},
      std::pair{MessageDirection::hostToClient, std::string_view("H2C")},
  };
};

// The first byte of the 12-byte session nonce.
constexpr std::uint8_t noncePrefixByte(MessageDirection direction) {
  return direction == MessageDirection::clientToHost ? 1 : 2;
}

}  // namespace quillane
