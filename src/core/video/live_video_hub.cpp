#include "core/video/live_video_hub.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "core/desktop/wayland_session_error.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/partly_typed_error.h"
#include "core/services/typing_stopped_error.h"
#include "core/video/live_desktop_stream.h"
#include "platform/desktop_session_probe.h"
#include "platform/large_buffer_allocation.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/media/h264_stream_encoder.h"
#include "shared/media/pipelined_video_encoder.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/large_buffer_pool.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr std::string_view kCameraOffNotice =
    "The camera is turned off for the phone on the Mac. Run: quillane-remote-companion "
    "capabilities --enable-camera";
constexpr std::string_view kScreenOffNotice =
    "Screen sharing is turned off on the Mac. Run: quillane-remote-companion capabilities "
    "--enable-desktop-capture";
constexpr std::string_view kLockedNotice =
    "The Mac is locked. Unlock it at the Mac first; remote unlocking is never allowed.";
constexpr std::string_view kNotAllowedNotice =
    "The Mac has not allowed Screen Recording for the companion yet. Allow it in System Settings "
    "→ Privacy & Security → Screen Recording, then try again.";
constexpr std::string_view kBusyNotice =
    "Another phone is already watching this Mac. Close it there and try again.";
constexpr std::string_view kInputOffNotice =
    "Mouse and keyboard control is off on the Mac. Run: quillane-remote-companion capabilities "
    "--enable-desktop-input";
constexpr std::string_view kInputLockedNotice =
    "The Mac is locked; input is refused until it is unlocked at the Mac.";
constexpr std::string_view kStreamNotOpen = "stream not open";
constexpr std::string_view kInputBusyNotice =
    "Input dropped: the Mac is still applying earlier input. Send it again in a moment.";

constexpr std::string_view kReasonReplaced = "replaced by a new stream";
constexpr std::string_view kReasonStartFailed = "start failed";
constexpr std::string_view kReasonCameraOff = "the camera was turned off on the Mac";
constexpr std::string_view kReasonLocked = "the Mac was locked";
constexpr std::string_view kReasonScreenOff = "screen sharing was turned off on the Mac";

std::string_view kindWord(LiveVideoSourceKind kind) {
  return kind == LiveVideoSourceKind::camera ? "camera" : "screen";
}

RemoteApplicationPayload openReply(DesktopStreamFrame frame) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopStreamOpen};
  reply.desktopStream = std::move(frame);
  return reply;
}

RemoteApplicationPayload refusal(const std::string& streamId, std::string notice,
                                 LiveVideoSourceKind kind) {
  return openReply(DesktopStreamFrame{
      .streamId = streamId, .ended = true, .notice = std::move(notice), .videoSource = kind});
}

// What the stream's start task leaves for the waiting opener.
struct StartBox {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::optional<DesktopVideoGeometry> geometry;
  std::optional<std::string> error;
};

}  // namespace

LiveVideoHub::LiveVideoHub(LiveStreamHubContext context, Pieces pieces)
    : context_(std::move(context)), pieces_(std::move(pieces)) {}

void LiveVideoHub::audit(LiveVideoSourceKind kind, const std::string& deviceId,
                         std::string_view outcome, const std::string& summary) {
  if (!context_.auditLogger) return;
  context_.auditLogger->record(kind == LiveVideoSourceKind::camera ? "LIVE_CAMERA" : "LIVE_DESKTOP",
                               deviceId, outcome, summary, context_.timeSource->now());
}

bool LiveVideoHub::consoleLocked() const {
  return !pieces_.inputController || pieces_.inputController->isMacSessionScreenLocked();
}

RemoteApplicationPayload LiveVideoHub::openLiveDesktopStream(
    const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId,
    const CapabilityAuthorizationPolicy& capabilities) {
  const std::string streamId = phoneStreamId(frame.streamId);
  const LiveVideoSourceKind kind = frame.videoSource.value_or(LiveVideoSourceKind::screen);
  const bool camera = kind == LiveVideoSourceKind::camera;

  if (camera && !capabilities.allowsCamera()) {
    audit(kind, deviceId, "REFUSED_POLICY", "Live camera refused: camera capability is off");
    return refusal(streamId, std::string(kCameraOffNotice), kind);
  }
  if (!camera && !capabilities.desktopCaptureAuthorized) {
    audit(kind, deviceId, "REFUSED_POLICY", "Live desktop refused: capture capability is off");
    return refusal(streamId, std::string(kScreenOffNotice), kind);
  }
  if (consoleLocked()) return refusal(streamId, std::string(kLockedNotice), kind);
  if (!camera && pieces_.desktopSession && pieces_.desktopSession->unserved()) {
    return refusal(streamId, std::string(WaylandSessionError::kNotice), kind);
  }
  auto path = context_.pushPath.lock();
  if (!session || !path || !path->hasLivePushPath(session->sessionId())) {
    return refusal(streamId, std::string(kNoPushPathNotice), kind);
  }
  const auto& factory =
      camera ? pieces_.cameraVideoSourceFactory : pieces_.desktopVideoSourceFactory;
  std::shared_ptr<DesktopVideoSource> source = factory ? factory() : nullptr;
  if (!source) {
    return refusal(streamId,
                   std::string("Could not start ") + (camera ? "the camera" : "screen capture") +
                       ": no video source on this computer",
                   kind);
  }
  if (!camera) {
    if (auto refused = source->ownerRefusal()) {
      audit(kind, deviceId, "REFUSED_NOT_GRANTED",
            "Live desktop refused: the owner did not grant the desktop's permission");
      return refusal(streamId, std::move(*refused), kind);
    }
  }
  if (!camera && !source->captureAllowed()) {
    return refusal(streamId, std::string(kNotAllowedNotice), kind);
  }

  const std::string sessionId = session->sessionId();
  closeLiveDesktopStreams({sessionId}, std::string(kReasonReplaced));

  const DesktopStreamQualityPreset preset =
      frame.qualityPreset.value_or(DesktopStreamQualityPreset::balancedWifi);
  std::shared_ptr<LiveDesktopStream> stream;
  {
    std::lock_guard guard(lock_);
    if (streams_.size() >= kMaxStreams) return refusal(streamId, std::string(kBusyNotice), kind);
    LiveDesktopStream::Environment environment{
        .timeSource = context_.timeSource,
        .encoderFactory = pieces_.encoderFactory
                              ? pieces_.encoderFactory
                              : PipelinedVideoEncoder::over(H264StreamEncoder::factory()),
        .timerExecutor = pieces_.timerExecutor};
    stream = std::make_shared<LiveDesktopStream>(streamId, std::move(source), preset,
                                                 camera ? std::nullopt : frame.displayID,
                                                 frame.maxPixelWidth, kind, std::move(environment));
    std::weak_ptr<LiveVideoHub> weakHub = weak_from_this();
    stream->push = [weakHub, sessionId, channelId](DesktopStreamFrame&& out, PushPacing pacing) {
      auto hub = weakHub.lock();
      return hub ? hub->pushLiveDesktopFrame(std::move(out), sessionId, channelId, pacing)
                 : LivePushResult::failed;
    };
    stream->waitForRoom = [weakHub, sessionId,
                           pushed = liveStreamKey(sessionId, LiveStreamKind::video, streamId)](
                              std::function<void()> resume) {
      auto hub = weakHub.lock();
      return !hub || waitForLivePushRoom(hub->context_, sessionId, pushed, std::move(resume));
    };
    std::weak_ptr<LiveDesktopStream> weakStream = stream;
    stream->setOnEnded([weakHub, weakStream, sessionId, streamId, channelId, deviceId,
                        kind](const std::string& reason) {
      if (auto hub = weakHub.lock()) {
        hub->streamEnded(weakStream, sessionId, streamId, channelId, deviceId, kind, reason);
      }
    });
    streams_[sessionId] = stream;
  }

  // The start runs on a thread of its own; the opener waits for it at most the start timeout.
  auto box = std::make_shared<StartBox>();
  std::thread([stream, box] {
    std::optional<DesktopVideoGeometry> geometry;
    std::optional<std::string> error;
    try {
      geometry = stream->start();
    } catch (const std::exception& failure) {
      error = failure.what();
    } catch (...) {
      error = "unknown error";
    }
    std::lock_guard guard(box->lock);
    box->geometry = geometry;
    box->error = error;
    box->finished = true;
    box->done.notify_all();
  }).detach();

  std::optional<DesktopVideoGeometry> geometry;
  std::optional<std::string> error;
  {
    std::unique_lock guard(box->lock);
    box->done.wait_for(guard, pieces_.startTimeout, [&] { return box->finished; });
    geometry = box->geometry;
    error = box->error;
  }
  if (!geometry) {
    {
      std::lock_guard guard(lock_);
      auto found = streams_.find(sessionId);
      if (found != streams_.end() && found->second == stream) streams_.erase(found);
    }
    stream->clearOnEnded();
    stream->close(std::string(kReasonStartFailed));
    return refusal(streamId,
                   std::string("Could not start ") + (camera ? "the camera" : "screen capture") +
                       ": " + error.value_or("timed out"),
                   kind);
  }

  audit(kind, deviceId, "OPENED",
        "Live " + std::string(kindWord(kind)) + " H.264 " + std::to_string(geometry->pixelWidth) +
            "x" + std::to_string(geometry->pixelHeight) + " @" + std::to_string(videoFPS(preset)) +
            "fps display=" + std::to_string(geometry->displayID));
  return openReply(DesktopStreamFrame{.streamId = streamId,
                                      .displayID = geometry->displayID,
                                      .width = geometry->pixelWidth,
                                      .height = geometry->pixelHeight,
                                      .sourceWidthPoints = geometry->sourceWidthPoints,
                                      .sourceHeightPoints = geometry->sourceHeightPoints,
                                      .bitrate = videoBitrate(preset),
                                      .qualityPreset = preset,
                                      .videoSource = kind});
}

void LiveVideoHub::handleLiveDesktopClientFrame(const DesktopStreamFrame& frame,
                                                const std::string& sessionId,
                                                const std::string& channelId,
                                                const std::string& deviceId,
                                                const CapabilityAuthorizationPolicy& capabilities,
                                                bool dryRunInput, const InputTurn& inputTurn) {
  const std::string streamId = phoneStreamId(frame.streamId);
  std::shared_ptr<LiveDesktopStream> stream;
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found != streams_.end() && found->second->streamId() == streamId) stream = found->second;
  }
  if (!stream) {
    pushLiveDesktopFrame(
        DesktopStreamFrame{
            .streamId = frame.streamId, .ended = true, .notice = std::string(kStreamNotOpen)},
        sessionId, channelId);
    return;
  }
  if (stream->kind() == LiveVideoSourceKind::camera) {
    if (!capabilities.allowsCamera()) {
      closeLiveDesktopStreams({sessionId}, std::string(kReasonCameraOff));
      return;
    }
    if (consoleLocked()) {
      closeLiveDesktopStreams({sessionId}, std::string(kReasonLocked));
      return;
    }
  } else if (!capabilities.desktopCaptureAuthorized) {
    closeLiveDesktopStreams({sessionId}, std::string(kReasonScreenOff));
    return;
  }
  stream->heardFromPhone();
  if (frame.ackSequence) {
    stream->phoneAcknowledged(*frame.ackSequence);
    reportLiveAcknowledgement(context_, sessionId,
                              liveStreamKey(sessionId, LiveStreamKind::video, streamId),
                              *frame.ackSequence);
  }
  if (frame.requestKeyframe.value_or(false)) stream->requestKeyframe();
  if (stream->kind() != LiveVideoSourceKind::screen || !frame.input || frame.input->empty()) {
    return;
  }
  // Only the first events of a frame are taken; they are applied in their place among the
  // phone's input, while the stream is still the session's.
  std::vector<DesktopInputEventCommand> events(
      frame.input->begin(),
      frame.input->begin() + std::min(frame.input->size(), kMaxInputEventsPerFrame));
  const std::size_t count = events.size();
  auto apply = [weakHub = weak_from_this(), weakStream = std::weak_ptr(stream),
                events = std::move(events), sessionId, channelId, deviceId, capabilities,
                dryRunInput](std::stop_token revoked) {
    auto hub = weakHub.lock();
    auto stream = weakStream.lock();
    if (!hub || !stream || hub->streamOf(sessionId) != stream) return;
    hub->applyInput(stream, events, sessionId, channelId, deviceId, capabilities, dryRunInput,
                    std::move(revoked));
  };
  if (!inputTurn) {
    apply({});
  } else if (!inputTurn(count, std::move(apply))) {
    pushLiveDesktopFrame(
        DesktopStreamFrame{.streamId = stream->streamId(), .notice = std::string(kInputBusyNotice)},
        sessionId, channelId);
  }
}

void LiveVideoHub::applyInput(const std::shared_ptr<LiveDesktopStream>& stream,
                              const std::vector<DesktopInputEventCommand>& events,
                              const std::string& sessionId, const std::string& channelId,
                              const std::string& deviceId,
                              const CapabilityAuthorizationPolicy& capabilities, bool dryRunInput,
                              std::stop_token revoked) {
  // A stream that ends meanwhile, or a phone revoked, applies nothing more.
  std::stop_source stop;
  const std::stop_callback streamEnded(stream->inputStop(), [&stop] { stop.request_stop(); });
  const std::stop_callback phoneRevoked(std::move(revoked), [&stop] { stop.request_stop(); });
  const std::stop_token ended = stop.get_token();
  for (std::size_t i = 0; i < events.size() && !ended.stop_requested(); ++i) {
    std::string notice;
    try {
      if (!pieces_.inputController) {
        throw SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused);
      }
      SanitizedAuditLogger* logger = context_.auditLogger.get();
      if (!logger) return;
      pieces_.inputController->executeInputCommand(events[i], capabilities, deviceId, *logger,
                                                   dryRunInput, ended);
      continue;
    } catch (const TypingStoppedError&) {
      return;
    } catch (const PartlyTypedError& error) {
      notice = error.what();
    } catch (const SecurityPolicyError& error) {
      if (error.errorCase() == SecurityPolicyError::Case::desktopInputDisabledByPolicy) {
        notice = kInputOffNotice;
      } else if (error.errorCase() == SecurityPolicyError::Case::macScreenLockedRefused) {
        notice = kInputLockedNotice;
      } else {
        notice = "Input refused: " + error.errorDescription();
      }
    } catch (const std::exception& error) {
      notice = std::string("Input refused: ") + error.what();
    }
    pushLiveDesktopFrame(DesktopStreamFrame{.streamId = stream->streamId(), .notice = notice},
                         sessionId, channelId);
    return;
  }
}

LivePushResult LiveVideoHub::pushLiveDesktopFrame(DesktopStreamFrame frame,
                                                  const std::string& sessionId,
                                                  const std::string& channelId, PushPacing pacing) {
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::desktopStreamData};
  payload.desktopStream = std::move(frame);
  const LivePushResult result =
      sealAndPushLivePayload(context_, payload, sessionId, channelId, pacing);
  // The sample's text is sealed: it serves the next frame.
  if (payload.desktopStream->sampleBase64) {
    sharedLargeTextPool().giveBack(std::move(*payload.desktopStream->sampleBase64));
  }
  return result;
}

void LiveVideoHub::streamEnded(const std::weak_ptr<LiveDesktopStream>& weakStream,
                               const std::string& sessionId, const std::string& streamId,
                               const std::string& channelId, const std::string& deviceId,
                               LiveVideoSourceKind kind, const std::string& reason) {
  auto stream = weakStream.lock();
  if (stream) {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found != streams_.end() && found->second == stream) streams_.erase(found);
  }
  pushLiveDesktopFrame(DesktopStreamFrame{.streamId = streamId, .ended = true, .notice = reason},
                       sessionId, channelId);
  const int dropped = stream ? stream->flowState().droppedFrames : 0;
  audit(kind, deviceId, "CLOSED",
        "Live " + std::string(kindWord(kind)) + " stream ended: " + reason + " (dropped " +
            std::to_string(dropped) + " frames)");
  // The stream's pictures, encoder and threads are gone: what they and its messages held goes
  // back to the system.
  releaseSharedLargeBuffers();
  returnFreedMemoryToSystem();
}

void LiveVideoHub::closeLiveDesktopStream(const std::string& sessionId, const std::string& streamId,
                                          const std::string& reason) {
  const std::string cut = phoneStreamId(streamId);
  std::shared_ptr<LiveDesktopStream> stream;
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found == streams_.end() || found->second->streamId() != cut) return;
    stream = std::move(found->second);
    streams_.erase(found);
  }
  stream->close(reason);
}

void LiveVideoHub::closeLiveDesktopStreams(const std::vector<std::string>& sessionIds,
                                           const std::string& reason) {
  std::vector<std::shared_ptr<LiveDesktopStream>> removed;
  {
    std::lock_guard guard(lock_);
    for (const auto& sessionId : sessionIds) {
      auto found = streams_.find(sessionId);
      if (found == streams_.end()) continue;
      removed.push_back(std::move(found->second));
      streams_.erase(found);
    }
  }
  for (const auto& stream : removed) stream->close(reason);
}

void LiveVideoHub::closeAllLiveDesktopStreams(const std::string& reason) {
  std::map<std::string, std::shared_ptr<LiveDesktopStream>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(streams_);
  }
  for (const auto& [sessionId, stream] : taken) stream->close(reason);
}

void LiveVideoHub::resumeLiveDesktopStreams(const std::vector<std::string>& sessionIds) {
  for (const auto& sessionId : sessionIds) {
    if (auto stream = streamOf(sessionId)) stream->acknowledgeEverythingSent();
  }
}

std::size_t LiveVideoHub::liveDesktopStreamCount() const {
  std::lock_guard guard(lock_);
  return streams_.size();
}

std::shared_ptr<LiveDesktopStream> LiveVideoHub::streamOf(const std::string& sessionId) const {
  std::lock_guard guard(lock_);
  auto found = streams_.find(sessionId);
  return found == streams_.end() ? nullptr : found->second;
}

}  // namespace quillane
