#pragma once
// One WebSocket connection attempt to the relay (plain, or TLS with certificate and host-name
// checks and SNI): resolve, connect, upgrade with the given headers, then a receive loop, a
// serialised send queue, pings and a clean close. Every socket operation runs on the link's
// strand, so sends, pings and the close may be asked for from any thread.
//
// The link reports to its delegate, held weakly, from the strand. Once `cancel` was called it
// reports nothing more, so a delegate never hears from a link it has let go.
//
// What waits to be sent waits here, in the link's own queue, not in the socket: the kernel keeps
// only a few KiB of unsent bytes (TCP_NOTSENT_LOWAT), so that replies queued after live-stream
// data can still go ahead of it (see `Lane`). Nor does live-stream data pile up beyond the
// socket (in the kernel's buffers, a relay that reads ahead, a phone's radio link): the link
// times what waits there with pings of its own (a relay answers a ping only once it read what
// came before it; the owner's `ping`s and their pongs stay apart from these), and lets stream
// data out only while what is in flight fits a window kept near what the link drains in a short
// target delay (SendWindow, LinkDelayEstimator). A relay may also read at once and queue for a
// slow phone in its own memory, out of the pings' sight: each phone's stream data also leaves
// only while what is in flight to it end to end fits a window judged by its acknowledgements of
// desktop frames, and, while nothing of it is acknowledged, no faster than its path last showed
// unless acknowledgements lately showed no queue beyond the pings' sight (PhoneDeliveryWindows);
// the other phones go on meanwhile. Replies and pings are never held by either.
//
// Messages are read in pieces and counted by the link itself: a message over the size limit is
// never held whole. Its bytes are read and dropped as they come, and the delegate decides
// whether the link reads on after it; the limit may change while the link runs.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time/time_source.h"

namespace quillane {

class RelayWebSocketLink : public std::enable_shared_from_this<RelayWebSocketLink> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Absent on success, else the error's description.
  using Completion = std::function<void(std::optional<std::string> error)>;

  // Why a receive failed on an open link.
  enum class ReceiveFailure {
    // The connection itself: a reset, an end of stream, a frame the protocol forbids.
    connection,
    // A message that WebSocket forbids the link to read on after (a text message that is not
    // UTF-8): the library fails the stream for it, whoever on the far side sent it.
    unreadableMessage,
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The upgrade succeeded.
    virtual void linkDidOpen(const std::shared_ptr<RelayWebSocketLink>& link) = 0;
    // One whole message. Returns whether the link should go on receiving; after false it reads
    // nothing more until `receiveNext` is called.
    virtual bool linkDidReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                                std::string bytes) = 0;
    // A message over the size limit was read and dropped. Returns whether the link reads on
    // (as after linkDidReceive); a delegate that answers false ends the link itself.
    virtual bool linkDidDropOversizedMessage(const std::shared_ptr<RelayWebSocketLink>& link) = 0;
    // A receive failed on the open link; the link reads nothing more.
    virtual void linkDidFailReceive(const std::shared_ptr<RelayWebSocketLink>& link,
                                    const std::string& description, ReceiveFailure failure) = 0;
    // The relay closed the open link with this close code.
    virtual void linkDidClose(const std::shared_ptr<RelayWebSocketLink>& link, int closeCode) = 0;
    // The attempt failed before the link opened (resolve, connect, TLS or upgrade).
    virtual void linkDidCompleteWithError(const std::shared_ptr<RelayWebSocketLink>& link,
                                          const std::string& description) = 0;
    // A pong arrived.
    virtual void linkDidReceivePong(const std::shared_ptr<RelayWebSocketLink>& link) = 0;
  };

  // Where a relay URL leads. "wss" and "https" are secure, "ws" and "http" plain (the scheme is
  // compared without regard to case); the port defaults to 443 or 80; the target is the path
  // (at least "/") and the query.
  struct Endpoint {
    bool secure = false;
    std::string host;
    std::string port;
    std::string target;
  };
  // Absent for a text that is not an absolute URL with a host and one of those schemes.
  static std::optional<Endpoint> endpointFor(std::string_view url);

  // A TLS client context that checks certificates against the system's trust store.
  static std::shared_ptr<boost::asio::ssl::context> makeDefaultTlsContext();

  // Where a message waits to be sent. Replies leave in the order they were queued, ahead of the
  // live-stream data queued before them (but never ahead of more than kMaxOvertakenMessages of
  // them, so that the phone's replay window still takes what they overtook). Live-stream data
  // leaves in fair turns between the streams, each stream's in its order, and nothing leaves
  // while a message queued more than kMaxOvertakenMessages before it still waits (see
  // FairOutbox).
  enum class Lane { reply, stream };
  static constexpr std::size_t kMaxOvertakenMessages = 128;
  // The unsent bytes the kernel may hold for the socket before a write waits.
  static constexpr int kUnsentLowWaterBytes = 16 * 1024;
  // How long one of the link's own pings may go unanswered before what it covers counts as read
  // (a relay that does not answer them holds no data for good).
  static constexpr double kProbeGiveUpSeconds = 10;
  // How long a close handshake may take before the socket is simply shut.
  static constexpr double kCloseHandshakeLimitSeconds = 2;

  // `time` runs the close handshake's limit and stamps the link's progress; the system's when
  // null.
  RelayWebSocketLink(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
                     Endpoint endpoint, Headers headers, std::size_t maxMessageBytes,
                     std::weak_ptr<Delegate> delegate, std::shared_ptr<TimeSource> time = nullptr);
  ~RelayWebSocketLink();
  RelayWebSocketLink(const RelayWebSocketLink&) = delete;
  RelayWebSocketLink& operator=(const RelayWebSocketLink&) = delete;

  // Options for the socket once it is connected (keepalive, say); set before `resume`. The
  // socket sends without delay (TCP_NODELAY) unless the tuning changes that.
  void tuneSocket(std::function<void(int nativeSocket)> tuning);
  // Starts the attempt; the receive loop starts once the link opens.
  void resume();
  // The largest message the link hands on, for every piece read from now on. Any thread.
  void setMaxMessageBytes(std::size_t bytes);
  // Reads the next message after the delegate held the link (linkDidReceive answered false).
  // Any thread; does nothing while a read is under way or once the link ended.
  void receiveNext();
  // Queues one text message in its lane (and, for live-stream data, its stream, named with its
  // phone by streamShareKey, and the frame sequence the phone will acknowledge it by, if any);
  // messages leave one at a time. A message queued before the link opens waits for it. The
  // completion reports its write (or why it was not written).
  void send(std::string text, Completion completion, Lane lane = Lane::stream,
            std::string stream = {}, std::optional<std::uint64_t> acknowledgedAs = {});
  // The phone acknowledged the frame `sequence` of `stream` (named as in `send`): it has
  // received everything the link wrote to it before that frame. Any thread.
  void phoneAcknowledged(std::string stream, std::uint64_t sequence);
  // Sends a ping unless one is still on its way. The completion reports the write of the
  // ping; the pong itself reaches the delegate.
  void ping(Completion completion);
  // Ends the link: an open link is closed with the code, an attempt is abandoned. Idempotent.
  // A link busy writing, or holding stream data for a full window (a peer that stops reading),
  // cannot send a close frame after what the peer has not read: its socket's operations are
  // cancelled and it is shut at once; any other close frame has kCloseHandshakeLimitSeconds for
  // its answer.
  void cancel(std::uint16_t closeCode);
  // When the link last made progress: opened, completed a write, read bytes or got a pong. Any
  // thread.
  TimeSource::SteadyTime lastProgressAt() const;
  // After `cancel`: waits until the socket is shut (the close handshake done or given up), at
  // most `limit`. False when the limit passed first. Not to be called on the I/O thread.
  bool waitUntilClosed(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillane
