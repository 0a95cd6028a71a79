#include "core/transport/web_socket_lan_phone_connector.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/coordinator/companion_request_dispatcher.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/transport/relay_frame_handler.h"
#include "shared/json/json_coding.h"
#include "shared/lan/lan_direct.h"
#include "shared/lan/lan_socket_options.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

constexpr std::uint16_t kGoingAwayCloseCode = 1001;
constexpr std::string_view kAuditCategory = "LAN_DIRECT";

std::string shortId(const std::string& deviceId) { return deviceId.substr(0, 8); }

}  // namespace

WebSocketLANPhoneConnector::WebSocketLANPhoneConnector(
    std::shared_ptr<CompanionRequestDispatcher> dispatcher, BrowserFactory makeBrowser,
    Options options)
    : dispatcher_(std::move(dispatcher)),
      makeBrowser_(std::move(makeBrowser)),
      options_(std::move(options)),
      time_(options_.timeSource ? options_.timeSource : TimeSource::system()),
      endpoints_(options_.failureMemorySeconds),
      threads_(std::make_unique<ConnectorThreads>(options_.requestThreads, options_.sharedPools)) {
  if (!dispatcher_) throw std::invalid_argument("the direct link needs a coordinator");
  if (!makeBrowser_) throw std::invalid_argument("the direct link needs a service browser");
}

WebSocketLANPhoneConnector::WebSocketLANPhoneConnector(
    std::shared_ptr<CompanionRequestDispatcher> dispatcher, BrowserFactory makeBrowser)
    : WebSocketLANPhoneConnector(std::move(dispatcher), std::move(makeBrowser), Options{}) {}

WebSocketLANPhoneConnector::~WebSocketLANPhoneConnector() { stop(); }

void WebSocketLANPhoneConnector::setOnLog(LogLine onLog) { onLog_ = std::move(onLog); }

void WebSocketLANPhoneConnector::log(const std::string& line) {
  if (onLog_) onLog_(line);
}

void WebSocketLANPhoneConnector::audit(std::string_view outcome, const std::string& deviceId,
                                       std::string_view summary) {
  dispatcher_->auditLogger()->record(kAuditCategory, deviceId, outcome, summary, time_->now());
}

// ---- start, stop, browsing -----------------------------------------------------------------

void WebSocketLANPhoneConnector::start() {
  {
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    ++redialGeneration_;
    browsingFailed_ = false;
    browserRestartDelay_ = 0;
  }
  threads_->openJobs();
  threads_->postIO([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->startBrowser();
  });
  std::lock_guard guard(lock_);
  scheduleRedialLocked();
}

void WebSocketLANPhoneConnector::scheduleRedialLocked() {
  redialTimer_ = time_->startTimer(threads_->io().get_executor(), options_.redialIntervalSeconds,
                                   [weak = weak_from_this(), generation = redialGeneration_] {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     {
                                       std::lock_guard guard(self->lock_);
                                       if (!self->running_ || self->redialGeneration_ != generation)
                                         return;
                                       self->scheduleRedialLocked();
                                     }
                                     self->dialMatchingPhones();
                                   });
}

void WebSocketLANPhoneConnector::startBrowser() {
  std::unique_ptr<ServiceBrowser> browser;
  try {
    browser = makeBrowser_();
  } catch (const std::exception& error) {
    browserFailed(nullptr, error.what());
    return;
  }
  if (!browser) {
    browserFailed(nullptr, "no service browser");
    return;
  }
  ServiceBrowser* raw = browser.get();
  {
    std::lock_guard guard(lock_);
    if (!running_) return;  // discarded unstarted
    std::swap(browser_, browser);
  }
  if (browser) browser->cancel();
  auto weak = weak_from_this();
  raw->start(
      [weak](const std::vector<BrowseResult>& results) {
        auto self = weak.lock();
        if (!self) return;
        self->threads_->postIO([weak, results] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard guard(self->lock_);
            self->latestResults_ = results;
          }
          self->dialMatchingPhones();
        });
      },
      [weak, raw](const std::string& description) {
        auto self = weak.lock();
        if (!self) return;
        self->threads_->postIO([weak, raw, description] {
          if (auto self = weak.lock()) self->browserFailed(raw, description);
        });
      });
  // A failure to begin is reported at once and so comes first on this thread.
  threads_->postIO([weak, raw] {
    if (auto self = weak.lock()) self->browserRunning(raw);
  });
}

void WebSocketLANPhoneConnector::browserRunning(ServiceBrowser* browser) {
  {
    std::lock_guard guard(lock_);
    if (!running_ || browser_.get() != browser || !browsingFailed_) return;
    browsingFailed_ = false;
    browserRestartDelay_ = 0;
  }
  log("Same-network browsing works again: the direct link is on");
}

void WebSocketLANPhoneConnector::browserFailed(ServiceBrowser* failed,
                                               const std::string& description) {
  std::unique_ptr<ServiceBrowser> dropped;
  bool firstFailure = false;
  double wait = 0;
  {
    std::lock_guard guard(lock_);
    // A report after the stop, or from a browser already replaced, changes nothing.
    if (!running_) return;
    if (failed) {
      if (browser_.get() != failed) return;
      dropped = std::move(browser_);
    }
    firstFailure = !browsingFailed_;
    browsingFailed_ = true;
    wait = browserRestartDelay_ > 0 ? browserRestartDelay_ : options_.browserRestartSeconds;
    browserRestartDelay_ = std::min(2 * wait, options_.browserRestartMaxSeconds);
  }
  if (dropped) dropped->cancel();
  // Said once; the tries that follow are quiet until browsing works again.
  if (firstFailure) {
    log(description +
        ": the same-network direct link is off until browsing works again; serving through the "
        "relay (use --no-lan to silence this)");
  }
  auto timer = time_->startTimer(threads_->io().get_executor(), wait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      if (!self->running_ || self->browser_) return;
    }
    self->startBrowser();
  });
  std::lock_guard guard(lock_);
  // A stop that came meanwhile leaves no restart armed.
  if (!running_) {
    timer->cancel();
    return;
  }
  browserRestartTimer_ = std::move(timer);
}

void WebSocketLANPhoneConnector::stop() {
  std::unique_ptr<ServiceBrowser> browser;
  std::vector<LinkPtr> connections;
  {
    std::lock_guard guard(lock_);
    running_ = false;
    ++redialGeneration_;
    browser = std::move(browser_);
    if (redialTimer_) redialTimer_->cancel();
    redialTimer_.reset();
    if (browserRestartTimer_) browserRestartTimer_->cancel();
    browserRestartTimer_.reset();
    for (auto& [id, link] : links_) connections.push_back(link);
    for (auto& [id, link] : dialing_) connections.push_back(link);
    links_.clear();
    dialing_.clear();
  }
  if (browser) browser->cancel();
  for (auto& link : connections) endConnection(link);
  // Proof steps and frames that already began finish; no other begins.
  threads_->closeJobs();
}

// ---- matching and dialing ------------------------------------------------------------------

std::vector<WebSocketLANPhoneConnector::PairedPhone> WebSocketLANPhoneConnector::pairedPhones() {
  try {
    return DirectLinkEndpoints::dialablePhones(dispatcher_->deviceRegistry()->listDevices());
  } catch (const std::exception&) {
    return {};
  }
}

void WebSocketLANPhoneConnector::dialMatchingPhones() {
  std::vector<BrowseResult> results;
  {
    std::lock_guard guard(lock_);
    if (!running_) return;
    results = latestResults_;
  }
  auto phones = pairedPhones();
  if (phones.empty()) return;
  const Date now = time_->now();
  const auto advertised = DirectLinkEndpoints::advertisedEndpoints(phones, results, now,
                                                                   options_.dialLoopbackEndpoints);
  std::vector<DirectLinkEndpoints::Dial> dials;
  {
    std::lock_guard guard(lock_);
    dials =
        endpoints_.choose(phones, advertised, time_->steadyNow(), [&](const std::string& deviceId) {
          return links_.count(deviceId) || dialing_.count(deviceId);
        });
  }
  for (const auto& [phone, endpoint] : dials) dial(phone, endpoint);
}

void WebSocketLANPhoneConnector::dial(const PairedPhone& phone, const BrowseResult& endpoint) {
  RelayWebSocketLink::Endpoint target{.secure = false,
                                      .host = endpoint.address,
                                      .port = std::to_string(endpoint.port),
                                      .target = "/"};
  const std::string host = dispatcher_->hostIdentity().deviceId();
  auto headers = LANDirect::macUpgradeHeaders(phone.channelId, phone.secretHex, host,
                                              phone.deviceId, time_->now());
  auto link = std::make_shared<RelayWebSocketLink>(threads_->io(), nullptr, std::move(target),
                                                   std::move(headers), kMaxMessageBytesBeforeProof,
                                                   weak_from_this(), time_);
  link->tuneSocket([](int socket) { applyLinkTCPOptions(socket, LANDirect::linkTCPOptions()); });
  // The phone's TCP keepalive watches a proven link; the watch only gives the dial its deadline.
  auto deadlinePassed = [weak = weak_from_this(), weakLink = std::weak_ptr(link),
                         deviceId = phone.deviceId](LinkWatch::Lapse, const std::string&) {
    auto self = weak.lock();
    auto link = weakLink.lock();
    if (!self || !link) return;
    {
      std::lock_guard guard(self->lock_);
      auto entry = self->dialing_.find(deviceId);
      if (entry == self->dialing_.end() || entry->second != link) return;
      self->dialing_.erase(entry);
    }
    self->endConnection(link);
  };
  auto watch = LinkWatch::start(time_, threads_->io().get_executor(),
                                {.aliveDeadlineSeconds = options_.dialDeadlineSeconds},
                                {.lapsed = std::move(deadlinePassed)});
  LinkPtr replaced;
  {
    std::lock_guard guard(lock_);
    if (!running_) {
      watch->stop();
      return;
    }
    if (auto previous = dialing_.find(phone.deviceId); previous != dialing_.end()) {
      replaced = previous->second;
    }
    dialing_[phone.deviceId] = link;
    connections_[link.get()] = {
        .link = link,
        .phone = phone,
        .endpoint = endpoint.endpointDescription(),
        .watch = watch,
        .sendQueue = std::make_shared<PacedSendQueue>(
            PacedSendQueue::Bounds{.maxQueuedBytes = options_.maxQueuedSendBytes,
                                   .maxQueuedReplyBytes = options_.maxQueuedReplyBytes,
                                   .maxQueuedReplyBytesPerPhone = options_.maxQueuedReplyBytes,
                                   .minQueuedBytes = options_.minQueuedSendBytes},
            time_),
        .proof = std::make_shared<DirectLinkProof>(
            DirectLinkProof::Parties{phone.channelId, phone.secretHex, host, phone.deviceId})};
  }
  if (replaced) endConnection(replaced);
  link->resume();
}

std::optional<WebSocketLANPhoneConnector::Connection> WebSocketLANPhoneConnector::connectionFor(
    RelayWebSocketLink* link) {
  std::lock_guard guard(lock_);
  auto found = connections_.find(link);
  if (found == connections_.end()) return std::nullopt;
  return found->second;
}

void WebSocketLANPhoneConnector::endConnection(const LinkPtr& link) {
  bool wasLink = false;
  std::string deviceId;
  std::shared_ptr<PacedSendQueue> sendQueue;
  {
    std::lock_guard guard(lock_);
    auto found = connections_.find(link.get());
    if (found == connections_.end()) return;  // already ended
    Connection connection = std::move(found->second);
    connections_.erase(found);
    sendQueue = std::move(connection.sendQueue);
    connection.watch->stop();
    deviceId = connection.phone.deviceId;
    if (auto dialing = dialing_.find(deviceId);
        dialing != dialing_.end() && dialing->second == link) {
      dialing_.erase(dialing);
    }
    if (auto live = links_.find(deviceId); live != links_.end() && live->second == link) {
      links_.erase(live);
      wasLink = true;
    } else {
      endpoints_.recordFailure(connection.endpoint, time_->steadyNow());
    }
  }
  link->cancel(kGoingAwayCloseCode);
  if (wasLink) log("Direct link to iPhone " + shortId(deviceId) + " closed; using the relay");
  // Producers waiting for room go on; their pushes now go to the relay.
  sendQueue->close();
}

// ---- the link's own events -----------------------------------------------------------------

void WebSocketLANPhoneConnector::linkDidOpen(const std::shared_ptr<RelayWebSocketLink>&) {
  // The host sends nothing first: it waits for the phone's challenge.
}

bool WebSocketLANPhoneConnector::linkDidReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                                                std::string bytes) {
  if (bytes.empty()) return true;
  auto connection = connectionFor(link.get());
  if (!connection) return false;
  bool linked;
  {
    std::lock_guard guard(lock_);
    auto live = links_.find(connection->phone.deviceId);
    linked = live != links_.end() && live->second == link;
  }
  auto weak = weak_from_this();
  if (linked) {
    // Parsed once: the routing reads it and the handler decodes the packet from it.
    auto message = std::make_shared<std::optional<Json>>(RelayFrameHandler::parse(bytes));
    if (RelayFrameHandler::isStreamFrame(*message)) {
      threads_->runOrdered([weak, message, connection = *connection] {
        if (auto self = weak.lock()) self->handleFrame(*message, connection);
      });
      return true;
    }
    // A request is refused here while the replies the link holds are over their bound, and
    // again when its thread takes it, since the replies of those before it may have filled
    // the queue.
    auto requestId = RelayFrameHandler::requestIdIn(*message);
    if (!admitRequest(requestId, *connection)) return true;
    threads_->runRequest(
        [weak, message, requestId = std::move(requestId), connection = *connection] {
          auto self = weak.lock();
          if (self && self->admitRequest(requestId, connection)) {
            self->handleFrame(*message, connection);
          }
        });
    return true;
  }
  // Before the proof: the next message is read once this one was handled, by the proof's limit
  // or, when this one proved the phone, by the link's.
  auto data = std::make_shared<std::string>(std::move(bytes));
  threads_->runOrdered([weak, data, connection = *connection] {
    auto self = weak.lock();
    if (!self) return;
    bool nowLinked;
    {
      std::lock_guard guard(self->lock_);
      auto live = self->links_.find(connection.phone.deviceId);
      nowLinked = live != self->links_.end() && live->second == connection.link;
    }
    if (nowLinked) {
      self->handleFrame(RelayFrameHandler::parse(*data), connection);
    } else {
      self->handleAuth(*data, connection);
    }
    connection.link->receiveNext();
  });
  return false;
}

bool WebSocketLANPhoneConnector::linkDidDropOversizedMessage(
    const std::shared_ptr<RelayWebSocketLink>& link) {
  endConnection(link);
  return false;
}

void WebSocketLANPhoneConnector::linkDidFailReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                                                    const std::string&,
                                                    RelayWebSocketLink::ReceiveFailure) {
  endConnection(link);
}

void WebSocketLANPhoneConnector::linkDidClose(const std::shared_ptr<RelayWebSocketLink>& link,
                                              int) {
  endConnection(link);
}

void WebSocketLANPhoneConnector::linkDidCompleteWithError(
    const std::shared_ptr<RelayWebSocketLink>& link, const std::string&) {
  endConnection(link);
}

// ---- the proof -----------------------------------------------------------------------------

void WebSocketLANPhoneConnector::handleAuth(const std::string& data, const Connection& connection) {
  const auto& phone = connection.phone;
  auto outcome = connection.proof->read(data);
  switch (outcome.step) {
    case DirectLinkProof::Step::ignore:
      return;  // a packet sent before the proof is dropped
    case DirectLinkProof::Step::answer:
      // Not sent once the connection has ended meanwhile: its queue is closed.
      rawSend(std::move(outcome.answer), connection.link, *connection.sendQueue);
      return;
    case DirectLinkProof::Step::rejected:
      audit("REJECTED", phone.deviceId, "Device on the network failed the phone proof");
      return endConnection(connection.link);
    case DirectLinkProof::Step::end:
      return endConnection(connection.link);
    case DirectLinkProof::Step::proven:
      break;
  }
  LinkPtr previous;
  {
    std::lock_guard guard(lock_);
    if (!connections_.count(connection.link.get())) return;  // ended meanwhile
    if (auto dialing = dialing_.find(phone.deviceId);
        dialing != dialing_.end() && dialing->second == connection.link) {
      dialing_.erase(dialing);
    }
    if (auto live = links_.find(phone.deviceId); live != links_.end()) previous = live->second;
    links_[phone.deviceId] = connection.link;
  }
  connection.watch->alive();
  connection.link->setMaxMessageBytes(LANDirect::maxMessageBytes);
  if (previous && previous != connection.link) endConnection(previous);
  log("Direct link to iPhone " + shortId(phone.deviceId) + " is up (same network, relay bypassed)");
  audit("CONNECTED", phone.deviceId,
        "Direct same-network link to the paired phone (mutually verified)");
}

// ---- session frames ------------------------------------------------------------------------

void WebSocketLANPhoneConnector::handleFrame(const std::optional<Json>& message,
                                             const Connection& connection) {
  const auto& phoneId = connection.phone.deviceId;
  std::optional<RelayWirePacket> packet;
  try {
    if (message) packet = decodeJson<RelayWirePacket>(*message, DateForm::wireMillis);
  } catch (const std::exception&) {
  }
  if (!packet) {
    // Not JSON, or not a packet: dropped silently, but charged as an envelope that proves no
    // sender, in the linked phone's name.
    dispatcher_->chargeUndecodableEnvelope(phoneId, time_->now());
    return;
  }
  std::optional<RelayWirePacket> answer;
  try {
    const Date now = time_->now();
    if (packet->kind == RelayWirePacket::kindHandshakeHello) {
      if (!packet->handshakeHello) throw SecurityPolicyError::deviceNotPaired("unknown");
      if (packet->handshakeHello->clientDeviceId != phoneId) {
        throw SecurityPolicyError::deviceNotPaired(packet->handshakeHello->clientDeviceId);
      }
      answer = RelayWirePacket{.kind = std::string(RelayWirePacket::kindHandshakeAccept),
                               .requestId = packet->requestId,
                               .handshakeAccept = dispatcher_->handleSessionHandshake(
                                   *packet->handshakeHello, kSessionLifetimeSeconds, now)};
    } else if (packet->kind == RelayWirePacket::kindEnvelope) {
      if (!packet->envelope) throw SecurityPolicyError::deviceNotPaired("unknown");
      if (packet->envelope->senderDeviceId != phoneId) {
        throw SecurityPolicyError::deviceNotPaired(packet->envelope->senderDeviceId);
      }
      // Status reports, project actions and AI prompts are answered from the coordinator's
      // slow-request executor, so they hold up neither this link's frames nor the request pool.
      dispatcher_->handleEncryptedEnvelopeAsync(
          *packet->envelope, true, false, now,
          [weak = weak_from_this(), weakLink = std::weak_ptr(connection.link),
           queue = connection.sendQueue, requestId = packet->requestId](
              std::vector<EncryptedSessionEnvelope> replies, std::exception_ptr refusal) {
            auto self = weak.lock();
            auto link = weakLink.lock();
            if (!self || !link) return;  // a link that only this reply held has ended
            if (auto text =
                    RelayFrameHandler::envelopeAnswer(requestId, std::move(replies), refusal)) {
              self->rawSend(std::move(*text), link, *queue);
            }
          });
      return;
    } else {
      throw SecurityPolicyError::commandForbiddenBySecurityRule(
          "only session traffic is allowed on the direct link");
    }
  } catch (...) {
    if (auto error = RelayFrameHandler::errorAnswer(packet->requestId, std::current_exception())) {
      rawSend(std::move(*error), connection.link, *connection.sendQueue);
    }
    return;
  }
  if (!answer) return;
  try {
    rawSend(encodeJsonText(*answer, DateForm::wireMillis), connection.link, *connection.sendQueue);
  } catch (const std::exception&) {
    // A reply that cannot be written is dropped.
  }
}

bool WebSocketLANPhoneConnector::admitRequest(const std::optional<std::string>& requestId,
                                              const Connection& connection) {
  if (connection.sendQueue->isClosed()) return false;  // the connection has ended
  return RelayFrameHandler::admitRequest(
      connection.sendQueue->admission(), requestId, refusedRequests_, unansweredRequests_,
      [&](std::string busy) {
        rawSend(std::move(busy), connection.link, *connection.sendQueue,
                {.kind = PacedSendQueue::Kind::busyAnswer});
      });
}

bool WebSocketLANPhoneConnector::rawSend(std::string text, const LinkPtr& link,
                                         PacedSendQueue& queue, const PacedSendQueue::Text& what,
                                         PushLost onLost) {
  const auto outcome = queue.send(*link, std::move(text), what,
                                  [weak = weak_from_this(), weakLink = std::weak_ptr(link),
                                   onLost = std::move(onLost)](const std::string&) {
                                    if (onLost) onLost();
                                    auto self = weak.lock();
                                    auto link = weakLink.lock();
                                    if (self && link) self->endConnection(link);
                                  });
  return outcome == PacedSendQueue::Outcome::queued;
}

std::shared_ptr<PacedSendQueue> WebSocketLANPhoneConnector::linkedSendQueue(
    const std::string& toPhone) {
  std::lock_guard guard(lock_);
  auto live = links_.find(toPhone);
  if (live == links_.end()) return nullptr;
  auto connection = connections_.find(live->second.get());
  if (connection == connections_.end()) return nullptr;
  return connection->second.sendQueue;
}

bool WebSocketLANPhoneConnector::hasSendRoomOrWait(const std::string& toPhone,
                                                   const std::string& stream,
                                                   std::function<void()> resume) {
  auto queue = linkedSendQueue(toPhone);
  return !queue || queue->hasRoomOrWait(stream, std::move(resume));
}

std::uint64_t WebSocketLANPhoneConnector::refusedRequestCount() const { return refusedRequests_; }

std::uint64_t WebSocketLANPhoneConnector::unansweredRequestCount() const {
  return unansweredRequests_;
}

std::size_t WebSocketLANPhoneConnector::queuedSendBytes(const std::string& toPhone) {
  auto queue = linkedSendQueue(toPhone);
  return queue ? queue->sizes().bytes : 0;
}

std::size_t WebSocketLANPhoneConnector::queuedReplyBytes(const std::string& toPhone) {
  auto queue = linkedSendQueue(toPhone);
  return queue ? queue->sizes().replyBytes : 0;
}

LANPhoneConnector::PushOutcome WebSocketLANPhoneConnector::pushToPhone(
    const std::vector<EncryptedSessionEnvelope>& envelopes, const std::string& toPhone,
    const LivePush& push) {
  LinkPtr link;
  std::shared_ptr<PacedSendQueue> queue;
  {
    std::lock_guard guard(lock_);
    auto live = links_.find(toPhone);
    if (live == links_.end()) return PushOutcome::notTaken;
    auto found = connections_.find(live->second.get());
    if (found == connections_.end()) return PushOutcome::notTaken;
    link = found->second.link;
    queue = found->second.sendQueue;
  }
  // Refused before the packet is written, as at the bound it would be refused anyway.
  if (push.pacing == PushPacing::failWhenFull && queue->isFull(push.stream)) {
    return PushOutcome::noRoom;
  }
  if (envelopes.empty()) return PushOutcome::notTaken;
  std::string text;
  RelayWirePacket packet{.kind = std::string(RelayWirePacket::kindEnvelopeBatch),
                         .envelopes = envelopes};
  try {
    text = encodeJsonText(packet, DateForm::wireMillis);
  } catch (const std::exception&) {
    return PushOutcome::notTaken;
  }
  giveBackCiphertextTexts(*packet.envelopes);
  if (rawSend(std::move(text), link, *queue,
              {.kind = PacedSendQueue::Kind::push, .pacing = push.pacing, .stream = push.stream},
              push.onLost)) {
    return PushOutcome::taken;
  }
  // A queue refuses only when it is full or closed, and once closed it stays so.
  return queue->isClosed() ? PushOutcome::notTaken : PushOutcome::noRoom;
}

bool WebSocketLANPhoneConnector::isConnected(const std::string& toPhone) {
  std::lock_guard guard(lock_);
  return links_.count(toPhone) != 0;
}

std::vector<std::string> WebSocketLANPhoneConnector::connectedPhoneDeviceIds() {
  std::lock_guard guard(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, link] : links_) ids.push_back(id);
  return ids;  // a map's keys are already in ascending order
}

}  // namespace quillane
