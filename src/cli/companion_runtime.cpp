#include "cli/companion_runtime.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "cli/serving_lock.h"
#include "core/audio/audio_device_mac_audio_io.h"
#include "core/audio/default_output_volume_controller.h"
#include "core/audio/two_way_audio_hub.h"
#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/device_revocation.h"
#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/live_push_router.h"
#include "core/coordinator/revoke_watch.h"
#include "core/desktop/desktop_input_injection_controller.h"
#include "core/desktop/screen_snapshot_service.h"
#include "core/files/clipboard_file_writer.h"
#include "core/files/downloads_file_receiver.h"
#include "core/files/downloads_folder.h"
#include "core/host/git_project_shortcuts_manager.h"
#include "core/host/host_status_collector.h"
#include "core/host/local_model_ai_bridge.h"
#include "core/host/local_model_server_client.h"
#include "core/host/project_shortcut_store.h"
#include "core/security/dropped_refusal_report.h"
#include "core/security/explicit_approval_queue.h"
#include "core/terminal/isolated_tmux_pty_controller.h"
#include "core/terminal/tmux_live_terminal_hub.h"
#include "core/time/time_source.h"
#include "core/transport/relay_url.h"
#include "core/transport/web_socket_lan_phone_connector.h"
#include "core/transport/web_socket_relay_connector.h"
#include "core/video/camera_video_source.h"
#include "core/video/live_video_hub.h"
#include "core/video/screen_video_source.h"
#include "platform/child_process_launcher.h"
#include "platform/console_lock_probe.h"
#include "platform/desktop_backend.h"
#include "platform/desktop_session_probe.h"
#include "platform/file_change_source.h"
#include "platform/host_process_info.h"
#include "platform/input_injector.h"
#include "platform/mac_volume_backend.h"
#include "platform/screen_capturer.h"
#include "platform/service_browser.h"
#include "platform/window_lister.h"
#include "shared/lan/lan_direct.h"
#include "shared/storage/secure_file.h"

namespace quillane {

namespace {

// The stored host identity, or a new one; beside a daemon serving from the folder, only the one
// that daemon writes back (see CompanionRuntime::start).
DeviceKeyPairMaterial loadOrAwaitHostIdentity(const KeychainIdentityStore& store,
                                              const std::filesystem::path& configDir) {
  const std::string_view account = CompanionRuntime::kHostIdentityAccount;
  if (auto stored = store.loadIdentity(account)) return *stored;
  bool serving = false;
  try {
    serving = ServingLock::isHeld(configDir);
  } catch (const std::exception&) {
    // Nobody can be told to be serving: the identity is made as on a first start.
  }
  if (!serving) {
    return store.loadOrCreateIdentity(account, HostProcessInfo::current().hostName,
                                      PeerRole::macCompanion);
  }
  // The serving daemon follows the folder by its path and writes its identity into a folder
  // made there anew.
  ensureDirectory(configDir, 0700);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(CompanionRuntime::kServingIdentityWaitSeconds));
  for (;;) {
    if (auto stored = store.loadIdentity(account)) return *stored;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("A companion is serving from " + configDir.string() +
                           " with a host identity that is no longer in that folder (" +
                           store.identityFilePath(account).string() +
                           "), and it did not write it back: a new one would not be the one it "
                           "serves with, so none was made. Restart the serving companion, then "
                           "run this again.");
}

}  // namespace

CapabilityAuthorizationPolicy CompanionRuntime::firstRunPolicy(Date now) {
  return CapabilityAuthorizationPolicy{
      .desktopCaptureAuthorized = true,
      .desktopInputAuthorized = false,
      .terminalExecutionAuthorized = false,
      .updatedAt = now,
  };
}

std::unique_ptr<CompanionRuntime> CompanionRuntime::start(
    const std::filesystem::path& homeDirectory, std::shared_ptr<TimeSource> time,
    Console::LogCallback errorLog) {
  const std::filesystem::path configDir = homeDirectory / kConfigFolder;
  const Date now = time->now();
  auto keyStore = std::make_shared<KeychainIdentityStore>(std::string(kKeychainServiceName),
                                                          configDir, nullptr, time);
  auto identity = loadOrAwaitHostIdentity(*keyStore, configDir);

  std::unique_ptr<CompanionRuntime> runtime(new CompanionRuntime(std::move(identity)));
  runtime->timeSource = time;
  runtime->urlSession = HttpPostClient(HttpPostClient::Options{.timeSource = time});
  runtime->configDir = configDir;
  runtime->keyStore = std::move(keyStore);
  runtime->pairingManager = std::make_shared<SingleUsePairingManager>(
      kMaxFailedPairingAttempts, configDir / "pending-pairings.json");
  runtime->deviceRegistry =
      std::make_shared<PairedDeviceRegistry>(configDir / "paired-devices.json", time);
  runtime->capabilityStore = std::make_shared<CapabilityAuthorizationStore>(
      firstRunPolicy(now), configDir / "capabilities.json");
  runtime->auditLogger = std::make_shared<SanitizedAuditLogger>(
      configDir / kAuditLogFile, SanitizedAuditLogger::kDefaultEntryCapacity,
      SanitizedAuditLogger::kDefaultByteCapacity,
      SanitizedAuditLogger::FileOptions{.reportProblem = errorLog});
  runtime->relayChannelStore =
      std::make_shared<RelayChannelStore>(configDir / "relay-channel.json", time);
  // A damaged channel file is said by the words that serve or pair (requireUsableStateFiles);
  // every other word runs without it.
  std::optional<RelayChannelCredentials> storedChannel;
  try {
    storedChannel = runtime->relayChannelStore->load();
  } catch (const StateFileError&) {
  }
  runtime->defaultRelayURLString =
      storedChannel ? storedChannel->relayURL : std::string(kBuiltInDefaultRelayURL);
  runtime->legacyChannelId =
      SingleUsePairingManager::defaultSharedChannelId(runtime->hostIdentity.deviceId());
  // Newly paired phones get the channel already known for that relay; without one the
  // provider stays unset until a serving word or `pair-init` finds a channel.
  if (dialableRelayURL(runtime->defaultRelayURLString)) {
    try {
      if (auto channel = runtime->knownRelayChannel(runtime->defaultRelayURLString)) {
        runtime->deviceRegistry->setHostRelayChannelProvider([channel] { return channel; });
      }
    } catch (const StateFileError&) {
      // A damaged registry or channel file: no channel is handed out, and the words that use
      // them say so.
    }
  }

  auto approvalQueue = std::make_shared<ExplicitApprovalQueue>(time);
  // One launcher for the one-shot programs (git, tmux commands), one client of the local model
  // server: a stop ends what they run.
  runtime->programs = makeChildProcessLauncher();
  runtime->modelServer =
      std::make_shared<LocalModelServerClient>(LocalModelServerClient::kDefaultBaseURL, time);
  auto tmuxController = std::make_shared<IsolatedTmuxPTYController>(
      ExecutionPolicyMode::gatedApprovalRequired,
      std::string(MacCompanionCoordinator::kLiveTerminalTmuxSocketName), runtime->programs,
      std::nullopt, time);
  // The owner's project list is read afresh by each of its three users.
  const std::filesystem::path projectsFile = configDir / ProjectShortcutStore::kFileName;
  // The desktop: the X display in DISPLAY, or a Wayland desktop through GNOME's services, the
  // wlroots protocols or the desktop portal, chosen once here. Nothing connects until it is
  // first used, and a display that cannot be reached is reported by the services, not here.
  // Snapshots show the pointer where it is, as live video does. Any other Wayland desktop is
  // neither captured nor driven: the X display there holds only X programs. A screen-sharing
  // session closes on a thread of its own once its last user is gone.
  runtime->desktopSession = makeDesktopSessionProbe();
  runtime->desktopSessionThreads = std::make_unique<boost::asio::thread_pool>(1);
  DesktopBackend desktop = makeDesktopBackend(
      runtime->desktopSession->desktopBackend(),
      DesktopBackendOptions{
          .portalTokenFile = configDir / kDesktopPortalTokenFileName,
          .portalRefusalFile = configDir / kDesktopPortalRefusalFileName,
          .delay = [time, executor = runtime->desktopSessionThreads->get_executor()](
                       std::chrono::milliseconds wait,
                       std::function<void()> call) -> std::function<void()> {
            // Cancelled by dropping the wait, which posts nothing: the keeper may cancel as it
            // goes, after these threads.
            auto timer = std::make_shared<TimeSource::TimerHandle>(
                time->startTimer(executor, wait, std::move(call)));
            return [timer] { timer->reset(); };
          },
      });
  runtime->desktopWindowsListed = desktop.windowsListed;
  std::shared_ptr<ScreenCapturer> screenCapturer = desktop.makeCapturer();
  auto screenCaptureService = std::make_shared<ScreenSnapshotService>(
      screenCapturer, desktop.windows,
      desktop.snapshotFeed ? ScreenSnapshotService::CapturerFactory(desktop.makeCapturer)
                           : ScreenSnapshotService::CapturerFactory(),
      time, runtime->desktopSession);
  auto desktopInputController = std::make_shared<DesktopInputInjectionController>(
      desktop.injector, screenCapturer, std::shared_ptr<ConsoleLockProbe>(makeConsoleLockProbe()),
      DesktopInputInjectionController::defaultSleep, time, runtime->desktopSession);
  runtime->inputController = desktopInputController;
  // The other media and host services join here as this computer gets them; until then their
  // slots stay empty and the coordinator refuses or reports their fallbacks.
  auto services = CompanionWiring::withDaemonLimits({
      .hostIdentity = runtime->hostIdentity,
      .pairingManager = runtime->pairingManager,
      .deviceRegistry = runtime->deviceRegistry,
      .capabilityStore = runtime->capabilityStore,
      .approvalQueue = std::move(approvalQueue),
      .auditLogger = runtime->auditLogger,
      .tmuxController = std::move(tmuxController),
      .aiBridge = std::make_shared<LocalModelAIBridge>(
          projectsFile, runtime->modelServer, LocalModelAIBridge::kGenerateTimeLimit, time),
      .projectManager = std::make_shared<GitProjectShortcutsManager>(
          ProjectShortcutStore(projectsFile), runtime->programs,
          GitProjectShortcutsManager::Options{.timeSource = time}),
      .statusCollector = std::make_shared<HostStatusCollector>(
          ProjectShortcutStore(projectsFile),
          HostStatusCollector::Dependencies{
              .modelServer = runtime->modelServer, .launcher = runtime->programs, .time = time}),
      .screenCaptureService = std::move(screenCaptureService),
      .desktopInputController = desktopInputController,
      // The default sink of the sound server; nothing is asked of it until a volume request.
      .volumeController = std::make_shared<DefaultOutputVolumeController>(makeMacVolumeBackend()),
      .timeSource = time,
  });
  // The hubs' threads: the live terminals' (their heartbeats shared by the video streams), the
  // input inside live streams, two-way audio.
  runtime->liveTerminalThreads = std::make_unique<boost::asio::thread_pool>(kLiveTerminalThreads);
  // A flood's unanswered refusals, told to the owner in the audit log and on standard error.
  runtime->droppedRefusals = std::make_shared<DroppedRefusalReport>(
      time, runtime->liveTerminalThreads->get_executor(),
      DroppedRefusalReport::Sinks{
          .audit =
              [audit = runtime->auditLogger, host = runtime->hostIdentity.deviceId()](
                  const std::string& summary, Date at) {
                audit->record(DroppedRefusalReport::kCategory, host, DroppedRefusalReport::kOutcome,
                              summary, at);
              },
          .say = std::move(errorLog)});
  services.droppedRefusals = runtime->droppedRefusals;
  runtime->inputThreads =
      std::make_unique<ElasticThreadPool>(ElasticThreadPool::Settings{kInputThreads}, time);
  runtime->audioThreads = std::make_unique<boost::asio::thread_pool>(kAudioThreads);
  // The sessions, the router by which the live streams reach the phones over them, the hubs
  // pushing through it, and the coordinator over all of them.
  runtime->wiring =
      CompanionWiring::build(std::move(services), [&](const LiveStreamHubContext& hubContext) {
        auto terminalHub = std::make_shared<TmuxLiveTerminalHub>(
            hubContext, runtime->liveTerminalThreads->get_executor());
        // Live video: each stream grabs the desktop with a capturer of its own, or runs the
        // camera through V4L2; the input controller gives the lock test and injects the stream's
        // input, which waits in its phone's input line with the input events.
        auto desktopHub = std::make_shared<LiveVideoHub>(
            hubContext,
            LiveVideoHub::Pieces{
                .desktopVideoSourceFactory =
                    [desktop] {
                      return makeScreenVideoSource(desktop.makeCapturer(),
                                                   desktop.makeChangeMonitor());
                    },
                .cameraVideoSourceFactory = [] { return std::make_shared<CameraVideoSource>(); },
                .inputController = desktopInputController,
                .desktopSession = runtime->desktopSession,
                .timerExecutor = runtime->liveTerminalThreads->get_executor(),
            });
        // Two-way audio: a fresh sound device per stream; starts, watchdogs and device restarts
        // run on the audio threads. The console lock is the input controller's, the coordinator's
        // one test.
        auto audioExecutor = runtime->audioThreads->get_executor();
        auto audioHub = std::make_shared<TwoWayAudioHub>(
            hubContext,
            [audioExecutor, time]() -> std::shared_ptr<MacAudioIO> {
              return std::make_shared<AudioDeviceMacAudioIO>(audioExecutor, makeAudioDevice, time);
            },
            [desktopInputController] { return desktopInputController->isMacSessionScreenLocked(); },
            audioExecutor);
        return LiveStreamHubs{.terminal = terminalHub, .desktop = desktopHub, .audio = audioHub};
      });
  auto& coordinator = runtime->wiring.coordinator;
  const auto postTo = [](ElasticThreadPool& pool) {
    return [executor = pool.get_executor()](std::function<void()> job) {
      boost::asio::post(executor, std::move(job));
    };
  };
  runtime->connectorRequestThreads = std::make_unique<ElasticThreadPool>(
      ElasticThreadPool::Settings{kConnectorRequestThreads}, time);
  runtime->connectorStreamThreads = std::make_unique<ElasticThreadPool>(
      ElasticThreadPool::Settings{kConnectorStreamThreads}, time);
  runtime->slowRequestThreads =
      std::make_unique<ElasticThreadPool>(ElasticThreadPool::Settings{kSlowRequestThreads}, time);
  coordinator->setSlowRequestExecutor(postTo(*runtime->slowRequestThreads));
  runtime->statusRequestThreads =
      std::make_unique<ElasticThreadPool>(ElasticThreadPool::Settings{kStatusRequestThreads}, time);
  coordinator->setStatusRequestExecutor(postTo(*runtime->statusRequestThreads));
  // A phone found gone on a request path has its streams' last frames sealed before its
  // sessions end; the grace is waited on the request threads, which outlive the coordinator.
  coordinator->revocation().setGraceExecutor(runtime->connectorRequestThreads->get_executor());
  // Input events sent as requests and the input inside live streams are applied here, each
  // phone's in the order it sealed them.
  coordinator->setInputRequestExecutor(runtime->inputThreads->get_executor());
  // Building the receiver touches no file, whatever the command word (a `status` beside the
  // daemon must not break a file that is arriving); the clipboard connects to the display only
  // when a file asks for it.
  runtime->fileReceiver = DownloadsFileReceiver::make({
      .downloadsDirectory = ownersDownloadsFolder(homeDirectory),
      .homeDirectory = homeDirectory,
      .clipboardWriter = makeClipboardFileWriter(makeClipboardOwner()),
      .expiryAlarm = makeExpiryAlarm(runtime->liveTerminalThreads->get_executor(), time),
  });
  coordinator->setFileReceiver(runtime->fileReceiver);
  return runtime;
}

void CompanionRuntime::keepHostIdentityFile(const Console::LogCallback& log) {
  try {
    if (!keyStore->loadIdentity(kHostIdentityAccount)) {
      keyStore->saveIdentity(hostIdentity, kHostIdentityAccount);
    }
  } catch (const std::exception& error) {
    if (log) {
      log("Could not write this computer's host identity back into " + configDir.string() + " (" +
          error.what() + "); pair-init cannot pair a phone until the companion restarts");
    }
  }
}

void CompanionRuntime::endWorkInFlight() {
  if (inputController) inputController->stopTyping();
  if (modelServer) modelServer->cancel();
  if (programs) programs->endRuns();
}

// The shutdown order of CompanionWiring, step by step.
CompanionRuntime::~CompanionRuntime() {
  // Nothing under way makes a thread below wait: typing, model requests and programs end now.
  endWorkInFlight();
  // The connectors' jobs first: a request or stream job still running hands work to the pools
  // below. A connector let go on a thread of its own ends there; it is awaited too.
  for (auto* pool : {&connectorRequestThreads, &connectorStreamThreads}) {
    if (!*pool) continue;
    (*pool)->stop();
    (*pool)->join();
  }
  ConnectorThreads::awaitLeftovers();
  // Jobs not started yet are dropped unanswered; their fronts have stopped by now. The phones'
  // input queues go before the input threads they run on.
  if (wiring.coordinator) wiring.coordinator->setInputRequestExecutor(std::nullopt);
  for (auto* pool : {&slowRequestThreads, &statusRequestThreads, &inputThreads}) {
    if (!*pool) continue;
    (*pool)->stop();
    (*pool)->join();
  }
  if (audioThreads) {
    audioThreads->stop();
    audioThreads->join();
  }
  if (liveTerminalThreads) {
    // The file receiver's alarm waits on these threads: it goes while they still run.
    if (wiring.coordinator) wiring.coordinator->setFileReceiver(nullptr);
    fileReceiver.reset();
    liveTerminalThreads->stop();
    liveTerminalThreads->join();
  }
  // What the fronts dropped in their last minute is told now; no front notes more.
  if (droppedRefusals) droppedRefusals->flush();
  // What was made on the pools (the streams' strands and timers, the input queues) goes with
  // the coordinator and its hubs, before the pools; work still queued for a terminal is
  // dropped with the pools afterwards, which ends its tmux client.
  wiring.release();
  // Its timer waits on the live terminals' threads: it goes before them.
  droppedRefusals.reset();
  audioThreads.reset();
  inputThreads.reset();
  statusRequestThreads.reset();
  slowRequestThreads.reset();
  liveTerminalThreads.reset();
  connectorStreamThreads.reset();
  connectorRequestThreads.reset();
}

std::vector<StateFileError> CompanionRuntime::stateFileProblems() {
  std::vector<StateFileError> problems;
  const auto check = [&](const auto& use) {
    try {
      use();
    } catch (const StateFileError& problem) {
      problems.push_back(problem);
    }
  };
  check([&] { deviceRegistry->activePairedDeviceCount(); });
  check([&] { capabilityStore->currentPolicy(); });
  if (auto problem = relayChannelStore->fileProblem()) problems.push_back(*problem);
  return problems;
}

void CompanionRuntime::requireUsableStateFiles(const Console::LogCallback& say) {
  const auto paired = deviceRegistry->activeRelayCredentials();
  capabilityStore->currentPolicy();
  if (auto problem = relayChannelStore->fileProblem()) {
    if (!paired) throw *problem;
    say("Until " + problem->path().filename().string() +
        " is mended this computer uses relay channel " + paired->channelId +
        ", which its paired phones hold.");
  }
}

std::optional<CompanionRuntime::RelayChannel> CompanionRuntime::knownRelayChannel(
    const std::string& relayURL) {
  return relayChannelStore->activeChannel(relayURL, deviceRegistry->activeRelayCredentials());
}

std::optional<CompanionRuntime::RelayChannel> CompanionRuntime::useRelayChannel(
    const std::string& relayURL, bool retry, const Console::LogCallback& log,
    const RelayChannelStore::SleepCallback& sleep) {
  auto channel = relayChannelStore->ensureChannel(
      relayURL, deviceRegistry->activeRelayCredentials(), retry, urlSession, log, sleep);
  if (channel) deviceRegistry->setHostRelayChannelProvider([channel] { return channel; });
  return channel;
}

std::shared_ptr<WebSocketRelayConnector> CompanionRuntime::startRelayConnector(
    const std::string& relayURL, const std::optional<RelayChannel>& channel) {
  if (channel) deviceRegistry->setHostRelayChannelProvider([channel] { return channel; });
  const WebSocketRelayConnector::Settings settings{
      .connectTimeoutSeconds = 10,
      .heartbeatIntervalSeconds = 12,
      .heartbeatTimeoutSeconds = 6,
      .baseBackoffSeconds = 1,
      .maxBackoffSeconds = 30,
  };
  auto options = WebSocketRelayConnector::Options::forThisSystem();
  options.sharedPools = connectorPools();
  options.timeSource = timeSource;
  options.droppedRefusals = droppedRefusals;
  auto connector = std::make_shared<WebSocketRelayConnector>(
      wiring.coordinator, relayURL, channel ? channel->channelId : legacyChannelId,
      channel ? std::optional<std::string>(channel->secretHex) : std::nullopt, settings,
      std::move(options));
  wiring.pushRouter->setOutboundRelayConnector(connector);
  connector->start();
  return connector;
}

std::shared_ptr<WebSocketLANPhoneConnector> CompanionRuntime::startLANConnector() {
  auto connector = std::make_shared<WebSocketLANPhoneConnector>(
      wiring.coordinator, [] { return makeServiceBrowser(std::string(LANDirect::serviceType)); },
      WebSocketLANPhoneConnector::Options{.sharedPools = connectorPools(),
                                          .timeSource = timeSource});
  connector->setOnLog(consoleLog);
  wiring.pushRouter->setLANPhoneConnector(connector);
  connector->start();
  return connector;
}

std::shared_ptr<RevokeWatch> CompanionRuntime::startRevokeWatch(
    const boost::asio::any_io_executor& executor) {
  std::weak_ptr<EncryptedSessionTable> sessions = wiring.sessions;
  std::weak_ptr<MacCompanionCoordinator> coordinator = wiring.coordinator;
  return RevokeWatch::start(
      timeSource, executor, wiring.coordinator->pairingStanding(), makeFileChangeSource(executor),
      {.phonesHoldingSessions =
           [sessions] {
             auto table = sessions.lock();
             return table ? table->deviceIdsWithSessions() : std::vector<std::string>{};
           },
       .closeStreams =
           [coordinator](const std::string& deviceId) {
             if (auto held = coordinator.lock()) held->revocation().beginEndingPhone(deviceId);
           },
       .endSessions =
           [coordinator](const std::string& deviceId) {
             if (auto held = coordinator.lock()) held->revocation().finishEndingPhone(deviceId);
           },
       .resumeStreams =
           [sessions, coordinator, time = timeSource](const std::string& deviceId) {
             auto table = sessions.lock();
             auto held = coordinator.lock();
             if (!table || !held) return;
             held->liveDesktopHub()->resumeLiveDesktopStreams(
                 table->activeSessionIdsForDevice(deviceId, time->now()));
           },
       .log = consoleLog});
}

ConnectorThreads::SharedPools CompanionRuntime::connectorPools() {
  return {.requests = connectorRequestThreads->get_executor(),
          .stream = connectorStreamThreads->get_executor()};
}

}  // namespace quillane
