#include "core/services/live_stream_push_path.h"

#include <exception>
#include <utility>

#include "shared/crypto/e2ee_session_context.h"
#include "shared/records/remote_application_payload.h"
#include "shared/text/unicode_text.h"

namespace quillane {

std::string phoneStreamId(std::string_view id) {
  return firstGraphemeClusters(id, kStreamIdCharacters);
}

LivePushResult sealAndPushLivePayload(const LiveStreamHubContext& context,
                                      const RemoteApplicationPayload& payload,
                                      const std::string& sessionId, const std::string& channelId,
                                      PushPacing pacing) {
  auto path = context.pushPath.lock();
  if (!path) return LivePushResult::failed;
  const Date now = context.timeSource->now();
  auto session = path->liveSessionContext(sessionId, now);
  if (!session) return LivePushResult::failed;
  std::vector<EncryptedSessionEnvelope> envelopes;
  try {
    envelopes.push_back(session->sealPayload(payload, channelId, now));
  } catch (const std::exception&) {
    return LivePushResult::failed;
  }
  if (path->pushLiveEnvelopes(std::move(envelopes), sessionId, pacing)) {
    return LivePushResult::sent;
  }
  // Refused with a path still up: its send queue was full (a path that went away is no path).
  return path->hasLivePushPath(sessionId) ? LivePushResult::noRoom : LivePushResult::failed;
}

bool waitForLivePushRoom(const LiveStreamHubContext& context, const std::string& sessionId,
                         std::function<void()> resume) {
  auto path = context.pushPath.lock();
  if (!path) return true;
  return path->hasPushRoomOrWait(sessionId, std::move(resume));
}

}  // namespace quillane
