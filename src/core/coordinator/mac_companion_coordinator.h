#pragma once
// The one object of the daemon that owns the encrypted sessions and holds every service the
// request path needs (given as one CompanionCoordinatorServices). The fronts (the loopback HTTP
// server, the relay and direct-link connectors) hand it handshakes and envelopes; the stream
// hubs own their stream tables and reach the phone through it as their LiveStreamPushPath.
// Start-up builds it once, as the last long-lived object, and keeps it (always through a
// std::shared_ptr) until the process exits.
//
// Locks: `lock` guards the session table, the record of accepted hellos and the file receiver.
// It is never held while calling out (hubs, streams, connectors, audit, registry). A session
// context's own lock is taken inside `lock` (expiry checks), never the reverse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/coordinator/companion_coordinator_services.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_stream_push_path.h"
#include "core/services/live_terminal_hub.h"
#include "core/services/pairing_relay_credentials.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/audio_records.h"
#include "shared/records/desktop_records.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"
#include "shared/records/session_handshake.h"
#include "shared/records/terminal_records.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

class CapabilityAuthorizationStore;
class E2EESessionContext;
class ExplicitApprovalQueue;
class IncomingFileReceiver;
class LANPhoneConnector;
class MacDesktopInputController;
class MacScreenCaptureService;
class MacStatusCollector;
class MacVolumeController;
class OutboundRelayConnector;
class PairedDeviceRegistry;
class ProjectShortcutsManager;
class QuillaneAIBridge;
class SanitizedAuditLogger;
class SingleUsePairingManager;
class TmuxPTYController;

class MacCompanionCoordinator : public LiveStreamPushPath,
                                public std::enable_shared_from_this<MacCompanionCoordinator> {
 public:
  using PairingRelayCredentialsProvider = std::function<std::optional<PairingRelayCredentials>()>;
  using Clock = std::function<Date()>;
  // Runs a job on some other thread, later.
  using JobExecutor = std::function<void(std::function<void()>)>;
  // The sealed replies of one envelope, or (with no replies) the refusal that ended it.
  using EnvelopeRepliesHandler = std::function<void(std::vector<EncryptedSessionEnvelope> replies,
                                                    std::exception_ptr refusal)>;

  // Reasons handed to the stream hubs when sessions end.
  using LiveStreamPushPath::kReasonDeviceRevoked;
  using LiveStreamPushPath::kReasonSessionExpired;
  using LiveStreamPushPath::kReasonSuperseded;

  // The isolated tmux socket of live terminals.
  static constexpr std::string_view kLiveTerminalTmuxSocketName = LiveTerminalHub::kTmuxSocketName;
  // Invites a paired phone may ask for: at most 6 per phone within an hour.
  static constexpr std::int64_t kPairingInviteMaxAttempts = 6;
  static constexpr double kPairingInviteWindowSeconds = 3600;
  // A hello further than this from `now`, either way, is refused.
  static constexpr double kHandshakeClockSkewSeconds = 120;

  // Builds the empty session table and the invite limiter; starts nothing. The file receiver,
  // the hubs, the relay-credentials provider and both connectors start empty and are set by
  // start-up (see below).
  explicit MacCompanionCoordinator(CompanionCoordinatorServices services);
  // Releases the references; ends no session and closes no stream.
  ~MacCompanionCoordinator() override;
  MacCompanionCoordinator(const MacCompanionCoordinator&) = delete;
  MacCompanionCoordinator& operator=(const MacCompanionCoordinator&) = delete;

  // ---- what fronts may read of the given services ----
  const DeviceKeyPairMaterial& hostIdentity() const { return services_.hostIdentity; }
  // The registry the relay link reads its channel secret from.
  const std::shared_ptr<PairedDeviceRegistry>& deviceRegistry() const {
    return services_.deviceRegistry;
  }
  const std::shared_ptr<SanitizedAuditLogger>& auditLogger() const { return services_.auditLogger; }
  // What the hubs are given: this coordinator as their push path, its audit logger and clock.
  LiveStreamHubContext liveStreamHubContext();
  // An audit entry in the name of this computer (the relay link's connection events).
  void recordHostAudit(std::string_view category, std::string_view outcome,
                       const std::string& summary, Date now);
  // The daemon's current switches and grants, as the loopback health report shows them.
  // Services this computer lacks report the safe side: gated terminal, nothing granted, and
  // locked (the lock state is `isMacScreenLocked`, as for every request).
  struct ServingState {
    CapabilityAuthorizationPolicy policy;
    ExecutionPolicyMode executionPolicyMode = ExecutionPolicyMode::gatedApprovalRequired;
    bool screenRecordingGranted = false;
    bool accessibilityGranted = false;
    bool sessionScreenLocked = false;
  };
  ServingState servingState();
  // Puts the one-shot terminal controller (when there is one) in `mode`.
  void setTerminalExecutionMode(ExecutionPolicyMode mode);
  // The invite limiter, for inspection.
  const SlidingWindowRateLimiter& pairingInviteRateLimiter() const {
    return pairingInviteRateLimiter_;
  }

  // ---- set by start-up before serving ----
  // Asked first for the relay of a pairing invite when set.
  void setPairingRelayCredentialsProvider(PairingRelayCredentialsProvider provider);
  // The stream hubs; without one, opens of its streams are refused in-band and closes do
  // nothing. A hub is made with `liveStreamHubContext()` and registered here:
  //   coordinator->setLiveTerminalHub(std::make_shared<TmuxLiveTerminalHub>(
  //       coordinator->liveStreamHubContext(), executor));
  void setLiveTerminalHub(std::shared_ptr<LiveTerminalHub> hub);
  void setLiveDesktopHub(std::shared_ptr<LiveDesktopHub> hub);
  void setLiveAudioHub(std::shared_ptr<LiveAudioHub> hub);
  std::shared_ptr<LiveTerminalHub> liveTerminalHub() const;
  std::shared_ptr<LiveDesktopHub> liveDesktopHub() const;
  std::shared_ptr<LiveAudioHub> liveAudioHub() const;
  // Where the requests that wait on an outside program or the local model server (project
  // actions and AI prompts, and status reports unless they have an executor of their own) are
  // dispatched for the fronts that must not wait on them; empty (the default): on the caller's
  // thread.
  void setSlowRequestExecutor(JobExecutor executor);
  // Where status reports are dispatched, so that they never wait behind project actions or AI
  // prompts; empty (the default): with those.
  void setStatusRequestExecutor(JobExecutor executor);
  // Requests of each of those two kinds that one phone may have dispatched and not yet
  // answered; one more is refused at once (SlowRequestLimitError).
  static constexpr std::size_t kMaxSlowRequestsPerPhone = 2;

  // ---- connectors: set once by start-up, possibly while transports already run ----
  std::shared_ptr<OutboundRelayConnector> outboundRelayConnector() const;
  void setOutboundRelayConnector(std::shared_ptr<OutboundRelayConnector> connector);
  std::shared_ptr<LANPhoneConnector> lanPhoneConnector() const;
  void setLANPhoneConnector(std::shared_ptr<LANPhoneConnector> connector);

  // ---- file receiver (under `lock`) ----
  std::shared_ptr<IncomingFileReceiver> fileReceiver() const;
  void setFileReceiver(std::shared_ptr<IncomingFileReceiver> receiver);
  // Where received files are saved: the home folder, "Downloads", "Farview Quillane". Created by
  // the receiver when it saves, never here.
  static std::filesystem::path defaultReceivedFilesDirectory();

  // ---- session handshake ----
  // Checks, in order: the handshake limit ("handshake:" + device id, counted even when a later
  // step fails), that the phone is paired and active, the clock skew (120 s passes), the
  // phone's signature with the key recorded at pairing; then makes the session and signs the
  // accept. Only then, under `lock`, it refuses a hello that was already accepted once
  // (SecurityPolicyError::commandForbiddenBySecurityRule), ends the phone's older sessions and
  // every expired one, and stores the new session; their streams are closed with "superseded by
  // a new session" afterwards. Any failure leaves the session table as it was.
  SessionHandshakeAccept handleSessionHandshake(const SessionHandshakeHello& hello,
                                                double sessionTTLSeconds, Date now);
  // The bytes the phone signs: the hello label, then the device id, the ephemeral key, the
  // nonce and the timestamp's rounded milliseconds, joined by "|". Absent when the timestamp
  // has no signed 64-bit millisecond form.
  static std::optional<Bytes> canonicalBytesForSessionHello(
      std::string_view clientDeviceId, std::string_view ephemeralClientAgreementPubBase64,
      std::string_view clientNonceBase64, Date timestamp);
  // The bytes the host signs in its accept, likewise. Absent when a date has no millisecond
  // form.
  static std::optional<Bytes> canonicalBytesForSessionAccept(
      std::string_view sessionId, std::string_view hostDeviceId, std::string_view clientDeviceId,
      std::string_view ephemeralHostAgreementPubBase64, std::string_view hostNonceBase64,
      std::string_view transcriptHashHex, Date issuedAt, Date expiresAt);

  // ---- session table ----
  // Ends every session of the phone, expired or not, and closes their streams with `reason`.
  void terminateSessions(const std::string& forDevice, std::string_view reason);
  // Ends one session; its streams are closed with "session expired" even when the id is
  // unknown.
  void expireSession(const std::string& sessionId);
  // Revokes the phone in the registry (which audits it), then ends its sessions with "device
  // revoked". The registry's error is rethrown and then nothing is ended.
  void revokeDeviceAndTerminateSessions(const std::string& deviceId, Date now);
  // The sessions that are not expired at the clock's time.
  std::size_t activeSessionCount() const;
  // The phone's sessions that are not expired at `now`, in ascending text order.
  std::vector<std::string> activeSessionIdsForDevice(const std::string& deviceId, Date now) const;
  // The table's entries, expired ones included.
  std::size_t storedSessionCount() const;
  // The pairing manager's redemption with this coordinator's identity, registry, handshake
  // limiter and audit logger; its errors are rethrown unchanged.
  PairingResponsePayload handlePairingRequest(const PairingRequestPayload& request, Date now);

  // ---- console lock ----
  // The one lock test of every gate and report (the replies and the loopback health report
  // alike): the desktop input controller's; a computer without that controller counts as
  // locked.
  bool isMacScreenLocked();

  // ---- live push path ----
  // The session when it is in the table and not expired at `now`; nothing is removed.
  std::shared_ptr<E2EESessionContext> liveSessionContext(const std::string& sessionId,
                                                         Date now) const override;
  // The direct link first, then the relay connector.
  using LiveStreamPushPath::pushLiveEnvelopes;
  bool pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                         const std::string& sessionId, PushPacing pacing) override;
  // Asks the path a push would take now: the direct link when it is proven, else the relay.
  // Without any path there is room (pushes fail at once instead).
  bool hasPushRoomOrWait(const std::string& sessionId, std::function<void()> resume) override;
  bool hasLivePushPath(const std::string& sessionId) override;

  // ---- pairing entry points ----
  // A new single-use challenge for the owner at this computer. The endpoint is the override
  // when given (even empty), else "http://127.0.0.1:" + port. Audited "PAIRING_INIT" /
  // "CREATED_LOCAL_CHALLENGE". Only the pairing manager's store or random failures escape.
  PairingChallengeDisplay initiateLocalPairing(double ttlSeconds, std::uint16_t loopbackPort,
                                               const std::optional<std::string>& endpointOverride,
                                               Date now);
  // A pairing link for a second phone, asked for by a paired one. Refused, in order, when the
  // owner has not switched remote pairing on (audited), over 6 invites per phone per hour, with
  // no relay a new phone could use, or when no link can be made.
  RemotePairingInvite makeRemotePairingInvite(const std::string& requestedByDeviceId,
                                              double ttlSeconds, Date now);

  // ---- live streams: routed to the hubs ----
  // Without the hub each open is refused inside its frame; the others do nothing.
  RemoteApplicationPayload openLiveTerminalStream(
      const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
      const std::string& channelId, const std::string& deviceId, bool terminalAuthorized);
  void handleLiveTerminalInput(const TerminalStreamFrame& frame, const std::string& sessionId,
                               const std::string& channelId, bool terminalAuthorized);
  void closeLiveTerminalStream(const std::string& sessionId, const std::string& tmuxSessionName,
                               std::string_view reason);
  void closeLiveTerminalStreams(const std::vector<std::string>& forSessionIds,
                                std::string_view reason);

  RemoteApplicationPayload openLiveDesktopStream(const DesktopStreamFrame& frame,
                                                 const std::shared_ptr<E2EESessionContext>& session,
                                                 const std::string& channelId,
                                                 const std::string& deviceId,
                                                 const CapabilityAuthorizationPolicy& capabilities);
  void handleLiveDesktopClientFrame(const DesktopStreamFrame& frame, const std::string& sessionId,
                                    const std::string& channelId, const std::string& deviceId,
                                    const CapabilityAuthorizationPolicy& capabilities,
                                    bool dryRunInput);
  void closeLiveDesktopStream(const std::string& sessionId, const std::string& streamId,
                              std::string_view reason);
  void closeLiveDesktopStreams(const std::vector<std::string>& forSessionIds,
                               std::string_view reason);

  RemoteApplicationPayload openLiveAudioStream(const AudioStreamFrame& frame,
                                               const std::shared_ptr<E2EESessionContext>& session,
                                               const std::string& channelId,
                                               const std::string& deviceId,
                                               const CapabilityAuthorizationPolicy& capabilities);
  void handleLiveAudioClientFrame(const AudioStreamFrame& frame, const std::string& sessionId,
                                  const std::string& channelId,
                                  const CapabilityAuthorizationPolicy& capabilities);
  void closeLiveAudioStream(const std::string& sessionId, const std::string& streamId,
                            std::string_view reason);
  void closeLiveAudioStreams(const std::vector<std::string>& forSessionIds,
                             std::string_view reason);

  // Closes every live stream at shutdown, in this order: screen and camera video, audio,
  // terminals.
  void closeAllLiveStreams(std::string_view reason);

  // ---- owner reports ----
  // The status report as the owner's console prints it: the stored policy and the tmux
  // controller's mode as they stand, without bringing one in step with the other.
  MacSystemStatusSnapshot currentStatusReport();
  // Asks the system to show the chosen permission prompts to the owner at the computer, then
  // reads the permission state as it is at once (a grant given later shows next time).
  MacTCCPermissionSnapshot promptForPermissions(bool screenRecording, bool accessibility);

  // ---- envelope intake (implemented beside the dispatch) ----
  // Opens one phone envelope, applies the rate, device and policy checks, dispatches it and
  // returns the sealed replies in order (possibly none). Throws the first refusal unchanged.
  std::vector<EncryptedSessionEnvelope> handleEncryptedEnvelope(
      const EncryptedSessionEnvelope& envelope, bool preferFastLocalModelForLatency,
      bool dryRunDesktopInput, Date now);
  // The same for a front that must not wait on outside programs: the envelope is opened and
  // checked on the caller's thread; a status request, project action or AI prompt is then
  // dispatched and sealed through the slow-request executor (when set), where `done` runs, and
  // every other request is answered on the caller's thread before this returns. `done` runs once,
  // unless the executor drops the job at shutdown.
  //
  // A caller that must not wait at all (a link's I/O thread) also gives `unlessQuick`: every
  // payload that is not a live terminal's keystrokes (which are typed without waiting) is then
  // dispatched through it instead of on the caller's thread, and so is the ending of a revoked
  // sender's sessions. It is called, at most once, before this returns.
  void handleEncryptedEnvelopeAsync(const EncryptedSessionEnvelope& envelope,
                                    bool preferFastLocalModelForLatency, bool dryRunDesktopInput,
                                    Date now, EnvelopeRepliesHandler done,
                                    const JobExecutor& unlessQuick = {});

 private:
  // Closes the terminals, then the video streams, then the audio streams of the sessions.
  void closeStreamsOfSessions(const std::vector<std::string>& sessionIds, std::string_view reason);
  // Forces each listed session's expiry and removes it; called with `lock` held.
  void endSessionsLocked(const std::vector<std::string>& sessionIds);
  // Whether a hello with these signed bytes was accepted before; called with `lock` held.
  bool helloAlreadyAcceptedLocked(const std::string& helloDigest) const;
  // Remembers an accepted hello until it can no longer pass the skew check, and forgets those
  // that cannot; called with `lock` held.
  void rememberAcceptedHelloLocked(const std::string& helloDigest, Date helloTimestamp, Date now);

  const CompanionCoordinatorServices services_;
  SlidingWindowRateLimiter pairingInviteRateLimiter_{kPairingInviteMaxAttempts,
                                                     kPairingInviteWindowSeconds};

  mutable std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<E2EESessionContext>> activeSessions;
  // SHA-256 hex of the signed bytes of each accepted hello to its timestamp.
  std::unordered_map<std::string, Date> acceptedHellos;
  std::shared_ptr<IncomingFileReceiver> fileReceiver_;

  std::atomic<std::shared_ptr<OutboundRelayConnector>> outboundRelayConnector_;
  std::atomic<std::shared_ptr<LANPhoneConnector>> lanPhoneConnector_;
  std::atomic<std::shared_ptr<LiveTerminalHub>> liveTerminalHub_;
  std::atomic<std::shared_ptr<LiveDesktopHub>> liveDesktopHub_;
  std::atomic<std::shared_ptr<LiveAudioHub>> liveAudioHub_;
  std::atomic<std::shared_ptr<const PairingRelayCredentialsProvider>>
      pairingRelayCredentialsProvider_;
  std::atomic<std::shared_ptr<const JobExecutor>> slowRequestExecutor_;
  std::atomic<std::shared_ptr<const JobExecutor>> statusRequestExecutor_;

  // ---- slow requests under way, per phone ----
  enum class SlowRequestKind { statusReport, outsideWork };
  // One of a phone's places for slow requests of a kind, given back when it goes.
  struct SlowRequestPlace;
  // A place for one more of the phone's slow requests of the kind; null when the phone holds
  // kMaxSlowRequestsPerPhone already.
  std::shared_ptr<SlowRequestPlace> takeSlowRequestPlace(SlowRequestKind kind,
                                                         const std::string& deviceId);
  std::mutex slowRequestsLock_;
  std::map<std::pair<SlowRequestKind, std::string>, std::size_t> slowRequestsUnderWay_;

  // ---- envelope intake and dispatch ----
  // One opened envelope as its handler sees it; lives for one call of handleEncryptedEnvelope.
  struct EnvelopeRequest {
    const RemoteApplicationPayload& payload;
    // Kept alive for the whole call, even when another thread ends the session meanwhile.
    const std::shared_ptr<E2EESessionContext>& session;
    const std::string& channelId;
    const std::string& senderDeviceId;
    // Read once per envelope and shared by every check of it.
    const CapabilityAuthorizationPolicy& policy;
    Date now;
    bool preferFastLocalModelForLatency;
    bool dryRunDesktopInput;
  };
  using ReplyList = std::vector<RemoteApplicationPayload>;

  // An envelope past its checks, with what its dispatch needs.
  struct OpenedEnvelope {
    RemoteApplicationPayload payload;
    std::shared_ptr<E2EESessionContext> session;
    CapabilityAuthorizationPolicy policy;
  };
  // The limits, the device check, the session lookup, the opening and the policy read, in that
  // order; throws the first refusal.
  // A revoked sender's sessions are ended (their streams closed) on the caller's thread, or
  // through `unlessQuick` when given.
  OpenedEnvelope openEnvelope(const EncryptedSessionEnvelope& envelope, Date now,
                              const JobExecutor& unlessQuick = {});
  // Dispatches an opened envelope and seals its replies.
  std::vector<EncryptedSessionEnvelope> dispatchAndSeal(const OpenedEnvelope& opened,
                                                        const std::string& channelId,
                                                        const std::string& senderDeviceId,
                                                        bool preferFastLocalModelForLatency,
                                                        bool dryRunDesktopInput, Date now);

  // Raises the tmux controller to interactive when the policy allows terminal execution, and
  // lowers it to gated when it does not and the policy lives in a file.
  void bringTerminalSwitchInStep(const CapabilityAuthorizationPolicy& policy);
  // The switch over the payload type; appends the replies in order.
  void dispatchPayload(const EnvelopeRequest& request, ReplyList& replies);
  // An audit entry of the dispatch, stamped with the clock at recording.
  void recordDispatchAudit(std::string_view category, const std::string& deviceId,
                           std::string_view outcome, const std::string& summary);

  void handleTerminalInputRequest(const EnvelopeRequest& request, ReplyList& replies);
  void handleTmuxSessionControl(const EnvelopeRequest& request, ReplyList& replies);
  void handleAIPromptRequest(const EnvelopeRequest& request, ReplyList& replies);
  void handleProjectShortcutAction(const EnvelopeRequest& request, ReplyList& replies);
  void handleStreamClose(const EnvelopeRequest& request);

  // Status and permission replies.
  MacTCCPermissionSnapshot currentPermissionSnapshot();
  MacSystemStatusSnapshot makeStatusSnapshot(const CapabilityAuthorizationPolicy& policy);
  void handleDisplayListRequest(ReplyList& replies);
  void handlePermissionPrompt(const EnvelopeRequest& request, ReplyList& replies);

  // Gated control requests.
  void handleDesktopFrameRequest(const EnvelopeRequest& request, ReplyList& replies);
  void handleDesktopInputEvent(const EnvelopeRequest& request, ReplyList& replies);
  void handleFileTransferChunk(const EnvelopeRequest& request, ReplyList& replies);
  void handleVolumeControl(const EnvelopeRequest& request, ReplyList& replies);
  void handleApprovalDecision(const EnvelopeRequest& request, ReplyList& replies);
  void handlePairingInviteRequest(const EnvelopeRequest& request, ReplyList& replies);
};

}  // namespace quillane
