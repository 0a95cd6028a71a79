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

std::string liveStreamKey(std::string_view sessionId, LiveStreamKind kind, std::string_view id) {
  std::string_view word = "other";
  switch (kind) {
    case LiveStreamKind::terminal:
      word = "terminal";
      break;
    case LiveStreamKind::video:
      word = "video";
      break;
    case LiveStreamKind::audio:
      word = "audio";
      break;
    case LiveStreamKind::other:
      break;
  }
  std::string key;
  key.reserve(sessionId.size() + word.size() + id.size() + 2);
  key.append(sessionId).append("|").append(word).append("|").append(id);
  return key;
}

std::string liveStreamKey(std::string_view sessionId, const RemoteApplicationPayload& payload) {
  if (payload.terminalStream) {
    return liveStreamKey(sessionId, LiveStreamKind::terminal,
                         payload.terminalStream->tmuxSessionName);
  }
  if (payload.desktopStream) {
    return liveStreamKey(sessionId, LiveStreamKind::video, payload.desktopStream->streamId);
  }
  if (payload.audioStream) {
    return liveStreamKey(sessionId, LiveStreamKind::audio, payload.audioStream->streamId);
  }
  return liveStreamKey(sessionId, LiveStreamKind::other, "");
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
  std::optional<std::uint64_t> acknowledgedAs;
  if (payload.desktopStream) acknowledgedAs = payload.desktopStream->frameSequence;
  if (path->pushLiveEnvelopes(std::move(envelopes), sessionId,
                              LivePush{.pacing = pacing,
                                       .stream = liveStreamKey(sessionId, payload),
                                       .acknowledgedAs = acknowledgedAs})) {
    return LivePushResult::sent;
  }
  // Refused with a path still up: its send queue was full (a path that went away is no path).
  return path->hasLivePushPath(sessionId) ? LivePushResult::noRoom : LivePushResult::failed;
}

void reportLiveAcknowledgement(const LiveStreamHubContext& context, const std::string& sessionId,
                               const std::string& stream, std::uint64_t sequence) {
  if (auto path = context.pushPath.lock()) path->phoneAcknowledged(sessionId, stream, sequence);
}

bool waitForLivePushRoom(const LiveStreamHubContext& context, const std::string& sessionId,
                         const std::string& stream, std::function<void()> resume) {
  auto path = context.pushPath.lock();
  if (!path) return true;
  return path->hasPushRoomOrWait(sessionId, stream, std::move(resume));
}

}  // namespace quillane
