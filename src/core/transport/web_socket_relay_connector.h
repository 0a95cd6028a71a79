#pragma once
// The daemon's one outbound WebSocket to the relay service, by which a paired phone reaches this
// computer from anywhere. It dials the relay URL with the upgrade headers (channel, role,
// device, timestamp and, when a channel secret is known, an HMAC over them), handles the
// phone's packets (pairing, handshakes, envelopes) and sends the replies and live pushes back.
//
// Each connection attempt has a generation number; every callback and reply carries the
// generation it belongs to and is ignored once that generation is no longer current. Each
// attempt has a `LinkWatch`: an attempt that does not open within the connect time-out, a ping
// without a pong within the heartbeat time-out, or any failure of the link tears the attempt
// down and schedules the next one after a `ReconnectBackoff` step. A network change, a wake or
// a clock jump reconnects at once; the link is closed before the computer sleeps.
//
// Anyone on the channel, paired or not, can send the link a message. One over
// kMaxInboundMessageBytes is read in pieces and dropped, and the link goes on. A text message
// that is not UTF-8 fails the stream in the WebSocket library itself; a settled link replaced
// for that is replaced at once, without the backoff (see kSettledLinkSeconds).
//
// Use (the serving code):
//
//   auto connector = std::make_shared<WebSocketRelayConnector>(
//       coordinator, relayURL, channel.channelId, channel.secretHex,
//       WebSocketRelayConnector::Settings{},  // 10 s, 12 s, 6 s, 1 s, 30 s
//       WebSocketRelayConnector::Options::forThisSystem());
//   pushRouter->setOutboundRelayConnector(connector);  // weakly: it stays the serving code's
//   connector->start();   // returns at once; the link is made and kept in the background
//   ...
//   connector->stop();    // on shutdown: closes the link (code 1001), the timers, the monitors
//
// The connector holds its request dispatcher (the coordinator); the push router knows the
// connector weakly, so neither holds the other.
//
// `forThisSystem` watches the system's network path (rtnetlink) and sleep and wake (logind);
// `pathMonitor()->unavailableSources()` says after `start` which of them could not be had.
// Tests pass Options with fake sources (`Options::withSources`) or none at all, and a time
// source of their own.
//
// Threads (ConnectorThreads): one I/O thread runs the sockets, the timers and the reconnect work
// (so a link, its watch and its reconnect run one after another); every message is read
// (parsed) by the ordered jobs in arrival order, where live-stream frames (an "envelope" without
// request id) are also handled; every other frame runs on a small pool sized for handlers that
// block. The daemon gives both connectors the same pools. A small message that arrives while that
// serial thread has nothing left to do is read on the I/O thread instead, and when it is a live
// terminal's keystrokes, opened and typed from there too, so a keystroke waits for no other thread;
// other live-stream data is opened there and handled on the serial thread, still in arrival order.
// The messages waiting on those threads hold at most kMaxWaitingInboundBytes together: one that
// would pass the bound is refused at once, with an "error" packet (RelayFrameHandler::kBusyRefusal)
// when it carries a request id. A small message whose sender no paired phone vouches for is set
// apart instead, handled one at a time on the request pool, never ahead of the phones' messages,
// within a bound of its own past which it is dropped unanswered (InboundTriage): a flood of
// forgeries costs the phones no wait. Replies that wait in the send queue are bounded too, per
// phone (Settings::maxQueuedReplyBytesPerPhone) and all together (Settings::maxQueuedReplyBytes):
// past either, the phone's request is refused the same way, at once, until the queue drains, so a
// phone that stops reading is refused and the others are not. Anyone on the channel may claim
// any phone's id, so a reply counts under the phone it names only when the phone's own request
// earned it (sealed replies, an accepted handshake, a pairing answer); refusals count together
// under no phone, within one phone's share (past it a refusal is not sent), busy answers among
// them, which also have a small room of their own. What is dropped unanswered is noted in the
// dropped-refusal report of the options, for the owner.
//
// The send queue (PacedSendQueue) holds about a second of what the link drains, and replies go
// ahead of the live-stream data in it; the live streams share the rest, in room and in turns at
// the link, so a flooding terminal slows down and the picture keeps moving. Between links a
// live stream has no room: a terminal waits for the next link. Replies and pushes the link had
// taken and could not write when it ended are not sent on the next link (a reply belongs to the
// link of its request): a lost push is reported to its stream, and the lost replies are
// recorded in the audit.
// One lock guards the state; it is never held while calling the dispatcher, the registry, the
// audit logger or a socket.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/outbound_relay_connector.h"
#include "core/time/time_source.h"
#include "core/transport/connector_threads.h"
#include "core/transport/inbound_triage.h"
#include "core/transport/link_watch.h"
#include "core/transport/mac_network_path_snapshot.h"
#include "core/transport/paced_send_queue.h"
#include "core/transport/reconnect_backoff.h"
#include "core/transport/relay_frame_handler.h"
#include "core/transport/relay_path_monitor.h"
#include "core/transport/relay_recovery.h"
#include "core/transport/relay_web_socket_link.h"
#include "shared/json/json_coding.h"
#include "shared/text/date.h"

namespace quillane {

class CompanionRequestDispatcher;
class DroppedRefusalReport;

class WebSocketRelayConnector : public OutboundRelayConnector,
                                public RelayWebSocketLink::Delegate,
                                public std::enable_shared_from_this<WebSocketRelayConnector> {
 public:
  // The largest inbound message; a larger one is read and dropped, and the link goes on.
  static constexpr std::size_t kMaxInboundMessageBytes = 4 * 1024 * 1024;
  // A link that fails for a message it may not read on after (a text message that is not
  // UTF-8, which anyone on the channel can send) is replaced at once, without the backoff, once
  // it has been open this long; one that fails so sooner waits for the backoff like any other,
  // so that a relay that sends such a message to every new link is not dialled without pause.
  static constexpr double kSettledLinkSeconds = 1;
  // What the received messages not yet handled may hold together (four of the largest).
  static constexpr std::size_t kMaxWaitingInboundBytes = 4 * kMaxInboundMessageBytes;
  // The largest message the I/O thread may read itself (a keystroke's is under 1 KiB).
  static constexpr std::size_t kMaxInlineMessageBytes = 16 * 1024;
  // Messages set apart handled by one job of the request pool, before it makes way.
  static constexpr std::size_t kApartPerTurn = 64;
  // The poll of addresses and the wall clock.
  static constexpr double kPollIntervalSeconds = RelayRecovery::kPollIntervalSeconds;
  static constexpr std::string_view kRole = "mac_companion";
  static constexpr std::uint16_t kGoingAwayCloseCode = 1001;

  // The ceiling of the send queue: bytes handed to the link and not yet written to its socket.
  static constexpr std::size_t kDefaultMaxQueuedSendBytes = 4 * 1024 * 1024;
  // The bound of the replies among them, and of one phone's.
  static constexpr std::size_t kDefaultMaxQueuedReplyBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kDefaultMaxQueuedReplyBytesPerPhone = 1024 * 1024;
  // The floor of the send queue's bound, however slow the link.
  static constexpr std::size_t kDefaultMinQueuedSendBytes = 64 * 1024;

  struct Settings {
    double connectTimeoutSeconds = 10;
    double heartbeatIntervalSeconds = 12;
    double heartbeatTimeoutSeconds = 6;
    double baseBackoffSeconds = 1;
    double maxBackoffSeconds = 30;
    // The send queue's bound is what the link drains in `queuedSendSeconds` at its measured
    // rate, within these two. The live streams share it: a stream at its share has its pushes
    // that may fail refused and its producer told to wait, until the stream is down to half of
    // its share.
    std::size_t maxQueuedSendBytes = kDefaultMaxQueuedSendBytes;
    std::size_t minQueuedSendBytes = kDefaultMinQueuedSendBytes;
    double queuedSendSeconds = 1;
    // At this many bytes of queued replies (all phones, or one phone's) new requests (of every
    // phone, or of that phone) are refused with the busy answer; the replies of requests
    // already taken are queued.
    std::size_t maxQueuedReplyBytes = kDefaultMaxQueuedReplyBytes;
    std::size_t maxQueuedReplyBytesPerPhone = kDefaultMaxQueuedReplyBytesPerPhone;
  };

  struct Options {
    // The wall clock (timestamps, proof-of-life dates, the clock-jump poll) and the timers of
    // every wait (time-outs, heartbeat, backoff, poll); the system's when null.
    std::shared_ptr<TimeSource> timeSource;
    // A uniform random integer in 0 ... 2^53 inclusive; the system random source when empty.
    std::function<std::uint64_t()> randomUnit53;
    // The current network picture (the path monitor's current path); a picture without path
    // or addresses when empty.
    std::function<MacNetworkPathSnapshot()> networkSnapshot;
    // The last fallback of the channel secret; the RELAY_CHANNEL_SECRET environment variable
    // when empty.
    std::function<std::optional<std::string>()> environmentChannelSecret;
    // The TLS client context for wss; one over the system trust store when null.
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    // Threads for frames other than live-stream data (requests, handshakes, pairing); their
    // handlers may block on the coordinator's bounded waits, so there are several. A pool of
    // the connector's own, used unless the daemon's pools are given.
    std::size_t requestThreads = 8;
    // The daemon's request and stream pools, shared with the direct link.
    std::optional<ConnectorThreads::SharedPools> sharedPools;
    // Whether `start` runs the 3-second address and wall-clock poll.
    bool runPoll = true;
    // The network path and sleep and wake sources: started by `start`, stopped by `stop`; the
    // network picture is read from it unless `networkSnapshot` is set. None: no path changes,
    // sleeps or wakes are reported (the clock-jump poll still runs).
    std::shared_ptr<RelayPathMonitor> pathMonitor;
    // Told of every message or refusal dropped unanswered in a flood; none: not told.
    std::shared_ptr<DroppedRefusalReport> droppedRefusals;

    // The settings of the serving code: the system's path and sleep and wake sources.
    static Options forThisSystem();
    // The given sources (fakes in tests), everything else by default.
    static Options withSources(std::unique_ptr<NetworkPathSource> pathSource,
                               std::unique_ptr<SleepWakeSource> sleepWakeSource);
  };

  // Throws std::invalid_argument when the relay URL is not an absolute URL with a host. Opens
  // nothing. The object must be owned by a std::shared_ptr.
  WebSocketRelayConnector(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                          std::string relayWebSocketURL, std::string channelId,
                          std::optional<std::string> channelSecretHex, Settings settings,
                          Options options);
  WebSocketRelayConnector(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                          std::string relayWebSocketURL, std::string channelId,
                          std::optional<std::string> channelSecretHex, Settings settings);
  // Stops and joins the threads.
  ~WebSocketRelayConnector() override;
  WebSocketRelayConnector(const WebSocketRelayConnector&) = delete;
  WebSocketRelayConnector& operator=(const WebSocketRelayConnector&) = delete;

  // The bytes of received messages not yet handled (at most kMaxWaitingInboundBytes), and of
  // those waiting apart, as senders no paired phone vouches for (see InboundTriage).
  std::size_t waitingInboundBytes() const;
  std::size_t waitingApartBytes() const { return triage_->waitingApartBytes(); }
  // Messages of such senders dropped unanswered because too many waited.
  std::uint64_t droppedApartCount() const { return triage_->droppedCount(); }

  // Starts the path monitor and the poll and begins connecting ("initial_start"); returns at
  // once. Later calls do nothing; a stopped connector does not start again.
  void start();
  // Ends the link (close code 1001, its close handshake awaited for at most half a second), the
  // timers, the poll and the path monitor; nothing is audited. Later reports change nothing.
  // Idempotent; must not be called from a handler that the path monitor runs.
  void stop();

  // ---- as the coordinator sees it ----
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, PushPacing pacing) override;
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, LivePush push) override;
  // Handed to the open link (PhoneDeliveryWindows); dropped between links.
  void phoneAcknowledged(const std::string& stream, std::uint64_t sequence) override;
  // No room while there is no open link: `resume` then comes once one opens (or on `stop`).
  bool hasSendRoomOrWait(const std::string& stream, std::function<void()> resume) override;
  bool isConnected() override;
  std::optional<PairingRelayCredentials> pairingRelayCredentials() override;

  // The first non-empty of: the secret given at construction; the secret of the oldest active
  // paired phone on this channel (the search ends at that phone even without a secret); the
  // newest active phone's relay credentials, whatever their channel; the environment. Read
  // afresh on every call.
  std::optional<std::string> effectiveChannelSecretHex();

  std::uint64_t currentConnectionGeneration();
  std::int64_t reconnectCount();
  // The bytes in the send queue now, and those of replies among them; the queue's bound now.
  std::size_t queuedSendBytes();
  std::size_t queuedReplyBytes();
  std::size_t sendBoundBytes() const;
  // How many producers of pushes wait for room in the send queue now.
  std::size_t waitingForSendRoom() const;
  // Replies that could not be sent because their link ended first (each one audited).
  std::uint64_t lostReplyCount() const;
  // Requests refused (or dropped) while the queued replies were over their bound.
  std::uint64_t refusedRequestCount() const;
  // Of those, the requests dropped without the busy answer (busy answers held their room).
  std::uint64_t unansweredRequestCount() const;
  // Inbound messages dropped for being over kMaxInboundMessageBytes.
  std::uint64_t droppedInboundMessageCount();
  MacNetworkPathSnapshot currentNetworkSnapshot();
  // The delay in seconds of the last scheduled reconnect, if any.
  std::optional<double> lastScheduledBackoffSeconds();
  // The path monitor given in the options, if any.
  const std::shared_ptr<RelayPathMonitor>& pathMonitor() const { return options_.pathMonitor; }
  const std::string& relayWebSocketURL() const { return relayWebSocketURL_; }
  const std::string& channelId() const { return channelId_; }

  // ---- network, sleep, wake and clock (called by the platform monitors) ----
  // A new path picture from a monitor; `source` names it in the reconnect reason.
  void handleNetworkPathEvaluated(const MacNetworkPathSnapshot& snapshot, std::string_view source);
  // The 3-second poll: a wall-clock gap over 8.5 s counts as a wake, else the current path is
  // evaluated with the source "ip_poll". `start` runs it on the I/O thread unless switched off.
  void checkPeriodicIPAndWakeState();
  // Closes the link and schedules nothing until a wake, a clock jump or a path change.
  void handleSystemWillSleep();
  void handleSystemDidWake(std::string_view source);
  // Replaces the link at once and restarts the backoff from its first step.
  void triggerImmediateReconnect(std::string_view reason);

  // ---- link delegate (the I/O thread) ----
  void linkDidOpen(const std::shared_ptr<RelayWebSocketLink>& link) override;
  bool linkDidReceive(const std::shared_ptr<RelayWebSocketLink>& link, std::string bytes) override;
  // Dropped without an answer (its request id, if any, was never read); the link goes on.
  bool linkDidDropOversizedMessage(const std::shared_ptr<RelayWebSocketLink>& link) override;
  void linkDidFailReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                          const std::string& description,
                          RelayWebSocketLink::ReceiveFailure failure) override;
  void linkDidClose(const std::shared_ptr<RelayWebSocketLink>& link, int closeCode) override;
  void linkDidCompleteWithError(const std::shared_ptr<RelayWebSocketLink>& link,
                                const std::string& description) override;
  void linkDidReceivePong(const std::shared_ptr<RelayWebSocketLink>& link) override;

 private:
  struct WaitingBytes;
  using LinkPtr = std::shared_ptr<RelayWebSocketLink>;

  void connectOutbound(const std::string& reason);
  // The watch of a new attempt; its lapses tear that attempt down.
  std::shared_ptr<LinkWatch> watchAttempt(const LinkPtr& link, std::uint64_t generation);
  // Tears the attempt down and schedules the next one after the backoff, or at once when
  // `atOnceWhenSettled` and the link had been open kSettledLinkSeconds.
  void handleDisconnect(const LinkPtr& link, std::uint64_t generation, const std::string& summary,
                        bool atOnceWhenSettled = false);
  void scheduleReconnect();
  // The current link proved alive (opened, or a message came): connected, the backoff reset,
  // the watch told. Lock held; returns the current generation.
  std::uint64_t markAliveLocked();
  // A one-shot timer on the I/O thread after `seconds`; `onFire` gets the connector.
  template <class OnFire>
  TimeSource::TimerHandle armTimer(double seconds, OnFire onFire);
  // Drops the current link's watch and, when asked, the pending reconnect; lock held.
  void endSupervisionLocked(bool includingReconnect);

  // ---- frames ----
  // Queues the message on the serial stream thread or the request pool, or reads it on the I/O
  // thread, or (when no paired phone vouches for its sender) sets it apart; its replies go back
  // on the link and generation that brought it.
  void routeInbound(std::string bytes, const LinkPtr& link, std::uint64_t generation);
  // Sets the message apart, to be handled after those set apart before it (see InboundTriage).
  void routeApart(std::string bytes, const InboundTriage::Triaged& triaged, const LinkPtr& link,
                  std::uint64_t generation);
  // Handles what is set apart, kApartPerTurn at a time, on the request pool.
  void drainApart();
  // Handles live-stream data here (on the I/O thread only what never waits) and hands any other
  // message to the request pool; `waiting` holds the message's bytes until then.
  void routeParsed(std::optional<Json> message, std::shared_ptr<WaitingBytes> waiting,
                   const LinkPtr& link, std::uint64_t generation, bool onIOThread);
  // Handles one parsed message; its replies go back on the link and generation that brought it.
  void handleInbound(const std::optional<Json>& message, const LinkPtr& link,
                     std::uint64_t generation,
                     const RelayFrameHandler::JobExecutor& unlessQuick = {});
  // Whether a request of `phone` may be handled while the queued replies stand as they do; past
  // the phone's or the link's bound, or when the waiting messages are over theirs
  // (`overInboundBound`), it is refused with the busy answer (when it has a request id and
  // there is room), or dropped; counted either way.
  bool admitRequest(const std::optional<std::string>& requestId, const std::string& phone,
                    const LinkPtr& link, std::uint64_t generation, bool overInboundBound = false);
  // Queues the text on the link while it is current (a push that may fail is refused while the
  // queue holds its bound); false when the text was not queued. `onLost` runs when it was
  // queued and not written; a reply that is not sent is audited.
  bool sendData(std::string text, const LinkPtr& link, std::uint64_t generation,
                const PacedSendQueue::Text& what = {}, PushLost onLost = {});
  // Whether `link` is the current link of a running connector, of `generation`.
  bool isCurrent(const LinkPtr& link, std::uint64_t generation);
  // A reply for `phone` was not sent: its link had ended.
  void replyLost(const std::string& phone, std::uint64_t generation);
  // Resumes the producers that waited for a link; lock not held.
  void resumeLinkWaiters();

  void audit(std::string_view outcome, const std::string& summary);
  Date now() const { return time_->now(); }

  const std::shared_ptr<CompanionRequestDispatcher> dispatcher_;
  const std::string relayWebSocketURL_;
  const std::string channelId_;
  const std::optional<std::string> fallbackChannelSecretHex_;
  const Settings settings_;
  const Options options_;
  const std::shared_ptr<TimeSource> time_;
  // Where each message waits, by the sender it names; told of the envelopes that fail to prove
  // the sender they name.
  const std::shared_ptr<InboundTriage> triage_;
  const RelayFrameHandler frames_;
  // Every text handed to a link of this connector and not yet written; closed by `stop`.
  const std::shared_ptr<PacedSendQueue> sendQueue_;
  std::string relaySchemeLowered_;
  RelayWebSocketLink::Endpoint endpoint_;
  // The bytes of received messages not yet handled.
  const std::shared_ptr<std::atomic<std::size_t>> waitingInboundBytes_ =
      std::make_shared<std::atomic<std::size_t>>(0);

  // Held while an audit line is recorded; `stop` ends the recording for good.
  std::mutex auditLock_;
  bool auditEnded_ = false;

  std::mutex lock_;
  bool wasStarted_ = false;
  bool isRunning_ = false;
  bool isConnectedFlag_ = false;
  bool isConnectingInFlight_ = false;
  std::uint64_t connectionGeneration_ = 0;
  ReconnectBackoff backoff_;
  std::int64_t totalReconnectCount_ = 0;
  std::optional<TimeSource::SteadyTime> lastPongReceivedAt_;
  // When the current link opened; none while it has not.
  std::optional<TimeSource::SteadyTime> linkOpenedAt_;
  std::uint64_t droppedInboundMessages_ = 0;
  std::optional<double> lastScheduledBackoffSeconds_;
  LinkPtr webSocketTask_;
  // The current attempt's watch; goes with the link.
  std::shared_ptr<LinkWatch> watch_;
  // The pending reconnect, and its number, bumped whenever it is replaced: a timer that fires
  // with an older number does nothing.
  std::uint64_t reconnectSerial_ = 0;
  TimeSource::TimerHandle reconnectTimer_;
  // The network picture, the poll and the wakes: when the link is made again at once.
  std::shared_ptr<RelayRecovery> recovery_;
  std::atomic<std::uint64_t> refusedRequests_{0};
  std::atomic<std::uint64_t> unansweredRequests_{0};
  std::atomic<std::uint64_t> lostReplies_{0};
  // Producers that asked for room while there was no open link.
  std::vector<std::function<void()>> linkWaiters_;

  // Declared last: destroyed first, so its threads stop before the state above goes.
  std::unique_ptr<ConnectorThreads> threads_;
};

}  // namespace quillane
