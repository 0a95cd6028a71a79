#include "core/transport/relay_frame_handler.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/coordinator/companion_request_dispatcher.h"
#include "core/security/envelope_allowance.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/records/relay_wire_packet.h"

namespace quillane {
namespace {

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isControlFrame(const Json& message) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  return type != message.end() && type->is_string() &&
         type->get_ref<const std::string&>() == "relay_meta";
}

std::optional<RelayWirePacket> packetIn(const Json& message) {
  try {
    return decodeJson<RelayWirePacket>(message, DateForm::wireMillis);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads the events of a JSON text without keeping it: every value but a string goes to
// `value()`, and the scan ends at a parse error.
class JsonScan : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 protected:
  // Whether to read on.
  virtual bool value() = 0;
};

// Reads events of a JSON text until the top-level object's "requestId" value; keeps nothing
// else.
class RequestIdScan : public JsonScan {
 public:
  std::optional<std::string> found;

  bool string(string_t& text) override {
    if (depth_ == 1 && atRequestId_) {
      if (!text.empty()) found = text;
      return false;  // nothing more is needed
    }
    return value();
  }
  bool start_object(std::size_t) override {
    atRequestId_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    atRequestId_ = depth_ == 1 && name == "requestId";
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object
    atRequestId_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

 private:
  bool value() override {
    if (depth_ == 0) return false;  // not an object
    // Any other value for "requestId" (a number, null...) is no request id.
    if (depth_ == 1 && atRequestId_) return false;
    return true;
  }

  int depth_ = 0;
  bool atRequestId_ = false;
};

// Where a message names its sender, in the order they are read: an envelope's sender, a hello's
// client, a pairing request's phone, a bare envelope's sender.
using SenderPath = std::vector<std::string_view>;
const std::array<SenderPath, 4> kSenderPaths = {
    SenderPath{"envelope", "senderDeviceId"},
    SenderPath{"handshakeHello", "clientDeviceId"},
    SenderPath{"pairingRequest", "clientIdentity", "deviceId"},
    SenderPath{"senderDeviceId"},
};

// The place of a pairing request's phone in kSenderPaths.
constexpr std::size_t kPairingPathRank = 2;

// How deep the sender scan follows a text.
constexpr std::size_t kMaxScannedDepth = 1024;

// Reads the parse events of a JSON text (Boost.JSON's parser, which finds the ends of texts many
// bytes at a time: every message of a flood is scanned so), noting the non-empty texts found at
// kSenderPaths; keeps nothing else, and stops once the first path's text is found, or at the
// first value that shows the text is not an object.
class SenderScan {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;

  std::string found;
  // Whether `found` is a pairing request's phone (no envelope or hello names a sender).
  bool foundInPairingRequest() const { return !found.empty() && foundRank_ == kPairingPathRank; }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) {
    if (!path_.empty() && !path_.back()) return skipInArray();
    path_.emplace_back(std::string());
    key_ = nullptr;
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    if (skipped_ > 0) return leaveSkipped();
    path_.pop_back();
    return true;
  }
  bool on_array_begin(ErrorCode& error) {
    if (path_.empty()) return stop(error);  // not an object
    return skipInArray();
  }
  bool on_array_end(std::size_t, ErrorCode&) { return leaveSkipped(); }
  bool on_key_part(View part, std::size_t, ErrorCode&) {
    keyPart(part);
    return true;
  }
  bool on_key(View last, std::size_t, ErrorCode&) {
    keyPart(last);
    key_ = nullptr;
    return true;
  }
  bool on_string_part(View part, std::size_t, ErrorCode& error) {
    if (path_.empty()) return stop(error);
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(View last, std::size_t, ErrorCode& error) {
    if (path_.empty()) return stop(error);  // a bare value is not an object
    text_.append(last.data(), last.size());
    const bool goOn = string(text_);
    text_.clear();
    return goOn ? true : stop(error);
  }
  bool on_number_part(View, ErrorCode& error) { return value(error); }
  bool on_int64(std::int64_t, View, ErrorCode& error) { return value(error); }
  bool on_uint64(std::uint64_t, View, ErrorCode& error) { return value(error); }
  bool on_double(double, View, ErrorCode& error) { return value(error); }
  bool on_bool(bool, ErrorCode& error) { return value(error); }
  bool on_null(ErrorCode& error) { return value(error); }
  bool on_comment_part(View, ErrorCode&) { return false; }
  bool on_comment(View, ErrorCode&) { return false; }

 private:
  // Ends the scan: Boost.JSON stops at a handler's false with an error of the handler's.
  static bool stop(ErrorCode& error) {
    error = boost::json::error::extra_data;
    return false;
  }
  bool value(ErrorCode& error) { return path_.empty() ? stop(error) : true; }
  void keyPart(View part) {
    if (skipped_ > 0 || path_.empty()) return;
    if (!key_) {
      key_ = &*path_.back();
      key_->clear();
    }
    key_->append(part.data(), part.size());
  }
  // A text value at the current path; false once the first path's text is found.
  bool string(const std::string& text) {
    if (text.empty() || skipped_ > 0) return true;
    for (std::size_t rank = 0; rank < foundRank_ && rank < kSenderPaths.size(); ++rank) {
      const SenderPath& path = kSenderPaths[rank];
      if (path.size() != path_.size()) continue;
      bool same = true;
      for (std::size_t i = 0; same && i < path.size(); ++i) same = path_[i] && *path_[i] == path[i];
      if (!same) continue;
      found = text;
      foundRank_ = rank;
      break;
    }
    return foundRank_ != 0;
  }
  // Nothing inside an array is a sender: its depth is counted, its keys not kept.
  bool skipInArray() {
    if (skipped_++ == 0) path_.emplace_back(std::nullopt);
    return true;
  }
  bool leaveSkipped() {
    if (--skipped_ == 0) path_.pop_back();
    return true;
  }

  // The key of each object the scan is in; none for the array being skipped.
  std::vector<std::optional<std::string>> path_;
  // The key being read, in `path_`.
  std::string* key_ = nullptr;
  std::string text_;
  std::size_t skipped_ = 0;
  std::size_t foundRank_ = kSenderPaths.size();
};

}  // namespace

std::string RelayFrameHandler::senderOf(std::string_view bytes) {
  return std::move(scanSender(bytes).id);
}

RelayFrameHandler::ScannedSender RelayFrameHandler::scanSender(std::string_view bytes) {
  // Deeper than any record nests; a text nested deeper names no sender past that point (the scan
  // keeps a small stack whatever the depth).
  boost::json::parse_options options;
  options.max_depth = kMaxScannedDepth;
  boost::json::basic_parser<SenderScan> parser(options);
  boost::json::error_code error;
  parser.write_some(false, bytes.data(), bytes.size(), error);
  auto& scan = parser.handler();
  const bool pairingRequest = scan.foundInPairingRequest();
  return {.id = std::move(scan.found), .pairingRequest = pairingRequest};
}

std::optional<std::string> RelayFrameHandler::requestIdOf(std::string_view bytes) {
  RequestIdScan scan;
  try {
    Json::sax_parse(bytes.begin(), bytes.end(), &scan);
  } catch (...) {
  }
  return scan.found;
}

std::string RelayFrameHandler::busyRefusal(const std::string& requestId) {
  const RelayWirePacket refusal{.kind = std::string(RelayWirePacket::kindError),
                                .requestId = requestId,
                                .errorMessage = std::string(kBusyRefusal)};
  return encodeJsonText(refusal, DateForm::wireMillis);
}

bool RelayFrameHandler::admitRequest(PacedSendQueue::Admission admission,
                                     const std::optional<std::string>& requestId,
                                     std::atomic<std::uint64_t>& refused,
                                     std::atomic<std::uint64_t>& unanswered,
                                     const std::function<void(std::string)>& sendBusy) {
  if (admission == PacedSendQueue::Admission::handle) return true;
  ++refused;
  if (admission == PacedSendQueue::Admission::refuse && requestId) {
    sendBusy(busyRefusal(*requestId));
  } else {
    ++unanswered;
  }
  return false;
}

std::optional<std::string> RelayFrameHandler::requestIdIn(const std::optional<Json>& message) {
  if (!message || !message->is_object()) return std::nullopt;
  auto requestId = message->find("requestId");
  if (requestId == message->end() || !requestId->is_string()) return std::nullopt;
  const auto& text = requestId->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::string RelayFrameHandler::senderIn(const std::optional<Json>& message) {
  if (!message || !message->is_object()) return {};
  // The text at the end of `path`, if every step is there.
  auto textAt = [&](const SenderPath& path) -> std::string {
    const Json* at = &*message;
    for (std::string_view key : path) {
      if (!at->is_object()) return {};
      auto next = at->find(key);
      if (next == at->end()) return {};
      at = &*next;
    }
    return at->is_string() ? at->get<std::string>() : std::string();
  };
  for (const SenderPath& path : kSenderPaths) {
    if (auto sender = textAt(path); !sender.empty()) return sender;
  }
  return {};
}

std::optional<std::string> RelayFrameHandler::errorAnswer(
    const std::optional<std::string>& requestId, std::exception_ptr error) {
  if (!requestId || requestId->empty()) return std::nullopt;
  // A flood of envelopes that prove no sender is refused without answers.
  try {
    std::rethrow_exception(error);
  } catch (const EnvelopeFloodError&) {
    return std::nullopt;
  } catch (...) {
  }
  RelayWirePacket failure{.kind = std::string(RelayWirePacket::kindError),
                          .requestId = requestId,
                          .errorMessage = errorText(std::move(error))};
  try {
    return encodeJsonText(failure, DateForm::wireMillis);
  } catch (...) {
    return std::nullopt;
  }
}

RelayFrameHandler::RelayFrameHandler(std::shared_ptr<CompanionRequestDispatcher> dispatcher,
                                     EnvelopeRefused onRefused)
    : dispatcher_(std::move(dispatcher)), onRefused_(std::move(onRefused)) {
  if (!dispatcher_) throw std::invalid_argument("the relay frames need a coordinator");
}

bool RelayFrameHandler::provesNoSender(const std::exception_ptr& refusal) {
  if (!refusal) return false;
  try {
    std::rethrow_exception(refusal);
  } catch (const EnvelopeFloodError&) {
    return true;
  } catch (const QuillaneCryptoError&) {
    // Opening's refusals; sealing's (a session ended under way) are rare enough to count too.
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<Json> RelayFrameHandler::parse(std::string_view bytes) {
  try {
    return parseJsonText(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool RelayFrameHandler::isStreamFrame(const std::optional<Json>& message) {
  if (!message || !message->is_object()) return false;
  auto kind = message->find("kind");
  auto requestId = message->find("requestId");
  // Read as the routing peek reads it: "kind" and "requestId" are absent, null or text.
  if (kind == message->end() || !kind->is_string()) return false;
  if (requestId != message->end() && !requestId->is_null() && !requestId->is_string()) {
    return false;
  }
  const bool withoutId = requestId == message->end() || requestId->is_null() ||
                         requestId->get_ref<const std::string&>().empty();
  return kind->get_ref<const std::string&>() == RelayWirePacket::kindEnvelope && withoutId;
}

std::optional<std::string> RelayFrameHandler::envelopeAnswer(
    const std::optional<std::string>& requestId, std::vector<EncryptedSessionEnvelope> replies,
    std::exception_ptr refusal) {
  if (refusal) return errorAnswer(requestId, std::move(refusal));
  const bool hasRequestId = requestId && !requestId->empty();
  if (!hasRequestId && replies.empty()) return std::nullopt;
  RelayWirePacket answer{.kind = std::string(RelayWirePacket::kindEnvelopeBatch),
                         .requestId = requestId,
                         .envelopes = std::move(replies)};
  try {
    return encodeJsonText(answer, DateForm::wireMillis);
  } catch (...) {
    return errorAnswer(requestId, std::current_exception());
  }
}

std::vector<std::string> RelayFrameHandler::handle(const std::optional<Json>& message,
                                                   Date now) const {
  std::vector<std::string> texts;
  dispatch(message, now, [&texts](std::string text, bool) { texts.push_back(std::move(text)); },
           false, {});
  return texts;
}

void RelayFrameHandler::handle(const std::optional<Json>& message, Date now, const Send& send,
                               const JobExecutor& unlessQuick) const {
  dispatch(message, now, send, true, unlessQuick);
}

void RelayFrameHandler::dispatch(const std::optional<Json>& message, Date now, const Send& send,
                                 bool deferSlowRequests, const JobExecutor& unlessQuick) const {
  if (!message || isControlFrame(*message)) return;
  auto& dispatcher = *dispatcher_;
  auto answerEnvelope = [&](const EncryptedSessionEnvelope& envelope,
                            CompanionRequestDispatcher::EnvelopeRepliesHandler done) {
    if (onRefused_) {
      done = [done = std::move(done), onRefused = onRefused_, sender = envelope.senderDeviceId](
                 std::vector<EncryptedSessionEnvelope> replies, std::exception_ptr refusal) {
        if (refusal) onRefused(sender, refusal);
        done(std::move(replies), std::move(refusal));
      };
    }
    if (deferSlowRequests) {
      return dispatcher.handleEncryptedEnvelopeAsync(envelope, true, false, now, std::move(done),
                                                     unlessQuick);
    }
    std::vector<EncryptedSessionEnvelope> replies;
    std::exception_ptr refusal;
    try {
      replies = dispatcher.handleEncryptedEnvelope(envelope, true, false, now);
    } catch (...) {
      refusal = std::current_exception();
    }
    done(std::move(replies), refusal);
  };

  if (auto packet = packetIn(*message)) {
    const auto& kind = packet->kind;
    const bool handled = (kind == RelayWirePacket::kindPairingRequest && packet->pairingRequest) ||
                         (kind == RelayWirePacket::kindHandshakeHello && packet->handshakeHello) ||
                         (kind == RelayWirePacket::kindEnvelope && packet->envelope);
    if (handled) {
      const auto requestId = packet->requestId;
      if (kind == RelayWirePacket::kindEnvelope) {
        answerEnvelope(*packet->envelope,
                       [requestId, send](std::vector<EncryptedSessionEnvelope> replies,
                                         std::exception_ptr refusal) {
                         const bool refused = refusal != nullptr;
                         if (auto text = envelopeAnswer(requestId, std::move(replies), refusal)) {
                           send(std::move(*text), refused);
                         }
                       });
        return;
      }
      try {
        RelayWirePacket answer{.requestId = requestId};
        if (kind == RelayWirePacket::kindPairingRequest) {
          answer.kind = RelayWirePacket::kindPairingResponse;
          answer.pairingResponse = dispatcher.handlePairingRequest(*packet->pairingRequest, now);
        } else {
          answer.kind = RelayWirePacket::kindHandshakeAccept;
          answer.handshakeAccept = dispatcher.handleSessionHandshake(*packet->handshakeHello,
                                                                     kSessionLifetimeSeconds, now);
        }
        send(encodeJsonText(answer, DateForm::wireMillis), false);
      } catch (...) {
        if (auto text = errorAnswer(requestId, std::current_exception())) {
          send(std::move(*text), true);
        }
      }
      return;
    }
  }

  // A whole message that is one envelope, answered with bare envelopes.
  EncryptedSessionEnvelope envelope;
  try {
    envelope = decodeJson<EncryptedSessionEnvelope>(*message, DateForm::wireMillis);
  } catch (...) {
    dispatcher.chargeUndecodableEnvelope(
        CompanionRequestDispatcher::claimedSenderDeviceId(*message), now);
    return;
  }
  answerEnvelope(envelope,
                 [send](std::vector<EncryptedSessionEnvelope> replies, std::exception_ptr refusal) {
                   if (refusal) return;
                   for (const auto& reply : replies) {
                     try {
                       send(encodeJsonText(reply, DateForm::wireMillis), false);
                     } catch (...) {
                       // A reply that cannot be written is left out; the others still go.
                     }
                   }
                 });
}

}  // namespace quillane
