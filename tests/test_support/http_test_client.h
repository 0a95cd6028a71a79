#pragma once
// A small HTTP/1.1 client for tests and benchmarks of the loopback front: raw connections that
// send exactly the bytes given (for malformed and split requests), and well-formed requests
// written and read with Beast. Every wait is bounded, so a server that never answers fails the
// test instead of hanging it.
//
// Header-only: the test support folder is shared by test and benchmark targets.
#include <arpa/inet.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quillane {

// One TCP connection to the server under test.
class RawHttpConnection {
 public:
  RawHttpConnection(const std::string& host, std::uint16_t port) : socket_(io_) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(socket_, resolver.resolve(host, std::to_string(port)));
  }

  void send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // The bytes the server has sent that are waiting to be read (its response, say).
  std::size_t bytesWaiting() { return socket_.available(); }

  // Tells the server that nothing more will be sent.
  void finishSending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

  // Waits until the server has read every byte sent so far, as the system's table of IPv4
  // sockets tells: nothing of ours is left unacknowledged and the server's end holds nothing
  // unread. False when that is not so within `timeout`.
  bool waitUntilServerHasRead(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::string ours = tableKey(socket_.local_endpoint());
    const std::string theirs = tableKey(socket_.remote_endpoint());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto sent = queuedBytes(ours, theirs, false);
      const auto unread = queuedBytes(theirs, ours, true);
      if (sent == 0 && unread == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Every byte the server sends until it closes the connection; absent when it has not closed
  // it within `timeout`.
  std::optional<std::string> readUntilClosed(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string received;
    bool closed = false;
    boost::asio::async_read(socket_, boost::asio::dynamic_buffer(received),
                            [&closed](boost::system::error_code error, std::size_t) {
                              closed = error == boost::asio::error::eof ||
                                       error == boost::asio::error::connection_reset;
                            });
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (!closed) return std::nullopt;
    return received;
  }

 private:
  // An endpoint as /proc/net/tcp writes it: the address's bytes as a native number, the port.
  static std::string tableKey(const boost::asio::ip::tcp::endpoint& endpoint) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", htonl(endpoint.address().to_v4().to_uint()),
                  endpoint.port());
    return text;
  }
  // The send queue (or, with `received`, the unread receive queue) of the socket from `local`
  // to `remote`; none when the table has no such socket.
  static std::optional<unsigned long> queuedBytes(const std::string& local,
                                                  const std::string& remote, bool received) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queues;
      fields >> slot >> from >> to >> state >> queues;
      if (from != local || to != remote) continue;
      const auto colon = queues.find(':');
      if (colon == std::string::npos) return std::nullopt;
      return std::stoul(received ? queues.substr(colon + 1) : queues.substr(0, colon), nullptr, 16);
    }
    return std::nullopt;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// A parsed response, with the raw bytes it came from.
struct HttpTestResponse {
  unsigned statusCode = 0;
  std::string reason;
  std::string contentType;
  std::string contentLength;
  std::string connection;
  std::string body;
  std::string raw;
};

// Parses one complete response; throws std::runtime_error when `raw` is not one.
inline HttpTestResponse parseHttpTestResponse(const std::string& raw) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(raw), error);
  if (!error && !parser.is_done()) parser.put_eof(error);
  if (error || !parser.is_done()) throw std::runtime_error("not one HTTP response: " + raw);
  const auto& message = parser.get();
  HttpTestResponse response;
  response.statusCode = message.result_int();
  response.reason = std::string(message.reason());
  response.contentType = std::string(message[http::field::content_type]);
  response.contentLength = std::string(message[http::field::content_length]);
  response.connection = std::string(message[http::field::connection]);
  response.body = message.body();
  response.raw = raw;
  return response;
}

// The bytes of a well-formed request with a Host header and, for a body, its Content-Length.
// The server answers only a Host that names its address and port.
inline std::string httpTestRequestBytes(std::string_view method, std::string_view target,
                                        std::string_view body, std::string_view host) {
  namespace http = boost::beast::http;
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, host);
  if (!body.empty() || method == "POST") {
    request.set(http::field::content_type, "application/json");
    request.body() = std::string(body);
    request.prepare_payload();
  }
  std::string bytes;
  http::request_serializer<http::string_body> serializer(request);
  boost::beast::error_code error;
  do {
    serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
      for (const auto& buffer : boost::beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  } while (!error && !serializer.is_done());
  return bytes;
}

// One request on a connection of its own, answered within `timeout`.
inline HttpTestResponse httpTestRequest(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RawHttpConnection connection("127.0.0.1", port);
  connection.send(httpTestRequestBytes(method, target, body, "127.0.0.1:" + std::to_string(port)));
  const auto raw = connection.readUntilClosed(timeout);
  if (!raw) throw std::runtime_error("the server did not answer and close in time");
  return parseHttpTestResponse(*raw);
}

}  // namespace quillane
