#pragma once
// What the daemon does with one message from the relay: relay control frames are dropped;
// pairing requests, session handshakes and envelopes in packets go to the request dispatcher
// and are answered by a packet with the request's id (an "error" packet with the refusal's text
// when the request had a non-empty id); anything else that is one whole envelope is answered
// with bare envelopes, one message each. Messages that are none of these are dropped.
//
// The handler keeps no state: it may run on several threads at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/paced_send_queue.h"
#include "shared/json/json_coding.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/text/date.h"

namespace quillane {

class CompanionRequestDispatcher;

class RelayFrameHandler {
 public:
  // Handshakes made through the relay open sessions for this long.
  static constexpr double kSessionLifetimeSeconds = 900;
  // The error text of a request refused because too many messages wait already.
  static constexpr std::string_view kBusyRefusal =
      "This Mac is busy with earlier messages; send the request again.";

  // Told of every envelope refused, with the sender it claims and the refusal; on the thread
  // that refused it.
  using EnvelopeRefused =
      std::function<void(const std::string& claimedId, const std::exception_ptr& refusal)>;

  explicit RelayFrameHandler(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                             EnvelopeRefused onRefused = {});

  // Whether a refusal shows that an envelope proved no sender (it did not open: a copy, a
  // forgery, an unknown session), rather than refusing what its sender asked.
  static bool provesNoSender(const std::exception_ptr& refusal);

  // The message as JSON; absent when it is not JSON at all.
  static std::optional<Json> parse(std::string_view bytes);
  // The "error" packet of a refused request, with the refusal's text; none when the request had
  // no id, for an EnvelopeFloodError, or when the packet cannot be written.
  static std::optional<std::string> errorAnswer(const std::optional<std::string>& requestId,
                                                std::exception_ptr error);
  // Whether the message is a live-stream frame (an object whose "kind" is "envelope" and whose
  // "requestId" is absent or empty), which must be handled in arrival order. Every other
  // message may be handled at the same time as others.
  static bool isStreamFrame(const std::optional<Json>& message);

  // Sends one text back; `refusal` tells an "error" answer from a reply only the sender's own
  // request could have earned (sealed replies, an accepted handshake, a pairing answer).
  using Send = std::function<void(std::string text, bool refusal)>;
  // Runs a job on some other thread, later.
  using JobExecutor = std::function<void(std::function<void()>)>;

  // The packet that answers an envelope packet: its replies as an "envelope_batch", or its
  // refusal as an "error"; nothing when the request had no id and there is nothing to send (a
  // refusal of a request without id is not answered). Shared with the direct link.
  static std::optional<std::string> envelopeAnswer(const std::optional<std::string>& requestId,
                                                   std::vector<EncryptedSessionEnvelope> replies,
                                                   std::exception_ptr refusal);

  // The replies to send back, in order, on the link that brought the message. Never throws.
  std::vector<std::string> handle(const std::optional<Json>& message, Date now) const;
  // The same, handing each reply to `send`: on this thread before returning, except for the
  // envelopes the coordinator answers on its slow-request executor (status reports, project
  // actions, AI prompts), whose replies come from there later. Never throws.
  //
  // With `unlessQuick` (for a thread that must not wait): an envelope is opened here, and its
  // payload handled here only when that never waits (a live terminal's keystrokes); any other
  // is handed to `unlessQuick` before this returns, and its replies come from there.
  void handle(const std::optional<Json>& message, Date now, const Send& send,
              const JobExecutor& unlessQuick = {}) const;

  // The non-empty "requestId" text of a message, found by one scan that keeps none of the
  // message (no whole parse); absent when there is none or the message is not a JSON object.
  static std::optional<std::string> requestIdOf(std::string_view bytes);
  // What senderIn finds in the parsed message, by such a scan (for a message whose keys are not
  // repeated and that nests less than a thousand levels deep); "" when it names none.
  static std::string senderOf(std::string_view bytes);
  // The same scan, telling too whether the sender is a pairing request's phone (the message
  // names no envelope's or hello's sender).
  struct ScannedSender {
    std::string id;
    bool pairingRequest = false;
  };
  static ScannedSender scanSender(std::string_view bytes);
  // The "error" packet refusing a request for being too many (kBusyRefusal).
  static std::string busyRefusal(const std::string& requestId);
  // The admission rule of both links: a request is handled while its link's queue says
  // `handle`; otherwise it is counted in `refused` and, when it has an id and the queue still
  // takes answers (`refuse`), answered with busyRefusal through `sendBusy`; when not, it is
  // counted in `unanswered` too.
  static bool admitRequest(PacedSendQueue::Admission admission,
                           const std::optional<std::string>& requestId,
                           std::atomic<std::uint64_t>& refused,
                           std::atomic<std::uint64_t>& unanswered,
                           const std::function<void(std::string)>& sendBusy);
  // The non-empty "requestId" text of a parsed message; absent when there is none.
  static std::optional<std::string> requestIdIn(const std::optional<Json>& message);
  // The device id a message names as its sender (an envelope's sender, a hello's client, a
  // pairing request's phone), unchecked; "" when it names none. Its requests are admitted, and
  // what proves it (see Send) counted, under it.
  static std::string senderIn(const std::optional<Json>& message);

 private:
  void dispatch(const std::optional<Json>& message, Date now, const Send& send,
                bool deferSlowRequests, const JobExecutor& unlessQuick) const;

  std::shared_ptr<CompanionRequestDispatcher> dispatcher_;
  EnvelopeRefused onRefused_;
};

}  // namespace quillane
