#pragma once
// The one object of the daemon that owns the encrypted sessions and the live-stream tables and
// holds every service the request path needs. The fronts (the loopback HTTP server, the relay
// and direct-link connectors) hand it handshakes and envelopes; the stream hubs keep their
// streams in its tables and push through it. Start-up builds it once, as the last long-lived
// object, and keeps it (always through a std::shared_ptr) until the process exits.
//
// Locks: `lock` guards the session table, the record of accepted hellos and the file receiver;
// `streamLock` guards the three live-stream tables. `lock` is never held while `streamLock` is
// taken, and neither is held while calling out (streams, connectors, audit, registry). A
// session context's own lock is taken inside `lock` (expiry checks), never the reverse.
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

#include "core/security/sliding_window_rate_limiter.h"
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
class DesktopVideoSource;
class E2EESessionContext;
class ExplicitApprovalQueue;
class IncomingFileReceiver;
class LANPhoneConnector;
class LiveAudioHub;
class LiveAudioStream;
class LiveDesktopHub;
class LiveDesktopStream;
class LiveTerminalHub;
class LiveTerminalStream;
class MacAudioIO;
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

class MacCompanionCoordinator : public std::enable_shared_from_this<MacCompanionCoordinator> {
 public:
  using AudioIOFactory = std::function<std::shared_ptr<MacAudioIO>()>;
  using VideoSourceFactory = std::function<std::shared_ptr<DesktopVideoSource>()>;
  using PairingRelayCredentialsProvider = std::function<std::optional<PairingRelayCredentials>()>;
  using Clock = std::function<Date()>;
  // Runs a job on some other thread, later.
  using JobExecutor = std::function<void(std::function<void()>)>;
  // The sealed replies of one envelope, or (with no replies) the refusal that ended it.
  using EnvelopeRepliesHandler = std::function<void(std::vector<EncryptedSessionEnvelope> replies,
                                                    std::exception_ptr refusal)>;

  // Reasons handed to the stream hubs when sessions end.
  static constexpr std::string_view kReasonSuperseded = "superseded by a new session";
  static constexpr std::string_view kReasonDeviceRevoked = "device revoked";
  static constexpr std::string_view kReasonSessionExpired = "session expired";

  // The isolated tmux socket of live terminals.
  static constexpr std::string_view kLiveTerminalTmuxSocketName = "quillane-remote-isolated";
  // Invites a paired phone may ask for: at most 6 per phone within an hour.
  static constexpr std::int64_t kPairingInviteMaxAttempts = 6;
  static constexpr double kPairingInviteWindowSeconds = 3600;
  // A hello further than this from `now`, either way, is refused.
  static constexpr double kHandshakeClockSkewSeconds = 120;

  // The fifteen services, in this order. The security core (pairing manager, registry,
  // capability store, the three limiters, approval queue, audit logger) must be given; the
  // terminal, media and host services may be null while this computer has none, and every
  // operation that needs a missing one refuses or reports its fallback instead.
  //
  // Builds the empty session and stream tables and the invite limiter; starts nothing. The file
  // receiver, the volume controller, the media factories, the hubs and both connectors start
  // empty and are set by start-up (see below).
  MacCompanionCoordinator(DeviceKeyPairMaterial hostIdentity,
                          std::shared_ptr<SingleUsePairingManager> pairingManager,
                          std::shared_ptr<PairedDeviceRegistry> deviceRegistry,
                          std::shared_ptr<CapabilityAuthorizationStore> capabilityStore,
                          std::shared_ptr<SlidingWindowRateLimiter> authRateLimiter,
                          std::shared_ptr<SlidingWindowRateLimiter> frameRateLimiter,
                          std::shared_ptr<SlidingWindowRateLimiter> streamRateLimiter,
                          std::shared_ptr<ExplicitApprovalQueue> approvalQueue,
                          std::shared_ptr<SanitizedAuditLogger> auditLogger,
                          std::shared_ptr<TmuxPTYController> tmuxController,
                          std::shared_ptr<QuillaneAIBridge> aiBridge,
                          std::shared_ptr<ProjectShortcutsManager> projectManager,
                          std::shared_ptr<MacStatusCollector> statusCollector,
                          std::shared_ptr<MacScreenCaptureService> screenCaptureService,
                          std::shared_ptr<MacDesktopInputController> desktopInputController);
  // Releases the references; ends no session and closes no stream.
  ~MacCompanionCoordinator();
  MacCompanionCoordinator(const MacCompanionCoordinator&) = delete;
  MacCompanionCoordinator& operator=(const MacCompanionCoordinator&) = delete;

  // ---- given services (constant) ----
  const DeviceKeyPairMaterial hostIdentity;
  const std::shared_ptr<SingleUsePairingManager> pairingManager;
  const std::shared_ptr<PairedDeviceRegistry> deviceRegistry;
  const std::shared_ptr<CapabilityAuthorizationStore> capabilityStore;
  // Handshakes and pairing requests (20 per 60 s).
  const std::shared_ptr<SlidingWindowRateLimiter> authRateLimiter;
  // Request frames per sender (1200 per 60 s).
  const std::shared_ptr<SlidingWindowRateLimiter> frameRateLimiter;
  // All envelopes per sender (6000 per 60 s).
  const std::shared_ptr<SlidingWindowRateLimiter> streamRateLimiter;
  const std::shared_ptr<ExplicitApprovalQueue> approvalQueue;
  const std::shared_ptr<SanitizedAuditLogger> auditLogger;
  const std::shared_ptr<TmuxPTYController> tmuxController;
  const std::shared_ptr<QuillaneAIBridge> aiBridge;
  const std::shared_ptr<ProjectShortcutsManager> projectManager;
  const std::shared_ptr<MacStatusCollector> statusCollector;
  const std::shared_ptr<MacScreenCaptureService> screenCaptureService;
  const std::shared_ptr<MacDesktopInputController> desktopInputController;

  // ---- live-stream tables: every access under `streamLock`, by the hubs only ----
  std::mutex streamLock;
  // Key: the session id, "|" and the cleaned tmux session name.
  std::map<std::string, std::shared_ptr<LiveTerminalStream>> liveTerminalStreams;
  // Key: session id; the one screen or camera stream of each session.
  std::map<std::string, std::shared_ptr<LiveDesktopStream>> liveDesktopStreams;
  // Key: session id; the one two-way audio stream of each session.
  std::map<std::string, std::shared_ptr<LiveAudioStream>> liveAudioStreams;

  // ---- set by start-up before serving; read without a lock ----
  // Each call makes a fresh, unstarted source; empty while this computer has no such source.
  AudioIOFactory audioIOFactory;
  VideoSourceFactory desktopVideoSourceFactory;
  VideoSourceFactory cameraVideoSourceFactory;
  // Asked first for the relay of a pairing invite when set.
  PairingRelayCredentialsProvider pairingRelayCredentialsProvider;
  // Null while this computer has no volume control.
  std::shared_ptr<MacVolumeController> volumeController;
  // The stream hubs; without one, opens of its streams are refused in-band and closes do
  // nothing (its table stays empty).
  std::shared_ptr<LiveTerminalHub> liveTerminalHub;
  std::shared_ptr<LiveDesktopHub> liveDesktopHub;
  std::shared_ptr<LiveAudioHub> liveAudioHub;
  // The time source of the live push path and `activeSessionCount` (request paths take `now`).
  Clock clock = Date::now;
  // Where the requests that wait on an outside program or the local model server (the status
  // report, project actions, AI prompts) are dispatched for the fronts that must not wait on
  // them; empty: on the caller's thread.
  JobExecutor slowRequestExecutor;

  const std::string liveTerminalTmuxSocketName{kLiveTerminalTmuxSocketName};
  SlidingWindowRateLimiter pairingInviteRateLimiter{kPairingInviteMaxAttempts,
                                                    kPairingInviteWindowSeconds};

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

  // ---- live push path ----
  // The session when it is in the table and not expired at `now`; nothing is removed.
  std::shared_ptr<E2EESessionContext> liveSessionContext(const std::string& sessionId,
                                                         Date now) const;
  // Hands already sealed envelopes to the session's proven direct link when it takes them, else
  // to the relay connector; false when no path took them. Never throws.
  bool pushLiveEnvelopes(const std::vector<EncryptedSessionEnvelope>& envelopes,
                         const std::string& sessionId);
  // Whether a stream of the session could reach the phone: a proven direct link to its phone
  // (live session only), else a connected relay.
  bool hasLivePushPath(const std::string& sessionId);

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

  // Closes every terminal, video and audio stream (shutdown).
  void closeAllLiveStreams(std::string_view reason);

  // ---- owner reports ----
  // The status report as the owner's console prints it: the stored policy and the tmux
  // controller's mode as they stand, without bringing one in step with the other.
  MacSystemStatusSnapshot currentStatusReport();

  // ---- envelope intake (implemented beside the dispatch) ----
  // Opens one phone envelope, applies the rate, device and policy checks, dispatches it and
  // returns the sealed replies in order (possibly none). Throws the first refusal unchanged.
  std::vector<EncryptedSessionEnvelope> handleEncryptedEnvelope(
      const EncryptedSessionEnvelope& envelope, bool preferFastLocalModelForLatency,
      bool dryRunDesktopInput, Date now);
  // The same for a front that must not wait on outside programs: the envelope is opened and
  // checked on the caller's thread; a status request, project action or AI prompt is then
  // dispatched and sealed through `slowRequestExecutor` (when set), where `done` runs, and every
  // other request is answered on the caller's thread before this returns. `done` runs once,
  // unless the executor drops the job at shutdown.
  void handleEncryptedEnvelopeAsync(const EncryptedSessionEnvelope& envelope,
                                    bool preferFastLocalModelForLatency, bool dryRunDesktopInput,
                                    Date now, EnvelopeRepliesHandler done);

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

  mutable std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<E2EESessionContext>> activeSessions;
  // SHA-256 hex of the signed bytes of each accepted hello to its timestamp.
  std::unordered_map<std::string, Date> acceptedHellos;
  std::shared_ptr<IncomingFileReceiver> fileReceiver_;

  std::atomic<std::shared_ptr<OutboundRelayConnector>> outboundRelayConnector_;
  std::atomic<std::shared_ptr<LANPhoneConnector>> lanPhoneConnector_;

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
  OpenedEnvelope openEnvelope(const EncryptedSessionEnvelope& envelope, Date now);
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
  // The console lock state; a computer without the lock probe counts as locked.
  bool isMacScreenLocked();
  void handleDesktopFrameRequest(const EnvelopeRequest& request, ReplyList& replies);
  void handleDesktopInputEvent(const EnvelopeRequest& request, ReplyList& replies);
  void handleFileTransferChunk(const EnvelopeRequest& request, ReplyList& replies);
  void handleVolumeControl(const EnvelopeRequest& request, ReplyList& replies);
  void handleApprovalDecision(const EnvelopeRequest& request, ReplyList& replies);
  void handlePairingInviteRequest(const EnvelopeRequest& request, ReplyList& replies);
};

}  // namespace quillane
