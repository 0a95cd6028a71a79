#include "shared/lan/lan_direct.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/secure_random.h"
#include "shared/json/json_coding.h"
#include "shared/text/bytes.h"

namespace quillane {
namespace {

constexpr double kSecondsPerDay = 86400;

std::string hmacHex(std::string_view channelSecretHex, std::string_view message,
                    std::size_t keptBytes = 32) {
  auto code = hmacSha256(asBytes(channelSecretHex), asBytes(message));
  return hexEncode(ByteView(code.data(), keptBytes));
}

std::string proof(std::string_view label, std::string_view channelSecretHex,
                  std::string_view channelId, std::string_view hostDeviceId,
                  std::string_view phoneDeviceId, std::string_view nonce) {
  std::string message;
  message.append(label).append("|").append(channelId).append("|").append(hostDeviceId);
  message.append("|").append(phoneDeviceId).append("|").append(nonce);
  return hmacHex(channelSecretHex, message);
}

// Seconds since 1970 as whole milliseconds, half away from zero; nothing when out of range.
std::optional<std::int64_t> millisOf(Date date) { return roundedMilliseconds(date); }

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* findHeader(const LANDirect::HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringASCIICase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string LANDirect::utcDay(Date date) {
  using namespace std::chrono;
  double seconds = std::floor(date.secondsSince1970());
  int year = 0;
  unsigned month = 0, day = 0;
  // Days outside what the calendar arithmetic can hold print as zeros.
  if (std::isfinite(seconds) && std::fabs(seconds) < 1e15) {
    sys_days dayStart{days{static_cast<std::int64_t>(std::floor(seconds / kSecondsPerDay))}};
    year_month_day ymd{dayStart};
    if (ymd.ok()) {
      year = int(ymd.year());
      month = unsigned(ymd.month());
      day = unsigned(ymd.day());
    }
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", year, month, day);
  return buffer;
}

std::string LANDirect::discoveryHint(std::string_view channelSecretHex,
                                     std::string_view phoneDeviceId, Date date) {
  std::string message(domain_labels::lanHint);
  message.append(phoneDeviceId).append("|").append(utcDay(date));
  return hmacHex(channelSecretHex, message, 10);
}

std::set<std::string> LANDirect::acceptedHints(std::string_view channelSecretHex,
                                               std::string_view phoneDeviceId, Date now) {
  return {discoveryHint(channelSecretHex, phoneDeviceId, now - kSecondsPerDay),
          discoveryHint(channelSecretHex, phoneDeviceId, now),
          discoveryHint(channelSecretHex, phoneDeviceId, now + kSecondsPerDay)};
}

std::string LANDirect::authCode(std::string_view channelSecretHex, std::string_view channelId,
                                std::string_view hostDeviceId, std::string_view phoneDeviceId,
                                std::int64_t timestampMillis) {
  std::string message(domain_labels::lanUpgrade);
  message.append(channelId).append("|").append(hostDeviceId).append("|").append(phoneDeviceId);
  message.append("|").append(hostRole).append("|").append(std::to_string(timestampMillis));
  return hmacHex(channelSecretHex, message);
}

LANDirect::HeaderList LANDirect::macUpgradeHeaders(std::string_view channelId,
                                                   std::string_view channelSecretHex,
                                                   std::string_view hostDeviceId,
                                                   std::string_view phoneDeviceId, Date now) {
  std::int64_t millis = millisOf(now).value_or(0);
  return {
      {std::string(Header::channel), std::string(channelId)},
      {std::string(Header::role), std::string(hostRole)},
      {std::string(Header::deviceId), std::string(hostDeviceId)},
      {std::string(Header::timestamp), std::to_string(millis)},
      {std::string(Header::auth),
       authCode(channelSecretHex, channelId, hostDeviceId, phoneDeviceId, millis)},
  };
}

std::optional<std::int64_t> LANDirect::parseTimestamp(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

bool LANDirect::verifyMacUpgrade(const HeaderList& headers, std::string_view channelId,
                                 std::string_view channelSecretHex,
                                 std::string_view pinnedHostDeviceId,
                                 std::string_view phoneDeviceId, Date now) {
  const std::string* channel = findHeader(headers, Header::channel);
  if (!channel || *channel != channelId) return false;
  const std::string* role = findHeader(headers, Header::role);
  if (!role || *role != hostRole) return false;
  const std::string* device = findHeader(headers, Header::deviceId);
  if (!device || *device != pinnedHostDeviceId) return false;
  const std::string* timestampText = findHeader(headers, Header::timestamp);
  if (!timestampText) return false;
  auto timestamp = parseTimestamp(*timestampText);
  if (!timestamp) return false;
  const std::string* auth = findHeader(headers, Header::auth);
  if (!auth) return false;
  auto nowMillis = millisOf(now);
  if (!nowMillis) return false;
  // The difference in 128 bits: no overflow whatever the two values.
  __int128 difference = static_cast<__int128>(*nowMillis) - static_cast<__int128>(*timestamp);
  if (difference < 0) difference = -difference;
  if (difference > maxClockSkewMillis) return false;
  return CryptoUtilities::constantTimeEqual(
      *auth, authCode(channelSecretHex, channelId, *device, phoneDeviceId, *timestamp));
}

std::string LANDirect::freshNonce() { return base64Encode(secureRandomBytes(24)); }

std::string LANDirect::macProof(std::string_view channelSecretHex, std::string_view channelId,
                                std::string_view hostDeviceId, std::string_view phoneDeviceId,
                                std::string_view phoneNonce) {
  return proof(domain_labels::lanMacProof, channelSecretHex, channelId, hostDeviceId, phoneDeviceId,
               phoneNonce);
}

std::string LANDirect::phoneProof(std::string_view channelSecretHex, std::string_view channelId,
                                  std::string_view hostDeviceId, std::string_view phoneDeviceId,
                                  std::string_view macNonce) {
  return proof(domain_labels::lanPhoneProof, channelSecretHex, channelId, hostDeviceId,
               phoneDeviceId, macNonce);
}

void LANDirect::AuthMessage::encodeMembers(JsonObjectWriter& out) const {
  out.required("kind", kind);
  out.optional("nonce", nonce);
  out.optional("proof", proof);
}

LANDirect::AuthMessage LANDirect::AuthMessage::decodeMembers(const JsonObjectReader& in) {
  return {in.required<std::string>("kind"), in.optional<std::string>("nonce"),
          in.optional<std::string>("proof")};
}

std::optional<LANDirect::AuthMessage> LANDirect::AuthMessage::parse(std::string_view data) {
  try {
    auto message = decodeJsonText<AuthMessage>(data, DateForm::wireMillis);
    if (!message.kind.starts_with("lan_")) return std::nullopt;
    return message;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string LANDirect::AuthMessage::encoded() const {
  try {
    return encodeJsonText(*this, DateForm::wireMillis);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace quillane
