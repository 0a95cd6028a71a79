#pragma once
// The daemon's request dispatcher: every handshake, pairing request and envelope that a front
// hands over (as a CompanionRequestDispatcher) is checked here and dispatched to the service or
// stream hub that owns it, and its replies are sealed. The services come as one
// CompanionCoordinatorServices; the sessions live in an EncryptedSessionTable, shared with the
// LivePushRouter through which the stream hubs reach the phone; the hubs are installed when it
// is built.
//
// Start-up wiring, once:
//   auto sessions = std::make_shared<EncryptedSessionTable>(identity, registry, authLimiter);
//   auto router = std::make_shared<LivePushRouter>(sessions, timeSource);
//   auto context = router->hubContext(auditLogger);
//   auto coordinator = std::make_shared<MacCompanionCoordinator>(services, sessions, router,
//       LiveStreamHubs{.terminal = std::make_shared<TmuxLiveTerminalHub>(context, executor)});
//
// Ownership: the coordinator holds its services, the session table, the push router and the
// hubs; the hubs hold the router weakly, the router holds the table and knows the fronts' links
// weakly, and the fronts hold the coordinator. Nothing holds itself through another.
//
// The phones' queued work (input events, slow requests) waits in PhoneWorkQueues, and what a
// revocation ends is DeviceRevocation's; both are the coordinator's own.
//
// Locks: `lock` guards the file receiver; the session table and the work queues have their
// own. None is held while calling out (hubs, streams, connectors, audit, registry).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/coordinator/companion_coordinator_services.h"
#include "core/coordinator/companion_request_dispatcher.h"
#include "core/coordinator/live_stream_hubs.h"
#include "core/coordinator/phone_work_queues.h"
#include "core/security/envelope_allowance.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/security/unproven_refusal_audit.h"
#include "core/services/live_stream_push_path.h"
#include "core/services/pairing_relay_credentials.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/records/encrypted_session_envelope.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/remote_application_payload.h"
#include "shared/records/session_handshake.h"
#include "shared/text/date.h"

namespace quillane {

class CapabilityAuthorizationStore;
class DeviceRevocation;
class E2EESessionContext;
class EncryptedSessionTable;
class ExplicitApprovalQueue;
class IncomingFileReceiver;
class LivePushRouter;
class MacDesktopInputController;
class MacScreenCaptureService;
class MacStatusCollector;
class MacVolumeController;
class PairedDeviceRegistry;
class PairingStanding;
class ProjectShortcutsManager;
class QuillaneAIBridge;
class SanitizedAuditLogger;
class SingleUsePairingManager;
class TmuxPTYController;

class MacCompanionCoordinator : public CompanionRequestDispatcher,
                                public std::enable_shared_from_this<MacCompanionCoordinator> {
 public:
  using PairingRelayCredentialsProvider = std::function<std::optional<PairingRelayCredentials>()>;

  // Reasons handed to the stream hubs when sessions end.
  static constexpr std::string_view kReasonSuperseded = LiveStreamPushPath::kReasonSuperseded;
  static constexpr std::string_view kReasonDeviceRevoked = LiveStreamPushPath::kReasonDeviceRevoked;
  static constexpr std::string_view kReasonSessionExpired =
      LiveStreamPushPath::kReasonSessionExpired;

  // The isolated tmux socket of live terminals.
  static constexpr std::string_view kLiveTerminalTmuxSocketName = LiveTerminalHub::kTmuxSocketName;
  // Invites a paired phone may ask for: at most 6 per phone within an hour.
  static constexpr std::int64_t kPairingInviteMaxAttempts = 6;
  static constexpr double kPairingInviteWindowSeconds = 3600;

  // Builds the invite limiter and a null hub for each hub not given; starts nothing. `sessions`
  // is the table the handshakes fill, and `pushRouter` the hubs' push path over it, with the
  // links start-up puts in it. The file receiver and the relay-credentials provider start empty
  // and are set by start-up (see below).
  MacCompanionCoordinator(CompanionCoordinatorServices services,
                          std::shared_ptr<EncryptedSessionTable> sessions,
                          std::shared_ptr<LivePushRouter> pushRouter, LiveStreamHubs hubs = {});
  // Releases the references; ends no session and closes no stream.
  ~MacCompanionCoordinator() override;
  MacCompanionCoordinator(const MacCompanionCoordinator&) = delete;
  MacCompanionCoordinator& operator=(const MacCompanionCoordinator&) = delete;

  // ---- what fronts may read of the given services ----
  const DeviceKeyPairMaterial& hostIdentity() const override { return services_.hostIdentity; }
  const std::shared_ptr<PairedDeviceRegistry>& deviceRegistry() const override {
    return services_.deviceRegistry;
  }
  const std::shared_ptr<SanitizedAuditLogger>& auditLogger() const override {
    return services_.auditLogger;
  }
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
  static constexpr std::size_t kMaxSlowRequestsPerPhone = PhoneWorkQueues::kMaxSlowRequestsPerPhone;
  // Where input events ("DESKTOP_INPUT_EVENT": typing one takes up to its bound of seconds) are
  // applied, each phone's one after another in the order it sealed them, so that they never
  // hold the fronts' request threads; unset (the default): like every other request. Unset it
  // again before the executor's threads go: the phones' queues are bound to them.
  void setInputRequestExecutor(std::optional<boost::asio::any_io_executor> executor);
  // Input events one phone may have waiting or being applied; one more is refused at once
  // (SlowRequestLimitError).
  static constexpr std::size_t kMaxInputRequestsPerPhone = PhoneWorkQueues::kMaxInputEventsPerPhone;

  // ---- the stream hubs installed at construction (null hubs where none was given) ----
  const std::shared_ptr<LiveTerminalHub>& liveTerminalHub() const { return hubs_.terminal; }
  const std::shared_ptr<LiveDesktopHub>& liveDesktopHub() const { return hubs_.desktop; }
  const std::shared_ptr<LiveAudioHub>& liveAudioHub() const { return hubs_.audio; }
  // Closes every live stream at shutdown, in this order: screen and camera video, audio,
  // terminals.
  void closeAllLiveStreams(std::string_view reason) { hubs_.closeAllStreams(reason); }

  // ---- file receiver (under `lock`) ----
  std::shared_ptr<IncomingFileReceiver> fileReceiver() const;
  void setFileReceiver(std::shared_ptr<IncomingFileReceiver> receiver);
  // Where received files are saved: the home folder, "Downloads", "Farview Quillane". Created by
  // the receiver when it saves, never here.
  static std::filesystem::path defaultReceivedFilesDirectory();

  // ---- session handshake ----
  // The session table admits the phone (its checks in EncryptedSessionTable::admit); the
  // sessions it replaced get their streams closed with "superseded by a new session", and the
  // new session is audited.
  SessionHandshakeAccept handleSessionHandshake(const SessionHandshakeHello& hello,
                                                double sessionTTLSeconds, Date now) override;

  // ---- session table ----
  // Ends every session the phone holds, expired or not, with what hangs on them (see
  // DeviceRevocation::endPhone), and closes their streams with `reason`.
  void terminateSessions(const std::string& forDevice, std::string_view reason);
  // Ends one session; its streams are closed with "session expired" even when the id is
  // unknown.
  void expireSession(const std::string& sessionId);
  // Revokes the phone in the registry (which audits it), then ends its sessions with "device
  // revoked". The registry's error is rethrown and then nothing is ended.
  void revokeDeviceAndTerminateSessions(const std::string& deviceId, Date now);
  // What a revocation ends, for a phone found revoked beside the daemon (see RevokeWatch).
  DeviceRevocation& revocation() { return *revocation_; }
  // The one rule for "this phone is no longer paired", which the revoke watch shares with the
  // envelope path.
  const std::shared_ptr<PairingStanding>& pairingStanding() const { return standing_; }
  // The sessions that are not expired at the clock's time (the table has the other reads).
  std::size_t activeSessionCount() const;
  PairingResponsePayload handlePairingRequest(const PairingRequestPayload& request,
                                              Date now) override;

  // ---- console lock ----
  // The one lock test of every gate and report (the replies and the loopback health report
  // alike): the desktop input controller's; a computer without that controller counts as
  // locked.
  bool isMacScreenLocked();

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

  // ---- owner reports ----
  // The status report as the owner's console prints it: the stored policy and the tmux
  // controller's mode as they stand, without bringing one in step with the other.
  MacSystemStatusSnapshot currentStatusReport();
  // Asks the system to show the chosen permission prompts to the owner at the computer, then
  // reads the permission state as it is at once (a grant given later shows next time).
  MacTCCPermissionSnapshot promptForPermissions(bool screenRecording, bool accessibility);
  // For the owner's console: asks for both permissions, waits for the owner's answers where
  // the system tells them (a Linux desktop's own permission dialog, a bounded wait), then reads
  // the state. A permission whose dialog granted nothing (the owner said no, or the dialog
  // failed or went unanswered) reads not granted, and `notGranted` says why.
  struct AnsweredPermissions {
    MacTCCPermissionSnapshot state;
    std::optional<std::string> notGranted;
  };
  AnsweredPermissions askForPermissions();
  // While the owner's last answer to the desktop's own permission dialog was no: the words
  // saying so and what to do; none otherwise.
  std::optional<std::string> desktopPermissionRefusal();

  // ---- envelope intake (implemented beside the dispatch) ----
  std::vector<EncryptedSessionEnvelope> handleEncryptedEnvelope(
      const EncryptedSessionEnvelope& envelope, bool preferFastLocalModelForLatency,
      bool dryRunDesktopInput, Date now) override;
  void handleEncryptedEnvelopeAsync(const EncryptedSessionEnvelope& envelope,
                                    bool preferFastLocalModelForLatency, bool dryRunDesktopInput,
                                    Date now, EnvelopeRepliesHandler done,
                                    const JobExecutor& unlessQuick = {}) override;
  void chargeUndecodableEnvelope(const std::string& claimedSenderDeviceId, Date now) override;

 private:
  const CompanionCoordinatorServices services_;
  SlidingWindowRateLimiter pairingInviteRateLimiter_{kPairingInviteMaxAttempts,
                                                     kPairingInviteWindowSeconds};
  // Envelopes charged by whether they proved their sender, over the given envelope limiter.
  EnvelopeAllowance envelopeAllowance_{services_.streamRateLimiter, services_.droppedRefusals};
  // Pairing refusals that prove no sender, audited line by line only within their allowance.
  UnprovenRefusalAudit unprovenRefusals_{services_.auditLogger, services_.droppedRefusals};

  const std::shared_ptr<EncryptedSessionTable> sessions_;
  const std::shared_ptr<LivePushRouter> pushRouter_;
  // Never null after construction.
  const LiveStreamHubs hubs_;

  // Guards the file receiver.
  mutable std::mutex lock;
  std::shared_ptr<IncomingFileReceiver> fileReceiver_;

  std::atomic<std::shared_ptr<const PairingRelayCredentialsProvider>>
      pairingRelayCredentialsProvider_;

  // The phones' input events and slow requests, and what a revocation ends of them.
  const std::shared_ptr<PhoneWorkQueues> work_;
  const std::shared_ptr<DeviceRevocation> revocation_;
  // Whether a sender is still paired, over the registry of the services.
  const std::shared_ptr<PairingStanding> standing_;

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
    // Requested when the phone's revocation asks its work under way to stop.
    std::stop_token stop;
    // The request envelope's sequence number: its place among what its phone sealed.
    std::uint64_t sequence = 0;
  };
  using ReplyList = std::vector<RemoteApplicationPayload>;

  // An envelope past its checks, with what its dispatch needs.
  struct OpenedEnvelope {
    RemoteApplicationPayload payload;
    std::shared_ptr<E2EESessionContext> session;
    CapabilityAuthorizationPolicy policy;
    std::uint64_t sequence = 0;
  };
  // The phone's allowance, the device check, the session lookup, the opening, the frame limit
  // and the policy read, in that order; throws the first refusal (an EnvelopeFloodError instead
  // when the envelope did not prove its sender and the failure bound is spent).
  // A revoked sender's sessions are ended (their streams closed) on the caller's thread, or
  // through `unlessQuick` when given.
  OpenedEnvelope openEnvelope(const EncryptedSessionEnvelope& envelope, Date now,
                              const JobExecutor& unlessQuick = {});
  // Dispatches an opened envelope and seals its replies. A file piece is under way for its
  // session (PhoneWorkQueues::markUnderWay) until its replies are sealed, and `stop` is then
  // its mark's.
  std::vector<EncryptedSessionEnvelope> dispatchAndSeal(const OpenedEnvelope& opened,
                                                        const std::string& channelId,
                                                        const std::string& senderDeviceId,
                                                        bool preferFastLocalModelForLatency,
                                                        bool dryRunDesktopInput, Date now,
                                                        std::stop_token stop = {});
  // Work that waited in a queue starts only while its sender is still paired and active; a
  // sender found revoked is ended as on intake.
  void confirmSenderStillActive(const std::string& senderDeviceId);
  // Ends a sender found no longer paired, unless its sessions are already being ended: on the
  // caller's thread, or through `unlessQuick` when given.
  void endGoneSender(const std::string& deviceId, const JobExecutor& unlessQuick = {});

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
  // A live screen or camera frame; its input waits in its phone's input line.
  void handleDesktopStreamData(const EnvelopeRequest& request);
  void handleProjectShortcutAction(const EnvelopeRequest& request, ReplyList& replies);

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
