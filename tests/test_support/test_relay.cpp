#include "test_support/test_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "shared/crypto/crypto_utilities.h"

namespace quillane {

struct TestRelay::Impl {
  using tcp = boost::asio::ip::tcp;
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  struct Link;
  struct Connection;

  Impl() : acceptor_(io_), work_(boost::asio::make_work_guard(io_)) {}

  // Runs `work` on the relay's thread and returns its result.
  template <class Work>
  auto onIo(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void listen(std::uint16_t port);
  void closeAcceptor();
  void acceptNext();
  // A message of one side goes to every open link of the other side on its channel; what the
  // daemon sends is also kept for `nextFromMac`. The relay's thread.
  void forward(const Link& from, std::string text);
  // With paced forwarding: whether a phone link of the channel still has messages to write.
  bool phoneBacklog(const std::string& channelId) const;
  // With paced forwarding: the daemon's links of the channel that waited for the phones read on.
  void phonesCaughtUp(const std::string& channelId);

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
  std::chrono::milliseconds macReadPause_{0};
  // On the relay's thread.
  bool holdMacReading_ = false;
  bool pacedForwarding_ = false;
  bool kernelMacReceiveBuffer_ = false;
  std::optional<MemoryQueue> memoryQueue_;
  // Bytes handed to phone sockets, and the most held for one phone link since last taken.
  std::uint64_t deliveredToPhones_ = 0;
  std::size_t mostHeldForPhone_ = 0;
  ChannelAnswer channelAnswer_;
  std::vector<Upgrade> upgrades_;
  std::size_t accepted_ = 0;
  std::map<std::string, std::deque<std::string>> inbox_;
  std::vector<int> closeCodes_;
  std::map<std::string, std::size_t> openPhoneLinks_;
  std::size_t channelRequests_ = 0;
  std::vector<std::string> channelRequestTargets_;
};

// One accepted link of the daemon or of a phone; confined to the relay's thread.
struct TestRelay::Impl::Link : std::enable_shared_from_this<Link> {
  Link(Impl& relay, WebSocket socket, std::string channelId, bool fromMac)
      : relay(relay),
        ws(std::move(socket)),
        pauseTimer(ws.get_executor()),
        deliveryTimer(ws.get_executor()),
        channelId(std::move(channelId)),
        fromMac(fromMac) {}

  void readNext() {
    if (fromMac && relay.holdMacReading_) {
      parked = true;  // read again when the hold ends
      return;
    }
    if (fromMac && relay.pacedForwarding_ && relay.phoneBacklog(channelId)) {
      waitingForPhones = true;  // read again once the phones have written what they were given
      return;
    }
    if (readPause.count() > 0) {
      pauseTimer.expires_after(readPause);
      // Cancelled by `resumeReading`: then the read comes at once.
      pauseTimer.async_wait([self = shared_from_this()](boost::beast::error_code) {
        if (self->open) self->readNow();
      });
      return;
    }
    readNow();
  }

  void readNow() {
    ws.async_read(buffer, [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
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

  void resumeReading() {
    readPause = std::chrono::milliseconds(0);
    pauseTimer.cancel();
  }

  void write(std::string text, bool binary = false) {
    if (!fromMac && relay.memoryQueue_) return hold(std::move(text), binary);
    outbox.emplace_back(std::move(text), binary);
    if (outbox.size() == 1) writeNext();
  }

  // A relay that queues in its memory: the message leaves for the phone when the phone's link
  // has taken everything before it at its rate, and arrives a latency later.
  void hold(std::string text, bool binary) {
    const auto now = Clock::now();
    const auto& queue = *relay.memoryQueue_;
    const auto sending = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(text.size()) / queue.bytesPerSecond));
    linkFreeAt = std::max(linkFreeAt, now) + sending;
    heldBytes += text.size();
    relay.mostHeldForPhone_ = std::max(relay.mostHeldForPhone_, heldBytes);
    held.push_back({std::move(text), binary, linkFreeAt + queue.latency});
    if (held.size() == 1) deliverHeld();
  }

  void deliverHeld() {
    const auto now = Clock::now();
    while (!held.empty() && held.front().arrivesAt <= now) {
      heldBytes -= held.front().text.size();
      outbox.emplace_back(std::move(held.front().text), held.front().binary);
      held.pop_front();
      if (outbox.size() == 1) writeNext();
    }
    if (held.empty() || !open) return;
    deliveryTimer.expires_at(held.front().arrivesAt);
    deliveryTimer.async_wait([self = shared_from_this()](boost::beast::error_code error) {
      if (!error && self->open) self->deliverHeld();
    });
  }

  void writeNext() {
    if (outbox.empty() && !fromMac && relay.pacedForwarding_) relay.phonesCaughtUp(channelId);
    if (outbox.empty() || !open || !accepted) return;
    if (!fromMac && relay.pacedForwarding_ && !smallUnsent) {
      // What the phone has not taken yet waits here, not in the kernel's send buffer.
      const int lowWater = 16 * 1024;
      ::setsockopt(boost::beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP,
                   TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
      smallUnsent = true;
    }
    if (smallUnsent && !waitedForRoom) {
      // A socket takes a whole message whenever it holds less than the mark unsent: the next
      // message waits until the phone's socket holds little, as the relay's own queue would.
      waitedForRoom = true;
      boost::beast::get_lowest_layer(ws).socket().async_wait(
          tcp::socket::wait_write, [self = shared_from_this()](boost::beast::error_code error) {
            if (error) return;
            self->writeNext();
          });
      return;
    }
    waitedForRoom = false;
    ws.binary(outbox.front().second);
    ws.async_write(boost::asio::buffer(outbox.front().first),
                   [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
                     if (error) return;
                     if (!self->fromMac)
                       self->relay.deliveredToPhones_ += self->outbox.front().first.size();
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
    deliveryTimer.cancel();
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

  Impl& relay;
  WebSocket ws;
  // A slowly reading relay waits this long before each read.
  std::chrono::milliseconds readPause{0};
  // Not reading while the relay holds the daemon's links.
  bool parked = false;
  // Not reading until the phone links of the channel have written their messages.
  bool waitingForPhones = false;
  // The socket keeps little unsent (paced forwarding to a phone).
  bool smallUnsent = false;
  // The socket was found writable for the message now at the outbox's front.
  bool waitedForRoom = false;
  boost::asio::steady_timer pauseTimer;
  // A phone link of a relay that queues in its memory: what it holds, when the phone's link is
  // free again, and when the first held message arrives.
  struct Held {
    std::string text;
    bool binary = false;
    Clock::time_point arrivesAt;
  };
  std::deque<Held> held;
  std::size_t heldBytes = 0;
  Clock::time_point linkFreeAt{};
  boost::asio::steady_timer deliveryTimer;
  std::string channelId;
  boost::beast::flat_buffer buffer;
  std::deque<std::pair<std::string, bool>> outbox;  // text, and whether it goes as binary
  const bool fromMac;
  bool open = true;
  // Messages for a link whose upgrade is still being answered wait in the outbox.
  bool accepted = false;
  std::optional<std::uint16_t> closeWhenAccepted;
};

bool TestRelay::Impl::phoneBacklog(const std::string& channelId) const {
  return std::any_of(phoneLinks_.begin(), phoneLinks_.end(), [&](const auto& link) {
    return link->channelId == channelId && link->open && !link->outbox.empty();
  });
}

void TestRelay::Impl::phonesCaughtUp(const std::string& channelId) {
  if (phoneBacklog(channelId)) return;
  for (auto& link : links_) {
    if (link->channelId != channelId || !std::exchange(link->waitingForPhones, false)) continue;
    link->readNext();
  }
}

void TestRelay::Impl::forward(const Link& from, std::string text) {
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
struct TestRelay::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(Impl& relay, tcp::socket socket)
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
    std::chrono::milliseconds readPause{0};
    if (fromMac) {
      std::lock_guard guard(relay.lock_);
      relay.upgrades_.push_back(std::move(seen));
      if (status == 101) ++relay.accepted_;
      answerPings = relay.answerPings_;
      readPause = relay.macReadPause_;
    }
    relay.changed_.notify_all();
    if (status != 101) return respond(status, "");
    auto link = std::make_shared<Link>(relay, WebSocket(std::move(stream)),
                                       header("X-Quillane-Channel"), fromMac);
    link->ws.read_message_max(64 * 1024 * 1024);
    link->readPause = readPause;
    if (fromMac && relay.pacedForwarding_ && !relay.kernelMacReceiveBuffer_) {
      // The kernel would otherwise grow the receive buffer to megabytes while the relay waits
      // for a slow phone: a queue of the relay's own, unread, ahead of every reply. A relay that
      // passes the phone's pace back keeps what it holds for a phone small: this asks for 8 KiB
      // (the kernel doubles it), about a tenth of a second of a link of 1.5 Mbit/s.
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(link->ws).socket().set_option(
          tcp::socket::receive_buffer_size(8 * 1024), ignored);
    } else if (readPause.count() > 0) {
      // A small receive window, so that the daemon's side fills soon.
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(link->ws).socket().set_option(
          tcp::socket::receive_buffer_size(32 * 1024), ignored);
    }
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

  Impl& relay;
  boost::beast::tcp_stream stream;
  boost::asio::steady_timer delay;
  boost::beast::flat_buffer buffer;
  Request request;
  Response response;
  Clock::time_point arrivedAt;
};

void TestRelay::Impl::listen(std::uint16_t port) {
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptNext();
}

void TestRelay::Impl::closeAcceptor() {
  boost::beast::error_code ignored;
  acceptor_.close(ignored);
}

void TestRelay::Impl::acceptNext() {
  acceptor_.async_accept([this](boost::beast::error_code error, tcp::socket socket) {
    if (error) return;
    // Small messages leave at once, as from a relay tuned for interactive links.
    boost::beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
    acceptNext();
  });
}

TestRelay::TestRelay() : impl_(std::make_unique<Impl>()) {
  impl_->listen(0);
  impl_->thread_ = std::thread([impl = impl_.get()] {
    // Named, so that benchmarks can leave the relay's own work out of the daemon's.
    ::pthread_setname_np(::pthread_self(), "test-relay");
    impl->io_.run();
  });
}

TestRelay::~TestRelay() {
  impl_->onIo([impl = impl_.get()] {
    impl->closeAcceptor();
    for (auto& link : impl->links_) link->drop();
    impl->links_.clear();
    for (auto& link : impl->phoneLinks_) link->drop();
    impl->phoneLinks_.clear();
  });
  impl_->work_.reset();
  impl_->io_.stop();
  impl_->thread_.join();
}

std::uint16_t TestRelay::port() const { return impl_->port_; }

std::string TestRelay::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(impl_->port_) + path;
}

void TestRelay::requireAuth(const std::string& channelId, const std::string& secretHex) {
  std::lock_guard guard(impl_->lock_);
  impl_->channelSecrets_[channelId] = secretHex;
}

void TestRelay::refuseUpgrades(std::optional<unsigned> status) {
  std::lock_guard guard(impl_->lock_);
  impl_->refuseStatus_ = status;
}

void TestRelay::setUpgradeDelay(std::chrono::milliseconds delay) {
  std::lock_guard guard(impl_->lock_);
  impl_->upgradeDelay_ = delay;
}

void TestRelay::setAnswerPings(bool answer) {
  std::lock_guard guard(impl_->lock_);
  impl_->answerPings_ = answer;
}

void TestRelay::holdMacReading(bool hold) {
  impl_->onIo([impl = impl_.get(), hold] {
    impl->holdMacReading_ = hold;
    if (hold) return;
    for (auto& link : impl->links_) {
      if (!std::exchange(link->parked, false)) continue;
      link->readNext();
    }
  });
}

void TestRelay::setKernelMacReceiveBuffer(bool kernels) {
  impl_->onIo([impl = impl_.get(), kernels] { impl->kernelMacReceiveBuffer_ = kernels; });
}

void TestRelay::setPacedForwarding(bool paced) {
  impl_->onIo([impl = impl_.get(), paced] {
    impl->pacedForwarding_ = paced;
    if (paced) return;
    for (auto& link : impl->links_) {
      if (std::exchange(link->waitingForPhones, false)) link->readNext();
    }
  });
}

void TestRelay::setMemoryQueue(std::optional<MemoryQueue> queue) {
  impl_->onIo([impl = impl_.get(), queue] { impl->memoryQueue_ = queue; });
}

std::size_t TestRelay::takeMostHeldForPhone() {
  return impl_->onIo([impl = impl_.get()] { return std::exchange(impl->mostHeldForPhone_, 0); });
}

std::uint64_t TestRelay::deliveredToPhones() {
  return impl_->onIo([impl = impl_.get()] { return impl->deliveredToPhones_; });
}

void TestRelay::setMacReadPause(std::chrono::milliseconds pause) {
  std::lock_guard guard(impl_->lock_);
  impl_->macReadPause_ = pause;
}

void TestRelay::resumeMacReading() {
  {
    std::lock_guard guard(impl_->lock_);
    impl_->macReadPause_ = std::chrono::milliseconds(0);
  }
  impl_->onIo([impl = impl_.get()] {
    for (auto& link : impl->links_) link->resumeReading();
  });
}

void TestRelay::setChannelAnswer(ChannelAnswer answer) {
  std::lock_guard guard(impl_->lock_);
  impl_->channelAnswer_ = std::move(answer);
}

void TestRelay::dropMacLinks() {
  impl_->onIo([impl = impl_.get()] {
    for (auto& link : impl->links_) link->drop();
    impl->links_.clear();
  });
}

void TestRelay::closeMacLinks(std::uint16_t code) {
  impl_->onIo([impl = impl_.get(), code] {
    for (auto& link : impl->links_) link->close(code);
    impl->links_.clear();
  });
}

void TestRelay::stopListening() {
  impl_->onIo([impl = impl_.get()] {
    impl->closeAcceptor();
    for (auto& link : impl->links_) link->drop();
    impl->links_.clear();
  });
}

void TestRelay::startListening() {
  impl_->onIo([impl = impl_.get()] { impl->listen(impl->port_); });
}

bool TestRelay::sendToMac(const std::string& channelId, std::string text, bool binary) {
  return impl_->onIo([impl = impl_.get(), &channelId, &text, binary] {
    bool sent = false;
    for (auto& link : impl->links_) {
      if (link->channelId == channelId && link->open) {
        link->write(text, binary);
        sent = true;
      }
    }
    return sent;
  });
}

bool TestRelay::sendAllToMac(const std::string& channelId, std::vector<std::string> texts) {
  return impl_->onIo([impl = impl_.get(), &channelId, &texts] {
    bool sent = false;
    for (auto& link : impl->links_) {
      if (link->channelId != channelId || !link->open) continue;
      for (const auto& text : texts) link->write(text);
      sent = true;
    }
    return sent;
  });
}

std::size_t TestRelay::waitingForMac(const std::string& channelId) {
  return impl_->onIo([impl = impl_.get(), &channelId] {
    std::size_t waiting = 0;
    for (auto& link : impl->links_) {
      if (link->channelId == channelId && link->open) waiting += link->outbox.size();
    }
    return waiting;
  });
}

std::optional<std::string> TestRelay::nextFromMac(const std::string& channelId,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock_);
  auto& queue = impl_->inbox_[channelId];
  if (!impl_->changed_.wait_for(guard, timeout, [&] { return !queue.empty(); })) {
    return std::nullopt;
  }
  std::string text = std::move(queue.front());
  queue.pop_front();
  return text;
}

std::vector<TestRelay::Upgrade> TestRelay::upgrades() {
  std::lock_guard guard(impl_->lock_);
  return impl_->upgrades_;
}

bool TestRelay::waitForAcceptedUpgrades(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock_);
  return impl_->changed_.wait_for(guard, timeout, [&] { return impl_->accepted_ >= count; });
}

std::size_t TestRelay::acceptedUpgradeCount() {
  std::lock_guard guard(impl_->lock_);
  return impl_->accepted_;
}

bool TestRelay::waitForUpgradeRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock_);
  return impl_->changed_.wait_for(guard, timeout, [&] { return impl_->upgrades_.size() >= count; });
}

bool TestRelay::waitForEndedLinks(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock_);
  return impl_->changed_.wait_for(guard, timeout,
                                  [&] { return impl_->closeCodes_.size() >= count; });
}

std::vector<int> TestRelay::closeCodes() {
  std::lock_guard guard(impl_->lock_);
  return impl_->closeCodes_;
}

std::size_t TestRelay::channelRequestCount() {
  std::lock_guard guard(impl_->lock_);
  return impl_->channelRequests_;
}

std::vector<std::string> TestRelay::channelRequestTargets() {
  std::lock_guard guard(impl_->lock_);
  return impl_->channelRequestTargets_;
}

bool TestRelay::waitForPhoneLinks(const std::string& channelId, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->lock_);
  return impl_->changed_.wait_for(guard, timeout,
                                  [&] { return impl_->openPhoneLinks_[channelId] >= count; });
}

bool TestRelay::macIsOnChannel(const std::string& channelId) {
  return impl_->onIo([impl = impl_.get(), &channelId] {
    return std::any_of(impl->links_.begin(), impl->links_.end(),
                       [&](const auto& link) { return link->channelId == channelId; });
  });
}

std::size_t TestRelay::unreadMacBytes() {
  return impl_->onIo([impl = impl_.get()] {
    std::size_t unread = 0;
    for (const auto& link : impl->links_) {
      int bytes = 0;
      const int socket = boost::beast::get_lowest_layer(link->ws).socket().native_handle();
      if (link->open && ::ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0) unread += bytes;
    }
    return unread;
  });
}

}  // namespace quillane
