#pragma once
// A WebSocket relay on 127.0.0.1 for tests, on a thread of its own. It checks the upgrade
// headers of every link (channel, role, device id, timestamp and, for channels that have a
// secret, the relay auth HMAC over them with the link's role) and keeps the links per channel.
// The daemon's links (role "mac_companion") and phone links (any other role, see
// `RelayPhoneLink` in relay_phone_link.h) on one channel are joined: each message of one side
// goes to every link of the other side. A test can also act as the phone itself: `sendToMac`
// puts a message on the daemon's links and `nextFromMac` takes what the daemon sent.
// It answers channel requests (POST to a path ending in "/channels") with a new channel or a
// chosen status, and it can misbehave on purpose towards the daemon: refuse or delay upgrades,
// leave pings unanswered, drop or close links, or stop listening.
//
// The server itself lives in test_relay.cpp, compiled once into the test support library, so
// that includers do not build Beast's server templates again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillane {

class TestRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // What a channel request is answered with. Status 200 or 201 carries a new channel unless a
  // body is given; any other status is sent with the body (empty by default).
  struct ChannelAnswer {
    unsigned status = 201;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
  };

  // One upgrade request as the relay saw it.
  struct Upgrade {
    std::string target;
    std::map<std::string, std::string> headers;
    // The status the relay answered (101 when it accepted).
    unsigned status = 0;
    // When the request had arrived whole.
    Clock::time_point at;
  };

  TestRelay();
  ~TestRelay();

  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "/relay", const std::string& scheme = "ws") const;

  // ---- behaviour ----

  // Upgrades on this channel must carry the relay auth HMAC made with this secret.
  void requireAuth(const std::string& channelId, const std::string& secretHex);
  // Answers every upgrade of the daemon with this status instead of accepting it; nothing to
  // accept again.
  void refuseUpgrades(std::optional<unsigned> status);
  // Answers the daemon's upgrades only after this delay.
  void setUpgradeDelay(std::chrono::milliseconds delay);
  // Links accepted while this is off are never read from, so their pings go unanswered (and
  // their messages unread).
  void setAnswerPings(bool answer);
  // Links of the daemon accepted from now on read slowly: a pause before each message, and a
  // small receive window.
  void setMacReadPause(std::chrono::milliseconds pause);
  // The daemon's links read again without pausing, the open ones at once.
  void resumeMacReading();
  // While held, the daemon's open links are not read at all (their messages and pings wait);
  // released, they are read again as before.
  void holdMacReading(bool hold);
  // Paced, the relay passes a slow phone's pace back to the daemon instead of queueing for it
  // without bound: a message of the daemon is read only once every phone link of its channel has
  // written what it was given, a phone link writes a message only once its socket holds little
  // unsent, and the daemon's links accepted from now on have a small receive buffer. Off by
  // default.
  void setPacedForwarding(bool paced);
  // The daemon's links accepted from now on keep the receive buffer the kernel gives them even
  // when forwarding is paced: a relay that queues what the daemon sends in its kernel.
  void setKernelMacReceiveBuffer(bool kernels);
  void setChannelAnswer(ChannelAnswer answer);

  // Cuts every open link of the daemon without a close frame.
  void dropMacLinks();
  // Closes every open link of the daemon with a close frame of this code.
  void closeMacLinks(std::uint16_t code);
  // The relay goes down: no listener, every link of the daemon cut. `startListening` brings it
  // back on the same port.
  void stopListening();
  void startListening();

  // ---- the phone's side ----

  // What a relay written the common way over an event loop does for its phones: it reads every
  // message of the daemon at once (and so answers the daemon's pings at once), and hands each
  // to its phone links through a queue in its own memory that has no bound; a phone link takes
  // them at `bytesPerSecond` (the phone's link), and each reaches the phone `latency` after it
  // was taken. Messages from phones go to the daemon at once. Absent (the default) turns it off
  // for what is forwarded from then on.
  struct MemoryQueue {
    double bytesPerSecond = 0;
    std::chrono::milliseconds latency{150};
  };
  void setMemoryQueue(std::optional<MemoryQueue> queue);
  // The most bytes the relay held in its memory queue for one phone link at a time since the
  // last call, and the bytes it has handed to phone sockets in all.
  std::size_t takeMostHeldForPhone();
  std::uint64_t deliveredToPhones();

  // Sends the text to every open link of the daemon on the channel, as a text message or as a
  // binary one; false when there is none.
  bool sendToMac(const std::string& channelId, std::string text, bool binary = false);
  // Sends the texts, in order, as `sendToMac` sends one, in one turn of the relay's thread.
  bool sendAllToMac(const std::string& channelId, std::vector<std::string> texts);
  // The messages the relay holds for the daemon's open links on the channel and has not handed
  // to their sockets yet.
  std::size_t waitingForMac(const std::string& channelId);

  // The next message the daemon sent on the channel, waiting at most `timeout`.
  std::optional<std::string> nextFromMac(const std::string& channelId,
                                         std::chrono::milliseconds timeout);

  // ---- observation ----

  // The daemon's upgrade requests, in order (phone links are not listed).
  std::vector<Upgrade> upgrades();
  // Waits until at least `count` upgrades of the daemon were accepted in all.
  bool waitForAcceptedUpgrades(std::size_t count, std::chrono::milliseconds timeout);
  std::size_t acceptedUpgradeCount();
  // Waits until at least `count` upgrade requests of the daemon arrived (accepted or not).
  bool waitForUpgradeRequests(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until the daemon has ended `count` of its links in all (close frame or cut).
  bool waitForEndedLinks(std::size_t count, std::chrono::milliseconds timeout);
  // The close code of each link the daemon ended, in order (0 for a link cut without a close
  // frame).
  std::vector<int> closeCodes();
  std::size_t channelRequestCount();
  std::vector<std::string> channelRequestTargets();
  // Waits until at least `count` phone links are open on the channel.
  bool waitForPhoneLinks(const std::string& channelId, std::size_t count,
                         std::chrono::milliseconds timeout);
  // Whether the daemon has an open link on the channel.
  bool macIsOnChannel(const std::string& channelId);
  // The bytes the daemon's open links have delivered to the relay's sockets and the relay has
  // not read (a link that is not read keeps its pings here).
  std::size_t unreadMacBytes();

 private:
  // The server, its links and what it saw; defined in test_relay.cpp.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillane
