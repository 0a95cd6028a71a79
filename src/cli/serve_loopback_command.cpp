// `serve-loopback`: the session protocol over the loopback HTTP front, until SIGTERM or SIGINT,
// which it answers with the same orderly stop as `serve-relay`.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/companion_shutdown.h"
#include "cli/console.h"
#include "cli/owner_serving_flags.h"
#include "cli/serving_lock.h"
#include "core/coordinator/loopback_companion_server.h"
#include "core/coordinator/revoke_watch.h"
#include "core/files/downloads_file_receiver.h"
#include "core/time/time_source.h"
#include "core/transport/relay_url.h"
#include "core/transport/web_socket_relay_connector.h"
#include "platform/file_change_source.h"

namespace quillane {

int runServeLoopbackCommand(const CommandContext& context) {
  const auto& args = context.args;
  auto& runtime = context.runtime;
  auto& console = context.console;
  // Before anything is touched: one daemon per configuration folder.
  const auto servingLock = ServingLock::take(runtime.configDir, "serve-loopback");
  std::uint16_t port = CompanionRuntime::kDefaultLoopbackPort;
  if (auto text = args.value("--port")) {
    port = CommandLineArguments::parsePort(*text).value_or(CompanionRuntime::kDefaultLoopbackPort);
  }
  const std::string bindHost = args.value("--bind").value_or("127.0.0.1");
  const bool ownerApprovedLANBind = args.has("--owner-approved-lan-bind");

  // A damaged or unreadable state file stops the daemon before it serves or changes anything.
  runtime.requireUsableStateFiles(console.errorLogCallback());
  OwnerServingFlags::apply(runtime, args, runtime.timeSource->now());
  // Pieces of files that an earlier run was receiving when it ended.
  runtime.fileReceiver->removeAbandonedPieces(runtime.timeSource->now());

  boost::asio::io_context mainQueue;
  std::shared_ptr<WebSocketRelayConnector> relay;
  std::unique_ptr<LoopbackCompanionServer> server;
  // What a phone revoked meanwhile holds ends at once, on the main queue.
  std::shared_ptr<RevokeWatch> revokeWatch;
  // The serving lock, kept on the folder at the path should the owner replace it.
  std::shared_ptr<FileChangeSource> lockFollowing;
  // Signals are watched before anything starts; one that comes while the relay is asked for a
  // channel is handled once the main queue runs.
  CompanionShutdown shutdown(
      mainQueue, runtime.timeSource, runtime.wiring.coordinator,
      [&](const std::string& line) { console.line(line); },
      [&] {
        if (revokeWatch) revokeWatch->stop();
        if (lockFollowing) lockFollowing->stop();
        if (server) server->stop();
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

  // An optional relay beside the listener: one channel request without retries, else the
  // shared channel. A value that is no URL is ignored.
  if (auto relayURL = args.value("--relay-url")) {
    if (dialableRelayURL(*relayURL)) {
      relay = runtime.startRelayConnector(
          *relayURL, runtime.useRelayChannel(*relayURL, /*retry=*/false, runtime.consoleLog));
      console.line("Outbound relay connector started -> " + *relayURL +
                   " (channel: " + relay->channelId() + ")");
    }
  }

  // A refused bind host or a listener that does not come up escapes with the listener's error.
  server = std::make_unique<LoopbackCompanionServer>(
      runtime.wiring.coordinator, bindHost, port, ownerApprovedLANBind,
      LoopbackCompanionServer::Options{.timeSource = runtime.timeSource});
  server->start();
  // An IPv6 address is written in brackets, as in a URL.
  const std::string& host = server->bindHost();
  const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  console.line("Quillane Mac Companion listening on http://" + (ipv6 ? "[" + host + "]" : host) +
               ":" + std::to_string(server->boundPort()));
  console.line(OwnerServingFlags::capabilityBanner(runtime.capabilityStore->currentPolicy()));
  console.flush();

  // The main queue: idle here, while the listener serves on its own thread, until a stop
  // signal.
  auto work = boost::asio::make_work_guard(mainQueue);
  mainQueue.run();

  // Stopped: the listener and the connector go, their threads joined as they go.
  server.reset();
  relay.reset();
  console.flush();
  return kExitSuccess;
}

}  // namespace quillane
