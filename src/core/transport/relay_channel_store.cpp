#include "core/transport/relay_channel_store.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "core/transport/relay_url.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

void dropTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

// What names a relay: scheme and host in lower case, the port (the scheme's default when none
// is written) and the path without trailing "/". Query and fragment do not count.
std::optional<std::string> relayKey(std::string_view text) {
  auto parsed = dialableRelayURL(text);
  if (!parsed) return std::nullopt;
  std::string host = lowercasedASCII(parsed->host());
  std::string scheme = lowercasedASCII(parsed->scheme());
  std::string port;
  if (parsed->has_port() && !parsed->port().empty()) {
    port = std::to_string(parsed->port_number());
  } else {
    port = (scheme == "wss" || scheme == "https") ? "443" : "80";
  }
  std::string path = parsed->path();
  dropTrailingSlashes(path);
  return scheme + "://" + host + ":" + port + path;
}

bool isSecretHex(std::string_view text) {
  static const std::regex pattern("[0-9a-f]{64}");
  return std::regex_match(text.begin(), text.end(), pattern);
}

// The relay's answer to a registration; other keys are ignored.
struct Issued {
  std::string channelId;
  std::string channelSecretHex;

  void encodeMembers(JsonObjectWriter& out) const {
    out.required("channelId", channelId);
    out.required("channelSecretHex", channelSecretHex);
  }
  static Issued decodeMembers(const JsonObjectReader& in) {
    return {in.required<std::string>("channelId"), in.required<std::string>("channelSecretHex")};
  }
};

std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

}  // namespace

RelayChannelStore::RegistrationError RelayChannelStore::RegistrationError::unexpected(
    unsigned httpStatus) {
  return {Kind::unexpected, httpStatus,
          "The relay answered HTTP " + std::to_string(httpStatus) + " when asked for a channel."};
}

RelayChannelStore::RegistrationError RelayChannelStore::RegistrationError::notOffered() {
  return {Kind::notOffered, 0, "The relay does not issue channels."};
}

RelayChannelStore::RegistrationError RelayChannelStore::RegistrationError::rateLimited() {
  return {Kind::rateLimited, 0,
          "The relay refused: too many new channels from this network. Try again in an hour."};
}

RelayChannelStore::RegistrationError RelayChannelStore::RegistrationError::badRelayURL() {
  return {Kind::badRelayURL, 0, "The relay URL must be wss:// (or ws:// for a local relay)."};
}

std::filesystem::path RelayChannelStore::folder() const {
  return fileURL_.has_parent_path() ? fileURL_.parent_path() : std::filesystem::path(".");
}

std::optional<RelayChannelCredentials> RelayChannelStore::loadUnlocked() const {
  auto text = stateFile_.read();
  if (!text) return std::nullopt;
  return stateFile_.decode(*text, [](std::string_view contents) {
    return decodeJsonText<RelayChannelCredentials>(contents, DateForm::iso8601);
  });
}

std::optional<RelayChannelCredentials> RelayChannelStore::load() const {
  std::lock_guard guard(lock_);
  return loadUnlocked();
}

std::optional<StateFileError> RelayChannelStore::fileProblem() const {
  try {
    load();
    return std::nullopt;
  } catch (const StateFileError& problem) {
    return problem;
  }
}

void RelayChannelStore::saveUnlocked(const RelayChannelCredentials& record) {
  // nlohmann's objects keep their keys sorted, so the file lists them in name order.
  std::string text = encodeJson(record, DateForm::iso8601).dump(2);
  ensurePrivateDirectory(folder());
  writeFileAtomically(fileURL_, text, 0600);
}

void RelayChannelStore::save(const RelayChannelCredentials& record) {
  std::lock_guard guard(lock_);
  saveUnlocked(record);
}

std::optional<RelayChannelCredentials> RelayChannelStore::validFor(
    std::optional<RelayChannelCredentials> record, std::string_view relayURL) const {
  if (!record || !isIssuedChannelId(record->channelId)) return std::nullopt;
  if (!sameRelay(record->relayURL, relayURL)) return std::nullopt;
  return record;
}

std::optional<RelayChannelCredentials> RelayChannelStore::credentials(
    std::string_view relayURL) const {
  return validFor(load(), relayURL);
}

std::optional<RelayChannelStore::Channel> RelayChannelStore::activeChannel(
    std::string_view relayURL, const std::optional<Channel>& pairedFallback) const {
  try {
    if (auto stored = credentials(relayURL)) {
      return Channel{stored->channelId, stored->channelSecretHex};
    }
  } catch (const StateFileError&) {
    // The phones still hold the channel the file named: serving on it loses nothing.
    if (pairedFallback) return pairedFallback;
    throw;
  }
  if (pairedFallback && !isIssuedChannelId(pairedFallback->channelId)) return pairedFallback;
  return std::nullopt;
}

RelayChannelCredentials RelayChannelStore::registerChannel(std::string_view relayURL,
                                                           const HttpPostClient& session) {
  auto endpoint = registrationURL(relayURL);
  if (!endpoint) throw RegistrationError::badRelayURL();
  if (auto stored = credentials(relayURL)) return *stored;

  HttpAnswer answer = session.postWithoutBody(*endpoint, kRequestTimeout);
  switch (answer.status) {
    case 200:
    case 201:
      break;
    case 404:
    case 405:
    case 503:
      throw RegistrationError::notOffered();
    case 429:
      throw RegistrationError::rateLimited();
    default:
      throw RegistrationError::unexpected(answer.status);
  }
  Issued issued;
  try {
    issued = decodeJsonText<Issued>(answer.body, DateForm::iso8601);
  } catch (const DecodingError&) {
    throw RegistrationError::unexpected(answer.status);
  }
  if (!isIssuedChannelId(issued.channelId) || !isSecretHex(issued.channelSecretHex)) {
    throw RegistrationError::unexpected(answer.status);
  }
  RelayChannelCredentials record{std::string(relayURL), issued.channelId, issued.channelSecretHex,
                                 time_->now()};
  return withProcessLock([&] {
    std::lock_guard guard(lock_);
    if (auto stored = validFor(loadUnlocked(), relayURL)) return *stored;
    saveUnlocked(record);
    return record;
  });
}

std::optional<RelayChannelStore::Channel> RelayChannelStore::ensureChannel(
    std::string_view relayURL, const std::optional<Channel>& pairedFallback, bool retry,
    const HttpPostClient& session, const LogCallback& log, const SleepCallback& sleep) {
  if (auto known = activeChannel(relayURL, pairedFallback)) return known;
  double delay = kInitialRetrySeconds;
  for (;;) {
    if (pairedFallback && !isIssuedChannelId(pairedFallback->channelId)) return pairedFallback;
    double wait = delay;
    std::string description;
    try {
      auto record = registerChannel(relayURL, session);
      log("This Mac's relay channel: " + record.channelId);
      return Channel{record.channelId, record.channelSecretHex};
    } catch (const RegistrationError& error) {
      switch (error.kind()) {
        case RegistrationError::Kind::notOffered:
          log("The relay does not issue channels; using the shared channel.");
          return std::nullopt;
        case RegistrationError::Kind::badRelayURL:
          log(error.what());
          return std::nullopt;
        case RegistrationError::Kind::rateLimited:
          wait = kRateLimitedRetrySeconds;
          break;
        case RegistrationError::Kind::unexpected:
          break;
      }
      description = error.what();
    } catch (const HttpPostClient::RequestCancelled&) {
      throw;  // the caller is stopping: no more tries, nothing more said
    } catch (const std::exception& error) {
      description = error.what();
    }
    if (!retry) {
      log("Could not get a relay channel: " + description);
      return std::nullopt;
    }
    log("Could not get a relay channel (" + description + "); trying again in " +
        wholeSeconds(wait) + " s");
    sleep(wait);
    delay = std::min(2 * delay, kMaximumRetrySeconds);
    try {
      if (auto stored = credentials(relayURL)) {
        return Channel{stored->channelId, stored->channelSecretHex};
      }
    } catch (const StateFileError&) {
      // Damaged meanwhile: the next try refuses to register over it and says so.
    }
  }
}

std::optional<boost::urls::url> RelayChannelStore::registrationURL(std::string_view relayURL) {
  auto parsed = dialableRelayURL(relayURL);
  if (!parsed) return std::nullopt;
  std::string scheme = lowercasedASCII(parsed->scheme());
  boost::urls::url endpoint(*parsed);
  if (scheme == "wss") {
    endpoint.set_scheme("https");
  } else if (scheme == "ws") {
    endpoint.set_scheme("http");
  } else {
    return std::nullopt;
  }
  std::string path(endpoint.encoded_path());
  dropTrailingSlashes(path);
  endpoint.set_encoded_path(path + "/channels");
  endpoint.remove_query();
  endpoint.remove_fragment();
  return endpoint;
}

bool RelayChannelStore::sameRelay(std::string_view first, std::string_view second) {
  auto firstKey = relayKey(first);
  auto secondKey = relayKey(second);
  return firstKey && secondKey && *firstKey == *secondKey;
}

bool RelayChannelStore::isIssuedChannelId(std::string_view channelId) {
  static const std::regex pattern("qlc-[0-9a-f]{32}");
  return std::regex_match(channelId.begin(), channelId.end(), pattern);
}

void RelayChannelStore::ensurePrivateDirectory(const std::filesystem::path& folder) {
  ensureDirectory(folder, 0700);
}

void RelayChannelStore::blockingSleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quillane
