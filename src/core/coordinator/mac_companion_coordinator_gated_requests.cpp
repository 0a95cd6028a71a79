// Requests that act on the computer or on the owner's approvals, each behind its policy switch,
// the console lock or the sender's standing: still frames, desktop input, file pieces, volume,
// approval decisions and pairing invites.
#include <utility>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/coordinator/service_unavailable_error.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/incoming_file_receiver.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/mac_screen_capture_service.h"
#include "core/services/mac_volume_controller.h"
#include "core/time/time_source.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

// A pairing invite asks for this lifetime, whatever the phone sends.
constexpr double kPairingInviteTTLSeconds = 120;

constexpr std::string_view kFilePieceMissingNotice = "The file piece was missing.";
constexpr std::string_view kFileControlOffNotice =
    "Control from the phone is turned off on the Mac, so it won't take files.";
constexpr std::string_view kFileMacLockedNotice =
    "The Mac is locked. Unlock it, then send the file again.";
constexpr std::string_view kFileReceiverMissingNotice =
    "Receiving files is not available on this computer.";

FileTransferResult refusedFilePiece(std::string transferId, std::string_view notice) {
  return FileTransferResult{
      .transferId = std::move(transferId),
      .receivedChunks = 0,
      .completed = false,
      .failed = true,
      .notice = std::string(notice),
  };
}

std::string volumeSummary(MacVolumeAction action, const MacVolumeStatus& status) {
  return "Volume " + std::string(rawValue(action)) + ": now " + std::to_string(status.level) + "%" +
         (status.muted ? " (muted)" : "");
}

}  // namespace

bool MacCompanionCoordinator::isMacScreenLocked() {
  // Without the probe the lock state is unknown, and every gate that asks fails closed.
  return !services_.desktopInputController ||
         services_.desktopInputController->isMacSessionScreenLocked();
}

void MacCompanionCoordinator::handleDesktopFrameRequest(const EnvelopeRequest& request,
                                                        ReplyList& replies) {
  if (!request.policy.desktopCaptureAuthorized) {
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::desktopCaptureDisabledByPolicy);
  }
  if (!services_.screenCaptureService) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::desktopSnapshots);
  }
  // A still frame is refused on a locked computer even in a dry run.
  if (isMacScreenLocked()) {
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused);
  }
  const DesktopFrameRequestCommand frameRequest = request.payload.desktopFrameRequest.value_or(
      DesktopFrameRequestCommand{.qualityPreset = DesktopStreamQualityPreset::balancedWifi});

  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopFrameResponse};
  reply.desktopFrame = services_.screenCaptureService->captureDesktopFrame(frameRequest);
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handleDesktopInputEvent(const EnvelopeRequest& request,
                                                      ReplyList& replies) {
  const auto& command = request.payload.desktopInput;
  if (!command) return;
  if (!services_.desktopInputController) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::desktopInput);
  }
  // The controller refuses (and audits) a locked computer, input switched off and a missing
  // Accessibility permission itself, and stops typing when the phone's revocation asks.
  DesktopInputAckEvent ack = services_.desktopInputController->executeInputCommand(
      *command, request.policy, request.senderDeviceId, *services_.auditLogger,
      request.dryRunDesktopInput, request.stop);
  // The screen has likely changed: the next still frame is captured anew.
  if (services_.screenCaptureService) services_.screenCaptureService->invalidateFrameCache();

  RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopInputAck};
  reply.desktopInputAck = std::move(ack);
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handleFileTransferChunk(const EnvelopeRequest& request,
                                                      ReplyList& replies) {
  const auto& chunk = request.payload.fileChunk;
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::fileTransferResult};
  // Refusals travel inside the result; none of them is audited.
  if (!chunk) {
    reply.fileResult = refusedFilePiece("", kFilePieceMissingNotice);
  } else if (!request.policy.desktopInputAuthorized) {
    reply.fileResult = refusedFilePiece(chunk->transferId, kFileControlOffNotice);
  } else if (auto receiver = fileReceiver(); !receiver) {
    reply.fileResult = refusedFilePiece(chunk->transferId, kFileReceiverMissingNotice);
  } else if (!request.dryRunDesktopInput && isMacScreenLocked()) {
    reply.fileResult = refusedFilePiece(chunk->transferId, kFileMacLockedNotice);
  } else {
    // The receiver validates, stores, finishes and audits; every outcome is in its result.
    reply.fileResult =
        receiver->receive(*chunk, request.senderDeviceId, *services_.auditLogger, request.now);
    // A phone revoked meanwhile had its transfers dropped: the piece is answered as revoked,
    // unless its file was saved before.
    if (request.stop.stop_requested() && !reply.fileResult->completed) {
      throw SecurityPolicyError::deviceRevoked(request.senderDeviceId);
    }
  }
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handleVolumeControl(const EnvelopeRequest& request,
                                                  ReplyList& replies) {
  const MacVolumeCommand command =
      request.payload.volumeCommand.value_or(MacVolumeCommand{.action = MacVolumeAction::get});
  const bool isChange = command.action != MacVolumeAction::get;

  if (isChange && !request.policy.desktopInputAuthorized && !request.policy.allowsAudio()) {
    recordDispatchAudit("VOLUME", request.senderDeviceId, "GATED_CAPABILITY_DISABLED",
                        "Volume change refused: remote control and talk are both off");
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::volumeControlDisabledByPolicy);
  }
  if (!services_.volumeController) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::volumeControl);
  }
  if (isChange && !request.dryRunDesktopInput && isMacScreenLocked()) {
    throw SecurityPolicyError::plain(SecurityPolicyError::Case::macScreenLockedRefused);
  }

  const std::optional<MacVolumeStatus> before =
      isChange ? services_.volumeController->readStatus() : std::nullopt;
  MacVolumeStatus after = services_.volumeController->apply(command);
  // Read outside the controller's lock: a concurrent change may show in the outcome too.
  if (before) {
    recordDispatchAudit("VOLUME", request.senderDeviceId,
                        *before == after ? "NO_CHANGE" : "APPLIED",
                        volumeSummary(command.action, after));
  }

  RemoteApplicationPayload reply{.type = ApplicationPayloadType::volumeStatus};
  reply.volumeStatus = std::move(after);
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handleApprovalDecision(const EnvelopeRequest& request,
                                                     ReplyList& replies) {
  const auto& decision = request.payload.approvalDecision;
  if (!decision) return;
  // Checked again here; unlike intake, a failure ends no session.
  const PeerPublicIdentity sender =
      services_.deviceRegistry->verifyActiveDevice(request.senderDeviceId);
  if (decision->decidedByDeviceId != sender.deviceId) {
    throw QuillaneCryptoError::senderIdentityMismatch();
  }
  // Verified against the key of the phone that sent the envelope, never one the decision names.
  SensitiveCommandApprovalItem item = services_.approvalQueue->applyDecision(
      *decision, sender.signingPublicKeyBase64, services_.auditLogger.get());

  RemoteApplicationPayload reply{.type = ApplicationPayloadType::terminalOutput};
  reply.terminalOutput = TerminalOutputEvent{
      .tmuxSessionName = item.tmuxSessionName,
      .text = "[APPROVAL " + std::string(rawValue(item.disposition)) + "] Command '" +
              item.commandPreview + "' disposition updated.",
      .isGatedNotice = true,
      .timestamp = services_.timeSource->now(),
  };
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handlePairingInviteRequest(const EnvelopeRequest& request,
                                                         ReplyList& replies) {
  RemoteApplicationPayload reply{.type = ApplicationPayloadType::pairingInviteResponse};
  reply.pairingInvite =
      makeRemotePairingInvite(request.senderDeviceId, kPairingInviteTTLSeconds, request.now);
  replies.push_back(std::move(reply));
}

}  // namespace quillane
