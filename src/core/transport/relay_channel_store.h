#pragma once

// The relay channel this Mac was issued, kept in "relay-channel.json" in the configuration
// folder, and the registration that asks the relay for one. The running daemon and one-shot
// commands share the file: every write replaces it atomically (private from its first byte),
// and the registration's final read-and-write holds an exclusive lock on the lock file beside
// it, so of two processes registering at once the second keeps what the first wrote. A damaged
// or unreadable file is never written over and never makes a new channel: the store then
// serves the channel the paired phones hold, else refuses with the file's StateFileError.

#include <boost/url/url.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/security/paired_device_registry.h"
#include "core/storage/state_file.h"
#include "core/time/time_source.h"
#include "core/transport/http_post_client.h"
#include "core/transport/relay_channel_credentials.h"
#include "shared/storage/secure_file.h"

namespace quillane {

class RelayChannelStore {
 public:
  // A channel to join: its id and its secret in hex.
  using Channel = PairedDeviceRegistry::RelayCredentials;
  using LogCallback = std::function<void(const std::string&)>;
  using SleepCallback = std::function<void(double seconds)>;

  // Why the relay gave no channel; the text is the sentence shown to the owner.
  class RegistrationError : public std::runtime_error {
   public:
    enum class Kind { unexpected, notOffered, rateLimited, badRelayURL };

    static RegistrationError unexpected(unsigned httpStatus);
    static RegistrationError notOffered();
    static RegistrationError rateLimited();
    static RegistrationError badRelayURL();

    Kind kind() const { return kind_; }
    // The HTTP status of `unexpected` (0 when the answer was not HTTP).
    unsigned httpStatus() const { return httpStatus_; }

   private:
    RegistrationError(Kind kind, unsigned httpStatus, const std::string& sentence)
        : std::runtime_error(sentence), kind_(kind), httpStatus_(httpStatus) {}
    Kind kind_;
    unsigned httpStatus_;
  };

  static constexpr double kInitialRetrySeconds = 5;
  static constexpr double kMaximumRetrySeconds = 300;
  static constexpr double kRateLimitedRetrySeconds = 3600;
  static constexpr std::chrono::seconds kRequestTimeout{15};

  // Touches no file. `time` stamps the channels it registers.
  explicit RelayChannelStore(std::filesystem::path fileURL,
                             std::shared_ptr<TimeSource> time = TimeSource::system())
      : fileURL_(std::move(fileURL)), time_(std::move(time)) {}
  RelayChannelStore(const RelayChannelStore&) = delete;
  RelayChannelStore& operator=(const RelayChannelStore&) = delete;

  const std::filesystem::path& fileURL() const { return fileURL_; }

  // The stored record, whatever relay or channel it names; absent when the file is missing.
  // Throws StateFileError when it is damaged or unreadable.
  std::optional<RelayChannelCredentials> load() const;
  // Why the file cannot be used, when it is damaged or unreadable. Never throws.
  std::optional<StateFileError> fileProblem() const;
  // Replaces the file with `record`. Throws std::system_error or an encoding error.
  void save(const RelayChannelCredentials& record);
  // The stored record when it holds an issued channel id for the same relay as `relayURL`.
  // Throws StateFileError when the file is damaged or unreadable.
  std::optional<RelayChannelCredentials> credentials(std::string_view relayURL) const;

  // Without network: the stored channel for this relay, else the paired fallback when its id
  // was not issued by a relay, else none. When the file is damaged or unreadable the paired
  // fallback, whatever its id, is the channel (the phones hold it); without one the file's
  // StateFileError is thrown.
  std::optional<Channel> activeChannel(std::string_view relayURL,
                                       const std::optional<Channel>& pairedFallback) const;

  // The channel to serve on: the one `activeChannel` gives (and throws), else one registered
  // now. Without `retry` one registration is tried.
  // With it, failures other than "not offered" and a bad URL are retried after `sleep`: 5 s
  // doubling to at most 300 s, or 3600 s when the relay refused for rate; the file is read
  // again after every wait; a file found damaged then is said and not registered over. Progress
  // goes to `log`. Blocks the calling thread; throws the StateFileError of `activeChannel`, what
  // `sleep` throws and HttpPostClient::RequestCancelled once `session` is cancelled.
  std::optional<Channel> ensureChannel(std::string_view relayURL,
                                       const std::optional<Channel>& pairedFallback, bool retry,
                                       const HttpPostClient& session, const LogCallback& log,
                                       const SleepCallback& sleep = blockingSleep);

  // The stored channel for this relay, else asks the relay for a new one and stores it (unless
  // another process stored one for this relay meanwhile, which then wins). Throws
  // RegistrationError, StateFileError for a damaged or unreadable file (nothing is asked of the
  // relay then), std::system_error for a transport or write failure.
  RelayChannelCredentials registerChannel(std::string_view relayURL, const HttpPostClient& session);

  // The registration endpoint of a "wss" or "ws" relay URL: the same host and port over
  // "https" or "http", the path without trailing "/" followed by "/channels", no query or
  // fragment. Absent for other schemes, URLs without a host and text that is no URL.
  static std::optional<boost::urls::url> registrationURL(std::string_view relayURL);
  // Whether both URLs name the same relay: equal scheme and host ignoring case, equal port
  // (the scheme's default when none is written) and equal path ignoring trailing "/".
  static bool sameRelay(std::string_view first, std::string_view second);
  // Whether `channelId` is an id a relay issued: "qlc-" and 32 lower-case hex digits.
  static bool isIssuedChannelId(std::string_view channelId);
  // Creates the folder with mode 0700 when missing; an existing one is left as it is.
  static void ensurePrivateDirectory(const std::filesystem::path& folder);

  // Runs `body` while holding the exclusive lock on the lock file beside the channel file.
  template <class Body>
  decltype(auto) withProcessLock(Body&& body) {
    ensurePrivateDirectory(folder());
    ExclusiveFileLock lock(ExclusiveFileLock::besides(fileURL_));
    return std::forward<Body>(body)();
  }

  static void blockingSleep(double seconds);

 private:
  std::filesystem::path folder() const;
  std::optional<RelayChannelCredentials> loadUnlocked() const;
  std::optional<RelayChannelCredentials> validFor(std::optional<RelayChannelCredentials> record,
                                                  std::string_view relayURL) const;
  void saveUnlocked(const RelayChannelCredentials& record);

  const std::filesystem::path fileURL_;
  const StateFile stateFile_{fileURL_,
                             "on a new relay channel (phones paired on the old one must then pair "
                             "again)"};
  const std::shared_ptr<TimeSource> time_;
  mutable std::mutex lock_;
};

}  // namespace quillane
