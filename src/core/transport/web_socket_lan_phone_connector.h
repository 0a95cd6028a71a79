#pragma once
// The daemon's half of the same-network direct link. It browses the service that the owner's
// phones advertise, credits each advertisement to the paired phone whose daily hint it
// carries, dials that phone's endpoint with a plain-TCP WebSocket whose upgrade is
// authenticated with the phone's channel secret, answers the phone's challenge, checks the
// phone's proof, and then carries that phone's session traffic: handshakes and envelopes go to
// the request dispatcher, replies and live pushes go back as packets. Only session traffic is
// accepted on a link; pairing requests and every other packet kind are refused.
//
// Every 5 s, and whenever the browse results change, a matching pass dials each advertised
// phone that is neither linked nor being dialled, at an address that is not this computer's own
// (loopback or unspecified). A dial has 5 s to connect, upgrade and
// complete the proof (its `LinkWatch` deadline). A failed dial is remembered for 5 minutes against
// its endpoint, so that of several endpoints of one phone the one that failed longest ago is tried
// first.
//
// Use (the serving code):
//
//   auto lan = std::make_shared<WebSocketLANPhoneConnector>(coordinator,
//       makeServiceBrowser(std::string(LANDirect::serviceType)));
//   lan->setOnLog(printLine);
//   pushRouter->setLANPhoneConnector(lan);  // weakly: `lan` stays the serving code's
//   lan->start();
//   ...
//   lan->stop();  // before the relay connector stops
//
// The connector holds its request dispatcher (the coordinator); the push router knows the
// connector weakly, so neither holds the other.
//
// Until the phone's proof, a connection takes messages of at most kMaxMessageBytesBeforeProof
// and reads each one only after the one before it was handled, so that the proven link's larger
// limit holds from the first message after the proof.
//
// Threads (ConnectorThreads): one I/O thread runs the browser callbacks, the timers, the sockets
// and the state of every connection; proof messages and live-stream frames (envelopes without
// request id) are handled one at a time in arrival order by the ordered jobs; other frames run
// on a small pool. The daemon gives both connectors the same pools. One lock guards the tables; it
// is never held while sending, cancelling, auditing, logging or calling the dispatcher.
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/lan_phone_connector.h"
#include "core/time/time_source.h"
#include "core/transport/connector_threads.h"
#include "core/transport/direct_link_endpoints.h"
#include "core/transport/direct_link_proof.h"
#include "core/transport/link_watch.h"
#include "core/transport/paced_send_queue.h"
#include "core/transport/relay_frame_handler.h"
#include "core/transport/relay_web_socket_link.h"
#include "platform/service_browser.h"
#include "shared/json/json_coding.h"
#include "shared/text/date.h"

namespace quillane {

class CompanionRequestDispatcher;

class WebSocketLANPhoneConnector : public LANPhoneConnector,
                                   public RelayWebSocketLink::Delegate,
                                   public std::enable_shared_from_this<WebSocketLANPhoneConnector> {
 public:
  // Handshakes made over the link open sessions for this long.
  static constexpr double kSessionLifetimeSeconds = 900;
  // The largest message a connection takes before the phone has proved itself (the proof
  // messages are a few dozen bytes); a larger one ends the connection. Once proven, the link
  // takes messages of up to LANDirect::maxMessageBytes.
  static constexpr std::size_t kMaxMessageBytesBeforeProof = 4096;

  struct Options {
    double redialIntervalSeconds = 5;
    double dialDeadlineSeconds = 5;
    // A failed browser is made again after this long, then after twice as long each time it
    // fails again, up to the maximum; the first wait again once browsing works.
    double browserRestartSeconds = 3;
    double browserRestartMaxSeconds = 60;
    double failureMemorySeconds = 300;
    // Threads for frames other than live-stream data: a pool of the connector's own, used
    // unless the daemon's pools are given.
    std::size_t requestThreads = 4;
    // The daemon's request and stream pools, shared with the relay connector.
    std::optional<ConnectorThreads::SharedPools> sharedPools;
    // The bound of each link's send queue (bytes handed to the link and not yet written) is
    // what the link drains in a second at its measured rate, within these two. The live streams
    // share it: a stream at its share has its pushes that may fail refused and its producer told
    // to wait, until the stream is down to half of its share.
    std::size_t maxQueuedSendBytes = 4 * 1024 * 1024;
    std::size_t minQueuedSendBytes = 64 * 1024;
    // The bound of the replies in a link's send queue: past it, the phone's new requests are
    // refused with the busy answer (see PacedSendQueue::admission) until the queue
    // drains; the replies of requests already taken are queued.
    std::size_t maxQueuedReplyBytes = 4 * 1024 * 1024;
    // The wall clock (hints, failure dates, upgrade headers, requests) and the timers of the
    // redial pass, the browser restart and the dial deadline; the system's when null.
    std::shared_ptr<TimeSource> timeSource;
    // Whether an advertisement that points at this computer itself (a loopback or unspecified
    // address) may be dialled. Off in the daemon: anyone on the network could otherwise make it
    // dial its own local services. Tests whose phones listen on 127.0.0.1 switch it on.
    bool dialLoopbackEndpoints = false;
  };
  using BrowserFactory = std::function<std::unique_ptr<ServiceBrowser>()>;
  using LogLine = std::function<void(const std::string&)>;

  // `makeBrowser` is called on `start` and after each browser failure.
  WebSocketLANPhoneConnector(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                             BrowserFactory makeBrowser, Options options);
  WebSocketLANPhoneConnector(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                             BrowserFactory makeBrowser);
  // Stops and joins the threads.
  ~WebSocketLANPhoneConnector() override;
  WebSocketLANPhoneConnector(const WebSocketLANPhoneConnector&) = delete;
  WebSocketLANPhoneConnector& operator=(const WebSocketLANPhoneConnector&) = delete;

  // Set before `start`: receives the console lines of the direct link.
  void setOnLog(LogLine onLog);
  // Starts browsing and redialing; a second call while running does nothing.
  void start();
  // Stops browsing and redialing and cancels every link and dial. A stopped connector may be
  // started again.
  void stop();

  PushOutcome pushToPhone(const std::vector<EncryptedSessionEnvelope>& envelopes,
                          const std::string& toPhone, const LivePush& push) override;
  // Room when the phone has no link (its pushes go elsewhere) or the stream is under its share
  // of its link's queue; otherwise `resume` is kept until the stream is down to half of it or
  // the link ends.
  bool hasSendRoomOrWait(const std::string& toPhone, const std::string& stream,
                         std::function<void()> resume) override;
  bool isConnected(const std::string& toPhone) override;
  std::vector<std::string> connectedPhoneDeviceIds();
  // The bytes in the phone's link's send queue now, and those of replies among them (0 without
  // a link).
  std::size_t queuedSendBytes(const std::string& toPhone);
  std::size_t queuedReplyBytes(const std::string& toPhone);
  // Requests refused (or dropped) while their link's queued replies were over the bound.
  std::uint64_t refusedRequestCount() const;
  // Of those, the requests dropped without the busy answer (busy answers held their room).
  std::uint64_t unansweredRequestCount() const;

  // ---- link delegate (the I/O thread) ----
  void linkDidOpen(const std::shared_ptr<RelayWebSocketLink>& link) override;
  bool linkDidReceive(const std::shared_ptr<RelayWebSocketLink>& link, std::string bytes) override;
  // Ends the connection, proven or not.
  bool linkDidDropOversizedMessage(const std::shared_ptr<RelayWebSocketLink>& link) override;
  void linkDidFailReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                          const std::string& description,
                          RelayWebSocketLink::ReceiveFailure failure) override;
  void linkDidClose(const std::shared_ptr<RelayWebSocketLink>& link, int closeCode) override;
  void linkDidCompleteWithError(const std::shared_ptr<RelayWebSocketLink>& link,
                                const std::string& description) override;
  void linkDidReceivePong(const std::shared_ptr<RelayWebSocketLink>&) override {}

 private:
  using PairedPhone = DirectLinkEndpoints::Phone;
  using LinkPtr = std::shared_ptr<RelayWebSocketLink>;
  struct Connection {
    LinkPtr link;
    PairedPhone phone;
    std::string endpoint;
    // The dial deadline: the connection must be proven by then.
    std::shared_ptr<LinkWatch> watch;
    // What the connection has handed to its socket and not yet written (proof messages count
    // as replies); closed when the connection ends.
    std::shared_ptr<PacedSendQueue> sendQueue;
    // The proof's progress; read one message at a time, in order.
    std::shared_ptr<DirectLinkProof> proof;
  };

  // The send queue of the phone's proven link, if it has one.
  std::shared_ptr<PacedSendQueue> linkedSendQueue(const std::string& toPhone);
  void startBrowser();
  // A browser that failed: said once per outage, made again after a growing wait.
  void browserFailed(ServiceBrowser* browser, const std::string& description);
  // A browser began without failing: after an outage, said once.
  void browserRunning(ServiceBrowser* browser);
  std::vector<PairedPhone> pairedPhones();
  void dialMatchingPhones();
  void dial(const PairedPhone& phone, const BrowseResult& endpoint);
  // The end of a connection, however it came: it leaves every table; a live link's end is
  // logged, any other end is remembered as a failure of its endpoint. Then the socket goes.
  void endConnection(const LinkPtr& link);
  std::optional<Connection> connectionFor(RelayWebSocketLink* link);

  void handleAuth(const std::string& data, const Connection& connection);
  void handleFrame(const std::optional<Json>& message, const Connection& connection);
  // Whether the phone's request may be handled while the link's queued replies stand as they
  // do; past their bound it is refused with the busy answer (when it has a request id and there
  // is room), or dropped.
  bool admitRequest(const std::optional<std::string>& requestId, const Connection& connection);
  // Queues the text on the connection while it lasts (a push that may fail is refused while the
  // queue holds its bound); false when the text was not queued. `onLost` runs when it was
  // queued and the connection ended before writing it.
  bool rawSend(std::string text, const LinkPtr& link, PacedSendQueue& queue,
               const PacedSendQueue::Text& what = {}, PushLost onLost = {});
  void log(const std::string& line);
  void audit(std::string_view outcome, const std::string& deviceId, std::string_view summary);
  void scheduleRedialLocked();

  const std::shared_ptr<CompanionRequestDispatcher> dispatcher_;
  const BrowserFactory makeBrowser_;
  const Options options_;
  const std::shared_ptr<TimeSource> time_;
  LogLine onLog_;

  std::mutex lock_;
  bool running_ = false;
  std::unique_ptr<ServiceBrowser> browser_;
  // Whether browsing failed and has not worked since, and the wait before the next browser.
  bool browsingFailed_ = false;
  double browserRestartDelay_ = 0;
  std::vector<BrowseResult> latestResults_;
  std::map<std::string, LinkPtr> links_;
  std::map<std::string, LinkPtr> dialing_;
  std::map<RelayWebSocketLink*, Connection> connections_;
  // The endpoints' failures, for the choice among a phone's endpoints.
  DirectLinkEndpoints endpoints_;
  std::uint64_t redialGeneration_ = 0;
  TimeSource::TimerHandle redialTimer_;
  TimeSource::TimerHandle browserRestartTimer_;
  std::atomic<std::uint64_t> refusedRequests_{0};
  std::atomic<std::uint64_t> unansweredRequests_{0};

  // Declared last: destroyed first, so its threads stop before the state above goes.
  std::unique_ptr<ConnectorThreads> threads_;
};

}  // namespace quillane
