#include "core/coordinator/mac_companion_coordinator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/security/capability_authorization_store.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/services/lan_phone_connector.h"
#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_terminal_hub.h"
#include "core/services/outbound_relay_connector.h"
#include "core/services/tmux_pty_controller.h"
#include "shared/crypto/crypto_primitives.h"
#include "shared/crypto/crypto_utilities.h"
#include "shared/crypto/domain_labels.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/pairing/pairing_link.h"
#include "shared/security/security_policy_error.h"
#include "shared/text/unicode_text.h"
#include "shared/text/uuid.h"

namespace quillane {

namespace {

// Notices of stream opens refused because this computer has no such streams, or no path to the
// phone for them.
constexpr std::string_view kTerminalNoPathNotice =
    "Live terminal needs the relay (serve-relay or --relay-url) or a direct link on the same "
    "Wi-Fi.";
constexpr std::string_view kTerminalUnavailableNotice =
    "Live terminals are not available on this computer.";
constexpr std::string_view kVideoUnavailableNotice =
    "Live video is not available on this computer.";
constexpr std::string_view kAudioUnavailableNotice = "Sound is not available on this computer.";

constexpr std::string_view kReplayedHelloReason =
    "this session hello was already used; start a new session";
constexpr std::string_view kUnsignableLifetimeReason =
    "the session lifetime has no millisecond form to sign";
constexpr std::string_view kNoInviteRelayReason =
    "this Mac is not connected to a relay a new phone could use";
constexpr std::string_view kNoPairingLinkReason = "could not make a pairing link";

// Stream ids are cut to this many characters wherever a stream is named.
constexpr std::size_t kStreamIdLength = 64;

// A hello stays remembered for twice the skew limit past its timestamp, so that a hello which
// could still pass the skew check is never forgotten, even when callers' clocks differ a little.
constexpr double kAcceptedHelloMemorySeconds =
    2 * MacCompanionCoordinator::kHandshakeClockSkewSeconds;

void appendText(Bytes& out, std::string_view text) {
  auto view = asBytes(text);
  out.insert(out.end(), view.begin(), view.end());
}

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

}  // namespace

MacCompanionCoordinator::MacCompanionCoordinator(CompanionCoordinatorServices services)
    : services_(std::move(services)) {}

MacCompanionCoordinator::~MacCompanionCoordinator() = default;

// ---- connectors and file receiver ----

std::shared_ptr<OutboundRelayConnector> MacCompanionCoordinator::outboundRelayConnector() const {
  return outboundRelayConnector_.load();
}

void MacCompanionCoordinator::setOutboundRelayConnector(
    std::shared_ptr<OutboundRelayConnector> connector) {
  outboundRelayConnector_.store(std::move(connector));
}

std::shared_ptr<LANPhoneConnector> MacCompanionCoordinator::lanPhoneConnector() const {
  return lanPhoneConnector_.load();
}

void MacCompanionCoordinator::setLANPhoneConnector(std::shared_ptr<LANPhoneConnector> connector) {
  lanPhoneConnector_.store(std::move(connector));
}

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
  slowRequestExecutor_.store(executor ? std::make_shared<const JobExecutor>(std::move(executor))
                                      : nullptr);
}

void MacCompanionCoordinator::setStatusRequestExecutor(JobExecutor executor) {
  statusRequestExecutor_.store(executor ? std::make_shared<const JobExecutor>(std::move(executor))
                                        : nullptr);
}

void MacCompanionCoordinator::setLiveTerminalHub(std::shared_ptr<LiveTerminalHub> hub) {
  liveTerminalHub_.store(std::move(hub));
}

void MacCompanionCoordinator::setLiveDesktopHub(std::shared_ptr<LiveDesktopHub> hub) {
  liveDesktopHub_.store(std::move(hub));
}

void MacCompanionCoordinator::setLiveAudioHub(std::shared_ptr<LiveAudioHub> hub) {
  liveAudioHub_.store(std::move(hub));
}

std::shared_ptr<LiveTerminalHub> MacCompanionCoordinator::liveTerminalHub() const {
  return liveTerminalHub_.load();
}

std::shared_ptr<LiveDesktopHub> MacCompanionCoordinator::liveDesktopHub() const {
  return liveDesktopHub_.load();
}

std::shared_ptr<LiveAudioHub> MacCompanionCoordinator::liveAudioHub() const {
  return liveAudioHub_.load();
}

LiveStreamHubContext MacCompanionCoordinator::liveStreamHubContext() {
  return LiveStreamHubContext{
      .pushPath = weak_from_this(),
      .auditLogger = services_.auditLogger,
      .timeSource = services_.timeSource,
  };
}

void MacCompanionCoordinator::recordHostAudit(std::string_view category, std::string_view outcome,
                                              const std::string& summary, Date now) {
  if (!services_.auditLogger) return;
  services_.auditLogger->record(category, services_.hostIdentity.deviceId(), outcome, summary, now);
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

// ---- session handshake ----

std::optional<Bytes> MacCompanionCoordinator::canonicalBytesForSessionHello(
    std::string_view clientDeviceId, std::string_view ephemeralClientAgreementPubBase64,
    std::string_view clientNonceBase64, Date timestamp) {
  auto millis = roundedMilliseconds(timestamp);
  if (!millis) return std::nullopt;
  Bytes out;
  appendText(out, domain_labels::handshakeHello);
  for (std::string_view field :
       {clientDeviceId, std::string_view("|"), ephemeralClientAgreementPubBase64,
        std::string_view("|"), clientNonceBase64, std::string_view("|")}) {
    appendText(out, field);
  }
  appendText(out, std::to_string(*millis));
  return out;
}

std::optional<Bytes> MacCompanionCoordinator::canonicalBytesForSessionAccept(
    std::string_view sessionId, std::string_view hostDeviceId, std::string_view clientDeviceId,
    std::string_view ephemeralHostAgreementPubBase64, std::string_view hostNonceBase64,
    std::string_view transcriptHashHex, Date issuedAt, Date expiresAt) {
  auto issuedMillis = roundedMilliseconds(issuedAt);
  auto expiresMillis = roundedMilliseconds(expiresAt);
  if (!issuedMillis || !expiresMillis) return std::nullopt;
  Bytes out;
  appendText(out, domain_labels::handshakeAccept);
  appendText(out, sessionId);
  for (std::string_view field : {hostDeviceId, clientDeviceId, ephemeralHostAgreementPubBase64,
                                 hostNonceBase64, transcriptHashHex}) {
    appendText(out, "|");
    appendText(out, field);
  }
  for (std::int64_t millis : {*issuedMillis, *expiresMillis}) {
    appendText(out, "|");
    appendText(out, std::to_string(millis));
  }
  return out;
}

SessionHandshakeAccept MacCompanionCoordinator::handleSessionHandshake(
    const SessionHandshakeHello& hello, double sessionTTLSeconds, Date now) {
  // The limit is charged to the phone only once the hello is shown to be its own: a sender
  // that cannot sign as the phone spends none of the phone's handshakes, and costs at most one
  // signature check.
  const PeerPublicIdentity phone =
      services_.deviceRegistry->verifyActiveDevice(hello.clientDeviceId);

  const double skew = std::fabs(hello.timestamp - now);
  if (!(skew <= kHandshakeClockSkewSeconds)) {
    throw QuillaneCryptoError::timestampSkewExceeded(skew);
  }

  // Within the skew limit the timestamp always has a millisecond form.
  auto helloBytes =
      canonicalBytesForSessionHello(hello.clientDeviceId, hello.ephemeralClientAgreementPubBase64,
                                    hello.clientNonceBase64, hello.timestamp);
  if (!helloBytes) throw QuillaneCryptoError::signatureVerificationFailed();
  CryptoUtilities::verifyEd25519Signature(phone.signingPublicKeyBase64, *helloBytes,
                                          hello.signatureBase64);

  const std::string helloDigest = CryptoUtilities::sha256Hex(*helloBytes);
  {
    std::lock_guard guard(lock);
    if (helloAlreadyAcceptedLocked(helloDigest)) {
      throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kReplayedHelloReason));
    }
  }
  // A replayed hello is refused above without a charge: whoever captured it is not the phone.
  services_.authRateLimiter->checkAndRecord("handshake:" + phone.deviceId, now);

  X25519PrivateKey hostEphemeralKey = X25519PrivateKey::generate();
  const std::string hostEphemeralPublicKeyBase64 =
      base64Encode(ByteView(hostEphemeralKey.publicKey().raw()));
  const std::string hostNonceBase64 = CryptoUtilities::randomNonceBase64(16);
  const std::string sessionId = "sess-" + Uuid::random().lowerText();
  const Date issuedAt = now;
  const Date expiresAt = now + sessionTTLSeconds;

  auto session = std::make_shared<E2EESessionContext>(
      sessionId, services_.hostIdentity, phone, hostEphemeralKey,
      hello.ephemeralClientAgreementPubBase64, hello.clientNonceBase64, hostNonceBase64,
      std::nullopt, issuedAt, expiresAt);

  // The accept is signed before the table changes, so a failure here leaves every session of
  // the phone in place.
  auto acceptBytes = canonicalBytesForSessionAccept(
      sessionId, services_.hostIdentity.deviceId(), phone.deviceId, hostEphemeralPublicKeyBase64,
      hostNonceBase64, session->transcriptHashHex(), issuedAt, expiresAt);
  if (!acceptBytes) {
    throw SecurityPolicyError::commandForbiddenBySecurityRule(
        std::string(kUnsignableLifetimeReason));
  }
  std::string signatureBase64 = services_.hostIdentity.sign(*acceptBytes);

  std::vector<std::string> endedSessionIds;
  {
    std::lock_guard guard(lock);
    // Checked again under the lock: of two identical hellos racing here, one wins.
    if (helloAlreadyAcceptedLocked(helloDigest)) {
      throw SecurityPolicyError::commandForbiddenBySecurityRule(std::string(kReplayedHelloReason));
    }
    for (const auto& [id, existing] : activeSessions) {
      if (existing->isExpired(now) || existing->remoteIdentity().deviceId == phone.deviceId) {
        endedSessionIds.push_back(id);
      }
    }
    endSessionsLocked(endedSessionIds);
    activeSessions.emplace(sessionId, session);
    rememberAcceptedHelloLocked(helloDigest, hello.timestamp, now);
  }
  closeStreamsOfSessions(endedSessionIds, kReasonSuperseded);

  services_.auditLogger->record("SESSION_HANDSHAKE", phone.deviceId, "ESTABLISHED_E2EE",
                                "Established PFS X25519+ChaCha20-Poly1305 session " + sessionId +
                                    " transcript=" + session->transcriptHashHex().substr(0, 12),
                                now);

  return SessionHandshakeAccept{
      .sessionId = sessionId,
      .hostDeviceId = services_.hostIdentity.deviceId(),
      .ephemeralHostAgreementPubBase64 = hostEphemeralPublicKeyBase64,
      .hostNonceBase64 = hostNonceBase64,
      .transcriptHashHex = session->transcriptHashHex(),
      .issuedAt = issuedAt,
      .expiresAt = expiresAt,
      .signatureBase64 = std::move(signatureBase64),
  };
}

bool MacCompanionCoordinator::helloAlreadyAcceptedLocked(const std::string& helloDigest) const {
  return acceptedHellos.contains(helloDigest);
}

void MacCompanionCoordinator::rememberAcceptedHelloLocked(const std::string& helloDigest,
                                                          Date helloTimestamp, Date now) {
  std::erase_if(acceptedHellos, [now](const auto& entry) {
    return now - entry.second > kAcceptedHelloMemorySeconds;
  });
  acceptedHellos.emplace(helloDigest, helloTimestamp);
}

// ---- session table ----

void MacCompanionCoordinator::endSessionsLocked(const std::vector<std::string>& sessionIds) {
  for (const auto& id : sessionIds) {
    auto found = activeSessions.find(id);
    if (found == activeSessions.end()) continue;
    found->second->forceExpireNow();
    activeSessions.erase(found);
  }
}

void MacCompanionCoordinator::closeStreamsOfSessions(const std::vector<std::string>& sessionIds,
                                                     std::string_view reason) {
  if (sessionIds.empty()) return;
  closeLiveTerminalStreams(sessionIds, reason);
  closeLiveDesktopStreams(sessionIds, reason);
  closeLiveAudioStreams(sessionIds, reason);
}

void MacCompanionCoordinator::terminateSessions(const std::string& forDevice,
                                                std::string_view reason) {
  std::vector<std::string> endedSessionIds;
  {
    std::lock_guard guard(lock);
    for (const auto& [id, session] : activeSessions) {
      if (session->remoteIdentity().deviceId == forDevice) endedSessionIds.push_back(id);
    }
    endSessionsLocked(endedSessionIds);
  }
  closeStreamsOfSessions(endedSessionIds, reason);
}

void MacCompanionCoordinator::expireSession(const std::string& sessionId) {
  {
    std::lock_guard guard(lock);
    endSessionsLocked({sessionId});
  }
  closeStreamsOfSessions({sessionId}, kReasonSessionExpired);
}

void MacCompanionCoordinator::revokeDeviceAndTerminateSessions(const std::string& deviceId,
                                                               Date now) {
  services_.deviceRegistry->revokeDevice(deviceId, services_.auditLogger.get(), now);
  terminateSessions(deviceId, kReasonDeviceRevoked);
}

std::size_t MacCompanionCoordinator::activeSessionCount() const {
  const Date now = services_.timeSource->now();
  std::lock_guard guard(lock);
  return static_cast<std::size_t>(
      std::count_if(activeSessions.begin(), activeSessions.end(),
                    [now](const auto& entry) { return !entry.second->isExpired(now); }));
}

std::vector<std::string> MacCompanionCoordinator::activeSessionIdsForDevice(
    const std::string& deviceId, Date now) const {
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock);
    for (const auto& [id, session] : activeSessions) {
      if (session->remoteIdentity().deviceId == deviceId && !session->isExpired(now)) {
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::size_t MacCompanionCoordinator::storedSessionCount() const {
  std::lock_guard guard(lock);
  return activeSessions.size();
}

PairingResponsePayload MacCompanionCoordinator::handlePairingRequest(
    const PairingRequestPayload& request, Date now) {
  return services_.pairingManager->redeemPairingRequest(
      request, services_.hostIdentity, *services_.deviceRegistry, *services_.authRateLimiter,
      *services_.auditLogger, now);
}

// ---- live push path ----

std::shared_ptr<E2EESessionContext> MacCompanionCoordinator::liveSessionContext(
    const std::string& sessionId, Date now) const {
  std::lock_guard guard(lock);
  auto found = activeSessions.find(sessionId);
  if (found == activeSessions.end() || found->second->isExpired(now)) return nullptr;
  return found->second;
}

bool MacCompanionCoordinator::pushLiveEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes,
                                                const std::string& sessionId, PushPacing pacing) {
  auto session = liveSessionContext(sessionId, services_.timeSource->now());
  if (session) {
    const std::string& phone = session->remoteIdentity().deviceId;
    if (auto lan = lanPhoneConnector()) {
      if (lan->push(envelopes, phone, pacing)) return true;
      // A full direct link refuses it as a full relay would: over the relay it would overtake
      // what waits on the link.
      if (lan->isSendQueueFull(phone)) return false;
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->pushEnvelopes(std::move(envelopes), pacing) : false;
}

bool MacCompanionCoordinator::hasPushRoomOrWait(const std::string& sessionId,
                                                std::function<void()> resume) {
  auto session = liveSessionContext(sessionId, services_.timeSource->now());
  if (session) {
    const std::string& phone = session->remoteIdentity().deviceId;
    if (auto lan = lanPhoneConnector(); lan && lan->isConnected(phone)) {
      return lan->hasSendRoomOrWait(phone, std::move(resume));
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->hasSendRoomOrWait(std::move(resume)) : true;
}

bool MacCompanionCoordinator::hasLivePushPath(const std::string& sessionId) {
  auto session = liveSessionContext(sessionId, services_.timeSource->now());
  if (session) {
    if (auto lan = lanPhoneConnector();
        lan && lan->isConnected(session->remoteIdentity().deviceId)) {
      return true;
    }
  }
  auto relay = outboundRelayConnector();
  return relay ? relay->isConnected() : false;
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
    if (auto connector = outboundRelayConnector()) relay = connector->pairingRelayCredentials();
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

// ---- live streams ----

RemoteApplicationPayload MacCompanionCoordinator::openLiveTerminalStream(
    const TerminalStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId, bool terminalAuthorized) {
  if (auto hub = liveTerminalHub()) {
    return hub->openLiveTerminalStream(frame, session, channelId, deviceId, terminalAuthorized);
  }
  const bool hasPath = session && hasLivePushPath(session->sessionId());
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::terminalStreamOpen};
  reply.terminalStream = TerminalStreamFrame{
      .tmuxSessionName = TmuxPTYController::sanitizeSessionName(frame.tmuxSessionName),
      .ended = true,
      .notice = std::string(hasPath ? kTerminalUnavailableNotice : kTerminalNoPathNotice),
  };
  return reply;
}

void MacCompanionCoordinator::handleLiveTerminalInput(const TerminalStreamFrame& frame,
                                                      const std::string& sessionId,
                                                      const std::string& channelId,
                                                      bool terminalAuthorized) {
  if (auto hub = liveTerminalHub()) {
    hub->handleLiveTerminalInput(frame, sessionId, channelId, terminalAuthorized);
  }
}

void MacCompanionCoordinator::closeLiveTerminalStream(const std::string& sessionId,
                                                      const std::string& tmuxSessionName,
                                                      std::string_view reason) {
  if (auto hub = liveTerminalHub()) {
    hub->closeLiveTerminalStream(sessionId, tmuxSessionName, std::string(reason));
  }
}

void MacCompanionCoordinator::closeLiveTerminalStreams(
    const std::vector<std::string>& forSessionIds, std::string_view reason) {
  if (forSessionIds.empty()) return;
  if (auto hub = liveTerminalHub()) {
    hub->closeLiveTerminalStreams(forSessionIds, std::string(reason));
  }
}

RemoteApplicationPayload MacCompanionCoordinator::openLiveDesktopStream(
    const DesktopStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId,
    const CapabilityAuthorizationPolicy& capabilities) {
  if (auto hub = liveDesktopHub()) {
    return hub->openLiveDesktopStream(frame, session, channelId, deviceId, capabilities);
  }
  const bool hasPath = session && hasLivePushPath(session->sessionId());
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopStreamOpen};
  reply.desktopStream = DesktopStreamFrame{
      .streamId = firstGraphemeClusters(frame.streamId, kStreamIdLength),
      .ended = true,
      .notice = std::string(hasPath ? kVideoUnavailableNotice : LiveDesktopHub::kNoPushPathNotice),
      .videoSource = frame.videoSource.value_or(LiveVideoSourceKind::screen),
  };
  return reply;
}

void MacCompanionCoordinator::handleLiveDesktopClientFrame(
    const DesktopStreamFrame& frame, const std::string& sessionId, const std::string& channelId,
    const std::string& deviceId, const CapabilityAuthorizationPolicy& capabilities,
    bool dryRunInput) {
  if (auto hub = liveDesktopHub()) {
    hub->handleLiveDesktopClientFrame(frame, sessionId, channelId, deviceId, capabilities,
                                      dryRunInput);
  }
}

void MacCompanionCoordinator::closeLiveDesktopStream(const std::string& sessionId,
                                                     const std::string& streamId,
                                                     std::string_view reason) {
  if (auto hub = liveDesktopHub()) {
    hub->closeLiveDesktopStream(sessionId, streamId, std::string(reason));
  }
}

void MacCompanionCoordinator::closeLiveDesktopStreams(const std::vector<std::string>& forSessionIds,
                                                      std::string_view reason) {
  if (forSessionIds.empty()) return;
  if (auto hub = liveDesktopHub()) {
    hub->closeLiveDesktopStreams(forSessionIds, std::string(reason));
  }
}

RemoteApplicationPayload MacCompanionCoordinator::openLiveAudioStream(
    const AudioStreamFrame& frame, const std::shared_ptr<E2EESessionContext>& session,
    const std::string& channelId, const std::string& deviceId,
    const CapabilityAuthorizationPolicy& capabilities) {
  if (auto hub = liveAudioHub()) {
    return hub->openLiveAudioStream(frame, session, channelId, deviceId, capabilities);
  }
  const bool hasPath = session && hasLivePushPath(session->sessionId());
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::audioStreamOpen};
  reply.audioStream = AudioStreamFrame{
      .streamId = firstGraphemeClusters(frame.streamId, kStreamIdLength),
      .listen = frame.listen.value_or(false),
      .talk = frame.talk.value_or(false),
      .ended = true,
      .notice = std::string(hasPath ? kAudioUnavailableNotice : LiveAudioHub::kNoPathNotice),
  };
  return reply;
}

void MacCompanionCoordinator::handleLiveAudioClientFrame(
    const AudioStreamFrame& frame, const std::string& sessionId, const std::string& channelId,
    const CapabilityAuthorizationPolicy& capabilities) {
  if (auto hub = liveAudioHub()) {
    hub->handleLiveAudioClientFrame(frame, sessionId, channelId, capabilities);
  }
}

void MacCompanionCoordinator::closeLiveAudioStream(const std::string& sessionId,
                                                   const std::string& streamId,
                                                   std::string_view reason) {
  if (auto hub = liveAudioHub()) {
    hub->closeLiveAudioStream(sessionId, streamId, std::string(reason));
  }
}

void MacCompanionCoordinator::closeLiveAudioStreams(const std::vector<std::string>& forSessionIds,
                                                    std::string_view reason) {
  if (forSessionIds.empty()) return;
  if (auto hub = liveAudioHub()) {
    hub->closeLiveAudioStreams(forSessionIds, std::string(reason));
  }
}

void MacCompanionCoordinator::closeAllLiveStreams(std::string_view reason) {
  const std::string text(reason);
  if (auto hub = liveDesktopHub()) hub->closeAllLiveDesktopStreams(text);
  if (auto hub = liveAudioHub()) hub->closeAllLiveAudioStreams(text);
  if (auto hub = liveTerminalHub()) hub->closeAllLiveTerminalStreams(text);
}

}  // namespace quillane
