#include "core/transport/relay_web_socket_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <future>

#include "core/transport/fair_outbox.h"
#include "core/transport/link_delay_estimator.h"
#include "core/transport/phone_delivery_windows.h"
#include "core/transport/relay_url.h"
#include "core/transport/send_window.h"
#include "core/transport/stream_share_key.h"
#include "shared/text/large_buffer_pool.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The most of a dropped message read at a time.
constexpr std::size_t kDroppedPieceBytes = 64 * 1024;
// Limits above this count as this (a message is held in memory whole).
constexpr std::size_t kLargestLimit = std::size_t{1} << 40;
// The link's own pings, which time what waits beyond it, carry this mark and their serial; the
// owner's heartbeat pings carry nothing.
constexpr std::string_view kProbeMark = "w";
// At most this many of them await their pongs at a time.
constexpr std::size_t kMaxProbes = 4;
// A phone's acknowledgements that meet this much more queueing than the link's pings show mean
// a queue beyond the relay's reading, out of the pings' sight.
constexpr double kHiddenQueueMarginSeconds = 0.04;

}  // namespace

std::optional<RelayWebSocketLink::Endpoint> RelayWebSocketLink::endpointFor(std::string_view url) {
  auto parsed = dialableRelayURL(url);
  if (!parsed) return std::nullopt;
  const std::string scheme = lowercasedASCII(parsed->scheme());
  Endpoint endpoint;
  if (scheme == "wss" || scheme == "https") {
    endpoint.secure = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  endpoint.host = parsed->encoded_host_address().decode();
  if (endpoint.host.empty()) return std::nullopt;
  // A bracketed IPv6 literal is resolved without its brackets.
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.port = parsed->has_port() && !parsed->port().empty()
                      ? std::string(parsed->port())
                      : std::string(endpoint.secure ? "443" : "80");
  endpoint.target = std::string(parsed->encoded_path());
  if (endpoint.target.empty()) endpoint.target = "/";
  if (parsed->has_query()) endpoint.target += "?" + std::string(parsed->encoded_query());
  return endpoint;
}

std::shared_ptr<net::ssl::context> RelayWebSocketLink::makeDefaultTlsContext() {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(net::ssl::verify_peer);
  return context;
}

struct RelayWebSocketLink::Impl : std::enable_shared_from_this<Impl> {
  using Strand = net::strand<net::io_context::executor_type>;

  Impl(net::io_context& io, std::shared_ptr<net::ssl::context> tls, Endpoint endpoint,
       Headers headers, std::size_t maxMessageBytes, std::weak_ptr<Delegate> delegate,
       std::shared_ptr<TimeSource> timeSource)
      : time(timeSource ? std::move(timeSource) : TimeSource::system()),
        strand(net::make_strand(io)),
        resolver(strand),
        tlsContext(std::move(tls)),
        endpoint(std::move(endpoint)),
        headers(std::move(headers)),
        maxMessageBytes(maxMessageBytes),
        delegate(std::move(delegate)) {
    madeProgress();
    if (this->endpoint.secure) {
      if (!tlsContext) tlsContext = makeDefaultTlsContext();
      secureStream.emplace(strand, *tlsContext);
    } else {
      plainStream.emplace(strand);
    }
  }

  template <class F>
  decltype(auto) withStream(F&& f) {
    if (secureStream) return f(*secureStream);
    return f(*plainStream);
  }

  // The delegate and the owning link, or nothing once the link was cancelled or let go.
  std::pair<std::shared_ptr<Delegate>, std::shared_ptr<RelayWebSocketLink>> listener() {
    if (cancelled) return {};
    auto link = owner.lock();
    auto target = delegate.lock();
    if (!link || !target) return {};
    return {std::move(target), std::move(link)};
  }

  void failAttempt(const beast::error_code& error) {
    if (auto [target, link] = listener(); target) {
      target->linkDidCompleteWithError(link, error.message());
    }
    failQueuedSends(error.message());
  }

  // Fails the message being written (its bytes stay until the write ends) and every queued one.
  void failQueuedSends(const std::string& description) {
    auto pending = outbox.takeAll();
    if (auto completion = std::move(inFlightCompletion)) {
      inFlightCompletion = nullptr;
      completion(description);
    }
    for (auto& message : pending) {
      if (message.completion) message.completion(description);
    }
    if (auto held = std::move(heldPing)) {
      heldPing = nullptr;
      held(description);
    }
  }

  void madeProgress() {
    lastProgress.store(time->steadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void start() {
    if (cancelled) return;
    if (endpoint.host.empty()) {
      // The URL names no relay this link can dial (another scheme).
      return failAttempt(make_error_code(boost::system::errc::protocol_not_supported));
    }
    resolver.async_resolve(
        endpoint.host, endpoint.port,
        [self = shared_from_this()](beast::error_code error, tcp::resolver::results_type results) {
          if (self->cancelled) return;
          if (error) return self->failAttempt(error);
          self->connect(results);
        });
  }

  void connect(const tcp::resolver::results_type& results) {
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).async_connect(
          results, [self = shared_from_this()](beast::error_code error, const tcp::endpoint&) {
            if (self->cancelled) return;
            if (error) return self->failAttempt(error);
            self->withStream([](auto& ws) {
              // Keystrokes and their echoes are small messages: each leaves at once.
              beast::error_code ignored;
              auto& socket = beast::get_lowest_layer(ws).socket();
              socket.set_option(tcp::no_delay(true), ignored);
              // The backlog waits in the link's queue, where replies can go ahead of it.
              const int lowWater = kUnsentLowWaterBytes;
              ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater,
                           sizeof lowWater);
            });
            if (self->socketTuning) {
              self->withStream([&](auto& ws) {
                self->socketTuning(beast::get_lowest_layer(ws).socket().native_handle());
              });
            }
            self->secureThenUpgrade();
          });
    });
  }

  void secureThenUpgrade() {
    if (secureStream) {
      auto& tls = secureStream->next_layer();
      beast::error_code notAnAddress;
      net::ip::make_address(endpoint.host, notAnAddress);
      // Server names are host names; an address literal is sent without one.
      if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
        return failAttempt(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      tls.set_verify_mode(net::ssl::verify_peer);
      tls.set_verify_callback(net::ssl::host_name_verification(endpoint.host));
      tls.async_handshake(net::ssl::stream_base::client,
                          [self = shared_from_this()](beast::error_code error) {
                            if (self->cancelled) return;
                            if (error) return self->failAttempt(error);
                            self->upgrade();
                          });
      return;
    }
    upgrade();
  }

  std::string hostHeader() const {
    const bool defaultPort = endpoint.port == (endpoint.secure ? "443" : "80");
    std::string host =
        endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
    return defaultPort ? host : host + ":" + endpoint.port;
  }

  void upgrade() {
    withStream([&](auto& ws) {
      ws.set_option(
          websocket::stream_base::decorator([headers = headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
          }));
      // The link counts the bytes of each message itself (see readNext): the library's own
      // limit would fail the whole stream for one message over it.
      ws.read_message_max(0);
      ws.control_callback(
          [weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            if (auto self = weak.lock()) {
              self->madeProgress();
              if (payload.starts_with(kProbeMark)) {
                self->probeAnswered(payload.substr(kProbeMark.size()));
                return;
              }
              if (auto [target, link] = self->listener(); target) target->linkDidReceivePong(link);
            }
          });
      ws.async_handshake(hostHeader(), endpoint.target,
                         [self = shared_from_this()](beast::error_code error) {
                           if (self->cancelled) return;
                           if (error) return self->failAttempt(error);
                           self->opened();
                         });
    });
  }

  void opened() {
    open = true;
    madeProgress();
    if (auto [target, link] = listener(); target) target->linkDidOpen(link);
    if (cancelled) return;
    readNext();
    writeNext();
  }

  // Reads the next piece of the current message: at most one byte past the limit, so that a
  // message over it is known as soon as it passes it; then its remaining pieces are read and
  // dropped as they come.
  void readNext() {
    if (cancelled || !open || reading) return;
    reading = true;
    const std::size_t limit = std::min(maxMessageBytes, kLargestLimit);
    // Never 0, which the library reads as no limit at all.
    const std::size_t room = dropping                 ? kDroppedPieceBytes
                             : buffer.size() <= limit ? limit + 1 - buffer.size()
                                                      : 1;
    withStream([&](auto& ws) {
      ws.async_read_some(buffer, room,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                           self->reading = false;
                           self->received(error);
                         });
    });
  }

  void received(const beast::error_code& error) {
    if (cancelled) return;
    if (error) {
      open = false;
      auto [target, link] = listener();
      if (error == websocket::error::closed) {
        int code = withStream([](auto& ws) { return static_cast<int>(ws.reason().code); });
        if (target) target->linkDidClose(link, code);
      } else if (target) {
        // The library fails the stream for a text message that is not UTF-8.
        const auto failure = error == websocket::error::bad_frame_payload
                                 ? ReceiveFailure::unreadableMessage
                                 : ReceiveFailure::connection;
        target->linkDidFailReceive(link, error.message(), failure);
      }
      failQueuedSends(error.message());
      return;
    }
    madeProgress();
    if (!dropping && buffer.size() > maxMessageBytes) dropping = true;
    if (dropping) buffer.consume(buffer.size());
    const bool whole = withStream([](auto& ws) { return ws.is_message_done(); });
    if (!whole) return readNext();

    bool goOn = false;
    if (dropping) {
      dropping = false;
      if (auto [target, link] = listener(); target)
        goOn = target->linkDidDropOversizedMessage(link);
    } else {
      std::string bytes = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (auto [target, link] = listener(); target) {
        goOn = target->linkDidReceive(link, std::move(bytes));
      }
    }
    if (goOn) readNext();
  }

  void enqueue(std::string text, Completion completion, Lane lane, const std::string& stream,
               std::optional<std::uint64_t> acknowledgedAs) {
    if (cancelled || closing) {
      if (completion) completion(std::string("the link was closed"));
      return;
    }
    const std::size_t bytes = text.size();
    Outgoing message{std::move(text), std::move(completion)};
    if (lane == Lane::stream) {
      message.stream = stream;
      message.acknowledgedAs = acknowledgedAs;
      outbox.pushStream(stream, bytes, std::move(message));
    } else {
      outbox.pushReply(std::move(message));
    }
    writeNext();
  }

  // Writes the outbox's next message once the socket takes more: the kernel then holds less
  // than half of kUnsentLowWaterBytes unsent. A socket takes a whole message at a time, so
  // without this wait a message written while the kernel held just under the low-water mark
  // would pile up to that mark plus a whole message ahead of the replies. Until then every
  // message stays in the outbox, where a reply queued meanwhile still goes ahead of them.
  void writeNext() {
    if (!open || writing || outbox.empty() || closing) return;
    writing = true;
    withStream([&](auto& ws) {
      beast::get_lowest_layer(ws).socket().async_wait(
          tcp::socket::wait_write, [self = shared_from_this()](beast::error_code error) {
            // Cancelled by `shut`, which failed what was queued; any other error is the
            // write's to report.
            if (error == net::error::operation_aborted) {
              self->writing = false;
              return;
            }
            self->writeFront();
          });
    });
  }

  void writeFront() {
    if (cancelled || closing || !open || outbox.empty()) {
      writing = false;
      return;
    }
    // Live-stream data leaves only while its phone's path end to end has room for it
    // (PhoneDeliveryWindows) and it fits the link's window; replies are never held.
    const auto now = time->steadyNow();
    // Once acknowledgements showed the relay queueing beyond the pings' sight, what nothing
    // acknowledges is paced; until then the link's window bounds it, as for any relay.
    deliveries.setPaceUnacknowledged(queueHidden);
    const auto mayLeave = [this, now](std::string_view phone) {
      return deliveries.mayLeave(phone, now);
    };
    if (!outbox.canPop(mayLeave)) {
      writing = false;
      waitForPhones(now);
      return;
    }
    holdingForPhones = false;
    if (const auto bytes = outbox.nextStreamBytes(mayLeave);
        bytes && !window.admits(inFlight(), *bytes)) {
      writing = false;
      holdStreams();
      return;
    }
    Outgoing next = outbox.pop(mayLeave);
    inFlightText = std::move(next.text);
    inFlightCompletion = std::move(next.completion);
    inFlightStream = std::move(next.stream);
    inFlightAcknowledgedAs = next.acknowledgedAs;
    withStream([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(inFlightText), [self = shared_from_this()](beast::error_code error,
                                                                            std::size_t) {
        self->writing = false;
        if (!error) {
          self->writtenBytes += self->inFlightText.size();
          if (!self->inFlightStream.empty()) {
            self->deliveries.written(self->inFlightStream, self->inFlightText.size(),
                                     self->inFlightAcknowledgedAs, self->time->steadyNow());
          }
        }
        // A large message's text serves the next one.
        sharedLargeTextPool().giveBack(std::move(self->inFlightText));
        self->inFlightText.clear();
        if (!error) self->madeProgress();
        if (auto completion = std::move(self->inFlightCompletion)) {
          self->inFlightCompletion = nullptr;
          completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
        }
        if (!error) {
          self->probe();
          self->writeNext();
        }
      });
    });
  }

  // No phone with live-stream data waiting may send now: the link writes again once one may
  // (its pace allows it, or its acknowledgements are given up), or an acknowledgement comes.
  void waitForPhones(TimeSource::SteadyTime now) {
    holdingForPhones = true;
    if (phoneWait) phoneWait->cancel();
    phoneWait.reset();
    const auto wait = deliveries.secondsUntilChange(now);
    if (!wait) return;
    phoneWait = time->startTimer(strand, *wait, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->phonesMayLeave();
    });
  }

  void phonesMayLeave() {
    if (phoneWait) phoneWait->cancel();
    phoneWait.reset();
    if (std::exchange(holdingForPhones, false)) writeNext();
  }

  // The phone acknowledged a frame of `stream`: its path may have room again, and the delay
  // it met says whether the relay queues beyond what the pings see.
  void phoneAcknowledged(const std::string& stream, std::uint64_t sequence) {
    if (cancelled) return;
    const auto now = time->steadyNow();
    deliveries.acknowledged(stream, sequence, now);
    queueHidden = deliveries.queueingSeconds(phoneOfShare(stream)) >
                  delays.queueingSeconds() + kHiddenQueueMarginSeconds;
    phonesMayLeave();
  }

  // The bytes written and not yet known to have been read beyond the daemon.
  std::size_t inFlight() const { return static_cast<std::size_t>(writtenBytes - readBytes); }

  // Live-stream data waits for the window: a probe is under way to tell when it has room, and
  // a relay that stops answering probes does not hold the data for good.
  void holdStreams() {
    holding = true;
    probe();
    if (probeGiveUp || probes.empty()) return;
    const double age = TimeSource::secondsBetween(probes.front().sentAt, time->steadyNow());
    probeGiveUp = time->startTimer(strand, std::max(kProbeGiveUpSeconds - age, 0.0),
                                   [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->probesUnanswered();
                                   });
  }

  // Sends a probe when data is in flight that no probe yet covers, once a quarter of the window
  // was written since the last one, and as long as the pings do not queue up themselves.
  void probe() {
    if (cancelled || closing || !open || pinging || inFlight() == 0) return;
    if (!probes.empty() && (probes.size() >= kMaxProbes ||
                            writtenBytes - probes.back().writtenBytes < window.bytes() / 4)) {
      return;
    }
    const std::uint64_t serial = ++probeSerial;
    probes.push_back({serial, writtenBytes, time->steadyNow()});
    writePing(std::string(kProbeMark) + std::to_string(serial), nullptr);
  }

  // A probe's pong: everything written before it was read beyond the daemon.
  void probeAnswered(std::string_view serialText) {
    auto answered = std::find_if(probes.begin(), probes.end(), [&](const Probe& probe) {
      return std::to_string(probe.serial) == serialText;
    });
    if (answered == probes.end()) return;
    const auto now = time->steadyNow();
    delays.addSample(TimeSource::secondsBetween(answered->sentAt, now), now);
    const std::size_t before = inFlight();
    const std::uint64_t read = std::max(readBytes, answered->writtenBytes);
    window.acknowledged(static_cast<std::size_t>(read - readBytes), before,
                        delays.queueingSeconds());
    readBytes = read;
    probes.erase(probes.begin(), std::next(answered));
    resumeStreams();
  }

  // The oldest probe went unanswered for kProbeGiveUpSeconds: what it covers counts as read.
  void probesUnanswered() {
    probeGiveUp.reset();
    if (cancelled || probes.empty()) return;
    if (TimeSource::secondsBetween(probes.front().sentAt, time->steadyNow()) <
        kProbeGiveUpSeconds) {
      if (holding) holdStreams();
      return;
    }
    readBytes = std::max(readBytes, probes.back().writtenBytes);
    probes.clear();
    resumeStreams();
  }

  void resumeStreams() {
    if (probeGiveUp) probeGiveUp->cancel();
    probeGiveUp.reset();
    probe();
    if (std::exchange(holding, false)) writeNext();
  }

  void sendPing(Completion completion) {
    if (cancelled || closing || !open) return;
    if (pinging) {
      // A probe is being written: the owner's ping follows it.
      if (!heldPing) heldPing = std::move(completion);
      return;
    }
    writePing({}, std::move(completion));
  }

  void writePing(const std::string& payload, Completion completion) {
    pinging = true;
    withStream([&](auto& ws) {
      ws.async_ping(
          websocket::ping_data(payload.data(), payload.size()),
          [self = shared_from_this(), completion = std::move(completion)](beast::error_code error) {
            self->pinging = false;
            if (!error) self->madeProgress();
            if (self->cancelled) return;
            if (completion) {
              completion(error ? std::optional<std::string>(error.message()) : std::nullopt);
            }
            if (error) return;
            if (auto held = std::move(self->heldPing)) {
              self->heldPing = nullptr;
              self->sendPing(std::move(held));
            } else {
              self->probe();
            }
          });
    });
  }

  void shut(std::uint16_t closeCode) {
    if (cancelled) return;
    cancelled = true;
    resolver.cancel();
    if (probeGiveUp) probeGiveUp->cancel();
    probeGiveUp.reset();
    if (phoneWait) phoneWait->cancel();
    phoneWait.reset();
    failQueuedSends("the link was closed");
    if (!open || closing) {
      closeSocket();
      return;
    }
    closing = true;
    if (writing || pinging || holding || holdingForPhones) {
      // A close frame would wait behind a write that may never end, or behind a full window of
      // data the peer has not read (a peer that stops reading): the socket's operations are
      // cancelled and it is shut now.
      closeSocket();
      return;
    }
    closeLimit = time->startTimer(strand, kCloseHandshakeLimitSeconds, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeSocket();
    });
    withStream([&](auto& ws) {
      ws.async_close(websocket::close_reason(closeCode),
                     [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
    });
  }

  // Cancels whatever the socket still has under way (a read, a write, a close handshake), then
  // closes it.
  void closeSocket() {
    if (closeLimit) closeLimit->cancel();
    closeLimit.reset();
    withStream([](auto& ws) {
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.cancel(ignored);
      socket.close(ignored);
    });
    if (!socketClosed) {
      socketClosed = true;
      closedPromise.set_value();
    }
  }

  const std::shared_ptr<TimeSource> time;
  Strand strand;
  tcp::resolver resolver;
  std::shared_ptr<net::ssl::context> tlsContext;
  const Endpoint endpoint;
  const Headers headers;
  std::size_t maxMessageBytes;
  const std::weak_ptr<Delegate> delegate;
  std::function<void(int)> socketTuning;
  std::weak_ptr<RelayWebSocketLink> owner;
  // Exactly one is present.
  std::optional<PlainStream> plainStream;
  std::optional<SecureStream> secureStream;
  beast::flat_buffer buffer;
  struct Outgoing {
    std::string text;
    Completion completion;
    // Live-stream data only: its stream, and the frame sequence its phone acknowledges it by.
    std::string stream;
    std::optional<std::uint64_t> acknowledgedAs;
  };
  FairOutbox<Outgoing> outbox{kMaxOvertakenMessages};
  // The message being written: its bytes until the write ends; its completion until it is
  // reported (by the write, or earlier by a failure of the link).
  std::string inFlightText;
  Completion inFlightCompletion;
  std::string inFlightStream;
  std::optional<std::uint64_t> inFlightAcknowledgedAs;
  // What lies beyond the socket, in bytes written: all written, and all known to have been read
  // (by the relay, which answers a probe only once it has read what came before it).
  std::uint64_t writtenBytes = 0;
  std::uint64_t readBytes = 0;
  struct Probe {
    std::uint64_t serial = 0;
    std::uint64_t writtenBytes = 0;
    TimeSource::SteadyTime sentAt;
  };
  // The probes awaiting their pongs, oldest first.
  std::deque<Probe> probes;
  std::uint64_t probeSerial = 0;
  LinkDelayEstimator delays;
  SendWindow window;
  // Live-stream data waits for the window to have room.
  bool holding = false;
  // What the phones' acknowledgements say of their paths end to end.
  PhoneDeliveryWindows deliveries;
  // Live-stream data waits for a phone that may send, at most until phoneWait fires.
  bool holdingForPhones = false;
  TimeSource::TimerHandle phoneWait;
  // What the phones' acknowledgements last said: the relay queues beyond the pings' sight.
  bool queueHidden = false;
  TimeSource::TimerHandle probeGiveUp;
  // The owner's ping asked for while a probe was being written.
  Completion heldPing;
  // The steady time of the last progress, as a count of its clock's ticks.
  std::atomic<TimeSource::SteadyTime::rep> lastProgress{0};
  TimeSource::TimerHandle closeLimit;
  // Strand-confined state.
  bool open = false;
  // A read is under way.
  bool reading = false;
  // The current message passed the limit: its pieces are dropped until its end.
  bool dropping = false;
  bool writing = false;
  bool pinging = false;
  bool closing = false;
  bool cancelled = false;
  bool socketClosed = false;
  std::promise<void> closedPromise;
  const std::shared_future<void> closedFuture = closedPromise.get_future().share();
};

RelayWebSocketLink::RelayWebSocketLink(net::io_context& io, std::shared_ptr<net::ssl::context> tls,
                                       Endpoint endpoint, Headers headers,
                                       std::size_t maxMessageBytes,
                                       std::weak_ptr<Delegate> delegate,
                                       std::shared_ptr<TimeSource> time)
    : impl_(std::make_shared<Impl>(io, std::move(tls), std::move(endpoint), std::move(headers),
                                   maxMessageBytes, std::move(delegate), std::move(time))) {}

RelayWebSocketLink::~RelayWebSocketLink() { cancel(1001); }

void RelayWebSocketLink::tuneSocket(std::function<void(int nativeSocket)> tuning) {
  impl_->socketTuning = std::move(tuning);
}

void RelayWebSocketLink::resume() {
  net::post(impl_->strand, [impl = impl_, owner = weak_from_this()] {
    impl->owner = owner;
    impl->start();
  });
}

void RelayWebSocketLink::setMaxMessageBytes(std::size_t bytes) {
  net::post(impl_->strand, [impl = impl_, bytes] { impl->maxMessageBytes = bytes; });
}

void RelayWebSocketLink::receiveNext() {
  net::post(impl_->strand, [impl = impl_] { impl->readNext(); });
}

void RelayWebSocketLink::send(std::string text, Completion completion, Lane lane,
                              std::string stream, std::optional<std::uint64_t> acknowledgedAs) {
  net::post(impl_->strand,
            [impl = impl_, text = std::move(text), completion = std::move(completion), lane,
             stream = std::move(stream), acknowledgedAs]() mutable {
              impl->enqueue(std::move(text), std::move(completion), lane, stream, acknowledgedAs);
            });
}

void RelayWebSocketLink::phoneAcknowledged(std::string stream, std::uint64_t sequence) {
  net::post(impl_->strand, [impl = impl_, stream = std::move(stream), sequence] {
    impl->phoneAcknowledged(stream, sequence);
  });
}

TimeSource::SteadyTime RelayWebSocketLink::lastProgressAt() const {
  return TimeSource::SteadyTime(
      TimeSource::SteadyTime::duration(impl_->lastProgress.load(std::memory_order_relaxed)));
}

void RelayWebSocketLink::ping(Completion completion) {
  net::post(impl_->strand, [impl = impl_, completion = std::move(completion)]() mutable {
    impl->sendPing(std::move(completion));
  });
}

void RelayWebSocketLink::cancel(std::uint16_t closeCode) {
  net::post(impl_->strand, [impl = impl_, closeCode] { impl->shut(closeCode); });
}

bool RelayWebSocketLink::waitUntilClosed(std::chrono::milliseconds limit) const {
  return impl_->closedFuture.wait_for(limit) == std::future_status::ready;
}

}  // namespace quillane
