#include "phone/lan/lan_direct_phone_listener.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "phone/lan/lan_service_advertiser.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/lan/lan_direct.h"
#include "shared/lan/lan_socket_options.h"
#include "shared/text/uuid.h"

namespace quillane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// The upgrade request is small; anything larger is not a host's upgrade.
constexpr std::size_t kMaxUpgradeRequestBytes = 16 * 1024;

std::chrono::steady_clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Whether the local address belongs to a wireless interface (one the kernel lists under
// /sys/class/net/NAME/wireless).
bool isWirelessAddress(const net::ip::address& local) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool wireless = false;
  for (ifaddrs* entry = list; entry && !wireless; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    net::ip::address address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
      net::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      address = net::ip::address_v4(bytes);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      address = net::ip::address_v6(bytes);
    } else {
      continue;
    }
    auto comparable = local;
    if (local.is_v6() && local.to_v6().is_v4_mapped()) {
      comparable = net::ip::make_address_v4(net::ip::v4_mapped, local.to_v6());
    }
    if (address != comparable) continue;
    struct stat info {};
    std::string path = std::string("/sys/class/net/") + entry->ifa_name + "/wireless";
    wireless = ::stat(path.c_str(), &info) == 0;
  }
  ::freeifaddrs(list);
  return wireless;
}

}  // namespace

// ---- one accepted connection ---------------------------------------------------------------

class PhoneSideConnection : public std::enable_shared_from_this<PhoneSideConnection> {
 public:
  struct Events {
    // The upgrade's headers; true to accept.
    std::function<bool(const LANDirect::HeaderList&)> verifyUpgrade;
    std::function<void(const std::shared_ptr<PhoneSideConnection>&)> ready;
    std::function<void(const std::shared_ptr<PhoneSideConnection>&, std::string)> received;
    std::function<void(const std::shared_ptr<PhoneSideConnection>&)> ended;
  };

  PhoneSideConnection(tcp::socket socket, Events events)
      : ws_(std::move(socket)), events_(std::move(events)) {}

  void start(double upgradeTimeoutSeconds) {
    beast::get_lowest_layer(ws_).expires_after(secondsToDuration(upgradeTimeoutSeconds));
    parser_.emplace();
    parser_->header_limit(kMaxUpgradeRequestBytes);
    parser_->body_limit(0);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->upgradeRead(error);
                     });
  }

  // Queues one text message; messages leave in order.
  void send(std::string text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->ended_) return;
      self->outbox_.push_back(std::move(text));
      if (!self->writing_ && self->open_) self->writeNext();
    });
  }

  // Ends the connection; the `ended` event follows once. Any thread.
  void cancel() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  void upgradeRead(beast::error_code error) {
    if (error) return finish();
    auto request = parser_->release();
    if (!websocket::is_upgrade(request)) return reject(http::status::bad_request);
    LANDirect::HeaderList headers;
    for (const auto& field : request) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!events_.verifyUpgrade(headers)) return reject(http::status::unauthorized);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(LANDirect::maxMessageBytes);
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (error) return self->finish();
      self->open_ = true;
      self->events_.ready(self);
      self->readNext();
      if (!self->outbox_.empty() && !self->writing_) self->writeNext();
    });
  }

  void reject(http::status status) {
    auto response = std::make_shared<http::response<http::empty_body>>(status, 11);
    response->set(http::field::connection, "close");
    response->prepare_payload();
    http::async_write(
        beast::get_lowest_layer(ws_), *response,
        [self = shared_from_this(), response](beast::error_code, std::size_t) { self->finish(); });
  }

  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return self->finish();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!text.empty()) self->events_.received(self, std::move(text));
      if (!self->ended_) self->readNext();
    });
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      if (error) return self->finish();
                      self->outbox_.pop_front();
                      if (!self->outbox_.empty()) self->writeNext();
                    });
  }

  void finish() {
    if (ended_) return;
    ended_ = true;
    outbox_.clear();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    events_.ended(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  Events events_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<std::string> outbox_;
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

// ---- the listener's state ------------------------------------------------------------------

struct LANDirectPhoneListener::State : std::enable_shared_from_this<State> {
  using ConnectionPtr = std::shared_ptr<PhoneSideConnection>;

  State(Credentials credentials, bool requireWiFi, Options options)
      : credentials(std::move(credentials)),
        requireWiFi(requireWiFi),
        options(std::move(options)),
        work(net::make_work_guard(io)) {
    thread = std::thread([this] { io.run(); });
  }

  ~State() { shutDown(); }

  // Stops the thread and waits for it, so that no handler runs afterwards.
  void shutDown() {
    work.reset();
    io.stop();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // let go from a handler of its own thread: it ends by itself
    } else {
      thread.join();
    }
  }

  const Credentials credentials;
  const bool requireWiFi;
  const Options options;
  std::function<void(std::string)> onMessage;
  std::function<void(bool)> onLinkChanged;

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;

  mutable std::mutex lock;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<std::uint16_t> listeningPort;
  ConnectionPtr macConnection;
  // Every connection that is not the link, with the challenge nonce once it was sent.
  std::map<PhoneSideConnection*, std::pair<ConnectionPtr, std::optional<std::string>>> pending;
  std::int64_t rejectedUpgrades = 0;

  void accept(const std::shared_ptr<tcp::acceptor>& listener) {
    listener->async_accept(
        [weak = weak_from_this(), listener](beast::error_code error, tcp::socket socket) {
          auto self = weak.lock();
          if (!self || !listener->is_open()) return;
          if (!error) self->admit(std::move(socket));
          self->accept(listener);
        });
  }

  void admit(tcp::socket socket) {
    beast::error_code ignored;
    if (requireWiFi && !isWirelessAddress(socket.local_endpoint(ignored).address())) return;
    applyLinkTCPOptions(socket.native_handle(), LANDirect::linkTCPOptions());
    std::weak_ptr<State> weak = weak_from_this();
    PhoneSideConnection::Events events{
        .verifyUpgrade =
            [weak](const LANDirect::HeaderList& headers) {
              auto self = weak.lock();
              return self && self->verifyUpgrade(headers);
            },
        .ready =
            [weak](const ConnectionPtr& connection) {
              if (auto self = weak.lock()) self->connectionReady(connection);
            },
        .received =
            [weak](const ConnectionPtr& connection, std::string text) {
              if (auto self = weak.lock()) self->received(connection, std::move(text));
            },
        .ended =
            [weak](const ConnectionPtr& connection) {
              if (auto self = weak.lock()) self->connectionEnded(connection);
            },
    };
    auto connection = std::make_shared<PhoneSideConnection>(std::move(socket), std::move(events));
    {
      std::lock_guard guard(lock);
      if (pending.size() >= options.maxPendingConnections) return;  // the socket closes
      pending[connection.get()] = {connection, std::nullopt};
    }
    connection->start(options.proofTimeoutSeconds);
  }

  bool verifyUpgrade(const LANDirect::HeaderList& headers) {
    if (LANDirect::verifyMacUpgrade(headers, credentials.channelId, credentials.channelSecretHex,
                                    credentials.pinnedHostDeviceId, credentials.phoneDeviceId,
                                    options.clock())) {
      return true;
    }
    std::lock_guard guard(lock);
    ++rejectedUpgrades;
    return false;
  }

  void connectionReady(const ConnectionPtr& connection) {
    std::string nonce = LANDirect::freshNonce();
    {
      std::lock_guard guard(lock);
      auto entry = pending.find(connection.get());
      if (entry == pending.end()) return;
      entry->second.second = nonce;
    }
    connection->send(LANDirect::AuthMessage{.kind = std::string(LANDirect::AuthMessage::challenge),
                                            .nonce = nonce}
                         .encoded());
    auto timer = std::make_shared<net::steady_timer>(io);
    timer->expires_after(secondsToDuration(options.proofTimeoutSeconds));
    timer->async_wait([weak = weak_from_this(), weakConnection = std::weak_ptr(connection),
                       timer](beast::error_code) {
      auto self = weak.lock();
      auto connection = weakConnection.lock();
      if (!self || !connection) return;
      {
        std::lock_guard guard(self->lock);
        if (!self->pending.erase(connection.get())) return;
        ++self->rejectedUpgrades;
      }
      connection->cancel();
    });
  }

  void received(const ConnectionPtr& connection, std::string text) {
    std::optional<std::string> nonce;
    bool isLink;
    {
      std::lock_guard guard(lock);
      isLink = macConnection == connection;
      if (auto entry = pending.find(connection.get()); entry != pending.end()) {
        nonce = entry->second.second;
      }
    }
    if (isLink) {
      if (onMessage) onMessage(std::move(text));
    } else if (nonce) {
      handleAuth(text, connection, *nonce);
    }
  }

  void handleAuth(const std::string& text, const ConnectionPtr& connection,
                  const std::string& phoneNonce) {
    auto message = LANDirect::AuthMessage::parse(text);
    const bool proven = message && message->kind == LANDirect::AuthMessage::macProof &&
                        message->proof && message->nonce &&
                        message->nonce->size() >= LANDirect::minNonceLength &&
                        CryptoUtilities::constantTimeEqual(
                            *message->proof,
                            LANDirect::macProof(credentials.channelSecretHex, credentials.channelId,
                                                credentials.pinnedHostDeviceId,
                                                credentials.phoneDeviceId, phoneNonce));
    if (!proven) {
      {
        std::lock_guard guard(lock);
        pending.erase(connection.get());
        ++rejectedUpgrades;
      }
      connection->cancel();
      return;
    }
    connection->send(LANDirect::AuthMessage{
        .kind = std::string(LANDirect::AuthMessage::phoneProof),
        .proof = LANDirect::phoneProof(credentials.channelSecretHex, credentials.channelId,
                                       credentials.pinnedHostDeviceId, credentials.phoneDeviceId,
                                       *message->nonce)}
                         .encoded());
    ConnectionPtr previous;
    {
      std::lock_guard guard(lock);
      pending.erase(connection.get());
      previous = std::exchange(macConnection, connection);
    }
    if (previous && previous != connection) previous->cancel();
    if (onLinkChanged) onLinkChanged(true);
  }

  void connectionEnded(const ConnectionPtr& connection) {
    bool lostLink = false;
    {
      std::lock_guard guard(lock);
      pending.erase(connection.get());
      if (macConnection == connection) {
        macConnection.reset();
        lostLink = true;
      }
    }
    if (lostLink && onLinkChanged) onLinkChanged(false);
  }

  // Tears everything down; true when a link existed.
  bool tearDown() {
    std::shared_ptr<tcp::acceptor> listener;
    ConnectionPtr link;
    std::vector<ConnectionPtr> waiting;
    {
      std::lock_guard guard(lock);
      listener = std::move(acceptor);
      listeningPort.reset();
      link = std::move(macConnection);
      for (auto& [key, entry] : pending) waiting.push_back(entry.first);
      pending.clear();
    }
    if (listener) {
      net::post(io, [listener] {
        beast::error_code ignored;
        listener->close(ignored);
      });
    }
    if (link) link->cancel();
    for (auto& connection : waiting) connection->cancel();
    return link != nullptr;
  }
};

// ---- the listener --------------------------------------------------------------------------

LANDirectPhoneListener::LANDirectPhoneListener(Credentials credentials, bool requireWiFi,
                                               std::shared_ptr<LANServiceAdvertiser> advertiser,
                                               Options options)
    : credentials_(std::move(credentials)),
      requireWiFi_(requireWiFi),
      advertiser_(std::move(advertiser)),
      options_(std::move(options)),
      state_(std::make_shared<State>(credentials_, requireWiFi_, options_)) {}

LANDirectPhoneListener::LANDirectPhoneListener(Credentials credentials, bool requireWiFi,
                                               std::shared_ptr<LANServiceAdvertiser> advertiser)
    : LANDirectPhoneListener(std::move(credentials), requireWiFi, std::move(advertiser),
                             Options{}) {}

LANDirectPhoneListener::~LANDirectPhoneListener() {
  stop();
  // The state's thread ends here, on the owner's thread, before the state can go.
  state_->shutDown();
}

void LANDirectPhoneListener::setOnMessage(std::function<void(std::string)> onMessage) {
  state_->onMessage = std::move(onMessage);
}

void LANDirectPhoneListener::setOnLinkChanged(std::function<void(bool)> onLinkChanged) {
  state_->onLinkChanged = std::move(onLinkChanged);
}

void LANDirectPhoneListener::start() {
  auto state = state_;
  {
    std::lock_guard guard(state->lock);
    if (state->acceptor) return;
  }
  auto listener = std::make_shared<tcp::acceptor>(state->io);
  beast::error_code error;
  auto address = net::ip::make_address(options_.bindAddress, error);
  if (error) throw std::system_error(error, "listening address");
  tcp::endpoint endpoint(address, 0);
  listener->open(endpoint.protocol(), error);
  if (!error && address.is_v6()) listener->set_option(net::ip::v6_only(false), error);
  if (!error) listener->set_option(net::socket_base::reuse_address(true), error);
  if (!error) listener->bind(endpoint, error);
  if (!error) listener->listen(net::socket_base::max_listen_connections, error);
  if (error) throw std::system_error(error, "direct-link listener");
  const std::uint16_t port = listener->local_endpoint().port();
  {
    std::lock_guard guard(state->lock);
    state->acceptor = listener;
    state->listeningPort = port;
  }
  net::post(state->io, [state, listener] { state->accept(listener); });

  if (advertiser_) {
    std::map<std::string, std::string> txt{
        {std::string(LANDirect::txtVersionKey), std::string(LANDirect::protocolVersion)},
        {std::string(LANDirect::txtHintKey),
         LANDirect::discoveryHint(credentials_.channelSecretHex, credentials_.phoneDeviceId,
                                  options_.clock())}};
    std::string name = "ql-" + Uuid::random().lowerText().substr(0, 8);
    try {
      advertiser_->publish(name, std::string(LANDirect::serviceType), port, txt,
                           [weak = std::weak_ptr(state), listener](const std::string&) {
                             auto state = weak.lock();
                             if (!state) return;
                             {
                               std::lock_guard guard(state->lock);
                               if (state->acceptor != listener) return;
                             }
                             if (state->tearDown() && state->onLinkChanged) {
                               state->onLinkChanged(false);
                             }
                           });
    } catch (...) {
      state->tearDown();
      throw;
    }
  }
}

void LANDirectPhoneListener::stop() {
  if (advertiser_) advertiser_->withdraw();
  if (state_->tearDown() && state_->onLinkChanged) state_->onLinkChanged(false);
}

bool LANDirectPhoneListener::send(std::string bytes) {
  std::shared_ptr<PhoneSideConnection> link;
  {
    std::lock_guard guard(state_->lock);
    link = state_->macConnection;
  }
  if (!link) return false;
  link->send(std::move(bytes));
  return true;
}

bool LANDirectPhoneListener::isLinked() const {
  std::lock_guard guard(state_->lock);
  return state_->macConnection != nullptr;
}

bool LANDirectPhoneListener::isListening() const {
  std::lock_guard guard(state_->lock);
  return state_->acceptor != nullptr;
}

std::optional<std::uint16_t> LANDirectPhoneListener::port() const {
  std::lock_guard guard(state_->lock);
  return state_->listeningPort;
}

std::int64_t LANDirectPhoneListener::rejectedUpgradeCount() const {
  std::lock_guard guard(state_->lock);
  return state_->rejectedUpgrades;
}

}  // namespace quillane
