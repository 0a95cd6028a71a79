#pragma once
// A coordinator over the real security core (the stores of a CoordinatorHarness) whose terminal,
// media and host services and stream hubs are GoogleMock doubles, with one paired test phone
// that already has a session. `send` seals a payload on the phone, hands the envelope to the
// coordinator as a front does and opens the replies on the phone again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "test_support/coordinator_harness.h"
#include "test_support/coordinator_service_mocks.h"
#include "test_support/test_phone.h"

namespace quillane {

class EnvelopeTestRig {
 public:
  template <class T>
  using Nice = ::testing::NiceMock<T>;

  struct Options {
    CapabilityAuthorizationPolicy policy = CoordinatorHarness::firstRunPolicy();
    // False: the services, the volume controller, the file receiver and the hubs stay empty.
    bool withServices = true;
    // False: the capability store keeps its policy in memory only.
    bool policyInFile = true;
    ExecutionPolicyMode initialTmuxMode = ExecutionPolicyMode::gatedApprovalRequired;
  };

  static constexpr Date kStart = CoordinatorHarness::kStart;

  EnvelopeTestRig() : EnvelopeTestRig(Options{}) {}
  explicit EnvelopeTestRig(Options options)
      : harness(options.policy),
        capabilityStore(options.policyInFile
                            ? harness.capabilityStore
                            : std::make_shared<CapabilityAuthorizationStore>(options.policy)),
        tmux(std::make_shared<Nice<MockTmuxPTYController>>(options.initialTmuxMode)) {
    const bool with = options.withServices;
    CompanionCoordinatorServices services =
        harness.securityCore(harness.coordinator->hostIdentity(), with ? tmux : nullptr);
    services.capabilityStore = capabilityStore;
    if (with) {
      services.aiBridge = ai;
      services.projectManager = projects;
      services.statusCollector = status;
      services.screenCaptureService = screen;
      services.desktopInputController = input;
      services.volumeController = volume;
    }
    coordinator = with ? harness.makeCoordinator(
                             std::move(services),
                             {.terminal = terminalHub, .desktop = desktopHub, .audio = audioHub})
                       : harness.makeCoordinator(std::move(services));
    if (with) coordinator->setFileReceiver(files);
    phone.registerWith(*harness.deviceRegistry);
    accept = openSession(phone, kStart);
  }

  // A handshake for `who` at `at`, and the phone's half of the session.
  SessionHandshakeAccept openSession(TestPhone& who, Date at) {
    SessionHandshakeAccept result = coordinator->handleSessionHandshake(who.makeHello(at), 900, at);
    who.acceptSession(result, coordinator->hostIdentity().publicIdentity());
    return result;
  }

  EncryptedSessionEnvelope seal(const RemoteApplicationPayload& payload) {
    return phone.seal(payload, channelId, now);
  }
  std::vector<EncryptedSessionEnvelope> deliver(const EncryptedSessionEnvelope& envelope,
                                                bool dryRun = false) {
    return coordinator->handleEncryptedEnvelope(envelope, true, dryRun, now);
  }
  // Seals on the phone, hands to the coordinator and opens every reply on the phone.
  std::vector<RemoteApplicationPayload> send(const RemoteApplicationPayload& payload,
                                             bool dryRun = false) {
    std::vector<RemoteApplicationPayload> opened;
    for (const auto& reply : deliver(seal(payload), dryRun))
      opened.push_back(phone.open(reply, now));
    return opened;
  }
  std::vector<RemoteApplicationPayload> send(ApplicationPayloadType type, bool dryRun = false) {
    return send(RemoteApplicationPayload{.type = type}, dryRun);
  }
  // The sentence of the error `send` throws; a test failure when it throws none.
  std::string refusal(const RemoteApplicationPayload& payload, bool dryRun = false) {
    try {
      send(payload, dryRun);
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "expected a refusal";
    return {};
  }

  void changePolicy(const CapabilityAuthorizationStore::PolicyChange& change) {
    capabilityStore->updatePolicy(change, nullptr, "test-owner", now);
  }
  std::vector<SanitizedAuditLogEntry> auditEntries() const {
    return harness.auditLogger->recentEntries(SanitizedAuditLogger::kDefaultEntryCapacity);
  }

  CoordinatorHarness harness;
  std::shared_ptr<CapabilityAuthorizationStore> capabilityStore;
  std::shared_ptr<Nice<MockTmuxPTYController>> tmux;
  std::shared_ptr<Nice<MockQuillaneAIBridge>> ai = std::make_shared<Nice<MockQuillaneAIBridge>>();
  std::shared_ptr<Nice<MockProjectShortcutsManager>> projects =
      std::make_shared<Nice<MockProjectShortcutsManager>>();
  std::shared_ptr<Nice<MockMacStatusCollector>> status =
      std::make_shared<Nice<MockMacStatusCollector>>();
  std::shared_ptr<Nice<MockMacScreenCaptureService>> screen =
      std::make_shared<Nice<MockMacScreenCaptureService>>();
  std::shared_ptr<Nice<MockMacDesktopInputController>> input =
      std::make_shared<Nice<MockMacDesktopInputController>>();
  std::shared_ptr<Nice<MockMacVolumeController>> volume =
      std::make_shared<Nice<MockMacVolumeController>>();
  std::shared_ptr<Nice<MockIncomingFileReceiver>> files =
      std::make_shared<Nice<MockIncomingFileReceiver>>();
  std::shared_ptr<Nice<MockLiveTerminalHub>> terminalHub =
      std::make_shared<Nice<MockLiveTerminalHub>>();
  std::shared_ptr<Nice<MockLiveDesktopHub>> desktopHub =
      std::make_shared<Nice<MockLiveDesktopHub>>();
  std::shared_ptr<Nice<MockLiveAudioHub>> audioHub = std::make_shared<Nice<MockLiveAudioHub>>();
  std::shared_ptr<MacCompanionCoordinator> coordinator;

  TestPhone phone;
  SessionHandshakeAccept accept;
  std::string channelId = "chan-test";
  // The request time of `send`; within the skew limit of the phone's seals.
  Date now = kStart + 1;
};

}  // namespace quillane
