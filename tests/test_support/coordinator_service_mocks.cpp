#include "test_support/coordinator_service_mocks.h"

namespace quillane {

// Out of line so that the mocks' vtables and methods are compiled here once, not in every test
// that uses them.

MockTmuxPTYController::MockTmuxPTYController(ExecutionPolicyMode initialMode) : mode(initialMode) {
  ON_CALL(*this, currentPolicyMode()).WillByDefault([this] { return mode; });
  ON_CALL(*this, setExecutionPolicyMode).WillByDefault([this](ExecutionPolicyMode next) {
    mode = next;
  });
}
MockTmuxPTYController::~MockTmuxPTYController() = default;

MockQuillaneAIBridge::MockQuillaneAIBridge() = default;
MockQuillaneAIBridge::~MockQuillaneAIBridge() = default;

MockProjectShortcutsManager::MockProjectShortcutsManager() = default;
MockProjectShortcutsManager::~MockProjectShortcutsManager() = default;

MockMacStatusCollector::MockMacStatusCollector() = default;
MockMacStatusCollector::~MockMacStatusCollector() = default;

MockMacScreenCaptureService::MockMacScreenCaptureService() = default;
MockMacScreenCaptureService::~MockMacScreenCaptureService() = default;

MockMacDesktopInputController::MockMacDesktopInputController() = default;
MockMacDesktopInputController::~MockMacDesktopInputController() = default;

MockMacVolumeController::MockMacVolumeController() = default;
MockMacVolumeController::~MockMacVolumeController() = default;

MockIncomingFileReceiver::MockIncomingFileReceiver() = default;
MockIncomingFileReceiver::~MockIncomingFileReceiver() = default;

MockLiveTerminalHub::MockLiveTerminalHub() = default;
MockLiveTerminalHub::~MockLiveTerminalHub() = default;

MockLiveDesktopHub::MockLiveDesktopHub() = default;
MockLiveDesktopHub::~MockLiveDesktopHub() = default;

MockLiveAudioHub::MockLiveAudioHub() = default;
MockLiveAudioHub::~MockLiveAudioHub() = default;

}  // namespace quillane
