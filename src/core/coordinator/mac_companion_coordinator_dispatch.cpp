// Envelope intake, the switch over the payload types, and reply sealing. The status and
// permission replies and the gated control requests live beside this file.
#include <optional>
#include <utility>

#include "core/coordinator/device_revocation.h"
#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/coordinator/service_unavailable_error.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/envelope_allowance.h"
#include "core/security/pairing_standing.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/services/project_shortcuts_manager.h"
#include "core/services/quillane_ai_bridge.h"
#include "core/services/tmux_pty_controller.h"
#include "core/time/time_source.h"
#include "shared/crypto/e2ee_session_context.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/security/security_policy_error.h"

namespace quillane {

namespace {

// Live-stream data: counted only by the phone's envelope allowance, never by the frame limit.
bool isStreamData(ApplicationPayloadType type) {
  return type == ApplicationPayloadType::terminalStreamData ||
         type == ApplicationPayloadType::desktopStreamData ||
         type == ApplicationPayloadType::audioStreamData;
}

// Payloads whose handling never waits: a live terminal's keystrokes, written to its terminal
// without waiting (or queued for it).
bool isDispatchedWithoutWaiting(ApplicationPayloadType type) {
  return type == ApplicationPayloadType::terminalStreamData;
}

// Payloads whose dispatch hands their place in their phone's input order over itself: a live
// screen frame's input takes that place in the phone's input line.
bool handsOverItsPlaceWhenDispatched(ApplicationPayloadType type) {
  return type == ApplicationPayloadType::desktopStreamData;
}

// Payloads whose work is under way for their session until they are answered, so that a
// revocation meanwhile is told to them and ends the session only after their answer: a file
// piece (written, or saved, while the phone may be revoked).
bool isMarkedUnderWay(ApplicationPayloadType type) {
  return type == ApplicationPayloadType::fileTransferChunk;
}

RemoteApplicationPayload replyOfType(ApplicationPayloadType type) {
  return RemoteApplicationPayload{.type = type};
}

// The audit outcome of a project action, from what its result reports: a requested id that is
// not listed comes back as a placeholder without a folder path, a listed project always has
// one.
std::string_view projectActionOutcome(const ProjectShortcutStatusResult& result) {
  if (result.directoryExists) return "SUCCESS";
  if (result.project.directoryPath.empty()) return "PROJECT_NOT_FOUND";
  return "FOLDER_MISSING";
}

std::string projectActionSummary(const ProjectShortcutStatusResult& result,
                                 ProjectShortcutActionKind action) {
  const std::string actionWord(rawValue(action));
  if (result.directoryExists) {
    return "Executed shortcut " + actionWord + " for project " + result.project.title;
  }
  if (result.project.directoryPath.empty()) {
    return "Shortcut " + actionWord + " not run: project " + result.project.id + " is not listed";
  }
  return "Shortcut " + actionWord + " not run for project " + result.project.title +
         ": its folder is missing";
}

}  // namespace

std::vector<EncryptedSessionEnvelope> MacCompanionCoordinator::handleEncryptedEnvelope(
    const EncryptedSessionEnvelope& envelope, bool preferFastLocalModelForLatency,
    bool dryRunDesktopInput, Date now) {
  const OpenedEnvelope opened = openEnvelope(envelope, now);
  if (!handsOverItsPlaceWhenDispatched(opened.payload.type)) {
    work_->envelopeOpened(opened.session, envelope.sequenceNumber);
  }
  return dispatchAndSeal(opened, envelope.channelId, envelope.senderDeviceId,
                         preferFastLocalModelForLatency, dryRunDesktopInput, now);
}

void MacCompanionCoordinator::handleEncryptedEnvelopeAsync(const EncryptedSessionEnvelope& envelope,
                                                           bool preferFastLocalModelForLatency,
                                                           bool dryRunDesktopInput, Date now,
                                                           EnvelopeRepliesHandler done,
                                                           const JobExecutor& unlessQuick) {
  std::optional<OpenedEnvelope> opened;
  try {
    opened = openEnvelope(envelope, now, unlessQuick);
  } catch (...) {
    done({}, std::current_exception());
    return;
  }
  // Status reports wait on probes for a second or two, project actions and AI prompts on git,
  // tmux or the model server for far longer, and typing takes seconds: each kind waits in its
  // phone's queue of that kind, when the kind has an executor.
  const ApplicationPayloadType type = opened->payload.type;
  const std::optional<PhoneWorkQueues::Kind> kind = PhoneWorkQueues::kindOf(type);
  const bool inputEvent = kind == PhoneWorkQueues::Kind::inputEvents;
  const auto session = opened->session;
  // The phone's input sealed after it may go (a queued one is handed over by its queue, a screen
  // frame by its dispatch).
  if (!inputEvent && !handsOverItsPlaceWhenDispatched(type)) {
    work_->envelopeOpened(session, envelope.sequenceNumber);
  }
  // Shared, so that work that is refused can still be answered.
  auto reply = std::make_shared<EnvelopeRepliesHandler>(std::move(done));
  // Queued work holds the coordinator weakly: the queues it waits in are the coordinator's own.
  auto dispatch = [weak = weak_from_this(), opened = std::move(*opened), queued = kind.has_value(),
                   channelId = envelope.channelId, senderDeviceId = envelope.senderDeviceId,
                   preferFastLocalModelForLatency, dryRunDesktopInput, now,
                   reply](std::stop_token stop) {
    const auto self = weak.lock();
    if (!self) return;
    std::vector<EncryptedSessionEnvelope> replies;
    std::exception_ptr refusal;
    try {
      if (queued) self->confirmSenderStillActive(senderDeviceId);
      replies =
          self->dispatchAndSeal(opened, channelId, senderDeviceId, preferFastLocalModelForLatency,
                                dryRunDesktopInput, now, stop);
      // Work that its phone's revocation stopped under way keeps its results here (typing
      // says what it typed).
      if (stop.stop_requested() &&
          opened.payload.type != ApplicationPayloadType::desktopInputEvent) {
        replies.clear();
        throw SecurityPolicyError::deviceRevoked(senderDeviceId);
      }
    } catch (...) {
      refusal = std::current_exception();
    }
    (*reply)(std::move(replies), refusal);
  };
  if (kind && work_->queue({.kind = *kind,
                            .deviceId = envelope.senderDeviceId,
                            .session = session,
                            .sequence = envelope.sequenceNumber,
                            .run = dispatch,
                            .refuse = [reply](std::exception_ptr why) { (*reply)({}, why); }})) {
    return;
  }
  if (inputEvent) work_->envelopeOpened(session, envelope.sequenceNumber);
  if (unlessQuick && !isDispatchedWithoutWaiting(type)) {
    unlessQuick([dispatch] { dispatch({}); });
  } else {
    dispatch({});
  }
}

void MacCompanionCoordinator::confirmSenderStillActive(const std::string& senderDeviceId) {
  try {
    standing_->verifyActiveDevice(senderDeviceId);
  } catch (const SecurityPolicyError&) {
    endGoneSender(senderDeviceId);
    throw;
  }
}

void MacCompanionCoordinator::endGoneSender(const std::string& deviceId,
                                            const JobExecutor& unlessQuick) {
  // Ending a phone is done once: while its sessions are being ended, whatever else arrives in
  // its name asks for nothing more.
  if (!revocation_->holdsSessionsToEnd(deviceId)) return;
  // Closing a video or audio stream may wait for its device.
  if (unlessQuick) {
    unlessQuick([self = shared_from_this(), deviceId] {
      self->terminateSessions(deviceId, kReasonDeviceRevoked);
    });
  } else {
    terminateSessions(deviceId, kReasonDeviceRevoked);
  }
}

MacCompanionCoordinator::OpenedEnvelope MacCompanionCoordinator::openEnvelope(
    const EncryptedSessionEnvelope& envelope, Date now, const JobExecutor& unlessQuick) {
  // A phone past its own allowance is refused before anything is read or verified; only what
  // opens in its sessions spends that allowance (see EnvelopeAllowance).
  envelopeAllowance_.checkBeforeOpening(envelope.senderDeviceId, now);

  std::shared_ptr<E2EESessionContext> session;
  std::optional<PeerPublicIdentity> sender;
  RemoteApplicationPayload payload;
  // The sender is no longer paired (a moment's rewrite of the registry is not that: its
  // refusal may be sent again).
  bool senderGone = false;
  try {
    try {
      sender = standing_->verifyActiveDevice(envelope.senderDeviceId);
    } catch (const SecurityPolicyError&) {
      senderGone = true;
      throw;
    }

    // Expiry of a found session is the opening's first check.
    session = sessions_->find(envelope.sessionId);
    if (!session) throw QuillaneCryptoError::sessionExpired();

    // Opening checks the phone's signature and refuses replays.
    payload = session->openEnvelope(envelope, now);
  } catch (...) {
    // The phone's own envelope on a session that is gone is answered from its allowance; any
    // other failure proves no sender. Charged before anything else is done for it: a gone
    // sender is ended only then.
    try {
      envelopeAllowance_.refuse(envelope, sender, std::current_exception(), now);
    } catch (...) {
      if (senderGone) endGoneSender(envelope.senderDeviceId, unlessQuick);
      throw;
    }
  }

  envelopeAllowance_.chargeOpened(envelope.senderDeviceId, now);
  if (!isStreamData(payload.type)) {
    services_.frameRateLimiter->checkAndRecord("frame:" + envelope.senderDeviceId, now);
  }

  CapabilityAuthorizationPolicy policy = services_.capabilityStore->currentPolicy();
  bringTerminalSwitchInStep(policy);
  return OpenedEnvelope{std::move(payload), std::move(session), std::move(policy),
                        envelope.sequenceNumber};
}

void MacCompanionCoordinator::chargeUndecodableEnvelope(const std::string& claimedSenderDeviceId,
                                                        Date now) {
  // It proves no sender: a failure, whatever it claims. It is dropped or refused by the front
  // as before, within the bound or not.
  envelopeAllowance_.chargeFailure(claimedSenderDeviceId, now);
}

std::vector<EncryptedSessionEnvelope> MacCompanionCoordinator::dispatchAndSeal(
    const OpenedEnvelope& opened, const std::string& channelId, const std::string& senderDeviceId,
    bool preferFastLocalModelForLatency, bool dryRunDesktopInput, Date now, std::stop_token stop) {
  // Lives until the replies are sealed: the session ends only after them.
  std::optional<PhoneWorkQueues::UnderWayMark> underWay;
  if (isMarkedUnderWay(opened.payload.type)) {
    underWay = work_->markUnderWay(senderDeviceId, opened.session);
    stop = underWay->stopToken();
  }
  ReplyList replies;
  dispatchPayload(
      EnvelopeRequest{
          .payload = opened.payload,
          .session = opened.session,
          .channelId = channelId,
          .senderDeviceId = senderDeviceId,
          .policy = opened.policy,
          .now = now,
          .preferFastLocalModelForLatency = preferFastLocalModelForLatency,
          .dryRunDesktopInput = dryRunDesktopInput,
          .stop = std::move(stop),
          .sequence = opened.sequence,
      },
      replies);

  std::vector<EncryptedSessionEnvelope> sealed;
  sealed.reserve(replies.size());
  for (const auto& reply : replies) {
    sealed.push_back(opened.session->sealPayload(reply, channelId, now));
  }
  return sealed;
}

void MacCompanionCoordinator::bringTerminalSwitchInStep(
    const CapabilityAuthorizationPolicy& policy) {
  if (!services_.tmuxController) return;
  const ExecutionPolicyMode mode = services_.tmuxController->currentPolicyMode();
  if (policy.terminalExecutionAuthorized) {
    if (mode != ExecutionPolicyMode::ownerApprovedInteractive) {
      services_.tmuxController->setExecutionPolicyMode(
          ExecutionPolicyMode::ownerApprovedInteractive);
    }
  } else if (services_.capabilityStore->hasPersistentStorage() &&
             mode != ExecutionPolicyMode::gatedApprovalRequired) {
    // Without a storage file the switch is only ever raised here: the owner's serving flags
    // may have raised it, and there is no stored word to lower it by.
    services_.tmuxController->setExecutionPolicyMode(ExecutionPolicyMode::gatedApprovalRequired);
  }
}

void MacCompanionCoordinator::recordDispatchAudit(std::string_view category,
                                                  const std::string& deviceId,
                                                  std::string_view outcome,
                                                  const std::string& summary) {
  services_.auditLogger->record(category, deviceId, outcome, summary, services_.timeSource->now());
}

void MacCompanionCoordinator::dispatchPayload(const EnvelopeRequest& request, ReplyList& replies) {
  using Type = ApplicationPayloadType;
  const RemoteApplicationPayload& payload = request.payload;
  const std::string& sessionId = request.session->sessionId();

  switch (payload.type) {
    case Type::terminalInput:
      handleTerminalInputRequest(request, replies);
      return;
    case Type::tmuxSessionControl:
      handleTmuxSessionControl(request, replies);
      return;
    case Type::aiPromptRequest:
      handleAIPromptRequest(request, replies);
      return;
    case Type::projectShortcutAction:
      handleProjectShortcutAction(request, replies);
      return;
    case Type::macStatusRequest: {
      RemoteApplicationPayload reply = replyOfType(Type::macStatusResponse);
      reply.macStatus = makeStatusSnapshot(request.policy);
      replies.push_back(std::move(reply));
      return;
    }
    case Type::desktopDisplayListRequest:
      handleDisplayListRequest(replies);
      return;
    case Type::desktopFrameRequest:
      handleDesktopFrameRequest(request, replies);
      return;
    case Type::desktopInputEvent:
      handleDesktopInputEvent(request, replies);
      return;
    case Type::macPermissionPrompt:
      handlePermissionPrompt(request, replies);
      return;
    case Type::approvalDecisionSubmit:
      handleApprovalDecision(request, replies);
      return;

    case Type::terminalStreamOpen:
      if (payload.terminalStream) {
        replies.push_back(hubs_.terminal->openLiveTerminalStream(
            *payload.terminalStream, request.session, request.channelId, request.senderDeviceId,
            request.policy.terminalExecutionAuthorized));
      }
      return;
    case Type::terminalStreamData:
      if (payload.terminalStream) {
        hubs_.terminal->handleLiveTerminalInput(*payload.terminalStream, sessionId,
                                                request.channelId,
                                                request.policy.terminalExecutionAuthorized);
      }
      return;
    case Type::desktopStreamOpen:
      if (payload.desktopStream) {
        replies.push_back(hubs_.desktop->openLiveDesktopStream(
            *payload.desktopStream, request.session, request.channelId, request.senderDeviceId,
            request.policy));
      }
      return;
    case Type::desktopStreamData:
      handleDesktopStreamData(request);
      return;
    case Type::audioStreamOpen:
      if (payload.audioStream) {
        replies.push_back(hubs_.audio->openLiveAudioStream(*payload.audioStream, request.session,
                                                           request.channelId,
                                                           request.senderDeviceId, request.policy));
      }
      return;
    case Type::audioStreamData:
      if (payload.audioStream) {
        hubs_.audio->handleLiveAudioClientFrame(*payload.audioStream, sessionId, request.channelId,
                                                request.policy);
      }
      return;
    case Type::terminalStreamClose:
    case Type::desktopStreamClose:
    case Type::audioStreamClose:
      hubs_.closeStreamThePhoneCloses(payload, sessionId);
      replies.push_back(replyOfType(Type::pong));
      return;

    case Type::fileTransferChunk:
      handleFileTransferChunk(request, replies);
      return;
    case Type::volumeControl:
      handleVolumeControl(request, replies);
      return;
    case Type::pairingInviteRequest:
      handlePairingInviteRequest(request, replies);
      return;

    // Types the computer only sends, and types without a handler of their own: answered as a
    // ping is; whatever member they carry is never read.
    case Type::terminalResize:
    case Type::terminalOutput:
    case Type::aiStreamChunk:
    case Type::projectShortcutResult:
    case Type::macStatusResponse:
    case Type::desktopDisplayListResponse:
    case Type::desktopFrameResponse:
    case Type::desktopInputAck:
    case Type::macPermissionStatus:
    case Type::approvalRequiredNotice:
    case Type::errorNotice:
    case Type::ping:
    case Type::pong:
    case Type::fileTransferResult:
    case Type::volumeStatus:
    case Type::pairingInviteResponse:
      replies.push_back(replyOfType(Type::pong));
      return;
  }
  replies.push_back(replyOfType(Type::pong));
}

void MacCompanionCoordinator::handleTerminalInputRequest(const EnvelopeRequest& request,
                                                         ReplyList& replies) {
  if (!request.payload.terminalInput) return;
  if (!services_.tmuxController) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::terminalCommands);
  }
  TmuxPTYController::TerminalInputOutcome outcome = services_.tmuxController->handleTerminalInput(
      *request.payload.terminalInput, request.senderDeviceId, *services_.approvalQueue,
      *services_.auditLogger);

  // A held command always answers with the approval notice, carrying any output inside it.
  if (outcome.heldForApproval) {
    RemoteApplicationPayload reply = replyOfType(ApplicationPayloadType::approvalRequiredNotice);
    reply.approvalPending = std::move(outcome.heldForApproval);
    reply.terminalOutput = std::move(outcome.output);
    replies.push_back(std::move(reply));
  } else if (outcome.output) {
    RemoteApplicationPayload reply = replyOfType(ApplicationPayloadType::terminalOutput);
    reply.terminalOutput = std::move(outcome.output);
    replies.push_back(std::move(reply));
  }
}

void MacCompanionCoordinator::handleTmuxSessionControl(const EnvelopeRequest& request,
                                                       ReplyList& replies) {
  const auto& command = request.payload.tmuxControl;
  if (!command) return;
  if (!services_.tmuxController) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::terminalCommands);
  }
  // Every action word ensures the session and captures it.
  RemoteApplicationPayload reply = replyOfType(ApplicationPayloadType::terminalOutput);
  reply.terminalOutput = services_.tmuxController->ensureAndCaptureTmuxSession(
      command->sessionName, command->projectPath);
  replies.push_back(std::move(reply));
}

void MacCompanionCoordinator::handleAIPromptRequest(const EnvelopeRequest& request,
                                                    ReplyList& replies) {
  const auto& prompt = request.payload.aiRequest;
  if (!prompt) return;
  if (!services_.aiBridge) throw ServiceUnavailableError(ServiceUnavailableError::Case::aiPrompts);

  recordDispatchAudit("QUILLANE_AI", request.senderDeviceId, "STREAM_STARTED",
                      "AI prompt routed via agent=" + prompt->selectedAgentId +
                          " project=" + prompt->projectPath.value_or("default"));
  // The bridge delivers every chunk before it returns; they leave together as this request's
  // replies. The phone's revocation meanwhile ends the request to the model server.
  services_.aiBridge->executeStreamingPrompt(
      *prompt, request.preferFastLocalModelForLatency,
      [&replies](const QuillaneAIStreamChunk& chunk) {
        RemoteApplicationPayload reply = replyOfType(ApplicationPayloadType::aiStreamChunk);
        reply.aiStreamChunk = chunk;
        replies.push_back(std::move(reply));
      },
      request.stop);
}

void MacCompanionCoordinator::handleDesktopStreamData(const EnvelopeRequest& request) {
  if (const auto& frame = request.payload.desktopStream) {
    // The frame's input goes in its phone's input line, in its place among the phone's input
    // events; without input threads it is applied at once.
    const LiveDesktopHub::InputTurn inputTurn = [&](std::size_t events,
                                                    std::function<void(std::stop_token)> apply) {
      const PhoneWorkQueues::Placed placed = work_->place({
          .kind = PhoneWorkQueues::Kind::inputEvents,
          .deviceId = request.senderDeviceId,
          .session = request.session,
          .sequence = request.sequence,
          .run = apply,
          // Its stream ends with the revocation and says so; the phone's bound is told by
          // returning false.
          .refuse = [](std::exception_ptr) {},
          .streamInputEvents = events,
      });
      if (placed == PhoneWorkQueues::Placed::notQueuedHere) apply({});
      return placed != PhoneWorkQueues::Placed::refused;
    };
    hubs_.desktop->handleLiveDesktopClientFrame(
        *frame, request.session->sessionId(), request.channelId, request.senderDeviceId,
        request.policy, request.dryRunDesktopInput, inputTurn);
  }
  // Queued or not, the phone's input sealed after it waits no more for it.
  work_->envelopeOpened(request.session, request.sequence);
}

void MacCompanionCoordinator::handleProjectShortcutAction(const EnvelopeRequest& request,
                                                          ReplyList& replies) {
  const auto& command = request.payload.projectAction;
  if (!command) return;
  if (!services_.projectManager) {
    throw ServiceUnavailableError(ServiceUnavailableError::Case::projectActions);
  }
  ProjectShortcutStatusResult result =
      services_.projectManager->executeShortcutCommand(*command, services_.tmuxController.get());
  recordDispatchAudit("PROJECT_SHORTCUT", request.senderDeviceId, projectActionOutcome(result),
                      projectActionSummary(result, command->action));

  RemoteApplicationPayload reply = replyOfType(ApplicationPayloadType::projectShortcutResult);
  reply.projectResult = std::move(result);
  replies.push_back(std::move(reply));
}

}  // namespace quillane
