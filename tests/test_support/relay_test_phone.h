#pragma once
// The phone's side of the relay for tests. `RelayPhoneLink` is a WebSocket client of the test
// relay on a channel (with the relay auth HMAC when a secret is given), on a thread of its own;
// what the daemon sends on the channel arrives in its inbox. `RelayTestPhone` is a `TestPhone`
// talking through such a link: it pairs, opens its session, sends sealed requests as packets
// or bare envelopes and reads the daemon's live pushes.
//
//   TestRelay relay;                       // the daemon's connector dials relay.url()
//   RelayTestPhone phone(relay, channelId, secretHex);
//   phone.pair(coordinator->initiateLocalPairing(90, 48721, std::nullopt, now), now);
//   phone.openSession(hostPublicIdentity, now);
//   auto replies = phone.request(payload, now);   // the opened reply payloads
//   auto pushed = phone.nextPush(now);            // a live "envelope_batch" without id, opened
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/crypto/crypto_utilities.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/text/date.h"
#include "shared/text/uuid.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {

class RelayPhoneLink {
 public:
  static constexpr const char* kRole = "ios_client";

  // Connects and upgrades before returning; throws when the relay refuses.
  RelayPhoneLink(const TestRelay& relay, std::string channelId, std::string deviceId,
                 std::optional<std::string> secretHex = std::nullopt)
      : ws_(io_), channelId_(std::move(channelId)) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::beast::get_lowest_layer(ws_).connect(
        resolver.resolve("127.0.0.1", std::to_string(relay.port())));
    const auto millis =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set("X-Quillane-Channel", channelId_);
      request.set("X-Quillane-Role", kRole);
      request.set("X-Quillane-Device-Id", deviceId);
      request.set("X-Quillane-Timestamp", std::to_string(millis));
      if (secretHex) {
        request.set("X-Quillane-Relay-Auth", CryptoUtilities::computeRelayChannelHMAC(
                                                 *secretHex, channelId_, deviceId, kRole, millis));
      }
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(relay.port()), "/relay");
    readNext();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~RelayPhoneLink() {
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().shutdown(
          boost::asio::ip::tcp::socket::shutdown_both, ignored);
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    thread_.join();
  }

  RelayPhoneLink(const RelayPhoneLink&) = delete;
  RelayPhoneLink& operator=(const RelayPhoneLink&) = delete;

  const std::string& channelId() const { return channelId_; }

  // Sends one text message (in order with earlier ones).
  void sendText(std::string text) {
    boost::asio::post(io_, [this, text = std::move(text)]() mutable {
      outbox_.push_back(std::move(text));
      if (outbox_.size() == 1) writeNext();
    });
  }
  void send(const RelayWirePacket& packet) {
    sendText(encodeJsonText(packet, DateForm::wireMillis));
  }

  // The next message from the daemon, waiting at most `timeout`.
  std::optional<std::string> nextText(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    if (!arrived_.wait_for(guard, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  // The next message that is a packet; messages that are not packets are skipped.
  std::optional<RelayWirePacket> nextPacket(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto text = nextText(remaining(deadline))) {
      try {
        return decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
  // The first packet whose request id is `requestId` (absent: a packet without one); other
  // messages that arrive first are kept, in order, for later reads.
  std::optional<RelayWirePacket> reply(
      std::optional<std::string> requestId,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(lock_);
    std::optional<RelayWirePacket> found;
    arrived_.wait_for(guard, timeout, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        try {
          auto packet = decodeJsonText<RelayWirePacket>(*it, DateForm::wireMillis);
          if (packet.requestId != requestId) continue;
          found = std::move(packet);
          inbox_.erase(it);
          return true;
        } catch (const std::exception&) {
        }
      }
      return false;
    });
    return found;
  }

  bool isOpen() {
    std::lock_guard guard(lock_);
    return open_;
  }

 private:
  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void readNext() {
    ws_.async_read(buffer_, [this](boost::beast::error_code error, std::size_t) {
      if (error) {
        std::lock_guard guard(lock_);
        open_ = false;
        return;
      }
      {
        std::lock_guard guard(lock_);
        inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      }
      buffer_.consume(buffer_.size());
      arrived_.notify_all();
      readNext();
    });
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(outbox_.front()),
                    [this](boost::beast::error_code error, std::size_t) {
                      if (error) return;
                      outbox_.pop_front();
                      if (!outbox_.empty()) writeNext();
                    });
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  const std::string channelId_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;  // the link's thread only
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<std::string> inbox_;
  bool open_ = true;
};

class RelayTestPhone : public TestPhone {
 public:
  RelayTestPhone(const TestRelay& relay, const std::string& channelId,
                 std::optional<std::string> secretHex = std::nullopt)
      : link_(relay, channelId, deviceId(), std::move(secretHex)) {}

  RelayPhoneLink& link() { return link_; }

  // A packet request and its reply packet (of any kind, "error" included). Throws when no
  // reply comes.
  RelayWirePacket call(RelayWirePacket packet) {
    if (!packet.requestId) packet.requestId = "req-" + Uuid::random().lowerText();
    const auto requestId = packet.requestId;
    link_.send(packet);
    auto answer = link_.reply(requestId);
    if (!answer) throw std::runtime_error("no reply to " + *requestId);
    return *answer;
  }

  // Redeems the challenge through the relay; throws with the daemon's text on a refusal.
  PairingResponsePayload pair(const PairingChallengeDisplay& challenge, Date now) {
    auto answer =
        call({.kind = "pairing_request", .pairingRequest = pairingRequest(challenge, now)});
    if (!answer.pairingResponse)
      throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
    return *answer.pairingResponse;
  }

  // Runs the session handshake through the relay and builds this phone's half of the session.
  SessionHandshakeAccept openSession(const PeerPublicIdentity& host, Date now) {
    auto answer = call({.kind = "handshake_hello", .handshakeHello = makeHello(now)});
    if (!answer.handshakeAccept)
      throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
    acceptSession(*answer.handshakeAccept, host);
    return *answer.handshakeAccept;
  }

  // Seals the payload, sends it as an "envelope" packet with a request id and opens the replies.
  std::vector<RemoteApplicationPayload> request(const RemoteApplicationPayload& payload, Date now) {
    auto answer = call({.kind = "envelope", .envelope = seal(payload, link_.channelId(), now)});
    if (!answer.envelopes) throw std::runtime_error(answer.errorMessage.value_or(answer.kind));
    return openAll(*answer.envelopes, now);
  }

  // The next live push ("envelope_batch" without request id), opened; empty when none came.
  std::vector<RemoteApplicationPayload> nextPush(
      Date now, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto batch = link_.reply(std::nullopt, timeout);
    if (!batch || !batch->envelopes) return {};
    return openAll(*batch->envelopes, now);
  }

 private:
  std::vector<RemoteApplicationPayload> openAll(const std::vector<EncryptedSessionEnvelope>& list,
                                                Date now) {
    std::vector<RemoteApplicationPayload> payloads;
    for (const auto& envelope : list) payloads.push_back(open(envelope, now));
    return payloads;
  }

  RelayPhoneLink link_;
};

}  // namespace quillane
