#pragma once

// What both ends of the same-network direct link compute identically: the advertised service
// and its TXT keys, the daily discovery hint, the code that authenticates the host's WebSocket
// upgrade, the three proof messages with their two proofs, the nonces and the TCP settings of
// the link. Pure functions, no state: callable from any thread. Nothing here touches the
// network.
//
// Every code is HMAC-SHA256 keyed with the UTF-8 bytes of the channel secret's hex text exactly
// as stored (the hex is not decoded), written as lower-case hex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/text/date.h"

namespace quillane {

class JsonObjectReader;
class JsonObjectWriter;

class LANDirect {
 public:
  LANDirect() = delete;

  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  static constexpr std::string_view serviceType = "_qlremote._tcp";
  static constexpr std::string_view txtVersionKey = "v";
  static constexpr std::string_view txtHintKey = "h";
  static constexpr std::string_view protocolVersion = "1";
  static constexpr std::int64_t maxClockSkewMillis = 120000;
  // The role the host names in its upgrade.
  static constexpr std::string_view hostRole = "mac_companion";
  // The largest message either end accepts on the link.
  static constexpr std::size_t maxMessageBytes = 8388608;
  // The shortest nonce either end accepts in a proof message.
  static constexpr std::size_t minNonceLength = 16;

  // The host's upgrade headers, in the order it sends them.
  struct Header {
    static constexpr std::string_view channel = "X-Quillane-Channel";
    static constexpr std::string_view role = "X-Quillane-Role";
    static constexpr std::string_view deviceId = "X-Quillane-Device-Id";
    static constexpr std::string_view timestamp = "X-Quillane-Timestamp";
    static constexpr std::string_view auth = "X-Quillane-LAN-Auth";
  };

  // One of the three proof messages; any kind beginning "lan_" is one.
  struct AuthMessage {
    static constexpr std::string_view challenge = "lan_challenge";
    static constexpr std::string_view macProof = "lan_mac_proof";
    static constexpr std::string_view phoneProof = "lan_phone_proof";

    std::string kind;
    std::optional<std::string> nonce;
    std::optional<std::string> proof;

    bool operator==(const AuthMessage&) const = default;

    // Nothing for text that is not this record or whose kind does not begin "lan_".
    static std::optional<AuthMessage> parse(std::string_view data);
    std::string encoded() const;

    void encodeMembers(JsonObjectWriter& out) const;
    static AuthMessage decodeMembers(const JsonObjectReader& in);
  };

  // The settings of the link's TCP connection on both ends.
  struct TCPOptions {
    bool noDelay = true;
    bool keepAlive = true;
    std::chrono::seconds keepAliveIdle{4};
    std::chrono::seconds keepAliveInterval{2};
    int keepAliveCount = 3;
    // How long unacknowledged data may wait before the connection is dropped.
    std::chrono::seconds connectionDropTime{10};
  };

  // The UTC calendar day as "YYYYMMDD".
  static std::string utcDay(Date date);
  // 20 hex digits: the first 10 bytes of the hint code of the phone and day.
  static std::string discoveryHint(std::string_view channelSecretHex,
                                   std::string_view phoneDeviceId, Date date);
  // The hints of yesterday, today and tomorrow as seen from `now`.
  static std::set<std::string> acceptedHints(std::string_view channelSecretHex,
                                             std::string_view phoneDeviceId, Date now);
  static std::string authCode(std::string_view channelSecretHex, std::string_view channelId,
                              std::string_view hostDeviceId, std::string_view phoneDeviceId,
                              std::int64_t timestampMillis);
  static HeaderList macUpgradeHeaders(std::string_view channelId, std::string_view channelSecretHex,
                                      std::string_view hostDeviceId, std::string_view phoneDeviceId,
                                      Date now);
  // True when the headers carry this channel, the host role, the pinned host, a timestamp
  // within the clock skew of `now` and the matching code. Names are found whatever their case;
  // values are compared exactly.
  static bool verifyMacUpgrade(const HeaderList& headers, std::string_view channelId,
                               std::string_view channelSecretHex,
                               std::string_view pinnedHostDeviceId, std::string_view phoneDeviceId,
                               Date now);
  static TCPOptions linkTCPOptions() { return {}; }
  // 24 random bytes as padded base64 (32 characters).
  static std::string freshNonce();
  static std::string macProof(std::string_view channelSecretHex, std::string_view channelId,
                              std::string_view hostDeviceId, std::string_view phoneDeviceId,
                              std::string_view phoneNonce);
  static std::string phoneProof(std::string_view channelSecretHex, std::string_view channelId,
                                std::string_view hostDeviceId, std::string_view phoneDeviceId,
                                std::string_view macNonce);

  // A signed 64-bit decimal: an optional sign, then one or more digits, nothing else.
  static std::optional<std::int64_t> parseTimestamp(std::string_view text);
};

}  // namespace quillane
