#pragma once
// What a live-stream hub needs of the daemon to reach the phone: whether a stream of a session
// could reach it now, the session's keys while it lives, and a way to hand over envelopes the
// hub sealed. The push router (LivePushRouter) implements it; a hub gets it (weakly held) in
// its LiveStreamHubContext with the audit logger and the clock, never the whole coordinator.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time_source.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/text/date.h"

namespace quillane {

class E2EESessionContext;
class SanitizedAuditLogger;
struct RemoteApplicationPayload;

// The characters of a stream id from the phone that are kept: an id is cut to them before it is
// stored or compared.
inline constexpr std::size_t kStreamIdCharacters = 64;
// `id` as the hubs store and compare it.
std::string phoneStreamId(std::string_view id);

// How a push treats a path whose send queue holds its bound.
enum class PushPacing {
  // The push fails (video frames, sound, one-off notices).
  failWhenFull,
  // The producer asked for room before it made this output and waits when there is none
  // (terminal output); the push is queued even over the bound, so nothing it made is lost.
  waitedForRoom,
};

// Called once, from any thread, when envelopes a path took were not written after all: their
// link ended before it could send them.
using PushLost = std::function<void()>;

// The kinds of live streams, for their keys.
enum class LiveStreamKind { terminal, video, audio, other };

// Names one live stream for the send queues, which share a link fairly between the streams
// (each gets its share of the queue's room and its turn at the link) and keep each stream's
// order: its session, its kind and its id.
std::string liveStreamKey(std::string_view sessionId, LiveStreamKind kind, std::string_view id);
// The stream a payload pushed for the session belongs to: its terminal, desktop or audio
// frame's.
std::string liveStreamKey(std::string_view sessionId, const RemoteApplicationPayload& payload);

// How a push is queued.
struct LivePush {
  PushPacing pacing = PushPacing::failWhenFull;
  // The stream the envelopes belong to (liveStreamKey).
  std::string stream;
  // The frame sequence the phone will acknowledge them by (a desktop frame's), if any: its
  // acknowledgement proves the phone received everything sent to it before.
  std::optional<std::uint64_t> acknowledgedAs;
  // Runs when a path took them and its link ended before they were written.
  PushLost onLost;
};

class LiveStreamPushPath {
 public:
  // Reasons handed to the hubs when sessions end.
  static constexpr std::string_view kReasonSuperseded = "superseded by a new session";
  static constexpr std::string_view kReasonDeviceRevoked = "device revoked";
  static constexpr std::string_view kReasonSessionExpired = "session expired";

  virtual ~LiveStreamPushPath() = default;

  // Whether a stream of the session could reach the phone: a proven direct link to its phone
  // (live session only), else a connected relay.
  virtual bool hasLivePushPath(const std::string& sessionId) = 0;
  // Hands already sealed envelopes to the session's proven direct link when it takes them, else
  // to the relay; false when no path took them (none is up, or the stream holds its share of
  // the send queue and the pacing says fail). Never throws.
  virtual bool pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                                 const std::string& sessionId, LivePush push) = 0;
  bool pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                         const std::string& sessionId,
                         PushPacing pacing = PushPacing::failWhenFull) {
    return pushLiveEnvelopes(std::move(envelopes), sessionId, LivePush{.pacing = pacing});
  }
  // Whether the path a push of the session's `stream` would take has room for it in its send
  // queue. When it has none, or the path is between links, `resume` is called once, from any
  // thread, when it has room again (or the path went away for good); when it has, `resume` is
  // dropped. A producer that waited pushes with PushPacing::waitedForRoom.
  virtual bool hasPushRoomOrWait(const std::string& sessionId, const std::string& stream,
                                 std::function<void()> resume) = 0;
  // The session's phone acknowledged the frame `sequence` of `stream` (liveStreamKey), pushed
  // with that sequence (LivePush::acknowledgedAs). Any thread.
  virtual void phoneAcknowledged(const std::string& sessionId, const std::string& stream,
                                 std::uint64_t sequence) {
    (void)sessionId;
    (void)stream;
    (void)sequence;
  }
  // The session when it is known and not expired at `now`.
  virtual std::shared_ptr<E2EESessionContext> liveSessionContext(const std::string& sessionId,
                                                                 Date now) const = 0;
};

// What became of one live push.
enum class LivePushResult {
  sent,
  // The path to the phone is up but its send queue holds its bound: this frame is not sent and
  // the stream goes on (it may wait for room with `waitForLivePushRoom`).
  noRoom,
  // No live session, the frame could not be sealed, or no path reaches the phone any more.
  failed,
};

// Everything a hub is given by start-up besides its own platform pieces.
struct LiveStreamHubContext {
  // Held weakly: the coordinator owns the hubs and the router. A hub whose path is gone pushes
  // nothing.
  std::weak_ptr<LiveStreamPushPath> pushPath;
  std::shared_ptr<SanitizedAuditLogger> auditLogger;
  std::shared_ptr<TimeSource> timeSource = TimeSource::system();
};

// Seals `payload` with the session's keys for `channelId` at the context's clock and pushes it,
// refused when the path's send queue is full. `failed` when the path or the session is gone (or
// expired), sealing fails, or no path reaches the phone; `noRoom` when a path is up but refused
// it for its full send queue. Never throws.
// A push that waited for room (`pacing`) is queued whatever the path holds.
LivePushResult sealAndPushLivePayload(const LiveStreamHubContext& context,
                                      const RemoteApplicationPayload& payload,
                                      const std::string& sessionId, const std::string& channelId,
                                      PushPacing pacing = PushPacing::failWhenFull);

// The session's phone acknowledged the frame `sequence` of `stream`: tells the path, which
// learns from it what reached the phone end to end.
void reportLiveAcknowledgement(const LiveStreamHubContext& context, const std::string& sessionId,
                               const std::string& stream, std::uint64_t sequence);

// After a push of the session's `stream` found no room: true when the path has room for it
// again already (or is gone); otherwise false, and `resume` is called once, from any thread,
// when it has.
bool waitForLivePushRoom(const LiveStreamHubContext& context, const std::string& sessionId,
                         const std::string& stream, std::function<void()> resume);

}  // namespace quillane
