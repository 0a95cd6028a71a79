#pragma once

// The phone's half of the same-network direct link. It advertises the phone's service with the
// daily discovery hint, accepts only WebSocket upgrades that carry a valid host authentication
// code, challenges the host, checks the host's proof, answers with the phone's proof, and then
// hands every message from the host to `onMessage` and sends the app's messages to the host.
// At most one host link: a newly proven connection replaces the previous one.
//
// Refused upgrades, failed proofs and proofs not made within 5 s are counted; nothing is logged.
//
// Threads: one thread of the listener runs the sockets, the timers and the callbacks
// (`onLinkChanged` also runs on the caller's thread of `stop`). One lock guards the state; it is
// never held while sending, cancelling or calling a callback. `start`, `stop`, `send` and the
// read-only state may be called from any thread but the listener's own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/text/date.h"

namespace quillane {

class LANServiceAdvertiser;

class LANDirectPhoneListener : public std::enable_shared_from_this<LANDirectPhoneListener> {
 public:
  struct Credentials {
    std::string channelId;
    std::string channelSecretHex;
    std::string phoneDeviceId;
    std::string pinnedHostDeviceId;

    bool operator==(const Credentials&) const = default;
  };

  struct Options {
    // The address to listen on; every interface by default.
    std::string bindAddress = "::";
    // An upgrade, then the host's proof, must come within this.
    double proofTimeoutSeconds = 5;
    // Connections waiting for their upgrade or proof at once; more are closed at once.
    std::size_t maxPendingConnections = 16;
    std::function<Date()> clock = Date::now;
  };

  // `requireWiFi`: accept connections that arrive on a wireless interface only. `advertiser`
  // may be null: nothing is advertised (the port is still reported).
  LANDirectPhoneListener(Credentials credentials, bool requireWiFi,
                         std::shared_ptr<LANServiceAdvertiser> advertiser, Options options);
  LANDirectPhoneListener(Credentials credentials, bool requireWiFi,
                         std::shared_ptr<LANServiceAdvertiser> advertiser);
  ~LANDirectPhoneListener();
  LANDirectPhoneListener(const LANDirectPhoneListener&) = delete;
  LANDirectPhoneListener& operator=(const LANDirectPhoneListener&) = delete;

  // Listens on a free port and advertises; returns once listening. Throws std::system_error
  // when the listener cannot be made, or the advertiser's error. A running listener is kept.
  void start();
  // Stops advertising and listening and cancels the link and every pending connection.
  void stop();
  // Sends one text message to the host; false when there is no link (a send that fails later
  // ends the link).
  bool send(std::string bytes);

  bool isLinked() const;
  bool isListening() const;
  std::optional<std::uint16_t> port() const;
  std::int64_t rejectedUpgradeCount() const;

  // Set before `start`.
  void setOnMessage(std::function<void(std::string)> onMessage);
  void setOnLinkChanged(std::function<void(bool linked)> onLinkChanged);

  const Credentials& credentials() const { return credentials_; }

 private:
  struct State;
  const Credentials credentials_;
  const bool requireWiFi_;
  const std::shared_ptr<LANServiceAdvertiser> advertiser_;
  const Options options_;
  const std::shared_ptr<State> state_;
};

}  // namespace quillane
