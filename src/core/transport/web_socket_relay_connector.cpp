#include "core/transport/web_socket_relay_connector.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/coordinator/companion_request_dispatcher.h"
#include "core/security/dropped_refusal_report.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/transport/relay_frame_handler.h"
#include "core/transport/relay_url.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

// How long the sleep handler waits for the link's close handshake.
constexpr std::chrono::milliseconds kSleepCloseLimit{3000};
// How long a stop waits for it: the close frame leaves at once; a relay that does not answer
// it within this is not waited for (the daemon's stop has a bound of its own).
constexpr std::chrono::milliseconds kStopCloseLimit{500};

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(seconds));
}

}  // namespace

// A received message's bytes count as waiting from its arrival until it has been handled (or
// dropped with its job, which may be after the connector has gone).
struct WebSocketRelayConnector::WaitingBytes {
  WaitingBytes(std::shared_ptr<std::atomic<std::size_t>> total, std::size_t bytes)
      : total(std::move(total)), bytes(bytes) {}
  WaitingBytes(const WaitingBytes&) = delete;
  WaitingBytes& operator=(const WaitingBytes&) = delete;
  ~WaitingBytes() { *total -= bytes; }
  const std::shared_ptr<std::atomic<std::size_t>> total;
  const std::size_t bytes;
};

namespace {

// Cancels the timer and drops its handle.
void cancelTimer(TimeSource::TimerHandle& timer) {
  if (timer) timer->cancel();
  timer.reset();
}

}  // namespace

WebSocketRelayConnector::WebSocketRelayConnector(
    std::shared_ptr<CompanionRequestDispatcher> dispatcher, std::string relayWebSocketURL,
    std::string channelId, std::optional<std::string> channelSecretHex, Settings settings)
    : WebSocketRelayConnector(std::move(dispatcher), std::move(relayWebSocketURL),
                              std::move(channelId), std::move(channelSecretHex), settings,
                              Options{}) {}

WebSocketRelayConnector::WebSocketRelayConnector(
    std::shared_ptr<CompanionRequestDispatcher> dispatcher, std::string relayWebSocketURL,
    std::string channelId, std::optional<std::string> channelSecretHex, Settings settings,
    Options options)
    : dispatcher_(std::move(dispatcher)),
      relayWebSocketURL_(std::move(relayWebSocketURL)),
      channelId_(std::move(channelId)),
      fallbackChannelSecretHex_(std::move(channelSecretHex)),
      settings_(settings),
      options_(std::move(options)),
      time_(options_.timeSource ? options_.timeSource : TimeSource::system()),
      triage_(std::make_shared<InboundTriage>(
          [registry = dispatcher_ ? dispatcher_->deviceRegistry() : nullptr] {
            std::set<std::string> phones;
            if (!registry) return phones;
            for (const auto& device : registry->listDevices()) {
              if (!device.isRevoked) phones.insert(device.identity.deviceId);
            }
            return phones;
          },
          time_, options_.droppedRefusals)),
      frames_(dispatcher_,
              [weak = std::weak_ptr(triage_)](const std::string& claimedId,
                                              const std::exception_ptr& refusal) {
                // Copies of a paired phone's envelopes and forgeries in its id set its name
                // apart: what their checks cost then slows that phone alone.
                auto triage = weak.lock();
                if (triage && RelayFrameHandler::provesNoSender(refusal)) {
                  triage->notePhoneFailed(claimedId);
                }
              }),
      sendQueue_(std::make_shared<PacedSendQueue>(
          PacedSendQueue::Bounds{
              .maxQueuedBytes = settings_.maxQueuedSendBytes,
              .maxQueuedReplyBytes = settings_.maxQueuedReplyBytes,
              .maxQueuedReplyBytesPerPhone = settings_.maxQueuedReplyBytesPerPhone,
              .minQueuedBytes = settings_.minQueuedSendBytes,
              .queuedSeconds = settings_.queuedSendSeconds},
          time_)),
      backoff_(
          {.baseSeconds = settings_.baseBackoffSeconds, .maxSeconds = settings_.maxBackoffSeconds},
          options_.randomUnit53) {
  if (!dispatcher_) throw std::invalid_argument("the relay connector needs a coordinator");
  auto parsed = dialableRelayURL(relayWebSocketURL_);
  if (!parsed) {
    throw std::invalid_argument("not an absolute relay URL: " + relayWebSocketURL_);
  }
  relaySchemeLowered_ = lowercasedASCII(parsed->scheme());
  // An unusable URL (another scheme) leaves the host empty; each attempt then fails at once.
  endpoint_ =
      RelayWebSocketLink::endpointFor(relayWebSocketURL_).value_or(RelayWebSocketLink::Endpoint{});
  threads_ = std::make_unique<ConnectorThreads>(options_.requestThreads, options_.sharedPools);
  // The network picture: the given one, else the path monitor's, else one without a path.
  recovery_ = std::make_shared<RelayRecovery>(
      time_, threads_->io().get_executor(),
      [picture = options_.networkSnapshot, monitor = options_.pathMonitor] {
        if (picture) return picture();
        if (monitor) return monitor->currentSnapshot();
        return MacNetworkPathSnapshot::withoutPath({});
      });
}

WebSocketRelayConnector::~WebSocketRelayConnector() { stop(); }

// ---- settings and state ------------------------------------------------------------------------

WebSocketRelayConnector::Options WebSocketRelayConnector::Options::forThisSystem() {
  return withSources(makeNetworkPathSource(), makeSleepWakeSource());
}

WebSocketRelayConnector::Options WebSocketRelayConnector::Options::withSources(
    std::unique_ptr<NetworkPathSource> pathSource,
    std::unique_ptr<SleepWakeSource> sleepWakeSource) {
  Options options;
  options.pathMonitor =
      std::make_shared<RelayPathMonitor>(std::move(pathSource), std::move(sleepWakeSource));
  return options;
}

void WebSocketRelayConnector::audit(std::string_view outcome, const std::string& summary) {
  // Links and slow replies still finishing after a stop record nothing: their owner may be
  // tearing the audit down by then.
  std::lock_guard recording(auditLock_);
  if (auditEnded_) return;
  dispatcher_->recordHostAudit("OUTBOUND_RELAY", outcome, summary, now());
}

bool WebSocketRelayConnector::isConnected() {
  std::lock_guard guard(lock_);
  return isConnectedFlag_;
}

std::uint64_t WebSocketRelayConnector::currentConnectionGeneration() {
  std::lock_guard guard(lock_);
  return connectionGeneration_;
}

std::int64_t WebSocketRelayConnector::reconnectCount() {
  std::lock_guard guard(lock_);
  return totalReconnectCount_;
}

MacNetworkPathSnapshot WebSocketRelayConnector::currentNetworkSnapshot() {
  return recovery_->latestSnapshot();
}

std::optional<double> WebSocketRelayConnector::lastScheduledBackoffSeconds() {
  std::lock_guard guard(lock_);
  return lastScheduledBackoffSeconds_;
}

std::optional<std::string> WebSocketRelayConnector::effectiveChannelSecretHex() {
  if (fallbackChannelSecretHex_ && !fallbackChannelSecretHex_->empty()) {
    return fallbackChannelSecretHex_;
  }
  if (const auto& registry = dispatcher_->deviceRegistry()) {
    try {
      for (const auto& device : registry->listDevices()) {
        if (device.isRevoked || device.relayChannelId != channelId_) continue;
        if (device.relayChannelSecretHex && !device.relayChannelSecretHex->empty()) {
          return device.relayChannelSecretHex;
        }
        break;
      }
      if (auto active = registry->activeRelayCredentials(); active && !active->secretHex.empty()) {
        return active->secretHex;
      }
    } catch (const StateFileError&) {
      // A registry file damaged while serving holds no secret to offer; every phone is refused
      // until the owner mends it.
    }
  }
  std::optional<std::string> fromEnvironment;
  if (options_.environmentChannelSecret) {
    fromEnvironment = options_.environmentChannelSecret();
  } else if (const char* value = std::getenv("RELAY_CHANNEL_SECRET")) {
    fromEnvironment = std::string(value);
  }
  if (fromEnvironment && !fromEnvironment->empty()) return fromEnvironment;
  return std::nullopt;
}

std::optional<PairingRelayCredentials> WebSocketRelayConnector::pairingRelayCredentials() {
  if (relaySchemeLowered_ != "wss") return std::nullopt;
  auto secret = effectiveChannelSecretHex();
  if (!secret) return std::nullopt;
  return PairingRelayCredentials{relayWebSocketURL_, channelId_, *secret};
}

// ---- lifecycle ---------------------------------------------------------------------------------

void WebSocketRelayConnector::start() {
  {
    std::lock_guard guard(lock_);
    if (wasStarted_) return;
    wasStarted_ = true;
    isRunning_ = true;
  }
  recovery_->start({.linkState =
                        [weak = weak_from_this()] {
                          auto self = weak.lock();
                          if (!self) return RelayRecovery::LinkState{};
                          std::lock_guard guard(self->lock_);
                          return RelayRecovery::LinkState{
                              .connected = self->isConnectedFlag_,
                              .connecting = self->isConnectingInFlight_};
                        },
                    .reconnectNow =
                        [weak = weak_from_this()](const std::string& reason) {
                          if (auto self = weak.lock()) self->triggerImmediateReconnect(reason);
                        },
                    .networkLost =
                        [weak = weak_from_this()](const std::string& summary) {
                          auto self = weak.lock();
                          if (!self) return;
                          LinkPtr link;
                          std::uint64_t generation = 0;
                          {
                            std::lock_guard guard(self->lock_);
                            link = self->webSocketTask_;
                            generation = self->connectionGeneration_;
                          }
                          if (link) self->handleDisconnect(link, generation, summary);
                        }},
                   options_.runPoll);
  if (options_.pathMonitor) {
    auto reactions = RelayPathMonitor::reactionsFor(weak_from_this());
    // Path reports are evaluated on the I/O thread, one after another with the poll and the
    // reconnect work. Sleep stays on the source's thread: the system waits for it to return.
    reactions.networkPathEvaluated =
        [weak = weak_from_this()](const MacNetworkPathSnapshot& snapshot, std::string_view source) {
          auto self = weak.lock();
          if (!self) return;
          self->threads_->postIO([weak, snapshot, source = std::string(source)] {
            if (auto connector = weak.lock())
              connector->handleNetworkPathEvaluated(snapshot, source);
          });
        };
    options_.pathMonitor->start(std::move(reactions));
  }
  connectOutbound("initial_start");
}

void WebSocketRelayConnector::stop() {
  {
    // Waits for a line being recorded; none is recorded from here on.
    std::lock_guard recording(auditLock_);
    auditEnded_ = true;
  }
  LinkPtr link;
  {
    std::lock_guard guard(lock_);
    isRunning_ = false;
    isConnectedFlag_ = false;
    isConnectingInFlight_ = false;
    ++connectionGeneration_;
    endSupervisionLocked(true);
    link = std::move(webSocketTask_);
  }
  recovery_->stop();
  if (options_.pathMonitor) options_.pathMonitor->stop();
  if (link) link->cancel(kGoingAwayCloseCode);
  // Producers waiting for room or a link go on; their pushes now fail like any push without a
  // link.
  sendQueue_->close();
  resumeLinkWaiters();
  // Frames and requests that already began finish; no other begins.
  threads_->closeJobs();
  // The close is written on the I/O thread, which goes with the connector: it must have left
  // before the connector may be let go. Never waited for on that thread, which does it.
  if (link && !threads_->onOwnThread()) link->waitUntilClosed(kStopCloseLimit);
}

void WebSocketRelayConnector::resumeLinkWaiters() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard guard(lock_);
    waiters.swap(linkWaiters_);
  }
  for (auto& resume : waiters) {
    if (resume) resume();
  }
}

void WebSocketRelayConnector::endSupervisionLocked(bool includingReconnect) {
  if (watch_) watch_->stop();
  watch_.reset();
  if (includingReconnect) {
    ++reconnectSerial_;
    cancelTimer(reconnectTimer_);
  }
}

template <class OnFire>
TimeSource::TimerHandle WebSocketRelayConnector::armTimer(double seconds, OnFire onFire) {
  return time_->startTimer(threads_->io().get_executor(), seconds,
                           [weak = weak_from_this(), onFire = std::move(onFire)] {
                             if (auto self = weak.lock()) onFire(*self);
                           });
}

void WebSocketRelayConnector::connectOutbound(const std::string& reason) {
  std::uint64_t generation = 0;
  LinkPtr previous;
  {
    std::lock_guard guard(lock_);
    if (!isRunning_) return;
    generation = ++connectionGeneration_;
    isConnectedFlag_ = false;
    isConnectingInFlight_ = true;
    linkOpenedAt_.reset();
    endSupervisionLocked(true);
    previous = std::move(webSocketTask_);
  }
  const auto snapshot = recovery_->latestSnapshot();
  if (previous) previous->cancel(kGoingAwayCloseCode);

  const std::string& hostDeviceId = dispatcher_->hostIdentity().deviceId();
  const std::int64_t timestamp = roundedMilliseconds(now()).value_or(0);
  RelayWebSocketLink::Headers headers{
      {"X-Quillane-Channel", channelId_},
      {"X-Quillane-Role", std::string(kRole)},
      {"X-Quillane-Device-Id", hostDeviceId},
      {"X-Quillane-Timestamp", std::to_string(timestamp)},
  };
  if (auto secret = effectiveChannelSecretHex()) {
    headers.emplace_back("X-Quillane-Relay-Auth",
                         CryptoUtilities::computeRelayChannelHMAC(*secret, channelId_, hostDeviceId,
                                                                  kRole, timestamp));
  }
  auto link = std::make_shared<RelayWebSocketLink>(
      threads_->io(), options_.tlsContext, endpoint_, std::move(headers), kMaxInboundMessageBytes,
      std::weak_ptr<RelayWebSocketLink::Delegate>(shared_from_this()), time_);
  auto watch = watchAttempt(link, generation);
  {
    std::lock_guard guard(lock_);
    if (!isRunning_ || connectionGeneration_ != generation) {
      watch->stop();
      link->cancel(kGoingAwayCloseCode);
      return;
    }
    webSocketTask_ = link;
    watch_ = std::move(watch);
  }
  audit("CONNECTING", "Initiating outbound WSS connection gen=" + std::to_string(generation) +
                          " reason=" + reason + " net=" + snapshot.humanSummary() +
                          " channel=" + channelId_);
  link->resume();
}

std::shared_ptr<LinkWatch> WebSocketRelayConnector::watchAttempt(const LinkPtr& link,
                                                                 std::uint64_t generation) {
  std::weak_ptr<RelayWebSocketLink> weakLink = link;
  auto ping = [weakLink](LinkWatch::PingDone done) {
    if (auto link = weakLink.lock()) link->ping(std::move(done));
  };
  auto lapsed = [weak = weak_from_this(), weakLink, generation](LinkWatch::Lapse lapse,
                                                                const std::string& detail) {
    auto self = weak.lock();
    auto link = weakLink.lock();
    if (!self || !link) return;
    std::string summary;
    switch (lapse) {
      case LinkWatch::Lapse::aliveDeadlinePassed:
        summary = "Connection establishment timed out after " +
                  wholeSeconds(self->settings_.connectTimeoutSeconds) + "s";
        break;
      case LinkWatch::Lapse::pongMissing:
        summary = "Heartbeat ping timed out after " +
                  wholeSeconds(self->settings_.heartbeatTimeoutSeconds) + "s";
        break;
      case LinkWatch::Lapse::pingFailed:
        summary = "Ping keepalive failed (" + detail + ")";
        break;
    }
    self->handleDisconnect(link, generation, summary);
  };
  // A slow link that drains is alive: its progress and its queue's drain time stretch the pong's
  // time-out.
  auto lastProgress = [weakLink] {
    auto link = weakLink.lock();
    return link ? link->lastProgressAt() : TimeSource::SteadyTime{};
  };
  auto drainSeconds = [queue = std::weak_ptr(sendQueue_)] {
    auto held = queue.lock();
    return held ? held->drainSeconds() : 0.0;
  };
  return LinkWatch::start(
      time_, threads_->io().get_executor(),
      {.aliveDeadlineSeconds = settings_.connectTimeoutSeconds,
       .heartbeat = LinkWatch::Heartbeat{.intervalSeconds = settings_.heartbeatIntervalSeconds,
                                         .timeoutSeconds = settings_.heartbeatTimeoutSeconds}},
      {.ping = std::move(ping),
       .lastProgress = std::move(lastProgress),
       .drainSeconds = std::move(drainSeconds),
       .lapsed = std::move(lapsed)});
}

void WebSocketRelayConnector::handleDisconnect(const LinkPtr& link, std::uint64_t generation,
                                               const std::string& summary, bool atOnceWhenSettled) {
  bool running = false;
  bool atOnce = false;
  {
    std::lock_guard guard(lock_);
    if (generation != connectionGeneration_ || !webSocketTask_ || webSocketTask_ != link) return;
    atOnce = atOnceWhenSettled && linkOpenedAt_ &&
             TimeSource::secondsBetween(*linkOpenedAt_, time_->steadyNow()) >= kSettledLinkSeconds;
    linkOpenedAt_.reset();
    ++connectionGeneration_;
    isConnectedFlag_ = false;
    isConnectingInFlight_ = false;
    webSocketTask_.reset();
    endSupervisionLocked(false);
    ++totalReconnectCount_;
    running = isRunning_;
  }
  link->cancel(kGoingAwayCloseCode);
  if (!running) return;
  if (atOnce) {
    audit("DISCONNECTED", summary + "; reconnecting at once");
    connectOutbound("unreadable_message");
    return;
  }
  audit("DISCONNECTED", summary + "; scheduling bounded backoff reconnect");
  scheduleReconnect();
}

void WebSocketRelayConnector::scheduleReconnect() {
  std::lock_guard guard(lock_);
  if (!isRunning_) return;
  cancelTimer(reconnectTimer_);
  const auto step = backoff_.next();
  lastScheduledBackoffSeconds_ = step.delaySeconds;
  const std::uint64_t serial = ++reconnectSerial_;
  reconnectTimer_ =
      armTimer(step.delaySeconds, [serial, attempt = step.attempt](WebSocketRelayConnector& self) {
        {
          std::lock_guard guard(self.lock_);
          if (self.reconnectSerial_ != serial) return;
          self.reconnectTimer_.reset();
        }
        self.connectOutbound("backoff_attempt_" + std::to_string(attempt + 1));
      });
}

// ---- link callbacks
// ------------------------------------------------------------------------------

std::uint64_t WebSocketRelayConnector::markAliveLocked() {
  isConnectedFlag_ = true;
  isConnectingInFlight_ = false;
  backoff_.reset();
  lastPongReceivedAt_ = time_->steadyNow();
  if (watch_) watch_->alive();
  return connectionGeneration_;
}

void WebSocketRelayConnector::linkDidOpen(const LinkPtr& link) {
  std::uint64_t generation = 0;
  {
    std::unique_lock guard(lock_);
    if (!webSocketTask_ || webSocketTask_ != link) {
      guard.unlock();
      link->cancel(kGoingAwayCloseCode);
      return;
    }
    generation = markAliveLocked();
    linkOpenedAt_ = time_->steadyNow();
  }
  // Producers that waited for a link go on over this one.
  resumeLinkWaiters();
  const auto snapshot = recovery_->latestSnapshot();
  audit("CONNECTED", "Outbound WSS relay tunnel active (" + relayWebSocketURL_ +
                         ") gen=" + std::to_string(generation) + " net=" + snapshot.humanSummary() +
                         " channel=" + channelId_);
}

bool WebSocketRelayConnector::linkDidReceive(const LinkPtr& link, std::string bytes) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (!webSocketTask_ || webSocketTask_ != link) return false;
    generation = markAliveLocked();
  }
  routeInbound(std::move(bytes), link, generation);
  return true;
}

bool WebSocketRelayConnector::linkDidDropOversizedMessage(const LinkPtr& link) {
  std::lock_guard guard(lock_);
  if (!webSocketTask_ || webSocketTask_ != link) return false;
  markAliveLocked();
  ++droppedInboundMessages_;
  return true;
}

void WebSocketRelayConnector::linkDidFailReceive(const LinkPtr& link,
                                                 const std::string& description,
                                                 RelayWebSocketLink::ReceiveFailure failure) {
  handleDisconnect(link, currentConnectionGeneration(), "Receive error (" + description + ")",
                   failure == RelayWebSocketLink::ReceiveFailure::unreadableMessage);
}

void WebSocketRelayConnector::linkDidClose(const LinkPtr& link, int closeCode) {
  handleDisconnect(link, currentConnectionGeneration(),
                   "WebSocket closed (code=" + std::to_string(closeCode) + ")");
}

void WebSocketRelayConnector::linkDidCompleteWithError(const LinkPtr& link,
                                                       const std::string& description) {
  handleDisconnect(link, currentConnectionGeneration(), "WebSocket error (" + description + ")");
}

void WebSocketRelayConnector::linkDidReceivePong(const LinkPtr& link) {
  std::lock_guard guard(lock_);
  if (!webSocketTask_ || webSocketTask_ != link) return;
  if (watch_) watch_->pongReceived();
  lastPongReceivedAt_ = time_->steadyNow();
  backoff_.reset();
}

// ---- frames ------------------------------------------------------------------------------------

void WebSocketRelayConnector::routeInbound(std::string bytes, const LinkPtr& link,
                                           std::uint64_t generation) {
  // What no paired phone vouches for is set apart (or, past its bound, dropped).
  auto triaged = triage_->triage(bytes);
  if (triaged.lane == InboundTriage::Lane::apart) {
    routeApart(std::move(bytes), triaged, link, generation);
    return;
  }
  // A message that would pass the bound of waiting bytes is refused here. It counts what it
  // holds while it waits: its bytes and the cost of keeping it.
  auto& total = *waitingInboundBytes_;
  const std::size_t size = bytes.capacity() + InboundTriage::kHeldBytesPerMessage;
  std::size_t before = total.load();
  do {
    if (before + size > kMaxWaitingInboundBytes) {
      admitRequest(RelayFrameHandler::requestIdOf(bytes), RelayFrameHandler::senderOf(bytes), link,
                   generation, /*overInboundBound=*/true);
      return;
    }
  } while (!total.compare_exchange_weak(before, before + size));
  auto waiting = std::make_shared<WaitingBytes>(waitingInboundBytes_, size);

  // Only this thread gives the stream thread work, so while it has none, every message that
  // came before this one has been read and its live-stream data handled: a small message is
  // then read right here, and a keystroke for a live terminal typed from here too (see
  // routeParsed), without waiting for another thread.
  if (size <= kMaxInlineMessageBytes && threads_->orderedJobs() == 0) {
    routeParsed(RelayFrameHandler::parse(bytes), std::move(waiting), link, generation, true);
    return;
  }
  // Parsed off the I/O thread, in arrival order; live-stream frames are handled right there.
  auto text = std::make_shared<std::string>(std::move(bytes));
  threads_->runOrdered([weak = weak_from_this(), text, waiting, link, generation] {
    auto self = weak.lock();
    if (!self) return;
    auto message = RelayFrameHandler::parse(*text);
    text->clear();
    text->shrink_to_fit();
    self->routeParsed(std::move(message), waiting, link, generation, false);
  });
}

void WebSocketRelayConnector::routeParsed(std::optional<Json> message,
                                          std::shared_ptr<WaitingBytes> waiting,
                                          const LinkPtr& link, std::uint64_t generation,
                                          bool onIOThread) {
  if (RelayFrameHandler::isStreamFrame(message)) {
    // On the I/O thread, live-stream data whose handling may wait goes on to the stream thread
    // once opened, and everything after it queues behind it there.
    RelayFrameHandler::JobExecutor unlessQuick;
    if (onIOThread) {
      unlessQuick = [weak = weak_from_this(), waiting](std::function<void()> job) {
        auto self = weak.lock();
        if (!self) return;
        self->threads_->runOrdered([weak, waiting, job = std::move(job)] {
          if (auto self = weak.lock()) job();
        });
      };
    }
    handleInbound(message, link, generation, unlessQuick);
    return;
  }
  // Refused here while the replies the link holds are over their bound, and again when its
  // thread takes it, since the replies of the requests before it may have filled the queue.
  auto requestId = RelayFrameHandler::requestIdIn(message);
  auto phone = RelayFrameHandler::senderIn(message);
  if (!admitRequest(requestId, phone, link, generation)) return;
  auto parsed = std::make_shared<std::optional<Json>>(std::move(message));
  threads_->runRequest([weak = weak_from_this(), parsed, requestId = std::move(requestId),
                        phone = std::move(phone), waiting = std::move(waiting), link, generation] {
    auto self = weak.lock();
    if (self && self->admitRequest(requestId, phone, link, generation)) {
      self->handleInbound(*parsed, link, generation);
    }
  });
}

void WebSocketRelayConnector::routeApart(std::string bytes, const InboundTriage::Triaged& triaged,
                                         const LinkPtr& link, std::uint64_t generation) {
  // What the message holds while it waits.
  const std::size_t size = bytes.capacity();
  if (triaged.opensLine) {
    // The phone's line is taken only after its stream data routed before it, which waits on
    // the stream thread in its order.
    threads_->runOrdered([weak = weak_from_this(), phone = triaged.claimedId] {
      auto self = weak.lock();
      if (self && self->triage_->releaseLine(phone)) self->drainApart();
    });
  }
  // Held weakly: a message set apart keeps neither the connector nor its link (whose socket goes
  // with the connector's I/O context).
  auto handle = [weak = weak_from_this(), text = std::move(bytes), weakLink = std::weak_ptr(link),
                 generation, inPhoneName = triaged.line == InboundTriage::Line::phoneName] {
    auto self = weak.lock();
    auto link = weakLink.lock();
    // Like a job not begun, one whose link has ended (or a stop came) is dropped.
    if (!self || !link || !self->isCurrent(link, generation)) return;
    const auto message = RelayFrameHandler::parse(text);
    const bool streamFrame = RelayFrameHandler::isStreamFrame(message);
    // Handled here, request or not, so that it never waits in the request pool ahead of a
    // phone's request; a request is still refused while the link's replies are over their bound.
    if (!streamFrame &&
        !self->admitRequest(RelayFrameHandler::requestIdIn(message),
                            RelayFrameHandler::senderIn(message), link, generation)) {
      return;
    }
    // A paired phone's envelope is opened here, where the checks of the envelopes in its name
    // cost no other phone anything; once opened, what its handling may wait for goes on where the
    // phones' own go (stream data in its order on the stream thread), so that the drain never
    // waits for it.
    RelayFrameHandler::JobExecutor handOff;
    if (inPhoneName) {
      handOff = [weak, streamFrame](std::function<void()> job) {
        auto self = weak.lock();
        if (!self) return;
        auto run = [weak, job = std::move(job)] {
          if (weak.lock()) job();
        };
        if (streamFrame) {
          self->threads_->runOrdered(std::move(run));
        } else {
          self->threads_->runRequest(std::move(run));
        }
      };
    }
    self->handleInbound(message, link, generation, handOff);
  };
  if (triage_->setApart(triaged, size, std::move(handle)) == InboundTriage::SetApart::startDrain) {
    drainApart();
  }
}

void WebSocketRelayConnector::drainApart() {
  threads_->runRequest([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->triage_->drainApart(kApartPerTurn)) self->drainApart();
  });
}

bool WebSocketRelayConnector::admitRequest(const std::optional<std::string>& requestId,
                                           const std::string& phone, const LinkPtr& link,
                                           std::uint64_t generation, bool overInboundBound) {
  auto admission = sendQueue_->admission(phone);
  if (overInboundBound && admission == PacedSendQueue::Admission::handle) {
    admission = PacedSendQueue::Admission::refuse;
  }
  // A busy answer proves no phone either: it fills no phone's bound.
  const bool handled = RelayFrameHandler::admitRequest(
      admission, requestId, refusedRequests_, unansweredRequests_, [&](std::string busy) {
        sendData(std::move(busy), link, generation,
                 {.kind = PacedSendQueue::Kind::busyAnswer, .phone = phone, .provesPhone = false});
      });
  const bool answered = admission == PacedSendQueue::Admission::refuse && requestId;
  if (!handled && !answered && options_.droppedRefusals) {
    options_.droppedRefusals->noteDropped(phone, DroppedRefusalReport::DropReason::linkBusy);
  }
  return handled;
}

void WebSocketRelayConnector::handleInbound(const std::optional<Json>& message, const LinkPtr& link,
                                            std::uint64_t generation,
                                            const RelayFrameHandler::JobExecutor& unlessQuick) {
  // Replies of slow requests come later from the coordinator's executor: by then the link may
  // be gone (a link only they still held is not the current one, so they hold it weakly), or
  // the connector stopped. Each is counted under the phone that asked. A refusal proves no
  // phone (anyone may claim any id), so refusals count together under none
  // (PacedSendQueue::kNoPhone), within one phone's share: past it a refusal is not sent, and is
  // counted as a request refused unanswered.
  frames_.handle(
      message, now(),
      [weak = weak_from_this(), weakLink = std::weak_ptr(link), generation,
       asker = RelayFrameHandler::senderIn(message)](std::string reply, bool refusal) {
        auto connector = weak.lock();
        if (!connector) return;
        if (refusal && connector->sendQueue_->admission(PacedSendQueue::kNoPhone) !=
                           PacedSendQueue::Admission::handle) {
          ++connector->refusedRequests_;
          ++connector->unansweredRequests_;
          if (connector->options_.droppedRefusals) {
            connector->options_.droppedRefusals->noteDropped(
                asker, DroppedRefusalReport::DropReason::linkBusy);
          }
          return;
        }
        if (!refusal && !asker.empty()) connector->triage_->notePhoneProven(asker);
        if (auto link = weakLink.lock()) {
          connector->sendData(
              std::move(reply), link, generation,
              {.kind = PacedSendQueue::Kind::reply, .phone = asker, .provesPhone = !refusal});
        } else {
          connector->replyLost(asker, generation);
        }
      },
      unlessQuick);
}

std::size_t WebSocketRelayConnector::waitingInboundBytes() const {
  return waitingInboundBytes_->load();
}

bool WebSocketRelayConnector::sendData(std::string text, const LinkPtr& link,
                                       std::uint64_t generation, const PacedSendQueue::Text& what,
                                       PushLost onLost) {
  const bool reply = what.kind != PacedSendQueue::Kind::push;
  if (!isCurrent(link, generation)) {
    if (reply) replyLost(what.phone, generation);
    return false;
  }
  // Everything sent here is JSON from the strict encoder, so always valid UTF-8 text.
  const auto outcome =
      sendQueue_->send(*link, std::move(text), what,
                       [weak = weak_from_this(), weakLink = std::weak_ptr(link), generation, reply,
                        phone = what.phone, onLost = std::move(onLost)](const std::string& error) {
                         if (onLost) onLost();
                         auto self = weak.lock();
                         if (!self) return;
                         if (reply) self->replyLost(phone, generation);
                         if (auto link = weakLink.lock()) {
                           self->handleDisconnect(link, generation, "Send error (" + error + ")");
                         }
                       });
  if (outcome == PacedSendQueue::Outcome::noLink && reply) replyLost(what.phone, generation);
  return outcome == PacedSendQueue::Outcome::queued;
}

bool WebSocketRelayConnector::isCurrent(const LinkPtr& link, std::uint64_t generation) {
  std::lock_guard guard(lock_);
  return isRunning_ && connectionGeneration_ == generation && webSocketTask_ &&
         webSocketTask_ == link;
}

void WebSocketRelayConnector::replyLost(const std::string& phone, std::uint64_t generation) {
  ++lostReplies_;
  audit("REPLY_LOST", "A reply to " + (phone.empty() ? std::string("a phone") : "device " + phone) +
                          " was not sent: its relay link (gen=" + std::to_string(generation) +
                          ") had ended");
}

bool WebSocketRelayConnector::hasSendRoomOrWait(const std::string& stream,
                                                std::function<void()> resume) {
  {
    std::lock_guard guard(lock_);
    if (!isRunning_) return true;
    // Between links: the producer waits for the next one.
    if (!isConnectedFlag_ || !webSocketTask_) {
      linkWaiters_.push_back(std::move(resume));
      return false;
    }
  }
  return sendQueue_->hasRoomOrWait(stream, std::move(resume));
}

std::uint64_t WebSocketRelayConnector::droppedInboundMessageCount() {
  std::lock_guard guard(lock_);
  return droppedInboundMessages_;
}

std::size_t WebSocketRelayConnector::queuedSendBytes() { return sendQueue_->sizes().bytes; }

std::uint64_t WebSocketRelayConnector::refusedRequestCount() const { return refusedRequests_; }

std::uint64_t WebSocketRelayConnector::unansweredRequestCount() const {
  return unansweredRequests_;
}

std::size_t WebSocketRelayConnector::queuedReplyBytes() { return sendQueue_->sizes().replyBytes; }

std::size_t WebSocketRelayConnector::sendBoundBytes() const { return sendQueue_->boundBytes(); }

std::size_t WebSocketRelayConnector::waitingForSendRoom() const {
  return sendQueue_->waitingForRoom();
}

std::uint64_t WebSocketRelayConnector::lostReplyCount() const { return lostReplies_; }

bool WebSocketRelayConnector::pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                                            PushPacing pacing) {
  return pushEnvelopes(std::move(envelopes), LivePush{.pacing = pacing});
}

bool WebSocketRelayConnector::pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                                            LivePush push) {
  if (envelopes.empty()) return true;
  std::uint64_t generation = 0;
  LinkPtr link;
  {
    std::lock_guard guard(lock_);
    if (!isRunning_ || !isConnectedFlag_ || !webSocketTask_) return false;
    generation = connectionGeneration_;
    link = webSocketTask_;
  }
  // Refused before the packet is written, as at the bound it would be refused anyway.
  if (push.pacing == PushPacing::failWhenFull && sendQueue_->isFull(push.stream)) return false;
  std::string text;
  RelayWirePacket packet{.kind = std::string(RelayWirePacket::kindEnvelopeBatch),
                         .envelopes = std::move(envelopes)};
  try {
    text = encodeJsonText(packet, DateForm::wireMillis);
  } catch (...) {
    return false;
  }
  giveBackCiphertextTexts(*packet.envelopes);
  return sendData(std::move(text), link, generation,
                  {.kind = PacedSendQueue::Kind::push,
                   .pacing = push.pacing,
                   .stream = push.stream,
                   .acknowledgedAs = push.acknowledgedAs},
                  std::move(push.onLost));
}

void WebSocketRelayConnector::phoneAcknowledged(const std::string& stream, std::uint64_t sequence) {
  LinkPtr link;
  {
    std::lock_guard guard(lock_);
    if (!isRunning_ || !isConnectedFlag_ || !webSocketTask_) return;
    link = webSocketTask_;
  }
  link->phoneAcknowledged(stream, sequence);
}

// ---- network, sleep, wake and clock
// --------------------------------------------------------------

void WebSocketRelayConnector::checkPeriodicIPAndWakeState() { recovery_->poll(); }

void WebSocketRelayConnector::handleNetworkPathEvaluated(const MacNetworkPathSnapshot& snapshot,
                                                         std::string_view source) {
  recovery_->pathEvaluated(snapshot, source);
}

void WebSocketRelayConnector::handleSystemWillSleep() {
  LinkPtr link;
  {
    std::lock_guard guard(lock_);
    if (!isRunning_) return;
    ++connectionGeneration_;
    isConnectedFlag_ = false;
    isConnectingInFlight_ = false;
    endSupervisionLocked(true);
    link = std::move(webSocketTask_);
  }
  if (link) {
    link->cancel(kGoingAwayCloseCode);
    // The sleep handler holds the system's sleep back until it returns: let the close frame
    // leave before the machine goes down. Never waited for on the I/O thread, which does it.
    if (!threads_->onOwnThread()) link->waitUntilClosed(kSleepCloseLimit);
  }
  audit("MAC_SLEEP", "Mac entering sleep; cleanly closed outbound WSS socket prior to suspend");
}

void WebSocketRelayConnector::handleSystemDidWake(std::string_view source) {
  recovery_->didWake(source);
}

void WebSocketRelayConnector::triggerImmediateReconnect(std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    if (!isRunning_) return;
    backoff_.reset();
    ++totalReconnectCount_;
    ++reconnectSerial_;
    cancelTimer(reconnectTimer_);
  }
  audit("NETWORK_RECOVERY_TRIGGERED",
        "Triggering immediate outbound WSS recovery (" + std::string(reason) + ")");
  connectOutbound(std::string(reason));
}

}  // namespace quillane
