#include "test_support/relay_phone_link.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "shared/crypto/crypto_utilities.h"
#include "shared/json/json_coding.h"
#include "shared/text/date.h"
#include "test_support/test_relay.h"

namespace quillane {

struct RelayPhoneLink::Impl {
  Impl() : ws(io) {}

  void readNext() {
    ws.async_read(buffer, [this](boost::beast::error_code error, std::size_t) {
      if (error) {
        std::lock_guard guard(lock);
        open = false;
        return;
      }
      {
        std::lock_guard guard(lock);
        inbox.push_back(boost::beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
      arrived.notify_all();
      readNext();
    });
  }

  void writeNext() {
    ws.text(true);
    ws.async_write(boost::asio::buffer(outbox.front()),
                   [this](boost::beast::error_code error, std::size_t) {
                     if (error) return;
                     outbox.pop_front();
                     if (!outbox.empty()) writeNext();
                   });
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer buffer;
  std::deque<std::string> outbox;  // the link's thread only
  std::thread thread;

  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::string> inbox;
  bool open = true;
};

namespace {

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

RelayPhoneLink::RelayPhoneLink(const TestRelay& relay, std::string channelId, std::string deviceId,
                               std::optional<std::string> secretHex)
    : channelId_(std::move(channelId)), impl_(std::make_unique<Impl>()) {
  namespace websocket = boost::beast::websocket;
  auto& ws = impl_->ws;
  boost::asio::ip::tcp::resolver resolver(impl_->io);
  boost::beast::get_lowest_layer(ws).connect(
      resolver.resolve("127.0.0.1", std::to_string(relay.port())));
  boost::beast::get_lowest_layer(ws).socket().set_option(boost::asio::ip::tcp::no_delay(true));
  const auto millis =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
    request.set("X-Quillane-Channel", channelId_);
    request.set("X-Quillane-Role", kRole);
    request.set("X-Quillane-Device-Id", deviceId);
    request.set("X-Quillane-Timestamp", std::to_string(millis));
    if (secretHex) {
      request.set("X-Quillane-Relay-Auth", CryptoUtilities::computeRelayChannelHMAC(
                                               *secretHex, channelId_, deviceId, kRole, millis));
    }
  }));
  ws.read_message_max(64 * 1024 * 1024);
  ws.handshake("127.0.0.1:" + std::to_string(relay.port()), "/relay");
  impl_->readNext();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayPhoneLink::~RelayPhoneLink() {
  boost::asio::post(impl_->io, [impl = impl_.get()] {
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(impl->ws).socket().shutdown(
        boost::asio::ip::tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(impl->ws).socket().close(ignored);
  });
  impl_->thread.join();
}

void RelayPhoneLink::sendText(std::string text) {
  boost::asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    impl->outbox.push_back(std::move(text));
    if (impl->outbox.size() == 1) impl->writeNext();
  });
}

void RelayPhoneLink::send(const RelayWirePacket& packet) {
  sendText(encodeJsonText(packet, DateForm::wireMillis));
}

std::optional<std::string> RelayPhoneLink::nextText(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  if (!impl_->arrived.wait_for(guard, timeout, [&] { return !impl_->inbox.empty(); })) {
    return std::nullopt;
  }
  std::string text = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return text;
}

std::optional<RelayWirePacket> RelayPhoneLink::nextPacket(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto text = nextText(remaining(deadline))) {
    try {
      return decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<RelayWirePacket> RelayPhoneLink::reply(std::optional<std::string> requestId,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock);
  auto& inbox = impl_->inbox;
  std::optional<RelayWirePacket> found;
  impl_->arrived.wait_for(guard, timeout, [&] {
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
      try {
        auto packet = decodeJsonText<RelayWirePacket>(*it, DateForm::wireMillis);
        if (packet.requestId != requestId) continue;
        found = std::move(packet);
        inbox.erase(it);
        return true;
      } catch (const std::exception&) {
      }
    }
    return false;
  });
  return found;
}

bool RelayPhoneLink::isOpen() {
  std::lock_guard guard(impl_->lock);
  return impl_->open;
}

}  // namespace quillane
