#include "platform/network_path_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillane {
namespace {

TEST(NetworkPathSource, StartsReadsTheInterfaceListAndStopsCleanly) {
  auto source = makeNetworkPathSource();
  EXPECT_FALSE(source->currentPath());

  std::mutex mutex;
  std::condition_variable reported;
  std::optional<NetworkPath> first;
  int reports = 0;
  source->start([&](const NetworkPath& path) {
    std::lock_guard guard(mutex);
    if (!first) first = path;
    ++reports;
    reported.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        reported.wait_for(lock, std::chrono::seconds(10), [&] { return first.has_value(); }));
  }
  ASSERT_TRUE(source->currentPath());
  // The loopback is never a path of its own.
  for (const auto& interface : first->availableInterfaces) {
    EXPECT_NE(interface.type, NetworkInterfaceType::loopback) << interface.name;
    EXPECT_NE(interface.name, "lo");
  }
  EXPECT_EQ(first->status == NetworkPathStatus::satisfied, !first->availableInterfaces.empty());

  auto addresses = source->activeNonLoopbackIPv4Addresses();
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  for (const auto& entry : addresses) {
    auto address = entry.substr(entry.find('=') + 1);
    EXPECT_NE(entry.find('='), std::string::npos) << entry;
    EXPECT_NE(address.rfind("127.", 0), 0u) << entry;
    EXPECT_NE(address.rfind("169.254.", 0), 0u) << entry;
  }

  source->stop();
  int afterStop;
  {
    std::lock_guard guard(mutex);
    afterStop = reports;
  }
  source->stop();
  EXPECT_FALSE(source->currentPath());
  std::lock_guard guard(mutex);
  EXPECT_EQ(reports, afterStop);
}

TEST(NetworkPathSource, ActiveAddressesLeaveOutLoopbackLinkLocalAndPeerToPeerLinks) {
  const std::vector<InterfaceIPv4Address> list = {
      {"en1", "10.0.0.9", true, false},     {"en0", "192.168.1.20", true, false},
      {"lo", "127.0.0.1", true, true},      {"en2", "127.0.1.1", true, false},
      {"en3", "169.254.10.1", true, false}, {"awdl0", "10.1.1.1", true, false},
      {"llw0", "10.1.1.2", true, false},    {"en4", "10.2.2.2", false, false},
      {"en0", "192.168.1.3", true, false},  {"wlan0", "169.25.4.1", true, false},
  };
  EXPECT_EQ(selectActiveIPv4Addresses(list),
            (std::vector<std::string>{"en0=192.168.1.20", "en0=192.168.1.3", "en1=10.0.0.9",
                                      "wlan0=169.25.4.1"}));
  EXPECT_TRUE(selectActiveIPv4Addresses({}).empty());
}

TEST(NetworkPathSource, StopWithoutStartDoesNothing) {
  auto source = makeNetworkPathSource();
  source->stop();
  EXPECT_FALSE(source->currentPath());
}

}  // namespace
}  // namespace quillane
