#pragma once
// Every long-lived object of the daemon, built once at start-up in a fixed order before the
// command word is looked at, for every word: a one-shot word reads and writes the very files
// and objects the daemon uses. The transports and the loopback front are not built here; the
// serving words build them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "core/coordinator/companion_wiring.h"
#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/keychain_identity_store.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/threading/elastic_thread_pool.h"
#include "core/transport/connector_threads.h"
#include "core/transport/http_post_client.h"
#include "core/transport/relay_channel_store.h"
#include "platform/desktop_session_probe.h"
#include "shared/crypto/device_key_pair_material.h"
#include "shared/text/date.h"

namespace quillane {

class ChildProcessLauncher;
class DesktopInputInjectionController;
class DownloadsFileReceiver;
class DroppedRefusalReport;
class LocalModelServerClient;
class RevokeWatch;
class WebSocketLANPhoneConnector;
class WebSocketRelayConnector;

struct CompanionRuntime {
  // Ends the work in flight, stops the connectors', the slow requests', status reports' and
  // input's, the audio and the live terminals' threads before anything they use is let go, and
  // lets go of what was made on them (the coordinator, its hubs and streams) before the pools.
  ~CompanionRuntime();
  CompanionRuntime(const CompanionRuntime&) = delete;
  CompanionRuntime& operator=(const CompanionRuntime&) = delete;

  // A relay channel to join: its id and its secret in hex.
  using RelayChannel = PairedDeviceRegistry::RelayCredentials;

  // The relay dialled when the owner names none: a reserved name nobody owns, so a daemon that
  // was never told its relay reaches no one.
  static constexpr std::string_view kBuiltInDefaultRelayURL =
      "wss://relay.quillane.invalid/v1/relay";
  static constexpr std::string_view kConfigFolder = ".config/quillane-vestrel";
  static constexpr std::string_view kAuditLogFile = "audit.jsonl";
  static constexpr std::string_view kKeychainServiceName = "com.quillane.vestrel.keystore";
  static constexpr std::string_view kHostIdentityAccount = "mac-companion-host";
  // The actor of every change the owner makes from the console.
  static constexpr std::string_view kOwnerActorId = "mac-owner";
  // The port of the loopback front unless `--port` says otherwise, and of the endpoint that
  // `pair-init` hands out.
  static constexpr std::uint16_t kDefaultLoopbackPort = 48721;
  static constexpr std::int64_t kMaxFailedPairingAttempts = 3;
  static constexpr std::size_t kLiveTerminalThreads = 2;
  // Project actions and AI prompts at once (each may wait long on git, tmux or the local model
  // server); more wait their turn, and each phone has at most
  // MacCompanionCoordinator::kMaxSlowRequestsPerPhone of them under way.
  static constexpr std::size_t kSlowRequestThreads = 4;
  // Status reports at once: their own threads, so that they never wait behind the slow kinds.
  static constexpr std::size_t kStatusRequestThreads = 2;
  static constexpr std::size_t kAudioThreads = 2;
  // The phones' input, inside live streams (each stream's in order) and sent as requests (each
  // phone's in order): typing text takes seconds, which must not hold up the thread that reads
  // every phone's stream frames, nor the threads that answer every phone's requests.
  static constexpr std::size_t kInputThreads = 2;
  // The connectors' requests at once (their handlers may wait on the coordinator's bounded
  // waits), and their live-stream data: one ordered queue per connector.
  static constexpr std::size_t kConnectorRequestThreads = 12;
  static constexpr std::size_t kConnectorStreamThreads = 2;

  // The capability policy of a computer whose owner has set nothing yet: capture on, input and
  // terminal off, camera, audio and remote pairing unset.
  static CapabilityAuthorizationPolicy firstRunPolicy(Date now);

  // Builds everything over `homeDirectory`/.config/quillane-vestrel. Only a failure to load or
  // create the host identity escapes (its own error); the folder is created by the stores when
  // they first write. `time` is the one time source of every piece built here; `errorLog`
  // takes the audit log's word that lines are being lost.
  //
  // A daemon serving from the folder holds the host identity its phones pinned: when the folder
  // has none (removed while serving), no other one is made beside it. The folder is made again,
  // the serving daemon writes its identity into it (keepHostIdentityFile) and that one is
  // loaded; when it does not come within kServingIdentityWaitSeconds, start-up fails saying so.
  static constexpr double kServingIdentityWaitSeconds = 5;
  static std::unique_ptr<CompanionRuntime> start(const std::filesystem::path& homeDirectory,
                                                 std::shared_ptr<TimeSource> time,
                                                 Console::LogCallback errorLog);

  // Where the desktop's screen-sharing session is closed once its users are gone (after their
  // grace). Declared first of all: it goes after every piece that may still wait on it.
  std::unique_ptr<boost::asio::thread_pool> desktopSessionThreads;
  // The pools both connectors run their frames on. Declared first: they go last, after every
  // connector whose queued jobs they may still hold.
  std::unique_ptr<ElasticThreadPool> connectorRequestThreads;
  std::unique_ptr<ElasticThreadPool> connectorStreamThreads;
  // The threads of every live terminal (their reads, writes, timers and the reaping of their
  // clients) and of the received files' expiry alarm, running from start-up until the runtime
  // ends.
  std::unique_ptr<boost::asio::thread_pool> liveTerminalThreads;
  // Where the fronts' slow requests are dispatched, so that neither the loopback front's thread
  // nor the relay's request pool waits on git, tmux or the model server; status reports have
  // threads of their own. Like every pool that only runs jobs, they hold threads only while
  // there is work.
  std::unique_ptr<ElasticThreadPool> slowRequestThreads;
  std::unique_ptr<ElasticThreadPool> statusRequestThreads;
  // Where the phones' input is applied, inside live streams and sent as requests.
  std::unique_ptr<ElasticThreadPool> inputThreads;
  // The threads of two-way audio (stream starts, watchdogs, sound device restarts).
  std::unique_ptr<boost::asio::thread_pool> audioThreads;
  // What the work in flight runs on (see endWorkInFlight).
  std::shared_ptr<DesktopInputInjectionController> inputController;
  std::shared_ptr<LocalModelServerClient> modelServer;
  std::shared_ptr<ChildProcessLauncher> programs;
  // Where every piece of the daemon reads the time and waits.
  std::shared_ptr<TimeSource> timeSource;
  std::filesystem::path configDir;
  std::shared_ptr<KeychainIdentityStore> keyStore;
  DeviceKeyPairMaterial hostIdentity;
  std::shared_ptr<SingleUsePairingManager> pairingManager;
  std::shared_ptr<PairedDeviceRegistry> deviceRegistry;
  std::shared_ptr<CapabilityAuthorizationStore> capabilityStore;
  std::shared_ptr<SanitizedAuditLogger> auditLogger;
  std::shared_ptr<RelayChannelStore> relayChannelStore;
  // The one client of every relay channel request of this process.
  HttpPostClient urlSession;
  // The relay `pair-init` uses when `--relay-url` is not given.
  std::string defaultRelayURLString;
  // The shared channel used while no relay-issued channel is known.
  std::string legacyChannelId;
  // The encrypted sessions, the path of the live streams over them (start-up puts the links in
  // it as it starts them), and the request dispatcher over both and the hubs.
  CompanionWiring wiring;
  // Whether the owner's desktop runs a Wayland session, and which backend serves the desktop
  // (chosen once, at start-up); one no backend serves is neither captured nor driven.
  std::shared_ptr<DesktopSessionProbe> desktopSession;
  // Whether that backend can list the desktop's windows (GNOME's cannot, nor the portal's
  // without KWin).
  bool desktopWindowsListed = true;
  // The coordinator's receiver of files from the phone; the serving words clear the pieces an
  // earlier run abandoned with it.
  std::shared_ptr<DownloadsFileReceiver> fileReceiver;
  // Told by the coordinator and the relay link of the refusals a flood leaves unanswered; says
  // so to the owner once a minute (its timer runs on the live terminals' threads).
  std::shared_ptr<DroppedRefusalReport> droppedRefusals;
  // Where progress of the relay channel request goes: standard output, flushed per line.
  Console::LogCallback consoleLog = [](const std::string&) {};

  // The state files that cannot be used as they are (the paired phones, the capability
  // policy, the relay channel; a damaged identity ends start-up), each with its file's error.
  std::vector<StateFileError> stateFileProblems();
  // For the words that serve or pair: throws the StateFileError of the first state file they
  // cannot use as it is (the paired phones, the capability policy, or the relay channel when no
  // paired phone holds a channel to serve on instead). When the paired phones hold the channel
  // of a damaged relay channel file, `say` is told the channel used instead.
  void requireUsableStateFiles(const Console::LogCallback& say);

  // Without asking the relay: the stored channel for `relayURL`, else the newest paired
  // phone's channel when a relay did not issue it (or, the channel file being damaged, any
  // channel it holds). Throws StateFileError for a damaged file it cannot do without.
  std::optional<RelayChannel> knownRelayChannel(const std::string& relayURL);
  // The channel to use with `relayURL`: the known one, else one asked of the relay (once, or
  // until it succeeds with `retry`, waiting with `sleep` between tries; blocks meanwhile), the
  // request's progress and failures going to `log`. A channel found becomes the one given to
  // newly paired phones.
  std::optional<RelayChannel> useRelayChannel(
      const std::string& relayURL, bool retry, const Console::LogCallback& log,
      const RelayChannelStore::SleepCallback& sleep = RelayChannelStore::blockingSleep);
  // Builds the relay connector for the coordinator, puts it in the push router's slot and
  // starts it: on `channel`, whose secret it falls back on, or without one on the shared
  // channel with no secret of its own. A channel given becomes the one given to newly paired
  // phones. Throws std::invalid_argument for a URL that is not absolute with a host.
  std::shared_ptr<WebSocketRelayConnector> startRelayConnector(
      const std::string& relayURL, const std::optional<RelayChannel>& channel);
  // Builds the same-network direct link over the system's service browser, its lines going to
  // the console log, puts it in the push router's slot and starts it.
  std::shared_ptr<WebSocketLANPhoneConnector> startLANConnector();
  // The connectors' shared pools.
  ConnectorThreads::SharedPools connectorPools();
  // Starts ending, at once, what a phone the owner revokes beside the daemon holds: its streams
  // end with "device revoked", its unfinished files are dropped and its sessions end (see
  // RevokeWatch). The configuration folder is watched on `executor`, which also runs the
  // endings; a line goes to the console log when it can only be polled.
  std::shared_ptr<RevokeWatch> startRevokeWatch(const boost::asio::any_io_executor& executor);

  // For a serving daemon whose configuration folder was made anew: writes its host identity
  // into it when it holds none, so that the one-shot words beside it (`pair-init`) pair phones
  // with the identity it serves with. Trouble goes to `log`.
  void keepHostIdentityFile(const Console::LogCallback& log);

  // For a daemon that stops: typing under way stops at its next character, model server
  // requests and one-shot programs (git, tmux commands) end, and none of them starts again, so
  // that no thread waits long on them. Any thread; repeated calls do nothing more.
  void endWorkInFlight();

 private:
  explicit CompanionRuntime(DeviceKeyPairMaterial identity) : hostIdentity(std::move(identity)) {}
};

}  // namespace quillane
