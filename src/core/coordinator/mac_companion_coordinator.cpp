#include "core/coordinator/mac_companion_coordinator.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/coordinator/device_revocation.h"
#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/live_push_router.h"
#include "core/coordinator/null_live_stream_hubs.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/paired_device_registry.h"
#include "core/security/pairing_standing.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/services/outbound_relay_connector.h"
#include "core/services/tmux_pty_controller.h"
#include "core/time/time_source.h"
#include "shared/pairing/pairing_link.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

constexpr std::string_view kNoInviteRelayReason =
    "this Mac is not connected to a relay a new phone could use";
constexpr std::string_view kNoPairingLinkReason = "could not make a pairing link";

// Whole seconds of a lifetime for an audit summary, truncated toward zero; absent when the value
// has no signed 64-bit whole form.
std::optional<std::int64_t> wholeSeconds(double seconds) {
  const double whole = std::trunc(seconds);
  if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(whole);
}

// The lifetime as it is written in pairing audit summaries; a requested lifetime without a
// whole form is shown as the one the challenge really got.
std::string lifetimeText(double requestedSeconds, Date expiresAt, Date now) {
  if (auto whole = wholeSeconds(requestedSeconds)) return std::to_string(*whole);
  auto granted = wholeSeconds(expiresAt - now);
  return std::to_string(granted.value_or(0));
}

// The given hubs, with a null hub wherever none was given.
LiveStreamHubs withNullHubs(LiveStreamHubs hubs, const LiveStreamHubContext& context) {
  if (!hubs.terminal) hubs.terminal = std::make_shared<NullLiveTerminalHub>(context);
  if (!hubs.desktop) hubs.desktop = std::make_shared<NullLiveDesktopHub>(context);
  if (!hubs.audio) hubs.audio = std::make_shared<NullLiveAudioHub>(context);
  return hubs;
}

}  // namespace

MacCompanionCoordinator::MacCompanionCoordinator(CompanionCoordinatorServices services,
                                                 std::shared_ptr<EncryptedSessionTable> sessions,
                                                 std::shared_ptr<LivePushRouter> pushRouter,
                                                 LiveStreamHubs hubs)
    : services_(std::move(services)),
      sessions_(std::move(sessions)),
      pushRouter_(std::move(pushRouter)),
      hubs_(withNullHubs(std::move(hubs), pushRouter_->hubContext(services_.auditLogger))),
      work_(std::make_shared<PhoneWorkQueues>(services_.timeSource)),
      revocation_(std::make_shared<DeviceRevocation>(
          sessions_, work_, hubs_, [this] { return fileReceiver(); }, services_.auditLogger,
          services_.timeSource)),
      standing_(std::make_shared<PairingStanding>(services_.deviceRegistry, services_.timeSource)) {
}

MacCompanionCoordinator::~MacCompanionCoordinator() = default;

// ---- file receiver and start-up settings ----

std::shared_ptr<IncomingFileReceiver> MacCompanionCoordinator::fileReceiver() const {
  std::lock_guard guard(lock);
  return fileReceiver_;
}

void MacCompanionCoordinator::setFileReceiver(std::shared_ptr<IncomingFileReceiver> receiver) {
  std::lock_guard guard(lock);
  fileReceiver_ = std::move(receiver);
}

void MacCompanionCoordinator::setPairingRelayCredentialsProvider(
    PairingRelayCredentialsProvider provider) {
  pairingRelayCredentialsProvider_.store(
      provider ? std::make_shared<const PairingRelayCredentialsProvider>(std::move(provider))
               : nullptr);
}

void MacCompanionCoordinator::setSlowRequestExecutor(JobExecutor executor) {
  work_->setSlowExecutor(PhoneWorkQueues::Kind::projectActionsAndPrompts, std::move(executor));
}

void MacCompanionCoordinator::setStatusRequestExecutor(JobExecutor executor) {
  work_->setSlowExecutor(PhoneWorkQueues::Kind::statusReports, std::move(executor));
}

void MacCompanionCoordinator::setInputRequestExecutor(
    std::optional<boost::asio::any_io_executor> executor) {
  work_->setInputExecutor(std::move(executor));
}

void MacCompanionCoordinator::setTerminalExecutionMode(ExecutionPolicyMode mode) {
  if (services_.tmuxController) services_.tmuxController->setExecutionPolicyMode(mode);
}

std::filesystem::path MacCompanionCoordinator::defaultReceivedFilesDirectory() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base =
      (home && *home) ? std::filesystem::path(home) : std::filesystem::temp_directory_path();
  return base / "Downloads" / "Farview Quillane";
}

// ---- session handshake and table ----

SessionHandshakeAccept MacCompanionCoordinator::handleSessionHandshake(
    const SessionHandshakeHello& hello, double sessionTTLSeconds, Date now) {
  EncryptedSessionTable::AdmittedSession admitted = sessions_->admit(hello, sessionTTLSeconds, now);
  hubs_.closeStreamsOfSessions(admitted.endedSessionIds, kReasonSuperseded);
  services_.auditLogger->record(
      "SESSION_HANDSHAKE", admitted.phoneDeviceId, "ESTABLISHED_E2EE",
      "Established PFS X25519+ChaCha20-Poly1305 session " + admitted.accept.sessionId +
          " transcript=" + admitted.accept.transcriptHashHex.substr(0, 12),
      now);
  return std::move(admitted.accept);
}

void MacCompanionCoordinator::terminateSessions(const std::string& forDevice,
                                                std::string_view reason) {
  revocation_->endPhone(forDevice, reason);
}

void MacCompanionCoordinator::expireSession(const std::string& sessionId) {
  sessions_->endSessions({sessionId});
  hubs_.closeStreamsOfSessions({sessionId}, kReasonSessionExpired);
}

void MacCompanionCoordinator::revokeDeviceAndTerminateSessions(const std::string& deviceId,
                                                               Date now) {
  services_.deviceRegistry->revokeDevice(deviceId, services_.auditLogger.get(), now);
  terminateSessions(deviceId, kReasonDeviceRevoked);
}

std::size_t MacCompanionCoordinator::activeSessionCount() const {
  return sessions_->activeSessionCount(services_.timeSource->now());
}

PairingResponsePayload MacCompanionCoordinator::handlePairingRequest(
    const PairingRequestPayload& request, Date now) {
  return services_.pairingManager->redeemPairingRequest(
      request, services_.hostIdentity, *services_.deviceRegistry, *services_.authRateLimiter,
      *services_.auditLogger, now, &unprovenRefusals_);
}

// ---- pairing entry points ----

PairingChallengeDisplay MacCompanionCoordinator::initiateLocalPairing(
    double ttlSeconds, std::uint16_t loopbackPort,
    const std::optional<std::string>& endpointOverride, Date now) {
  const std::string endpoint =
      endpointOverride ? *endpointOverride : "http://127.0.0.1:" + std::to_string(loopbackPort);
  PairingChallengeDisplay challenge = services_.pairingManager->initiateLocalOwnerPairing(
      services_.hostIdentity.publicIdentity(), ttlSeconds, endpoint, now);
  services_.auditLogger->record(
      "PAIRING_INIT", services_.hostIdentity.deviceId(), "CREATED_LOCAL_CHALLENGE",
      "Owner initiated local single-use pairing token " + challenge.tokenId +
          " ttl=" + lifetimeText(ttlSeconds, challenge.expiresAt, now) + "s",
      now);
  return challenge;
}

RemotePairingInvite MacCompanionCoordinator::makeRemotePairingInvite(
    const std::string& requestedByDeviceId, double ttlSeconds, Date now) {
  if (!services_.capabilityStore->currentPolicy().allowsRemotePairing()) {
    services_.auditLogger->record(
        "PAIRING_INVITE", requestedByDeviceId, "GATED_CAPABILITY_DISABLED",
        "Pairing invite refused: adding a phone from another phone is off", now);
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::remotePairingDisabledByPolicy);
  }
  pairingInviteRateLimiter_.checkAndRecord("invite:" + requestedByDeviceId, now);

  std::optional<PairingRelayCredentials> relay;
  if (auto provider = pairingRelayCredentialsProvider_.load()) relay = (*provider)();
  if (!relay) {
    if (auto connector = pushRouter_->outboundRelayConnector()) {
      relay = connector->pairingRelayCredentials();
    }
  }
  if (!relay) {
    throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kNoInviteRelayReason));
  }

  PairingChallengeDisplay challenge = services_.pairingManager->initiateLocalOwnerPairing(
      services_.hostIdentity.publicIdentity(), ttlSeconds, relay->relayURL, now);
  LocalOwnerPairingBootstrap bootstrap{
      .endpoint = relay->relayURL,
      .tokenId = challenge.tokenId,
      .oneTimeCode = challenge.oneTimeCode,
      .hostFingerprintSHA256 = challenge.hostIdentity.keyFingerprintSHA256,
      .expiresAt = challenge.expiresAt,
      .relayURL = relay->relayURL,
      .relayChannelId = relay->channelId,
      .relayChannelSecretHex = relay->secretHex,
  };
  auto link = PairingLink::url(bootstrap);
  if (!link) {
    throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kNoPairingLinkReason));
  }

  services_.auditLogger->record(
      "PAIRING_INVITE", requestedByDeviceId, "CREATED_FOR_PAIRED_PHONE",
      "Paired phone asked for single-use pairing token " + challenge.tokenId +
          " ttl=" + lifetimeText(ttlSeconds, challenge.expiresAt, now) + "s",
      now);
  return RemotePairingInvite{
      .link = std::move(*link),
      .hostFingerprintSHA256 = bootstrap.hostFingerprintSHA256,
      .expiresAt = challenge.expiresAt,
  };
}

}  // namespace quillane
