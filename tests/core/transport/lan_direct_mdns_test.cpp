// The direct link over real mDNS: the phone's listener advertises through an avahi-daemon in one
// network namespace of the test's own, the daemon's connector browses through another in a
// second namespace, finds it, dials it over the veth pair between them and is served over the
// link. Skipped where the namespaces cannot be made.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/transport/web_socket_lan_phone_connector.h"
#include "platform/service_advertiser.h"
#include "platform/service_browser.h"
#include "shared/lan/lan_direct.h"
#include "shared/lan/lan_direct_phone_listener.h"
#include "shared/records/relay_wire_packet.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/mdns_namespaces.h"

namespace quillane {
namespace {

constexpr const char* kChannel = "qlc-mdns-test";
constexpr const char* kSecret = "3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d";

TEST(LANDirectMdnsTest, TheDaemonFindsThePhoneOverMdnsAndIsServedOverTheLink) {
  MdnsNamespaces network;
  if (!network.available()) GTEST_SKIP() << "no test namespaces here: " << network.why();

  CoordinatorHarness harness;
  TestPhone phone;
  harness.deviceRegistry->registerPairedDevice(phone.publicIdentity(), kChannel, kSecret);

  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::string> inbox;
  std::shared_ptr<LANDirectPhoneListener> listener;
  // Each side's avahi client reads the bus address when it is made.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", network.phone().busAddress.c_str(), 1);
  MdnsNamespaces::inside(network.phone(), [&] {
    listener = std::make_shared<LANDirectPhoneListener>(
        LANDirectPhoneListener::Credentials{kChannel, kSecret, phone.deviceId(),
                                            harness.coordinator->hostIdentity().deviceId()},
        false, makeServiceAdvertiser(),
        LANDirectPhoneListener::Options{.clock = [&] { return harness.clockNow; }});
    listener->setOnMessage([&](std::string text) {
      std::lock_guard guard(lock);
      inbox.push_back(std::move(text));
      arrived.notify_one();
    });
    listener->start();
  });

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", network.host().busAddress.c_str(), 1);
  std::shared_ptr<WebSocketLANPhoneConnector> connector;
  std::vector<std::string> logLines;
  MdnsNamespaces::inside(network.host(), [&] {
    connector = std::make_shared<WebSocketLANPhoneConnector>(
        harness.coordinator, [] { return makeServiceBrowser(std::string(LANDirect::serviceType)); },
        WebSocketLANPhoneConnector::Options{.clock = [&] { return harness.clockNow; }});
    connector->setOnLog([&](const std::string& line) {
      std::lock_guard guard(lock);
      logLines.push_back(line);
    });
    harness.coordinator->setLANPhoneConnector(connector);
    connector->start();
  });

  const bool linked = eventually([&] { return connector->isConnected(phone.deviceId()); },
                                 std::chrono::seconds(30));
  EXPECT_TRUE(linked) << [&] {
    std::lock_guard guard(lock);
    std::string all;
    for (const auto& line : logLines) all += line + "\n";
    return all;
  }();
  if (linked) {
    EXPECT_TRUE(eventually([&] { return listener->isLinked(); }));
    listener->send(
        encodeJsonText(RelayWirePacket{.kind = "handshake_hello",
                                       .requestId = "1",
                                       .handshakeHello = phone.makeHello(harness.clockNow)},
                       DateForm::wireMillis));
    std::unique_lock guard(lock);
    ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(10), [&] { return !inbox.empty(); }));
    auto accept = decodeJsonText<RelayWirePacket>(inbox.front(), DateForm::wireMillis);
    EXPECT_EQ(accept.kind, "handshake_accept");
    EXPECT_TRUE(accept.handshakeAccept);
  }

  connector->stop();
  harness.coordinator->setLANPhoneConnector(nullptr);
  listener->stop();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quillane
