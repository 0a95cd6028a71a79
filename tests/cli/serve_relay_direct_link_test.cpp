// `serve-relay` with the same-network direct link, for real: the daemon runs in one network
// namespace of the test's own with the test relay, the phone's listener advertises from a
// second one over mDNS. The daemon finds and links the phone, serves its session and pushes its
// live terminal over the link, and when the link is cut the same terminal's pushes come through
// the relay again. Skipped where the namespaces cannot be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>

#include "cli/companion_home.h"
#include "phone/lan/lan_direct_phone_listener.h"
#include "platform/service_advertiser.h"
#include "shared/records/pairing_records.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/storage/secure_file.h"
#include "test_support/companion_process.h"
#include "test_support/isolated_tmux_server.h"
#include "test_support/mdns_namespaces.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

// What the phone's listener receives from the daemon, in order.
class LinkInbox {
 public:
  void put(std::string text) {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::optional<RelayWirePacket> next(std::chrono::seconds timeout = 30s) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
    auto text = std::move(messages_.front());
    messages_.pop_front();
    return decodeJsonText<RelayWirePacket>(text, DateForm::wireMillis);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;
};

TEST(ServeRelayDirectLinkTest, ThePhoneIsServedOverTheLinkAndThroughTheRelayOnceItIsCut) {
  if (!IsolatedTmuxServer::tmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  MdnsNamespaces network;
  if (!network.available()) GTEST_SKIP() << "no test namespaces here: " << network.why();
  ASSERT_EQ(network.broken(), "") << network.avahiLogs();
  IsolatedTmuxServer tmux;
  CompanionHome home;

  std::unique_ptr<TestRelay> relay;
  MdnsNamespaces::inside(network.host(), [&] { relay = std::make_unique<TestRelay>(); });
  const std::string relayURL = relay->url();
  std::optional<CompanionProcess> daemon;
  daemon.emplace(
      home.home(),
      std::vector<std::string>{"serve-relay", "--relay-url", relayURL, "--enable-local-pty"},
      CompanionProcess::Options{
          .environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + network.host().busAddress},
          .launcher = {"ip", "netns", "exec", network.host().netns}});
  ASSERT_TRUE(daemon->waitForOutput("Same-network direct mode: on")) << daemon->out();
  ASSERT_TRUE(daemon->waitForLineStarting("Relay Target: ")) << daemon->out();
  std::smatch match;
  const std::string banner = daemon->out();
  ASSERT_TRUE(std::regex_search(banner, match, std::regex(R"(\(channel: (\S+)\)\n)")));
  const std::string channel = match[1].str();
  ASSERT_TRUE(relay->waitForAcceptedUpgrades(1, 30s));

  // The phone pairs through the relay and learns the channel secret.
  int requests = 0;
  auto overRelay = [&](RelayWirePacket packet) -> std::optional<RelayWirePacket> {
    packet.requestId = "relay-" + std::to_string(++requests);
    if (!relay->sendToMac(channel, encodeJsonText(packet, DateForm::wireMillis))) return {};
    while (auto text = relay->nextFromMac(channel, 30s)) {
      auto answer = decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      if (answer.requestId == packet.requestId) return answer;
    }
    return std::nullopt;
  };
  const auto exportPath = home.home() / "bootstrap.json";
  ASSERT_EQ(home.run({"pair-init", "--relay-url", relayURL, "--export-bootstrap",
                      exportPath.string(), "--include-relay-secret"})
                .exit.status,
            0);
  const auto bootstrap = decodeJsonText<LocalOwnerPairingBootstrap>(
      readFileIfExists(exportPath).value(), DateForm::iso8601);
  TestPhone phone;
  const auto paired = overRelay({.kind = "pairing_request",
                                 .pairingRequest = phone.pairingRequest(
                                     bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())});
  ASSERT_TRUE(paired && paired->pairingResponse && paired->pairingResponse->hostIdentity)
      << daemon->out();
  const auto host = *paired->pairingResponse->hostIdentity;
  const std::string secret =
      phone.openRelaySecret(*paired->pairingResponse, bootstrap.tokenId, bootstrap.oneTimeCode);

  // The phone's listener advertises from its own namespace; the daemon finds and links it.
  LinkInbox inbox;
  std::shared_ptr<LANDirectPhoneListener> listener;
  // The listener's mDNS client reads the bus address when it is made; the environment is set
  // before any thread of the test could read it.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", network.phone().busAddress.c_str(), 1);
  MdnsNamespaces::inside(network.phone(), [&] {
    listener = std::make_shared<LANDirectPhoneListener>(
        LANDirectPhoneListener::Credentials{channel, secret, phone.deviceId(), host.deviceId},
        false, makeServiceAdvertiser());
    listener->setOnMessage([&](std::string text) { inbox.put(std::move(text)); });
    listener->start();
  });
  const std::string shortId = phone.deviceId().substr(0, 8);
  ASSERT_TRUE(daemon->waitForOutput("Direct link to iPhone " + shortId +
                                    " is up (same network, relay bypassed)\n"))
      << daemon->out() << "\nrefused upgrades: " << listener->rejectedUpgradeCount()
      << "\nregistry: " << home.readConfigFile("paired-devices.json") << "\n"
      << network.avahiLogs() << daemon->err();

  // The session and the terminal are opened over the link.
  int linkRequests = 0;
  auto overLink = [&](RelayWirePacket packet) -> std::optional<RelayWirePacket> {
    packet.requestId = "link-" + std::to_string(++linkRequests);
    listener->send(encodeJsonText(packet, DateForm::wireMillis));
    while (auto answer = inbox.next()) {
      if (answer->requestId == packet.requestId) return answer;
    }
    return std::nullopt;
  };
  const auto accepted =
      overLink({.kind = "handshake_hello", .handshakeHello = phone.makeHello(Date::now())});
  ASSERT_TRUE(accepted && accepted->handshakeAccept) << daemon->out();
  phone.acceptSession(*accepted->handshakeAccept, host);
  RemoteApplicationPayload open{.type = ApplicationPayloadType::terminalStreamOpen};
  open.terminalStream = TerminalStreamFrame{.tmuxSessionName = "lan"};
  const auto opened =
      overLink({.kind = "envelope", .envelope = phone.seal(open, channel, Date::now())});
  ASSERT_TRUE(opened && opened->envelopes && opened->envelopes->size() == 1);

  auto type = [&](const std::string& text) {
    RemoteApplicationPayload keys{.type = ApplicationPayloadType::terminalStreamData};
    keys.terminalStream = TerminalStreamFrame::make("lan", asBytes(text), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt);
    return encodeJsonText(
        RelayWirePacket{.kind = "envelope", .envelope = phone.seal(keys, channel, Date::now())},
        DateForm::wireMillis);
  };
  // Reads pushed terminal output from `next` until `expected` shows.
  auto awaitOutput = [&](auto next, const std::string& expected) {
    std::string output;
    while (auto packet = next()) {
      if (packet->requestId) continue;
      for (const auto& envelope :
           packet->envelopes.value_or(std::vector<EncryptedSessionEnvelope>{})) {
        auto payload = phone.open(envelope, Date::now());
        if (!payload.terminalStream) continue;
        if (auto bytes = payload.terminalStream->data()) output += toString(*bytes);
        if (output.find(expected) != std::string::npos) return true;
      }
    }
    return false;
  };

  // Typed over the link, pushed back over the link.
  listener->send(type("echo \"$((6*7))-over-link\"\r"));
  EXPECT_TRUE(awaitOutput([&] { return inbox.next(); }, "42-over-link"));

  // The link is cut: the daemon says so and the same terminal comes through the relay.
  listener->stop();
  // Only now that its mDNS client is gone: the environment is not changed under a thread.
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(
      daemon->waitForOutput("Direct link to iPhone " + shortId + " closed; using the relay\n"))
      << daemon->out();
  ASSERT_TRUE(relay->sendToMac(channel, type("echo \"$((6*7))-via-relay\"\r")));
  EXPECT_TRUE(awaitOutput(
      [&]() -> std::optional<RelayWirePacket> {
        auto text = relay->nextFromMac(channel, 30s);
        if (!text) return std::nullopt;
        return decodeJsonText<RelayWirePacket>(*text, DateForm::wireMillis);
      },
      "42-via-relay"));

  daemon->sendSignal(SIGTERM);
  const auto exit = daemon->waitForExit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  MdnsNamespaces::inside(network.host(), [&] { relay.reset(); });
}

}  // namespace
}  // namespace quillane
