#pragma once
// GoogleMock doubles of the terminal, media and host services and of the three stream hubs, as
// the coordinator's dispatch calls them. The tmux controller double keeps its mode like the
// real one, so tests read what intake left it at.
#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <vector>

#include "core/services/incoming_file_receiver.h"
#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_terminal_hub.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/mac_screen_capture_service.h"
#include "core/services/mac_status_collector.h"
#include "core/services/mac_volume_controller.h"
#include "core/services/project_shortcuts_manager.h"
#include "core/services/quillane_ai_bridge.h"
#include "core/services/tmux_pty_controller.h"

namespace quillane {

class MockTmuxPTYController : public TmuxPTYController {
 public:
  explicit MockTmuxPTYController(
      ExecutionPolicyMode initialMode = ExecutionPolicyMode::gatedApprovalRequired);
  ~MockTmuxPTYController() override;

  MOCK_METHOD(ExecutionPolicyMode, currentPolicyMode, (), (const, override));
  MOCK_METHOD(void, setExecutionPolicyMode, (ExecutionPolicyMode), (override));
  MOCK_METHOD(TerminalInputOutcome, handleTerminalInput,
              (const TerminalInputCommand&, const std::string&, ExplicitApprovalQueue&,
               SanitizedAuditLogger&),
              (override));
  MOCK_METHOD(TerminalOutputEvent, ensureAndCaptureTmuxSession,
              (const std::string&, const std::optional<std::string>&), (override));

  ExecutionPolicyMode mode;
};

class MockQuillaneAIBridge : public QuillaneAIBridge {
 public:
  MockQuillaneAIBridge();
  ~MockQuillaneAIBridge() override;
  MOCK_METHOD(void, executeStreamingPrompt,
              (const QuillaneAIPromptRequest&, bool, const ChunkCallback&, std::stop_token),
              (override));
};

class MockProjectShortcutsManager : public ProjectShortcutsManager {
 public:
  MockProjectShortcutsManager();
  ~MockProjectShortcutsManager() override;
  MOCK_METHOD(ProjectShortcutStatusResult, executeShortcutCommand,
              (const ProjectShortcutCommand&, TmuxPTYController*), (override));
};

class MockMacStatusCollector : public MacStatusCollector {
 public:
  MockMacStatusCollector();
  ~MockMacStatusCollector() override;
  MOCK_METHOD(std::string, readAppleSiliconBrandString, (), (override));
  MOCK_METHOD(double, readCPULoadPercent, (std::int64_t), (override));
  MOCK_METHOD(double, readUsedMemoryGB, (double), (override));
  MOCK_METHOD(AgentTable, loadOpenCodeAgents, (), (override));
  MOCK_METHOD(LocalModels, queryLocalOllamaModels, (const RoleByModel&), (override));
  MOCK_METHOD(std::vector<ActiveTmuxSessionInfo>, queryActiveTmuxSessions, (), (override));
  MOCK_METHOD(std::vector<ProjectShortcutDefinition>, loadProjectShortcuts, (), (override));
};

class MockMacScreenCaptureService : public MacScreenCaptureService {
 public:
  MockMacScreenCaptureService();
  ~MockMacScreenCaptureService() override;
  MOCK_METHOD(DesktopFramePacket, captureDesktopFrame, (const DesktopFrameRequestCommand&),
              (override));
  MOCK_METHOD(void, invalidateFrameCache, (), (override));
  MOCK_METHOD(std::vector<MacDisplayDescriptor>, listDisplays, (), (override));
  MOCK_METHOD(std::vector<std::string>, listVisibleApplicationNames, (), (override));
  MOCK_METHOD(bool, isScreenRecordingGranted, (), (override));
  MOCK_METHOD(void, requestScreenRecordingAccess, (), (override));
  MOCK_METHOD(std::optional<std::string>, awaitScreenRecordingAnswer, (), (override));
};

class MockMacDesktopInputController : public MacDesktopInputController {
 public:
  MockMacDesktopInputController();
  ~MockMacDesktopInputController() override;
  MOCK_METHOD(bool, isMacSessionScreenLocked, (), (override));
  MOCK_METHOD(DesktopInputAckEvent, executeInputCommand,
              (const DesktopInputEventCommand&, const CapabilityAuthorizationPolicy&,
               const std::string&, SanitizedAuditLogger&, bool, std::stop_token),
              (override));
  MOCK_METHOD(bool, isAccessibilityTrusted, (bool), (override));
  MOCK_METHOD(std::optional<std::string>, awaitAccessibilityAnswer, (), (override));
};

class MockMacVolumeController : public MacVolumeController {
 public:
  MockMacVolumeController();
  ~MockMacVolumeController() override;
  MOCK_METHOD(MacVolumeStatus, apply, (const MacVolumeCommand&), (override));
  MOCK_METHOD(std::optional<MacVolumeStatus>, readStatus, (), (override));
};

class MockIncomingFileReceiver : public IncomingFileReceiver {
 public:
  MockIncomingFileReceiver();
  ~MockIncomingFileReceiver() override;
  MOCK_METHOD(FileTransferResult, receive,
              (const FileTransferChunk&, const std::string&, SanitizedAuditLogger&, Date),
              (override));
  MOCK_METHOD(void, dropTransfersOf, (const std::string&), (override));
};

class MockLiveTerminalHub : public LiveTerminalHub {
 public:
  MockLiveTerminalHub();
  ~MockLiveTerminalHub() override;
  MOCK_METHOD(RemoteApplicationPayload, openLiveTerminalStream,
              (const TerminalStreamFrame&, const std::shared_ptr<E2EESessionContext>&,
               const std::string&, const std::string&, bool),
              (override));
  MOCK_METHOD(void, handleLiveTerminalInput,
              (const TerminalStreamFrame&, const std::string&, const std::string&, bool),
              (override));
  MOCK_METHOD(void, closeLiveTerminalStream,
              (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(void, closeLiveTerminalStreams, (const std::vector<std::string>&, const std::string&),
              (override));
  MOCK_METHOD(void, closeAllLiveTerminalStreams, (const std::string&), (override));
};

class MockLiveDesktopHub : public LiveDesktopHub {
 public:
  MockLiveDesktopHub();
  ~MockLiveDesktopHub() override;
  MOCK_METHOD(RemoteApplicationPayload, openLiveDesktopStream,
              (const DesktopStreamFrame&, const std::shared_ptr<E2EESessionContext>&,
               const std::string&, const std::string&, const CapabilityAuthorizationPolicy&),
              (override));
  MOCK_METHOD(void, handleLiveDesktopClientFrame,
              (const DesktopStreamFrame&, const std::string&, const std::string&,
               const std::string&, const CapabilityAuthorizationPolicy&, bool, const InputTurn&),
              (override));
  MOCK_METHOD(void, closeLiveDesktopStream,
              (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(void, closeLiveDesktopStreams, (const std::vector<std::string>&, const std::string&),
              (override));
  MOCK_METHOD(void, closeAllLiveDesktopStreams, (const std::string&), (override));
  MOCK_METHOD(void, resumeLiveDesktopStreams, (const std::vector<std::string>&), (override));
};

class MockLiveAudioHub : public LiveAudioHub {
 public:
  MockLiveAudioHub();
  ~MockLiveAudioHub() override;
  MOCK_METHOD(RemoteApplicationPayload, openLiveAudioStream,
              (const AudioStreamFrame&, const std::shared_ptr<E2EESessionContext>&,
               const std::string&, const std::string&, const CapabilityAuthorizationPolicy&),
              (override));
  MOCK_METHOD(void, handleLiveAudioClientFrame,
              (const AudioStreamFrame&, const std::string&, const std::string&,
               const CapabilityAuthorizationPolicy&),
              (override));
  MOCK_METHOD(void, closeLiveAudioStream,
              (const std::string&, const std::string&, const std::string&), (override));
  MOCK_METHOD(void, closeLiveAudioStreams, (const std::vector<std::string>&, const std::string&),
              (override));
  MOCK_METHOD(void, closeAllLiveAudioStreams, (const std::string&), (override));
};

}  // namespace quillane
