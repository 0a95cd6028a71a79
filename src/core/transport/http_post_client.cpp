#include "core/transport/http_post_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>
#include <system_error>

#include "core/transport/request_cancellation.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

struct Target {
  bool tls = false;
  std::string host;        // without brackets, for resolving, SNI and verification
  std::string port;        // explicit, else the scheme's default
  std::string hostHeader;  // as written in the URL, with the port when one was written
  std::string resource;    // path and query
};

Target targetOf(boost::urls::url_view url) {
  Target target;
  const std::string scheme = lowercasedASCII(url.scheme());
  if (scheme == "https") {
    target.tls = true;
  } else if (scheme != "http") {
    throw std::invalid_argument("only http and https URLs can be posted to");
  }
  target.host = url.host_address();
  if (target.host.empty()) throw std::invalid_argument("the URL has no host");
  target.port =
      url.has_port() && !url.port().empty() ? std::string(url.port()) : (target.tls ? "443" : "80");
  target.hostHeader = url.encoded_host_and_port();
  target.resource = url.encoded_target();
  if (target.resource.empty() || target.resource.front() != '/') {
    target.resource.insert(0, "/");
  }
  return target;
}

template <class Stream>
asio::awaitable<HttpAnswer> exchange(Stream& stream, const Target& target,
                                     std::chrono::milliseconds timeout, std::size_t bodyLimit) {
  http::request<http::empty_body> request{http::verb::post, target.resource, 11};
  request.set(http::field::host, target.hostHeader);
  request.content_length(0);
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await http::async_write(stream, request, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

asio::awaitable<HttpAnswer> post(Target target, std::chrono::milliseconds timeout,
                                 const HttpPostClient::Options& options) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  beast::tcp_stream tcp(executor);
  // The resolver has no deadline of its own; a timer cancels it. The timer is cancelled however
  // the lookup ends, or this request's loop would wait for it.
  struct CancelledOnExit {
    TimeSource::TimerHandle timer;
    ~CancelledOnExit() { timer->cancel(); }
  } resolveDeadline{
      options.timeSource->startTimer(executor, timeout, [&resolver] { resolver.cancel(); })};
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  tcp.expires_after(timeout);
  co_await tcp.async_connect(endpoints, asio::use_awaitable);
  if (!target.tls) {
    auto answer = co_await exchange(tcp, target, timeout, options.maximumBodyBytes);
    co_return answer;
  }

  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  if (options.extraTrustedCertificates) {
    context.load_verify_file(options.extraTrustedCertificates->string());
  }
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), context);
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  if (!isIpAddress(target.host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    throw boost::system::system_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                asio::error::get_ssl_category()),
                                      "could not set the TLS server name");
  }
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  auto answer = co_await exchange(stream, target, timeout, options.maximumBodyBytes);
  // The answer is complete; a peer that does not finish the TLS close politely changes nothing.
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

}  // namespace

HttpPostClient::HttpPostClient() : inFlight_(std::make_shared<RequestCancellation>()) {}

HttpPostClient::HttpPostClient(Options options)
    : options_(std::move(options)), inFlight_(std::make_shared<RequestCancellation>()) {}

void HttpPostClient::cancel() const { inFlight_->cancel(); }

HttpAnswer HttpPostClient::postWithoutBody(boost::urls::url_view url,
                                           std::chrono::milliseconds timeout) const {
  Target target = targetOf(url);
  asio::io_context context;
  std::future<HttpAnswer> answer;
  {
    RequestCancellation::Entry entry(*inFlight_, context);
    if (!entry.admitted()) throw RequestCancelled();
    answer = asio::co_spawn(context, post(std::move(target), timeout, options_), asio::use_future);
    context.run();
  }
  // Stopped before the request ended: cancelled.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw RequestCancelled();
  }
  try {
    return answer.get();
  } catch (const boost::system::system_error& error) {
    // Callers show the system's own description of the failure, nothing more.
    throw std::system_error(std::error_code(error.code()));
  }
}

}  // namespace quillane
