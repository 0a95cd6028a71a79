#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/records/audio_records.h"
#include "shared/records/desktop_records.h"
#include "shared/records/file_transfer_records.h"
#include "shared/records/pairing_records.h"
#include "shared/records/policy_records.h"
#include "shared/records/status_records.h"
#include "shared/records/terminal_records.h"

namespace quillane {

// The application message types inside a session, in declaration order.
enum class ApplicationPayloadType {
  terminalInput,
  terminalResize,
  terminalOutput,
  tmuxSessionControl,
  aiPromptRequest,
  aiStreamChunk,
  projectShortcutAction,
  projectShortcutResult,
  macStatusRequest,
  macStatusResponse,
  desktopDisplayListRequest,
  desktopDisplayListResponse,
  desktopFrameRequest,
  desktopFrameResponse,
  desktopInputEvent,
  desktopInputAck,
  macPermissionPrompt,
  macPermissionStatus,
  approvalRequiredNotice,
  approvalDecisionSubmit,
  errorNotice,
  ping,
  pong,
  terminalStreamOpen,
  terminalStreamData,
  terminalStreamClose,
  desktopStreamOpen,
  desktopStreamData,
  desktopStreamClose,
  fileTransferChunk,
  fileTransferResult,
  audioStreamOpen,
  audioStreamData,
  audioStreamClose,
  volumeControl,
  volumeStatus,
  pairingInviteRequest,
  pairingInviteResponse,
};

template <>
struct EnumTraits<ApplicationPayloadType> {
  using T = ApplicationPayloadType;
  static constexpr std::string_view name = "ApplicationPayloadType";
  static constexpr std::array cases{
      std::pair{T::terminalInput, std::string_view("TERMINAL_INPUT")},
      std::pair{T::terminalResize, std::string_view("TERMINAL_RESIZE")},
      std::pair{T::terminalOutput, std::string_view("TERMINAL_OUTPUT")},
      std::pair{T::tmuxSessionControl, std::string_view("TMUX_SESSION_CONTROL")},
      std::pair{T::aiPromptRequest, std::string_view("AI_PROMPT_REQUEST")},
      std::pair{T::aiStreamChunk, std::string_view("AI_STREAM_CHUNK")},
      std::pair{T::projectShortcutAction, std::string_view("PROJECT_SHORTCUT_ACTION")},
      std::pair{T::projectShortcutResult, std::string_view("PROJECT_SHORTCUT_RESULT")},
      std::pair{T::macStatusRequest, std::string_view("MAC_STATUS_REQUEST")},
      std::pair{T::macStatusResponse, std::string_view("MAC_STATUS_RESPONSE")},
      std::pair{T::desktopDisplayListRequest, std::string_view("DESKTOP_DISPLAY_LIST_REQUEST")},
      std::pair{T::desktopDisplayListResponse, std::string_view("DESKTOP_DISPLAY_LIST_RESPONSE")},
      std::pair{T::desktopFrameRequest, std::string_view("DESKTOP_FRAME_REQUEST")},
      std::pair{T::desktopFrameResponse, std::string_view("DESKTOP_FRAME_RESPONSE")},
      std::pair{T::desktopInputEvent, std::string_view("DESKTOP_INPUT_EVENT")},
      std::pair{T::desktopInputAck, std::string_view("DESKTOP_INPUT_ACK")},
      std::pair{T::macPermissionPrompt, std::string_view("MAC_PERMISSION_PROMPT")},
      std::pair{T::macPermissionStatus, std::string_view("MAC_PERMISSION_STATUS")},
      std::pair{T::approvalRequiredNotice, std::string_view("APPROVAL_REQUIRED_NOTICE")},
      std::pair{T::approvalDecisionSubmit, std::string_view("APPROVAL_DECISION_SUBMIT")},
      std::pair{T::errorNotice, std::string_view("ERROR_NOTICE")},
      std::pair{T::ping, std::string_view("PING")},
      std::pair{T::pong, std::string_view("PONG")},
      std::pair{T::terminalStreamOpen, std::string_view("TERMINAL_STREAM_OPEN")},
      std::pair{T::terminalStreamData, std::string_view("TERMINAL_STREAM_DATA")},
      std::pair{T::terminalStreamClose, std::string_view("TERMINAL_STREAM_CLOSE")},
      std::pair{T::desktopStreamOpen, std::string_view("DESKTOP_STREAM_OPEN")},
      std::pair{T::desktopStreamData, std::string_view("DESKTOP_STREAM_DATA")},
      std::pair{T::desktopStreamClose, std::string_view("DESKTOP_STREAM_CLOSE")},
      std::pair{T::fileTransferChunk, std::string_view("FILE_TRANSFER_CHUNK")},
      std::pair{T::fileTransferResult, std::string_view("FILE_TRANSFER_RESULT")},
      std::pair{T::audioStreamOpen, std::string_view("AUDIO_STREAM_OPEN")},
      std::pair{T::audioStreamData, std::string_view("AUDIO_STREAM_DATA")},
      std::pair{T::audioStreamClose, std::string_view("AUDIO_STREAM_CLOSE")},
      std::pair{T::volumeControl, std::string_view("VOLUME_CONTROL")},
      std::pair{T::volumeStatus, std::string_view("VOLUME_STATUS")},
      std::pair{T::pairingInviteRequest, std::string_view("PAIRING_INVITE_REQUEST")},
      std::pair{T::pairingInviteResponse, std::string_view("PAIRING_INVITE_RESPONSE")},
  };
};

// One application message: its type and any of 27 optional members. Nothing ties the type to
// a member; each reader looks only at the member its type carries.
struct RemoteApplicationPayload {
  ApplicationPayloadType type = ApplicationPayloadType::ping;
  std::optional<TerminalInputCommand> terminalInput;
  std::optional<TerminalResizeCommand> terminalResize;
  std::optional<TerminalOutputEvent> terminalOutput;
  std::optional<TmuxSessionControlCommand> tmuxControl;
  std::optional<QuillaneAIPromptRequest> aiRequest;
  std::optional<QuillaneAIStreamChunk> aiStreamChunk;
  std::optional<ProjectShortcutCommand> projectAction;
  std::optional<ProjectShortcutStatusResult> projectResult;
  std::optional<MacSystemStatusSnapshot> macStatus;
  std::optional<std::vector<MacDisplayDescriptor>> displayList;
  std::optional<DesktopFrameRequestCommand> desktopFrameRequest;
  std::optional<DesktopFramePacket> desktopFrame;
  std::optional<DesktopInputEventCommand> desktopInput;
  std::optional<DesktopInputAckEvent> desktopInputAck;
  std::optional<MacPermissionPromptCommand> permissionPrompt;
  std::optional<MacTCCPermissionSnapshot> tccSnapshot;
  std::optional<SensitiveCommandApprovalItem> approvalPending;
  std::optional<SensitiveCommandApprovalDecision> approvalDecision;
  std::optional<std::string> errorMessage;
  std::optional<TerminalStreamFrame> terminalStream;
  std::optional<DesktopStreamFrame> desktopStream;
  std::optional<FileTransferChunk> fileChunk;
  std::optional<FileTransferResult> fileResult;
  std::optional<AudioStreamFrame> audioStream;
  std::optional<MacVolumeCommand> volumeCommand;
  std::optional<MacVolumeStatus> volumeStatus;
  std::optional<RemotePairingInvite> pairingInvite;

  bool operator==(const RemoteApplicationPayload&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static RemoteApplicationPayload decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
