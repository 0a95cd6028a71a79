#include "core/coordinator/live_push_router.h"

#include <utility>

#include "core/coordinator/encrypted_session_table.h"
#include "core/services/lan_phone_connector.h"
#include "core/services/outbound_relay_connector.h"
#include "core/time/time_source.h"
#include "core/transport/stream_share_key.h"
#include "shared/crypto/e2ee_session_context.h"

namespace quillane {

LivePushRouter::LivePushRouter(std::shared_ptr<const EncryptedSessionTable> sessions,
                               std::shared_ptr<TimeSource> timeSource)
    : sessions_(std::move(sessions)),
      timeSource_(timeSource ? std::move(timeSource) : TimeSource::system()) {}

LiveStreamHubContext LivePushRouter::hubContext(std::shared_ptr<SanitizedAuditLogger> auditLogger) {
  return LiveStreamHubContext{
      .pushPath = weak_from_this(),
      .auditLogger = std::move(auditLogger),
      .timeSource = timeSource_,
  };
}

void LivePushRouter::setOutboundRelayConnector(std::weak_ptr<OutboundRelayConnector> connector) {
  outboundRelayConnector_.store(std::move(connector));
}

void LivePushRouter::setLANPhoneConnector(std::weak_ptr<LANPhoneConnector> connector) {
  lanPhoneConnector_.store(std::move(connector));
}

std::shared_ptr<OutboundRelayConnector> LivePushRouter::outboundRelayConnector() const {
  return outboundRelayConnector_.load().lock();
}

std::shared_ptr<LANPhoneConnector> LivePushRouter::lanPhoneConnector() const {
  return lanPhoneConnector_.load().lock();
}

std::shared_ptr<E2EESessionContext> LivePushRouter::liveSessionContext(const std::string& sessionId,
                                                                       Date now) const {
  return sessions_->liveSession(sessionId, now);
}

std::shared_ptr<E2EESessionContext> LivePushRouter::liveSessionNow(
    const std::string& sessionId) const {
  return sessions_->liveSession(sessionId, timeSource_->now());
}

bool LivePushRouter::pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                                       const std::string& sessionId, LivePush push) {
  if (auto session = liveSessionNow(sessionId)) {
    const std::string& phone = session->remoteIdentity().deviceId;
    push.stream = streamShareKey(phone, push.stream);
    if (auto lan = lanPhoneConnector()) {
      switch (lan->pushToPhone(envelopes, phone, push)) {
        case LANPhoneConnector::PushOutcome::taken:
          return true;
        case LANPhoneConnector::PushOutcome::noRoom:
          // Refused as a full relay would refuse it: over the relay it would overtake what
          // waits on the link. The stream drops it and goes on with a keyframe on whichever
          // path it then uses.
          return false;
        case LANPhoneConnector::PushOutcome::notTaken:
          break;
      }
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->pushEnvelopes(std::move(envelopes), std::move(push)) : false;
}

bool LivePushRouter::hasPushRoomOrWait(const std::string& sessionId, const std::string& stream,
                                       std::function<void()> resume) {
  std::string share = stream;
  if (auto session = liveSessionNow(sessionId)) {
    const std::string& phone = session->remoteIdentity().deviceId;
    share = streamShareKey(phone, stream);
    if (auto lan = lanPhoneConnector(); lan && lan->isConnected(phone)) {
      return lan->hasSendRoomOrWait(phone, share, std::move(resume));
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->hasSendRoomOrWait(share, std::move(resume)) : true;
}

void LivePushRouter::phoneAcknowledged(const std::string& sessionId, const std::string& stream,
                                       std::uint64_t sequence) {
  auto session = liveSessionNow(sessionId);
  auto relay = outboundRelayConnector();
  if (!session || !relay) return;
  relay->phoneAcknowledged(streamShareKey(session->remoteIdentity().deviceId, stream), sequence);
}

bool LivePushRouter::hasLivePushPath(const std::string& sessionId) {
  if (auto session = liveSessionNow(sessionId)) {
    if (auto lan = lanPhoneConnector();
        lan && lan->isConnected(session->remoteIdentity().deviceId)) {
      return true;
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->isConnected() : false;
}

}  // namespace quillane
