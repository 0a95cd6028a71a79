#include "core/audio/two_way_audio_hub.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <iostream>
#include <optional>
#include <utility>

#include "core/security/sanitized_audit_logger.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

const char* flagText(bool value) { return value ? "true" : "false"; }

RemoteApplicationPayload openReply(AudioStreamFrame frame) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::audioStreamOpen};
  reply.audioStream = std::move(frame);
  return reply;
}

RemoteApplicationPayload refusal(const std::string& id, bool listen, bool talk,
                                 std::string_view notice) {
  return openReply(AudioStreamFrame{.streamId = id,
                                    .listen = listen,
                                    .talk = talk,
                                    .ended = true,
                                    .notice = std::string(notice)});
}

void printLine(const std::string& line) { std::cout << line << std::endl; }

// What the start task leaves for the open that waits on it.
struct StartOutcome {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::string> error;
};

}  // namespace

TwoWayAudioHub::TwoWayAudioHub(LiveStreamHubContext context, AudioIOFactory audioIOFactory,
                               LockTest isScreenLocked, boost::asio::any_io_executor executor,
                               Options options)
    : context_(std::move(context)),
      audioIOFactory_(std::move(audioIOFactory)),
      isScreenLocked_(std::move(isScreenLocked)),
      executor_(std::move(executor)),
      options_(std::move(options)) {}

void TwoWayAudioHub::audit(const std::string& deviceId, std::string_view outcome,
                           const std::string& summary) {
  if (context_.auditLogger) {
    context_.auditLogger->record("LIVE_AUDIO", deviceId, outcome, summary,
                                 context_.timeSource->now());
  }
}

RemoteApplicationPayload TwoWayAudioHub::openLiveAudioStream(
    const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId,
    const CapabilityAuthorizationPolicy& capabilities) {
  const std::string id = phoneStreamId(frame.streamId);
  const bool listen = frame.listen.value_or(false);
  const bool talk = frame.talk.value_or(false);
  const std::string sessionId = session ? session->sessionId() : std::string();
  const LogCallback log = options_.log ? options_.log : LogCallback(printLine);

  if (!capabilities.allowsAudio()) {
    audit(deviceId, "REFUSED_POLICY", "Two-way audio refused: audio capability is off");
    return refusal(id, listen, talk, kAudioOffNotice);
  }
  if (!listen && !talk) {
    // How the phone turns sound off without a close message.
    if (session) closeLiveAudioStreams({sessionId}, std::string(kReasonTurnedOffOnPhone));
    return refusal(id, false, false, kSoundOffNotice);
  }
  if (!isScreenLocked_ || isScreenLocked_()) return refusal(id, listen, talk, kLockedNotice);
  auto path = context_.pushPath.lock();
  if (!session || !path || !path->hasLivePushPath(sessionId)) {
    return refusal(id, listen, talk, kNoPathNotice);
  }
  closeLiveAudioStreams({sessionId}, std::string(kReasonReplaced));

  std::shared_ptr<LiveAudioStream> stream;
  {
    std::lock_guard guard(lock_);
    // One phone talks through this computer at a time.
    if (!streams_.empty()) return refusal(id, listen, talk, kBusyNotice);
    stream = std::make_shared<LiveAudioStream>(id, listen, talk, audioIOFactory_(), executor_,
                                               context_.timeSource, options_.streamTiming);
    std::weak_ptr<TwoWayAudioHub> weakHub = weak_from_this();
    std::weak_ptr<LiveAudioStream> weakStream = stream;
    stream->log = log;
    stream->push = [weakHub, sessionId, channelId](const AudioStreamFrame& packet) {
      auto hub = weakHub.lock();
      return hub ? hub->pushFrame(packet, sessionId, channelId) : LivePushResult::failed;
    };
    stream->setOnEnded(
        [weakHub, weakStream, id, sessionId, channelId, deviceId](const std::string& reason) {
          if (auto hub = weakHub.lock()) {
            hub->streamEnded(weakStream, id, sessionId, channelId, deviceId, reason);
          }
        });
    streams_.emplace(sessionId, stream);
  }

  // The start runs on the pool; this request waits for it, within the time limit.
  auto outcome = std::make_shared<StartOutcome>();
  boost::asio::post(executor_, [stream, outcome] {
    std::optional<std::string> error;
    try {
      stream->start();
    } catch (const std::exception& thrown) {
      error = thrown.what();
    }
    std::lock_guard guard(outcome->lock);
    outcome->error = std::move(error);
    outcome->finished = true;
    outcome->done.notify_all();
  });
  std::optional<std::string> failure;
  {
    std::unique_lock guard(outcome->lock);
    if (!outcome->done.wait_for(guard, options_.startTimeout, [&] { return outcome->finished; })) {
      failure = std::string(kTimedOutNotice);
    } else if (outcome->error) {
      failure = outcome->error;
    }
  }

  if (!failure) {
    audit(deviceId, "OPENED",
          std::string("Two-way audio started: listen=") + flagText(listen) +
              " talk=" + flagText(talk));
    log("Audio " + firstGraphemeClusters(id, 8) + " started: listen=" + flagText(listen) +
        " talk=" + flagText(talk));
    return openReply(AudioStreamFrame{.streamId = id, .listen = listen, .talk = talk});
  }
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found != streams_.end() && found->second == stream) streams_.erase(found);
  }
  // A failed start is told in this reply only: no ended frame, no "CLOSED" entry.
  stream->discardEndCallback();
  stream->close(std::string(kReasonStartFailed));
  log("Audio " + firstGraphemeClusters(id, 8) + " refused: " + *failure);
  return refusal(id, listen, talk, *failure);
}

void TwoWayAudioHub::handleLiveAudioClientFrame(const AudioStreamFrame& frame,
                                                const std::string& sessionId,
                                                const std::string& channelId,
                                                const CapabilityAuthorizationPolicy& capabilities) {
  std::shared_ptr<LiveAudioStream> stream;
  {
    std::lock_guard guard(lock_);
    if (auto found = streams_.find(sessionId); found != streams_.end()) stream = found->second;
  }
  if (!stream || stream->streamId != phoneStreamId(frame.streamId)) {
    pushFrame(
        AudioStreamFrame{
            .streamId = frame.streamId, .ended = true, .notice = std::string(kNotOpenNotice)},
        sessionId, channelId);
    return;
  }
  // The switch and the lock are looked at again on every frame.
  if (!capabilities.allowsAudio()) {
    closeLiveAudioStreams({sessionId}, std::string(kReasonTurnedOffOnMac));
  } else if (!isScreenLocked_ || isScreenLocked_()) {
    closeLiveAudioStreams({sessionId}, std::string(kReasonLocked));
  } else {
    stream->phoneSent(frame);
  }
}

void TwoWayAudioHub::closeLiveAudioStream(const std::string& sessionId, const std::string& streamId,
                                          const std::string& reason) {
  std::shared_ptr<LiveAudioStream> removed;
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found != streams_.end() && found->second->streamId == phoneStreamId(streamId)) {
      removed = std::move(found->second);
      streams_.erase(found);
    }
  }
  if (removed) removed->close(reason);
}

void TwoWayAudioHub::closeLiveAudioStreams(const std::vector<std::string>& sessionIds,
                                           const std::string& reason) {
  std::vector<std::shared_ptr<LiveAudioStream>> removed;
  {
    std::lock_guard guard(lock_);
    for (const std::string& sessionId : sessionIds) {
      if (auto found = streams_.find(sessionId); found != streams_.end()) {
        removed.push_back(std::move(found->second));
        streams_.erase(found);
      }
    }
  }
  for (const auto& stream : removed) stream->close(reason);
}

void TwoWayAudioHub::closeAllLiveAudioStreams(const std::string& reason) {
  std::map<std::string, std::shared_ptr<LiveAudioStream>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(streams_);
  }
  for (const auto& [sessionId, stream] : taken) stream->close(reason);
}

std::size_t TwoWayAudioHub::liveAudioStreamCount() const {
  std::lock_guard guard(lock_);
  return streams_.size();
}

LivePushResult TwoWayAudioHub::pushFrame(const AudioStreamFrame& frame,
                                         const std::string& sessionId,
                                         const std::string& channelId) {
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::audioStreamData};
  payload.audioStream = frame;
  return sealAndPushLivePayload(context_, payload, sessionId, channelId);
}

void TwoWayAudioHub::streamEnded(const std::weak_ptr<LiveAudioStream>& weakStream,
                                 const std::string& streamId, const std::string& sessionId,
                                 const std::string& channelId, const std::string& deviceId,
                                 const std::string& reason) {
  auto stream = weakStream.lock();
  {
    std::lock_guard guard(lock_);
    auto found = streams_.find(sessionId);
    if (found != streams_.end() && found->second == stream) streams_.erase(found);
  }
  pushFrame(AudioStreamFrame{.streamId = streamId, .ended = true, .notice = reason}, sessionId,
            channelId);
  const std::string summary = stream ? stream->statsSummary() : std::string();
  const LogCallback log = options_.log ? options_.log : LogCallback(printLine);
  log("Audio " + firstGraphemeClusters(streamId, 8) + " ended (" + reason + "): " + summary);
  audit(deviceId, "CLOSED", "Two-way audio ended: " + reason + " [" + summary + "]");
}

}  // namespace quillane
