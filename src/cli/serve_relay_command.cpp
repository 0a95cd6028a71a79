// `serve-relay`: the daemon mode. No listener: it dials the relay on this Mac's channel and
// serves until SIGTERM or SIGINT, which it answers with an orderly stop.
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/companion_shutdown.h"
#include "cli/console.h"
#include "cli/owner_serving_flags.h"
#include "cli/serving_lock.h"
#include "core/agent/launch_agent_manager.h"
#include "core/coordinator/revoke_watch.h"
#include "core/files/downloads_file_receiver.h"
#include "core/time/time_source.h"
#include "core/transport/relay_channel_store.h"
#include "core/transport/relay_url.h"
#include "core/transport/web_socket_lan_phone_connector.h"
#include "core/transport/web_socket_relay_connector.h"
#include "platform/file_change_source.h"
#include "platform/host_process_info.h"

namespace quillane {

namespace {

// The waits of the channel request between tries, cut short when the daemon stops: the
// request then ends by this exception instead of trying again. Its progress lines are said only
// until then.
class StoppableWait {
 public:
  struct Stopped {};

  void sleep(double seconds) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopped_; });
    if (stopped_) throw Stopped{};
  }
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Runs `say` unless stopped; a stop waits for a line under way.
  void sayUnlessStopped(const std::function<void()>& say) {
    std::lock_guard guard(lock_);
    if (!stopped_) say();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// The thread of the channel request; whatever way the word ends, its waits are cut short, a
// request in flight is cancelled and the thread is joined.
struct ChannelRequestThread {
  explicit ChannelRequestThread(const HttpPostClient& client) : client(client) {}
  ~ChannelRequestThread() {
    stop();
    if (thread.joinable()) thread.join();
  }
  void stop() {
    wait.stop();
    client.cancel();
  }

  const HttpPostClient& client;
  StoppableWait wait;
  std::thread thread;
};

}  // namespace

int runServeRelayCommand(const CommandContext& context) {
  const auto& args = context.args;
  auto& runtime = context.runtime;
  auto& console = context.console;
  const bool underAgent = args.has("--agent");
  // Before anything is touched: a second daemon on this folder would hold a second link on the
  // same channel and clear the first one's received pieces.
  const auto servingLock = ServingLock::take(runtime.configDir, "serve-relay");

  if (underAgent) {
    // Under the service manager both output streams append to the agent log. It is rotated
    // before this run writes a line; a stream that does not append yet is made to, so that
    // emptying the log in place leaves no hole before the next line.
    const auto logFile =
        LaunchAgentManager::Paths::forHome(HostProcessInfo::homeDirectory()).logFile();
    console.flush();
    constexpr std::array kOutputStreams{STDOUT_FILENO, STDERR_FILENO};
    LaunchAgentManager::appendToLogThrough(kOutputStreams, logFile);
    LaunchAgentManager::rotateLogIfNeeded(logFile, LaunchAgentManager::maxLogBytes);
    console.line("=== " + iso8601Text(runtime.timeSource->now()) +
                 " companion started by systemd (pid " + std::to_string(::getpid()) + ") ===");
  }
  // A damaged or unreadable state file stops the daemon before it serves or changes anything.
  runtime.requireUsableStateFiles(console.errorLogCallback());
  OwnerServingFlags::apply(runtime, args, runtime.timeSource->now());
  // Pieces of files that an earlier run was receiving when it ended.
  runtime.fileReceiver->removeAbandonedPieces(runtime.timeSource->now());

  const std::string relayURL =
      args.value("--relay-url").value_or(std::string(CompanionRuntime::kBuiltInDefaultRelayURL));
  if (!dialableRelayURL(relayURL)) {
    console.errorLine("Invalid relay URL: " + relayURL);
    return kExitFailure;
  }

  boost::asio::io_context mainQueue;
  // Filled on the main queue only: at once when the channel is known, else when the request
  // below ends.
  std::shared_ptr<WebSocketRelayConnector> relay;
  const auto startRelay = [&](const std::optional<CompanionRuntime::RelayChannel>& channel) {
    relay = runtime.startRelayConnector(relayURL, channel);
    console.line("Relay Target: " + relayURL + " (channel: " + relay->channelId() + ")");
    console.flush();
  };

  // The direct link, when one is started below.
  std::shared_ptr<WebSocketLANPhoneConnector> lan;
  // What a phone revoked meanwhile holds ends at once, on the main queue.
  std::shared_ptr<RevokeWatch> revokeWatch;
  // The serving lock, kept on the folder at the path should the owner replace it.
  std::shared_ptr<FileChangeSource> lockFollowing;
  ChannelRequestThread channelRequest(runtime.urlSession);
  // Signals are watched before anything starts, so that a stop that comes early is still
  // orderly (they are handled once the main queue runs).
  CompanionShutdown shutdown(
      mainQueue, runtime.timeSource, runtime.wiring.coordinator,
      [&](const std::string& line) {
        // The channel request ends first, so that nothing it says follows "Stopping".
        channelRequest.stop();
        console.line(line);
      },
      [&] {
        // The work in flight ends first, so that the connectors' stops, which await their
        // running jobs, wait for nothing long.
        runtime.endWorkInFlight();
        if (revokeWatch) revokeWatch->stop();
        if (lockFollowing) lockFollowing->stop();
        if (lan) lan->stop();
        if (relay) relay->stop();
        console.flush();
      });
  shutdown.watchSignals();
  revokeWatch = runtime.startRevokeWatch(mainQueue.get_executor());
  // A folder made anew gets this daemon's identity back, so that `pair-init` beside it pairs
  // phones with the identity it serves with.
  lockFollowing = servingLock.follow(
      makeFileChangeSource(mainQueue.get_executor()), console.errorLogCallback(),
      [&runtime, log = console.errorLogCallback()] { runtime.keepHostIdentityFile(log); });

  const auto pairedFallback = runtime.deviceRegistry->activeRelayCredentials();
  if (auto known = runtime.relayChannelStore->activeChannel(relayURL, pairedFallback)) {
    startRelay(known);
  } else {
    console.line("Asking the relay for this Mac's channel\u2026");
    console.flush();
    channelRequest.thread = std::thread([&, pairedFallback] {
      try {
        auto channel = runtime.relayChannelStore->ensureChannel(
            relayURL, pairedFallback, /*retry=*/true, runtime.urlSession,
            [&](const std::string& line) {
              channelRequest.wait.sayUnlessStopped([&] { runtime.consoleLog(line); });
            },
            [&](double seconds) { channelRequest.wait.sleep(seconds); });
        boost::asio::post(mainQueue, [&, channel] { startRelay(channel); });
      } catch (const StoppableWait::Stopped&) {
        // The daemon is stopping; it starts no relay any more.
      } catch (const HttpPostClient::RequestCancelled&) {
      }
    });
  }

  // The direct link serves paired phones on the same network meanwhile, relay or not.
  if (!args.has("--no-lan")) lan = runtime.startLANConnector();

  console.line(
      "Quillane Mac Companion running in OUTBOUND-ONLY WSS RELAY mode (zero local listeners)");
  console.line(lan ? "Same-network direct mode: on (dials the paired iPhone over Bonjour when the "
                     "app is open; --no-lan turns it off)"
                   : "Same-network direct mode: off (--no-lan)");
  console.line(OwnerServingFlags::capabilityBanner(runtime.capabilityStore->currentPolicy()));
  console.flush();

  auto work = boost::asio::make_work_guard(mainQueue);
  mainQueue.run();

  // Stopped: release the connector, whose threads are joined as it goes; the channel request
  // thread is joined as the word returns.
  lan.reset();
  relay.reset();
  console.flush();
  return kExitSuccess;
}

}  // namespace quillane
