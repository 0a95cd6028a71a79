#include "core/coordinator/loopback_companion_server.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/coordinator/mac_companion_coordinator.h"
#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/protocol_constants.h"
#include "shared/records/session_handshake.h"
#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";
constexpr std::string_view kLoopbackIPv6 = "::1";
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// The most a connection's first read takes (the parser's reads follow it).
constexpr std::size_t kFirstReadBytes = 4096;
// How long a connection stays open after its response for the peer to close it first.
constexpr auto kLingerTime = std::chrono::seconds(2);
// A connection that held more request bytes than this hands the freed memory back to the
// system when it ends (the allocator would otherwise keep large freed blocks for reuse).
constexpr std::size_t kHandBackBytes = 1024 * 1024;

void handFreedMemoryBack() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// The host without one pair of surrounding brackets ("[::1]" is written for "::1" in URLs).
std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool isUnspecified(const asio::ip::address& address) {
  if (address.is_unspecified()) return true;
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_unspecified();
    }
  }
  return false;
}

// Every address the host text stands for as a numeric address, read both as Asio reads
// addresses and as the system resolver reads numeric hosts (which takes the short IPv4 forms
// "0", "127.1" and "0x7f.1"). Empty for a name.
std::vector<asio::ip::address> numericAddresses(std::string_view host) {
  std::vector<asio::ip::address> addresses;
  const std::string text(unbracketed(host));
  boost::system::error_code error;
  const auto parsed = asio::ip::make_address(text, error);
  if (!error) addresses.push_back(parsed);
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto resolved = resolver.resolve(text, "", tcp::resolver::numeric_host, error);
  if (!error) {
    for (const auto& entry : resolved) addresses.push_back(entry.endpoint().address());
  }
  return addresses;
}

// The reason phrases of the only codes the front produces.
std::string_view reasonPhrase(unsigned statusCode) {
  switch (statusCode) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 401:
      return "Unauthorized";
    default:
      return "Error";
  }
}

// The response as the phone expects it: the status line, Content-Type, Content-Length and
// Connection, in that order, then the body.
http::response<http::string_body> buildHTTPResponse(unsigned statusCode, std::string body) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(statusCode);
  response.reason(reasonPhrase(statusCode));
  response.set(http::field::content_type, "application/json");
  response.content_length(body.size());
  response.set(http::field::connection, "close");
  response.body() = std::move(body);
  return response;
}

std::string errorBody(const std::string& text) {
  try {
    return dumpCompact(Json{{"error", text}});
  } catch (...) {
    return "{}";
  }
}

}  // namespace

// ---- the listener ------------------------------------------------------------------------------

struct LoopbackCompanionServer::Listener {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Paces accepting again after a failed accept (out of file descriptors, say).
  TimeSource::TimerHandle retryTimer;
  // Connections whose replies are being made elsewhere, by ticket; touched on the server's
  // thread only, and let go before the io_context.
  std::map<std::uint64_t, std::shared_ptr<Connection>> waitingForReplies;
  std::uint64_t nextTicket = 0;
  // The connections holding a slot, oldest first; on the server's thread only.
  std::map<std::uint64_t, std::weak_ptr<Connection>> connectionsByAge;
  std::uint64_t accepted = 0;
};

// Posts work from any thread to the server's thread while the server runs, and drops it once
// the server has stopped.
struct LoopbackCompanionServer::ReplyGate {
  template <class Handler>
  void post(Handler handler) {
    std::lock_guard guard(lock);
    if (io) asio::post(*io, std::move(handler));
  }
  void close() {
    std::lock_guard guard(lock);
    io = nullptr;
  }

  std::mutex lock;
  asio::io_context* io = nullptr;
};

// One connection: reads one request (resetting the idle timer on every read, and giving its
// header a deadline from the first byte), answers it on the server's thread and closes. It holds
// one of the server's slots until it closes.
class LoopbackCompanionServer::Connection
    : public std::enable_shared_from_this<LoopbackCompanionServer::Connection> {
 public:
  Connection(LoopbackCompanionServer& server, tcp::socket socket, std::uint64_t age)
      : server_(server), stream_(std::move(socket)), age_(age) {
    ++server_.openConnections_;
    parser_.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_.body_limit(kMaxBodyBytes);
  }

  ~Connection() {
    server_.bufferedBytes_ -= held_;
    releaseSlot();
    if (largest_ > kHandBackBytes) handFreedMemoryBack();
  }

  void start() {
    server_.listener_->connectionsByAge.emplace(age_, weak_from_this());
    closeAfter(server_.options_.idleTimeout);
    // The first bytes are read on their own: the header's deadline runs from them.
    stream_.async_read_some(
        buffer_.prepare(kFirstReadBytes),
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
          if (error) return self->close();
          self->buffer_.commit(bytes);
          self->headerDeadline_ = self->server_.options_.timeSource->startTimer(
              self->stream_.get_executor(), self->server_.options_.headerTimeout,
              [weak = self->weak_from_this()] {
                if (auto connection = weak.lock()) connection->close();
              });
          self->readMore();
        });
  }

  // Whether no whole request has come yet: such a connection may be closed to make room.
  bool awaitingRequest() const { return awaitingRequest_; }
  // Whether its response has gone and it only waits for the peer to close: the first to be
  // closed to make room.
  bool lingering() const { return lingering_; }

  // Closes without a reply (or without the rest of it); any pending step then fails.
  void close() {
    if (idle_) idle_->cancel();
    if (headerDeadline_) headerDeadline_->cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    releaseSlot();
  }

  // Writes the response, then finishes the connection; on the server's thread.
  void respond(Response answer) {
    response_ = buildHTTPResponse(answer.statusCode, std::move(answer.body));
    closeAfter(server_.options_.idleTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->close();
                        self->finishAfterResponse();
                      });
  }

 private:
  // Closes the connection once `wait` passes before the next call; any pending step then fails.
  void closeAfter(std::chrono::steady_clock::duration wait) {
    // Cancelled rather than dropped, so that the wait it replaces ends now.
    if (idle_) idle_->cancel();
    idle_ = server_.options_.timeSource->startTimer(stream_.get_executor(), wait,
                                                    [weak = weak_from_this()] {
                                                      if (auto self = weak.lock()) self->close();
                                                    });
  }

  void readMore() {
    closeAfter(server_.options_.idleTimeout);
    http::async_read_some(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

  void onRead(beast::error_code error) {
    // A peer that stalls, leaves mid-request or sends what is not a request gets no reply.
    if (error) return close();
    // The parser reserves a body's announced length as soon as the header is read: that counts.
    if (!holdWithinBound(buffer_.capacity() + parser_.get().body().capacity())) return close();
    if (parser_.is_header_done() && headerDeadline_) headerDeadline_->cancel();
    if (!parser_.is_done()) return readMore();
    // The request is whole: no idle time runs while its answer is made.
    awaitingRequest_ = false;
    idle_->cancel();
    auto& request = parser_.get();
    const auto hosts = request.equal_range(http::field::host);
    const bool oneHost = hosts.first != hosts.second && std::next(hosts.first) == hosts.second;
    // Only a Host naming the listener is answered; any other is refused as an unknown route.
    if (!server_.namesListener(oneHost ? hosts.first->value() : "")) {
      releaseRequest();
      return respond({404, errorBody("Not found")});
    }
    // Both routes read the body before they return; its bytes are not kept while the answer is
    // made and goes out.
    if (isEnvelopeRoute(request.method_string(), request.target())) {
      server_.answerEnvelope(shared_from_this(), request.body());
      return releaseRequest();
    }
    Response answer =
        server_.routeHTTPRequest(request.method_string(), request.target(), request.body());
    releaseRequest();
    respond(std::move(answer));
  }

  // Ends the sending side after the response, then takes and drops whatever the peer still
  // sends until it closes (or the linger time runs out) before closing: closing a socket with
  // unread bytes resets the connection, and a reset can cost the peer the response it has not
  // read yet.
  void finishAfterResponse() {
    lingering_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    closeAfter(
        std::min<std::chrono::steady_clock::duration>(server_.options_.idleTimeout, kLingerTime));
    drainUntilClosed();
  }

  void drainUntilClosed() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->close();
                              self->drainUntilClosed();
                            });
  }

  // Gives the connection's slot back, once; on the server's thread, or after it has ended.
  void releaseSlot() {
    if (!holdsSlot_) return;
    holdsSlot_ = false;
    --server_.openConnections_;
    if (server_.listener_) server_.listener_->connectionsByAge.erase(age_);
  }

  void releaseRequest() {
    parser_.get().body() = std::string();
    buffer_ = beast::flat_buffer();
    holdWithinBound(0);
  }

  // Records that this connection now holds `bytes` request bytes; false when all connections
  // together then hold more than the server's bound.
  bool holdWithinBound(std::size_t bytes) {
    server_.bufferedBytes_ -= held_;
    held_ = 0;
    largest_ = std::max(largest_, bytes);
    // Refused bytes are not counted: the connection closes and frees them right away.
    if (server_.bufferedBytes_.load() + bytes > kMaxBufferedBytes) return false;
    server_.bufferedBytes_ += bytes;
    held_ = bytes;
    return true;
  }

  LoopbackCompanionServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
  std::array<char, 4096> drain_;
  std::size_t held_ = 0;
  std::size_t largest_ = 0;
  TimeSource::TimerHandle idle_;
  TimeSource::TimerHandle headerDeadline_;
  // The order of acceptance: the smallest has waited longest.
  const std::uint64_t age_;
  bool awaitingRequest_ = true;
  bool lingering_ = false;
  bool holdsSlot_ = true;
};

// ---- construction and lifecycle ----------------------------------------------------------------

LoopbackCompanionServer::LoopbackCompanionServer(
    std::shared_ptr<MacCompanionCoordinator> coordinator, const std::string& bindHost,
    std::uint16_t port, bool allowOwnerApprovedLANBind)
    : LoopbackCompanionServer(std::move(coordinator), bindHost, port, allowOwnerApprovedLANBind,
                              Options{}) {}

LoopbackCompanionServer::LoopbackCompanionServer(
    std::shared_ptr<MacCompanionCoordinator> coordinator, const std::string& bindHost,
    std::uint16_t port, bool allowOwnerApprovedLANBind, Options options)
    : coordinator_(std::move(coordinator)),
      bindHost_(normalizedBindHost(bindHost, allowOwnerApprovedLANBind)),
      boundPort_(port),
      options_(std::move(options)) {}

LoopbackCompanionServer::~LoopbackCompanionServer() { stop(); }

std::string LoopbackCompanionServer::normalizedBindHost(const std::string& requestedHost,
                                                        bool allowOwnerApprovedLANBind) {
  const std::string host = trimmingWhitespaceAndNewlines(requestedHost);
  if (host.empty() || host == "*") {
    throw LoopbackServerError::wildcardBindAlwaysForbidden(requestedHost);
  }
  for (const auto& address : numericAddresses(host)) {
    if (isUnspecified(address)) {
      throw LoopbackServerError::wildcardBindAlwaysForbidden(requestedHost);
    }
  }
  if (host == kLoopbackIPv4 || host == "localhost") return std::string(kLoopbackIPv4);
  if (host == kLoopbackIPv6) return std::string(kLoopbackIPv6);
  if (!allowOwnerApprovedLANBind) {
    throw LoopbackServerError::nonLoopbackBindForbidden(requestedHost);
  }
  return host;
}

void LoopbackCompanionServer::start() {
  if (listener_) return;

  // A numeric host binds exactly the address checked at construction; a name (owner-approved
  // only) is resolved now, and each address it stands for is checked again.
  std::vector<asio::ip::address> addresses = numericAddresses(bindHost_);
  auto listener = std::make_unique<Listener>();
  if (addresses.empty()) {
    tcp::resolver resolver(listener->io);
    beast::error_code error;
    const auto resolved = resolver.resolve(std::string(unbracketed(bindHost_)), "", error);
    if (error) throw LoopbackServerError::listenerStartFailed(error.message());
    for (const auto& entry : resolved) addresses.push_back(entry.endpoint().address());
  }
  for (const auto& address : addresses) {
    if (isUnspecified(address)) {
      throw LoopbackServerError::wildcardBindAlwaysForbidden(bindHost_);
    }
  }

  beast::error_code lastError = asio::error::host_not_found;
  for (const auto& address : addresses) {
    auto& acceptor = listener->acceptor;
    const tcp::endpoint endpoint(address, boundPort_.load());
    beast::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) break;
    lastError = error;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (!listener->acceptor.is_open()) {
    throw LoopbackServerError::listenerStartFailed(lastError.message());
  }
  beast::error_code error;
  const auto local = listener->acceptor.local_endpoint(error);
  if (error) throw LoopbackServerError::listenerStartFailed(error.message());

  boundPort_ = local.port();
  listenerHostNames_ = {lowercasedASCII(unbracketed(bindHost_)),
                        lowercasedASCII(local.address().to_string())};
  if (local.address().is_loopback()) listenerHostNames_.emplace_back("localhost");
  replyGate_ = std::make_shared<ReplyGate>();
  replyGate_->io = &listener->io;
  listener_ = std::move(listener);
  acceptNext();
  thread_ = std::thread([this] { listener_->io.run(); });
}

void LoopbackCompanionServer::stop() {
  if (!listener_) return;
  replyGate_->close();
  listener_->io.stop();
  if (thread_.joinable()) thread_.join();
  // Dropping the io_context drops the pending work and with it every open connection.
  listener_.reset();
}

void LoopbackCompanionServer::acceptNext() {
  listener_->acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      if (openConnections_.load() >= kMaxOpenConnections) makeRoom();
      if (openConnections_.load() < kMaxOpenConnections) {
        std::make_shared<Connection>(*this, std::move(socket), listener_->accepted++)->start();
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
      return acceptNext();
    }
    listener_->retryTimer = options_.timeSource->startTimer(
        listener_->io.get_executor(), kAcceptRetryDelay, [this] { acceptNext(); });
  });
}

void LoopbackCompanionServer::makeRoom() {
  // An answered connection has had all it came for; one still reading may yet be answered.
  for (bool (Connection::*closable)() const :
       {&Connection::lingering, &Connection::awaitingRequest}) {
    for (const auto& [age, weak] : listener_->connectionsByAge) {
      auto connection = weak.lock();
      if (!connection || !((*connection).*closable)()) continue;
      // Closing it gives its slot back (and changes the table: the loop ends here).
      connection->close();
      return;
    }
  }
}

// ---- requests ----------------------------------------------------------------------------------

bool LoopbackCompanionServer::namesListener(std::string_view hostHeader) const {
  std::string_view name = hostHeader;
  std::optional<std::string_view> port;
  if (hostHeader.starts_with('[')) {
    const auto close = hostHeader.find(']');
    if (close == std::string_view::npos) return false;
    name = hostHeader.substr(1, close - 1);
    const auto rest = hostHeader.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = hostHeader.find(':'); colon != std::string_view::npos) {
    name = hostHeader.substr(0, colon);
    port = hostHeader.substr(colon + 1);
  }
  unsigned portNumber = 80;
  if (port) {
    const auto [end, error] =
        std::from_chars(port->data(), port->data() + port->size(), portNumber);
    if (port->empty() || error != std::errc() || end != port->data() + port->size()) return false;
  }
  if (portNumber != boundPort_.load()) return false;
  const std::string lowered = lowercasedASCII(name);
  return std::find(listenerHostNames_.begin(), listenerHostNames_.end(), lowered) !=
         listenerHostNames_.end();
}

LoopbackCompanionServer::Response LoopbackCompanionServer::routeHTTPRequest(std::string_view method,
                                                                            std::string_view target,
                                                                            std::string_view body) {
  try {
    if (method == "GET" && target == "/v1/healthz") return {200, healthReport()};
    if (method == "POST" && target == "/v1/pair") {
      const auto request = decodeJsonText<PairingRequestPayload>(body, DateForm::wireMillis);
      const auto response = coordinator_->handlePairingRequest(request, options_.timeSource->now());
      return {200, encodeJsonText(response, DateForm::wireMillis)};
    }
    if (method == "POST" && target == "/v1/session/hello") {
      const auto hello = decodeJsonText<SessionHandshakeHello>(body, DateForm::wireMillis);
      const auto accept = coordinator_->handleSessionHandshake(
          hello, QuillaneRemoteConstants::defaultSessionTTLSeconds, options_.timeSource->now());
      return {200, encodeJsonText(accept, DateForm::wireMillis)};
    }
    return {404, errorBody("Not found")};
  } catch (...) {
    return refusal(std::current_exception());
  }
}

LoopbackCompanionServer::Response LoopbackCompanionServer::refusal(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& thrown) {
    return {401, errorBody(thrown.what())};
  } catch (...) {
    return {401, errorBody("The request could not be handled.")};
  }
}

bool LoopbackCompanionServer::isEnvelopeRoute(std::string_view method, std::string_view target) {
  return method == "POST" && target == "/v1/session/envelope";
}

void LoopbackCompanionServer::answerEnvelope(std::shared_ptr<Connection> connection,
                                             std::string_view body) {
  EncryptedSessionEnvelope envelope;
  std::optional<Json> message;
  try {
    message = parseJsonText(body);
    envelope = decodeJson<EncryptedSessionEnvelope>(*message, DateForm::wireMillis);
  } catch (...) {
    const std::exception_ptr undecodable = std::current_exception();
    // Charged as an envelope that proves no sender, in the name it claims (none when it is not
    // JSON).
    coordinator_->chargeUndecodableEnvelope(
        message ? CompanionRequestDispatcher::claimedSenderDeviceId(*message) : std::string(),
        options_.timeSource->now());
    return connection->respond(refusal(undecodable));
  }
  const std::uint64_t ticket = listener_->nextTicket++;
  listener_->waitingForReplies.emplace(ticket, std::move(connection));
  coordinator_->handleEncryptedEnvelopeAsync(
      envelope, /*preferFastLocalModelForLatency=*/true, /*dryRunDesktopInput=*/false,
      options_.timeSource->now(),
      [this, gate = replyGate_, ticket](std::vector<EncryptedSessionEnvelope> replies,
                                        std::exception_ptr error) {
        Response answer{200, {}};
        try {
          if (error) std::rethrow_exception(error);
          answer.body = encodeJsonText(replies, DateForm::wireMillis);
        } catch (...) {
          answer = refusal(std::current_exception());
        }
        // The server is still running whenever this runs: stopping closes the gate first.
        gate->post([this, ticket, answer = std::move(answer)]() mutable {
          auto& waiting = listener_->waitingForReplies;
          auto found = waiting.find(ticket);
          if (found == waiting.end()) return;
          auto waitingConnection = std::move(found->second);
          waiting.erase(found);
          waitingConnection->respond(std::move(answer));
        });
      });
}

std::string LoopbackCompanionServer::healthReport() {
  const MacCompanionCoordinator::ServingState state = coordinator_->servingState();
  const CapabilityAuthorizationPolicy& policy = state.policy;
  const PeerPublicIdentity host = coordinator_->hostIdentity().publicIdentity();

  const Json report{
      {"status", "ok"},
      {"protocolVersion", QuillaneRemoteConstants::protocolVersion},
      {"bindHost", bindHost_},
      {"executionPolicyMode", encodeJson(state.executionPolicyMode, DateForm::wireMillis)},
      {"desktopCaptureAuthorized", policy.desktopCaptureAuthorized},
      {"desktopInputAuthorized", policy.desktopInputAuthorized},
      {"terminalExecutionAuthorized", policy.terminalExecutionAuthorized},
      {"screenRecordingGranted", state.screenRecordingGranted},
      {"accessibilityGranted", state.accessibilityGranted},
      {"sessionScreenLocked", state.sessionScreenLocked},
      {"hostDeviceId", host.deviceId},
      {"hostName", host.deviceName},
      {"hostSigningPublicKeyBase64", host.signingPublicKeyBase64},
      {"hostAgreementPublicKeyBase64", host.agreementPublicKeyBase64},
      {"hostFingerprint", host.keyFingerprintSHA256},
  };
  return dumpCompact(report);
}

}  // namespace quillane
