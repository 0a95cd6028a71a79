#include "core/services/live_stream_push_path.h"

#include <exception>
#include <utility>

#include "shared/crypto/e2ee_session_context.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

bool sealAndPushLivePayload(const LiveStreamHubContext& context,
                            const RemoteApplicationPayload& payload, const std::string& sessionId,
                            const std::string& channelId) {
  auto path = context.pushPath.lock();
  if (!path) return false;
  const Date now = context.clock();
  auto session = path->liveSessionContext(sessionId, now);
  if (!session) return false;
  std::vector<EncryptedSessionEnvelope> envelopes;
  try {
    envelopes.push_back(session->sealPayload(payload, channelId, now));
  } catch (const std::exception&) {
    return false;
  }
  return path->pushLiveEnvelopes(std::move(envelopes), sessionId);
}

}  // namespace quillane
