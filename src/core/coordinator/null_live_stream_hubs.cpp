#include "core/coordinator/null_live_stream_hubs.h"

#include "core/services/tmux_pty_controller.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

// Stream ids are cut to this many characters wherever a stream is named.

// Whether a stream of the session could reach the phone, were there one.
bool hasPath(const LiveStreamHubContext& context,
             const std::shared_ptr<E2EESessionContext>& session) {
  auto path = context.pushPath.lock();
  return session && path && path->hasLivePushPath(session->sessionId());
}

}  // namespace

RemoteApplicationPayload NullLiveTerminalHub::openLiveTerminalStream(
    const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string&, const std::string&, bool) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::terminalStreamOpen};
  reply.terminalStream = TerminalStreamFrame{
      .tmuxSessionName = TmuxPTYController::sanitizeSessionName(frame.tmuxSessionName),
      .ended = true,
      .notice = std::string(hasPath(context_, session) ? kUnavailableNotice : kNoPushPathNotice),
  };
  return reply;
}

RemoteApplicationPayload NullLiveDesktopHub::openLiveDesktopStream(
    const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string&, const std::string&, const CapabilityAuthorizationPolicy&) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopStreamOpen};
  reply.desktopStream = DesktopStreamFrame{
      .streamId = phoneStreamId(frame.streamId),
      .ended = true,
      .notice = std::string(hasPath(context_, session) ? kUnavailableNotice : kNoPushPathNotice),
      .videoSource = frame.videoSource.value_or(LiveVideoSourceKind::screen),
  };
  return reply;
}

RemoteApplicationPayload NullLiveAudioHub::openLiveAudioStream(
    const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string&, const std::string&, const CapabilityAuthorizationPolicy&) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::audioStreamOpen};
  reply.audioStream = AudioStreamFrame{
      .streamId = phoneStreamId(frame.streamId),
      .listen = frame.listen.value_or(false),
      .talk = frame.talk.value_or(false),
      .ended = true,
      .notice = std::string(hasPath(context_, session) ? kUnavailableNotice : kNoPathNotice),
  };
  return reply;
}

}  // namespace quillane
