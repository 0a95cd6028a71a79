#pragma once

// A scripted HTTP responder on 127.0.0.1 for channel registration tests (and the fake model
// server): each request is answered by the handler (on the responder's own thread), after the
// reply's delay, and the requests are recorded. Connections are served side by side, so a
// delayed reply holds up no other.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillane {

class ChannelIssuerStub {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
    // How long the responder waits before it answers.
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  // With `tls` the responder speaks HTTPS with that context's certificate.
  explicit ChannelIssuerStub(Handler handler,
                             std::shared_ptr<boost::asio::ssl::context> tls = nullptr)
      : handler_(std::move(handler)),
        tls_(std::move(tls)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ChannelIssuerStub() {
    io_.stop();
    thread_.join();
  }
  ChannelIssuerStub(const ChannelIssuerStub&) = delete;
  ChannelIssuerStub& operator=(const ChannelIssuerStub&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // A relay WebSocket URL on this responder, e.g. relayURL("/v1/relay").
  std::string relayURL(const std::string& path = "") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }

  // A 200 answer issuing a well-formed channel.
  static Reply issued(const std::string& channelId, const std::string& secretHex) {
    return {200, "{\"channelId\":\"" + channelId + "\",\"channelSecretHex\":\"" + secretHex +
                     "\",\"expiresIn\":null}"};
  }

 private:
  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, serveConnection(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket) {
    try {
      if (tls_) {
        boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                        boost::asio::use_awaitable);
        co_await serve(stream);
      } else {
        co_await serve(socket);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both);
      }
    } catch (const std::exception&) {
      // A client that went away or refused the certificate.
    }
  }

  template <class Stream>
  boost::asio::awaitable<void> serve(Stream& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
    Request seen{std::string(request.method_string()), std::string(request.target()),
                 request.body()};
    {
      std::lock_guard guard(mutex_);
      requests_.push_back(seen);
    }
    Reply reply = handler_(seen);
    if (reply.delay.count() > 0) {
      boost::asio::steady_timer wait(io_, reply.delay);
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = reply.body;
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(socket, response, boost::asio::use_awaitable);
  }

  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace quillane
