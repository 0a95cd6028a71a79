#include "core/host/local_model_server_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <stdexcept>

#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Request {
  bool post = false;
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string body;
};

// The pieces of one exchange that its deadline ends. Used on the request's own loop only.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor) : resolver(executor), stream(executor) {}

  // The deadline passed: the step under way fails, and so does any step after it.
  void end() {
    timedOut = true;
    resolver.cancel();
    beast::error_code ignored;
    stream.socket().close(ignored);
  }
  void throwIfTimedOut() const {
    if (timedOut) throw std::runtime_error("the model server did not answer in time");
  }

  asio::ip::tcp::resolver resolver;
  beast::tcp_stream stream;
  bool timedOut = false;
};

asio::awaitable<HttpAnswer> exchange(Request request, Exchange& parts) {
  auto endpoints =
      co_await parts.resolver.async_resolve(request.host, request.port, asio::use_awaitable);
  parts.throwIfTimedOut();
  beast::tcp_stream& stream = parts.stream;
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  parts.throwIfTimedOut();

  http::request<http::string_body> message{request.post ? http::verb::post : http::verb::get,
                                           request.target, 11};
  message.set(http::field::host, request.hostHeader);
  if (request.post) {
    message.set(http::field::content_type, "application/json");
    message.body() = std::move(request.body);
    message.prepare_payload();
  }
  co_await http::async_write(stream, message, asio::use_awaitable);
  parts.throwIfTimedOut();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(LocalModelServerClient::kMaxAnswerBytes);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  parts.throwIfTimedOut();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

LocalModelServerClient::LocalModelServerClient(std::string_view baseURL,
                                               std::shared_ptr<TimeSource> time)
    : time_(std::move(time)), cancellation_(std::make_shared<RequestCancellation>()) {
  auto parsed = boost::urls::parse_uri(baseURL);
  if (!parsed || lowercasedASCII(parsed->scheme()) != "http" || parsed->host_address().empty()) {
    throw std::invalid_argument("the model server's address must be an http URL with a host");
  }
  host_ = parsed->host_address();
  port_ = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (port_.size() > 5 || std::stoul(port_) > 65535) {
    throw std::invalid_argument("the model server's port is out of range");
  }
  hostHeader_ = parsed->encoded_host_and_port();
  pathPrefix_ = parsed->encoded_path();
  while (!pathPrefix_.empty() && pathPrefix_.back() == '/') pathPrefix_.pop_back();
}

void LocalModelServerClient::cancel() const { cancellation_->cancel(); }

std::optional<HttpAnswer> LocalModelServerClient::get(std::string_view path,
                                                      std::chrono::milliseconds timeLimit) const {
  return send(false, path, {}, timeLimit, {});
}

std::optional<HttpAnswer> LocalModelServerClient::postJSON(std::string_view path, std::string body,
                                                           std::chrono::milliseconds timeLimit,
                                                           std::stop_token stop) const {
  return send(true, path, std::move(body), timeLimit, std::move(stop));
}

std::optional<HttpAnswer> LocalModelServerClient::send(bool post, std::string_view path,
                                                       std::string body,
                                                       std::chrono::milliseconds timeLimit,
                                                       std::stop_token stop) const {
  Request request{.post = post,
                  .host = host_,
                  .port = port_,
                  .hostHeader = hostHeader_,
                  .target = pathPrefix_ + std::string(path),
                  .body = std::move(body)};
  std::optional<HttpAnswer> result;
  try {
    asio::io_context context;
    RequestCancellation::Entry entry(*cancellation_, context);
    if (!entry.admitted()) return std::nullopt;
    Exchange parts(context.get_executor());
    // One deadline over the whole exchange; it is let go as the exchange ends, so that the
    // loop runs out.
    auto deadline = time_->startTimer(context.get_executor(), timeLimit, [&parts] { parts.end(); });
    // A stop ends it as the deadline would, on its own loop; it goes before the loop does.
    const std::stop_callback stopped(
        std::move(stop), [&context, &parts] { asio::post(context, [&parts] { parts.end(); }); });
    asio::co_spawn(context, exchange(std::move(request), parts),
                   [&](std::exception_ptr failure, HttpAnswer answer) {
                     deadline->cancel();
                     if (!failure) result = std::move(answer);
                   });
    context.run();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return result;
}

}  // namespace quillane
