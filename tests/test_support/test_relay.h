#pragma once
// A WebSocket relay on 127.0.0.1 for tests, on a thread of its own. It checks the upgrade
// headers of every link (channel, role, device id, timestamp and, for channels that have a
// secret, the relay auth HMAC over them with the link's role) and keeps the links per channel.
// The daemon's links (role "mac_companion") and phone links (any other role, see
// `RelayPhoneLink` in relay_test_phone.h) on one channel are joined: each message of one side
// goes to every link of the other side. A test can also act as the phone itself: `sendToMac`
// puts a message on the daemon's links and `nextFromMac` takes what the daemon sent.
// It answers channel requests (POST to a path ending in "/channels") with a new channel or a
// chosen status, and it can misbehave on purpose towards the daemon: refuse or delay upgrades,
// leave pings unanswered, drop or close links, or stop listening.
//
// Header-only: test support files are compiled into each test binary that includes them.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/crypto/crypto_utilities.h"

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

  TestRelay() : acceptor_(io_), work_(boost::asio::make_work_guard(io_)) {
    listen(0);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestRelay() {
    onIo([this] {
      closeAcceptor();
      for (auto& link : links_) link->drop();
      links_.clear();
      for (auto& link : phoneLinks_) link->drop();
      phoneLinks_.clear();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path = "/relay", const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // ---- behaviour ----

  // Upgrades on this channel must carry the relay auth HMAC made with this secret.
  void requireAuth(const std::string& channelId, const std::string& secretHex) {
    std::lock_guard guard(lock_);
    channelSecrets_[channelId] = secretHex;
  }
  // Answers every upgrade of the daemon with this status instead of accepting it; nothing to
  // accept again.
  void refuseUpgrades(std::optional<unsigned> status) {
    std::lock_guard guard(lock_);
    refuseStatus_ = status;
  }
  // Answers the daemon's upgrades only after this delay.
  void setUpgradeDelay(std::chrono::milliseconds delay) {
    std::lock_guard guard(lock_);
    upgradeDelay_ = delay;
  }
  // Links accepted while this is off are never read from, so their pings go unanswered (and
  // their messages unread).
  void setAnswerPings(bool answer) {
    std::lock_guard guard(lock_);
    answerPings_ = answer;
  }
  void setChannelAnswer(ChannelAnswer answer) {
    std::lock_guard guard(lock_);
    channelAnswer_ = std::move(answer);
  }

  // Cuts every open link of the daemon without a close frame.
  void dropMacLinks() {
    onIo([this] {
      for (auto& link : links_) link->drop();
      links_.clear();
    });
  }
  // Closes every open link of the daemon with a close frame of this code.
  void closeMacLinks(std::uint16_t code) {
    onIo([this, code] {
      for (auto& link : links_) link->close(code);
      links_.clear();
    });
  }
  // The relay goes down: no listener, every link of the daemon cut. `startListening` brings it
  // back on the same port.
  void stopListening() {
    onIo([this] {
      closeAcceptor();
      for (auto& link : links_) link->drop();
      links_.clear();
    });
  }
  void startListening() {
    onIo([this] { listen(port_); });
  }

  // ---- the phone's side ----

  // Sends the text to every open link of the daemon on the channel, as a text message or as a
  // binary one; false when there is none.
  bool sendToMac(const std::string& channelId, std::string text, bool binary = false) {
    return onIo([this, &channelId, &text, binary] {
      bool sent = false;
      for (auto& link : links_) {
        if (link->channelId == channelId && link->open) {
          link->write(text, binary);
          sent = true;
        }
      }
      return sent;
    });
  }

  // The next message the daemon sent on the channel, waiting at most `timeout`.
  std::optional<std::string> nextFromMac(const std::string& channelId,
                                         std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    auto& queue = inbox_[channelId];
    if (!changed_.wait_for(guard, timeout, [&] { return !queue.empty(); })) return std::nullopt;
    std::string text = std::move(queue.front());
    queue.pop_front();
    return text;
  }

  // ---- observation ----

  // The daemon's upgrade requests, in order (phone links are not listed).
  std::vector<Upgrade> upgrades() {
    std::lock_guard guard(lock_);
    return upgrades_;
  }
  // Waits until at least `count` upgrades of the daemon were accepted in all.
  bool waitForAcceptedUpgrades(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return accepted_ >= count; });
  }
  std::size_t acceptedUpgradeCount() {
    std::lock_guard guard(lock_);
    return accepted_;
  }
  // Waits until at least `count` upgrade requests of the daemon arrived (accepted or not).
  bool waitForUpgradeRequests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return upgrades_.size() >= count; });
  }
  // Waits until the daemon has ended `count` of its links in all (close frame or cut).
  bool waitForEndedLinks(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return closeCodes_.size() >= count; });
  }
  // The close code of each link the daemon ended, in order (0 for a link cut without a close
  // frame).
  std::vector<int> closeCodes() {
    std::lock_guard guard(lock_);
    return closeCodes_;
  }
  std::size_t channelRequestCount() {
    std::lock_guard guard(lock_);
    return channelRequests_;
  }
  std::vector<std::string> channelRequestTargets() {
    std::lock_guard guard(lock_);
    return channelRequestTargets_;
  }
  // Waits until at least `count` phone links are open on the channel.
  bool waitForPhoneLinks(const std::string& channelId, std::size_t count,
                         std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return openPhoneLinks_[channelId] >= count; });
  }
  // Whether the daemon has an open link on the channel.
  bool macIsOnChannel(const std::string& channelId) {
    return onIo([this, &channelId] {
      return std::any_of(links_.begin(), links_.end(),
                         [&](const auto& link) { return link->channelId == channelId; });
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  // One accepted link of the daemon; confined to the relay's thread.
  struct Link : std::enable_shared_from_this<Link> {
    Link(TestRelay& relay, WebSocket socket, std::string channelId, bool fromMac)
        : relay(relay), ws(std::move(socket)), channelId(std::move(channelId)), fromMac(fromMac) {}

    void readNext() {
      ws.async_read(buffer,
                    [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
                      if (error) {
                        int code = error == boost::beast::websocket::error::closed
                                       ? static_cast<int>(self->ws.reason().code)
                                       : 0;
                        self->ended(code);
                        return;
                      }
                      std::string text = boost::beast::buffers_to_string(self->buffer.data());
                      self->buffer.consume(self->buffer.size());
                      self->relay.forward(*self, std::move(text));
                      self->readNext();
                    });
    }

    void write(std::string text, bool binary = false) {
      outbox.emplace_back(std::move(text), binary);
      if (outbox.size() == 1) writeNext();
    }

    void writeNext() {
      if (outbox.empty() || !open || !accepted) return;
      ws.binary(outbox.front().second);
      ws.async_write(boost::asio::buffer(outbox.front().first),
                     [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
                       if (error) return;
                       self->outbox.pop_front();
                       self->writeNext();
                     });
    }

    void ended(int code) {
      if (!open) return;
      open = false;
      {
        std::lock_guard guard(relay.lock_);
        if (fromMac) {
          relay.closeCodes_.push_back(code);
        } else {
          --relay.openPhoneLinks_[channelId];
        }
      }
      relay.changed_.notify_all();
      std::erase(fromMac ? relay.links_ : relay.phoneLinks_, shared_from_this());
    }

    void drop() {
      open = false;
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      boost::beast::get_lowest_layer(ws).socket().close(ignored);
    }

    void close(std::uint16_t code) {
      open = false;
      if (!accepted) {
        closeWhenAccepted = code;
        return;
      }
      ws.async_close(boost::beast::websocket::close_reason(code),
                     [self = shared_from_this()](boost::beast::error_code) {});
    }

    TestRelay& relay;
    WebSocket ws;
    std::string channelId;
    boost::beast::flat_buffer buffer;
    std::deque<std::pair<std::string, bool>> outbox;  // text, and whether it goes as binary
    const bool fromMac;
    bool open = true;
    // Messages for a link whose upgrade is still being answered wait in the outbox.
    bool accepted = false;
    std::optional<std::uint16_t> closeWhenAccepted;
  };

  // A message of one side goes to every open link of the other side on its channel; what the
  // daemon sends is also kept for `nextFromMac`. The relay's thread.
  void forward(const Link& from, std::string text) {
    for (auto& link : from.fromMac ? phoneLinks_ : links_) {
      if (link->channelId == from.channelId && link->open) link->write(text);
    }
    if (!from.fromMac) return;
    {
      std::lock_guard guard(lock_);
      inbox_[from.channelId].push_back(std::move(text));
    }
    changed_.notify_all();
  }

  // One HTTP connection until it is upgraded or answered.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(TestRelay& relay, tcp::socket socket)
        : relay(relay), stream(std::move(socket)), delay(stream.get_executor()) {}

    void start() {
      boost::beast::http::async_read(
          stream, buffer, request,
          [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
            if (!error) self->route();
          });
    }

    void route() {
      arrivedAt = Clock::now();
      std::chrono::milliseconds wait{0};
      if (boost::beast::websocket::is_upgrade(request)) {
        std::lock_guard guard(relay.lock_);
        if (header("X-Quillane-Role") == "mac_companion") wait = relay.upgradeDelay_;
      } else {
        std::lock_guard guard(relay.lock_);
        wait = relay.channelAnswer_.delay;
      }
      delay.expires_after(wait);
      delay.async_wait([self = shared_from_this()](boost::beast::error_code error) {
        if (error) return;
        if (boost::beast::websocket::is_upgrade(self->request)) {
          self->upgrade();
        } else {
          self->answerHTTP();
        }
      });
    }

    std::string header(const char* name) const {
      auto found = request.find(name);
      return found == request.end() ? std::string() : std::string(found->value());
    }

    unsigned upgradeStatus(bool fromMac) {
      std::lock_guard guard(relay.lock_);
      if (fromMac && relay.refuseStatus_) return *relay.refuseStatus_;
      const std::string channel = header("X-Quillane-Channel");
      const std::string role = header("X-Quillane-Role");
      const std::string device = header("X-Quillane-Device-Id");
      const std::string timestamp = header("X-Quillane-Timestamp");
      if (channel.empty() || role.empty() || device.empty() || timestamp.empty()) return 400;
      std::int64_t millis = 0;
      try {
        std::size_t used = 0;
        millis = std::stoll(timestamp, &used);
        if (used != timestamp.size()) return 400;
      } catch (...) {
        return 400;
      }
      auto secret = relay.channelSecrets_.find(channel);
      if (secret != relay.channelSecrets_.end()) {
        const std::string expected =
            CryptoUtilities::computeRelayChannelHMAC(secret->second, channel, device, role, millis);
        if (!CryptoUtilities::constantTimeEqual(expected, header("X-Quillane-Relay-Auth"))) {
          return 401;
        }
      }
      return 101;
    }

    void upgrade() {
      const bool fromMac = header("X-Quillane-Role") == "mac_companion";
      const unsigned status = upgradeStatus(fromMac);
      Upgrade seen{.target = std::string(request.target()), .status = status, .at = arrivedAt};
      for (const auto& field : request) {
        seen.headers[std::string(field.name_string())] = std::string(field.value());
      }
      bool answerPings = true;
      if (fromMac) {
        std::lock_guard guard(relay.lock_);
        relay.upgrades_.push_back(std::move(seen));
        if (status == 101) ++relay.accepted_;
        answerPings = relay.answerPings_;
      }
      relay.changed_.notify_all();
      if (status != 101) return respond(status, "");
      auto link = std::make_shared<Link>(relay, WebSocket(std::move(stream)),
                                         header("X-Quillane-Channel"), fromMac);
      link->ws.read_message_max(64 * 1024 * 1024);
      // Joined at once: a peer that saw its upgrade answered finds its link listed (to drop or
      // close) and gets every message sent after that.
      if (fromMac) {
        relay.links_.push_back(link);
      } else {
        relay.phoneLinks_.push_back(link);
        {
          std::lock_guard guard(relay.lock_);
          ++relay.openPhoneLinks_[link->channelId];
        }
        relay.changed_.notify_all();
      }
      link->ws.async_accept(
          request, [self = shared_from_this(), link, answerPings](boost::beast::error_code error) {
            if (error) {
              link->ended(0);
              return;
            }
            link->accepted = true;
            if (link->closeWhenAccepted) return link->close(*link->closeWhenAccepted);
            link->writeNext();
            if (answerPings) link->readNext();
          });
    }

    void answerHTTP() {
      const std::string target(request.target());
      const std::string path = target.substr(0, target.find('?'));
      if (request.method() != boost::beast::http::verb::post || !path.ends_with("/channels")) {
        return respond(404, "");
      }
      ChannelAnswer answer;
      {
        std::lock_guard guard(relay.lock_);
        ++relay.channelRequests_;
        relay.channelRequestTargets_.push_back(target);
        answer = relay.channelAnswer_;
      }
      std::string body;
      if (answer.body) {
        body = *answer.body;
      } else if (answer.status == 200 || answer.status == 201) {
        body = "{\"channelId\":\"qlc-" + CryptoUtilities::randomHex(16) +
               "\",\"channelSecretHex\":\"" + CryptoUtilities::randomHex(32) + "\"}";
      }
      respond(answer.status, std::move(body));
    }

    void respond(unsigned status, std::string body) {
      response = Response(static_cast<boost::beast::http::status>(status), request.version());
      response.set(boost::beast::http::field::content_type, "application/json");
      response.keep_alive(false);
      response.body() = std::move(body);
      response.prepare_payload();
      boost::beast::http::async_write(
          stream, response, [self = shared_from_this()](boost::beast::error_code, std::size_t) {
            boost::beast::error_code ignored;
            self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          });
    }

    TestRelay& relay;
    boost::beast::tcp_stream stream;
    boost::asio::steady_timer delay;
    boost::beast::flat_buffer buffer;
    Request request;
    Response response;
    Clock::time_point arrivedAt;
  };

  // Runs `work` on the relay's thread and returns its result.
  template <class Work>
  auto onIo(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void listen(std::uint16_t port) {
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptNext();
  }

  void closeAcceptor() {
    boost::beast::error_code ignored;
    acceptor_.close(ignored);
  }

  void acceptNext() {
    acceptor_.async_accept([this](boost::beast::error_code error, tcp::socket socket) {
      if (error) return;
      std::make_shared<Connection>(*this, std::move(socket))->start();
      acceptNext();
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // The open links of the daemon and of phones; the relay's thread only.
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::shared_ptr<Link>> phoneLinks_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> channelSecrets_;
  std::optional<unsigned> refuseStatus_;
  std::chrono::milliseconds upgradeDelay_{0};
  bool answerPings_ = true;
  ChannelAnswer channelAnswer_;
  std::vector<Upgrade> upgrades_;
  std::size_t accepted_ = 0;
  std::map<std::string, std::deque<std::string>> inbox_;
  std::vector<int> closeCodes_;
  std::map<std::string, std::size_t> openPhoneLinks_;
  std::size_t channelRequests_ = 0;
  std::vector<std::string> channelRequestTargets_;
};

}  // namespace quillane
