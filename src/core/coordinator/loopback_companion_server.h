#pragma once
// The loopback HTTP front of the session protocol: a health report, pairing, the session
// handshake and encrypted envelopes over plain HTTP/1.1, on a listener bound to 127.0.0.1 unless
// the owner approved another address. Session security does not depend on this front (envelopes
// are sealed and signed end to end), so it adds no authentication of its own.
//
// Each connection carries one request and one response ("Connection: close"). The server runs
// on a thread of its own with its own io_context, which is its one serial queue: every accept,
// read, write and request runs there, so requests are handled one at a time in the order they
// complete while other connections keep receiving, and a slow request here never holds up
// another front. The requests that wait on outside programs or the local model server (status
// reports, project actions, AI prompts) and input events (typing takes seconds) are handed to
// the coordinator's executors after their checks, and their response is written when their
// replies come back, so they never hold up this thread: health and pairing never wait behind
// them. A connection that sends nothing further for the idle timeout, or whose header is not
// whole within the header timeout of its first byte, is closed without a reply, so a stalled
// or trickling client cannot hold a connection open for ever.
//
// Whoever can reach the listener is not trusted with this computer's memory: at most
// kMaxOpenConnections connections are open at once (when all are, the oldest that has its
// response and only lingers for the peer to close is closed to make room for a new one, else the
// one that has waited longest without a whole request; with none such, the new one is closed as
// soon as it is accepted), and the request bytes all connections hold together stay within
// kMaxBufferedBytes (the connection whose read would pass it is closed unanswered). A closed
// connection hands its memory back. Only requests whose Host names the address and port the
// listener is bound to are answered (a loopback address may also be named "localhost"), so a web
// page that rebinds its own name to this address reads nothing; any other Host is refused as an
// unknown route.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/coordinator/loopback_server_error.h"
#include "core/time/time_source.h"
#include "shared/text/date.h"

namespace quillane {

class MacCompanionCoordinator;

class LoopbackCompanionServer {
 public:
  struct Options {
    // A connection that sends nothing further (or takes none of its response) for this long is
    // closed without a reply.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(10);
    // A request's header must be whole this long after its first byte, whatever trickles in;
    // else the connection is closed without a reply.
    std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(5);
    // The request time handed to the handlers, and the clock of the idle and retry waits.
    std::shared_ptr<TimeSource> timeSource = TimeSource::system();
  };

  // The largest request header and body taken; a larger one closes the connection unanswered.
  // The body limit admits every request a phone sends (the direct link's frames go up to 8 MiB).
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
  // Open connections at once, and request bytes held by all of them together (eight requests of
  // the largest size, with their read buffers).
  static constexpr std::size_t kMaxOpenConnections = 64;
  static constexpr std::size_t kMaxBufferedBytes = 8 * (kMaxBodyBytes + 2 * kMaxHeaderBytes);

  // Applies the bind rules and creates nothing on the network. "127.0.0.1" and "localhost" bind
  // 127.0.0.1 and "::1" binds ::1; any other host needs `allowOwnerApprovedLANBind`. A host
  // that is empty, "*", or any spelling of an unspecified address ("0", "0.0.0.0", "::",
  // "[::]", "::ffff:0.0.0.0"...) is refused whatever the switch says. Throws
  // LoopbackServerError.
  LoopbackCompanionServer(std::shared_ptr<MacCompanionCoordinator> coordinator,
                          const std::string& bindHost, std::uint16_t port,
                          bool allowOwnerApprovedLANBind);
  LoopbackCompanionServer(std::shared_ptr<MacCompanionCoordinator> coordinator,
                          const std::string& bindHost, std::uint16_t port,
                          bool allowOwnerApprovedLANBind, Options options);
  // Stops the server.
  ~LoopbackCompanionServer();
  LoopbackCompanionServer(const LoopbackCompanionServer&) = delete;
  LoopbackCompanionServer& operator=(const LoopbackCompanionServer&) = delete;

  // Binds and listens (port 0 lets the system choose), then serves on the server's thread.
  // Returns only once the listener is listening; a failure to resolve, bind or listen throws
  // LoopbackServerError::listenerStartFailed, and a bind host whose name resolves to an
  // unspecified address throws wildcardBindAlwaysForbidden. Does nothing when already started.
  void start();
  // Closes the listener and every open connection and ends the server's thread.
  void stop();

  const std::shared_ptr<MacCompanionCoordinator>& coordinator() const { return coordinator_; }
  // The normalized host the listener binds to.
  const std::string& bindHost() const { return bindHost_; }
  // The requested port until `start()` succeeds, then the port really listened on.
  std::uint16_t boundPort() const { return boundPort_.load(); }
  // Connections open now, and the request bytes they hold (read on the server's thread, so a
  // snapshot).
  std::size_t openConnectionCount() const { return openConnections_.load(); }
  std::size_t bufferedByteCount() const { return bufferedBytes_.load(); }

 private:
  class Connection;
  struct Listener;
  struct Response {
    unsigned statusCode;
    std::string body;
  };

  // The bind host for `requestedHost`, or the bind refusal.
  static std::string normalizedBindHost(const std::string& requestedHost,
                                        bool allowOwnerApprovedLANBind);
  struct ReplyGate;

  // One complete request in, its status and JSON body out; every refusal becomes 401 with
  // {"error": its sentence}, an unknown method and path, or a Host that does not name the
  // listener, 404 with {"error":"Not found"}. An envelope is answered through `answerEnvelope`
  // instead.
  Response routeHTTPRequest(std::string_view method, std::string_view target,
                            std::string_view body);
  // Whether a Host header value names the listener: one of `listenerHostNames_` and the bound
  // port (or no port when it is 80).
  bool namesListener(std::string_view hostHeader) const;
  // 401 with the error's sentence.
  static Response refusal(std::exception_ptr error);
  static bool isEnvelopeRoute(std::string_view method, std::string_view target);
  // Hands the envelope to the coordinator; the connection's response is written on the
  // server's thread once the replies (or the refusal) are there.
  void answerEnvelope(std::shared_ptr<Connection> connection, std::string_view body);
  std::string healthReport();
  void acceptNext();
  // With every slot taken: closes the oldest connection that lingers after its response, else
  // the one that has waited longest without a whole request, if there is one.
  void makeRoom();

  const std::shared_ptr<MacCompanionCoordinator> coordinator_;
  const std::string bindHost_;
  std::atomic<std::uint16_t> boundPort_;
  const Options options_;
  // The host names a request's Host may give, lower case, without brackets; set by start().
  std::vector<std::string> listenerHostNames_;
  std::atomic<std::size_t> openConnections_{0};
  std::atomic<std::size_t> bufferedBytes_{0};
  std::unique_ptr<Listener> listener_;
  // Where replies that come back on other threads are posted; closed by `stop`.
  std::shared_ptr<ReplyGate> replyGate_;
  std::thread thread_;
};

}  // namespace quillane
