#include "shared/pairing/pairing_link.h"

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

namespace urls = boost::urls;

// Query items are read and written without the form convention that turns "+" into a space:
// a fingerprint or a secret may hold a literal "+".
const urls::encoding_opts kQueryEncoding{/*space_as_plus=*/false, false, false};

constexpr std::size_t kMaxLinkLength = 2048;
// 10000-01-01T00:00:00Z: expiries at or after it are refused.
constexpr std::int64_t kExpiryLimitSeconds = 253402300800;

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  return urls::grammar::ci_is_equal(text, lowerCase);
}

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every character of a non-empty value is in the class. Values that pass are ASCII, so their
// byte count is their character count.
template <class Predicate>
bool consistsOf(std::string_view value, Predicate inClass) {
  return !value.empty() && std::all_of(value.begin(), value.end(), inClass);
}

bool isSecureRelayUrl(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return false;
  const urls::url_view& relay = *parsed;
  return relay.has_scheme() && equalsIgnoringCase(relay.scheme(), "wss") &&
         !relay.encoded_host().empty() && !relay.has_userinfo() && !relay.has_query() &&
         !relay.has_fragment();
}

// An optional sign, then decimal digits, fitting a signed 64-bit integer.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

PairingLink::ParseError::ParseError(Case value, std::string field)
    : case_(value), field_(std::move(field)) {
  switch (case_) {
    case Case::missingField:
      description_ = "The pairing code is incomplete (" + field_ + ").";
      break;
    case Case::notAPairingLink:
      description_ = "This is not a Farview Quillane pairing code.";
      break;
    case Case::unsupportedVersion:
      description_ = "This pairing code is from a newer Mac companion. Update the app.";
      break;
    case Case::insecureRelay:
      description_ = "The pairing code points to a relay without TLS (wss://).";
      break;
    case Case::expired:
      description_ = "This pairing code has expired. Run pair-init on the Mac again.";
      break;
  }
}

PairingLink::ParseError PairingLink::ParseError::missingField(std::string field) {
  return ParseError(Case::missingField, std::move(field));
}

std::optional<std::string> PairingLink::url(const LocalOwnerPairingBootstrap& bootstrap) {
  if (!bootstrap.relayURL || !bootstrap.relayChannelId || !bootstrap.relayChannelSecretHex) {
    return std::nullopt;
  }
  // Whole seconds, the fraction cut off; an expiry outside the 64-bit range has no text.
  const double expiry = std::trunc(bootstrap.expiresAt.secondsSince1970());
  if (!std::isfinite(expiry) || expiry < -9223372036854775808.0 ||
      expiry >= 9223372036854775808.0) {
    return std::nullopt;
  }

  urls::url link;
  link.set_scheme(scheme);
  link.set_host(host);
  auto items = link.params(kQueryEncoding);
  items.append({"v", version});
  items.append({"relay", *bootstrap.relayURL});
  items.append({"ch", *bootstrap.relayChannelId});
  items.append({"sec", *bootstrap.relayChannelSecretHex});
  items.append({"tok", bootstrap.tokenId});
  items.append({"code", bootstrap.oneTimeCode});
  items.append({"fp", bootstrap.hostFingerprintSHA256});
  items.append({"exp", std::to_string(static_cast<std::int64_t>(expiry))});
  return std::string(link.buffer());
}

LocalOwnerPairingBootstrap PairingLink::parse(std::string_view text, Date now) {
  const std::string candidate = trimmingWhitespaceAndNewlines(text);
  // Anything longer than the limit in bytes is either longer in characters too or holds
  // non-ASCII text, which no URL does; both are refused alike.
  if (candidate.size() > kMaxLinkLength) throw ParseError::notAPairingLink();

  auto parsed = urls::parse_uri_reference(candidate);
  if (!parsed) throw ParseError::notAPairingLink();
  const urls::url_view& link = *parsed;

  if (!link.has_scheme() || !equalsIgnoringCase(link.scheme(), scheme) || !link.has_authority() ||
      !equalsIgnoringCase(link.host(), host)) {
    throw ParseError::notAPairingLink();
  }
  if (link.has_userinfo() || link.has_port() || !link.encoded_path().empty() ||
      link.has_fragment()) {
    throw ParseError::notAPairingLink();
  }

  std::map<std::string, std::string, std::less<>> items;
  for (const urls::param& item : link.params(kQueryEncoding)) {
    if (!items.emplace(item.key, item.has_value ? item.value : std::string()).second) {
      throw ParseError::notAPairingLink();
    }
  }
  auto field = [&items](std::string_view name) -> const std::string& {
    auto found = items.find(name);
    if (found == items.end() || found->second.empty()) {
      throw ParseError::missingField(std::string(name));
    }
    return found->second;
  };

  if (field("v") != version) throw ParseError::unsupportedVersion();

  const std::string& relay = field("relay");
  if (!isSecureRelayUrl(relay)) throw ParseError::insecureRelay();

  const std::string& channelId = field("ch");
  if (channelId.size() > 64 || !consistsOf(channelId, [](char c) {
        return isAsciiLetterOrDigit(c) || c == '_' || c == '-';
      })) {
    throw ParseError::missingField("ch");
  }

  const std::string& secretHex = field("sec");
  if (secretHex.size() < 32 || secretHex.size() > 128 || !consistsOf(secretHex, isHexDigit)) {
    throw ParseError::missingField("sec");
  }

  const std::string& tokenId = field("tok");
  constexpr std::string_view tokenPrefix = "pair-";
  if (tokenId.size() > 64 || !tokenId.starts_with(tokenPrefix) ||
      !consistsOf(std::string_view(tokenId).substr(tokenPrefix.size()),
                  [](char c) { return isAsciiLetterOrDigit(c) || c == '-'; })) {
    throw ParseError::missingField("tok");
  }

  const std::string& code = field("code");
  if (code.size() > 32 ||
      !consistsOf(code, [](char c) { return isAsciiLetterOrDigit(c) || c == '-'; })) {
    throw ParseError::missingField("code");
  }

  const std::string& fingerprint = field("fp");
  if (fingerprint.size() > 128 || !consistsOf(fingerprint, [](char c) {
        return isAsciiLetterOrDigit(c) ||
               std::string_view(":+/=_-").find(c) != std::string_view::npos;
      })) {
    throw ParseError::missingField("fp");
  }

  auto expirySeconds = parseInteger(field("exp"));
  if (!expirySeconds || *expirySeconds <= 0 || *expirySeconds >= kExpiryLimitSeconds) {
    throw ParseError::missingField("exp");
  }
  const Date expiresAt = Date::fromSecondsSince1970(static_cast<double>(*expirySeconds));
  if (!(expiresAt > now)) throw ParseError::expired();

  LocalOwnerPairingBootstrap bootstrap{
      .endpoint = relay,
      .tokenId = tokenId,
      .oneTimeCode = code,
      .hostFingerprintSHA256 = fingerprint,
      .expiresAt = expiresAt,
  };
  bootstrap.relayURL = relay;
  bootstrap.relayChannelId = channelId;
  bootstrap.relayChannelSecretHex = secretHex;
  return bootstrap;
}

}  // namespace quillane
