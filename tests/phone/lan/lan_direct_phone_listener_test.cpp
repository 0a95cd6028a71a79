// The phone's direct-link listener on 127.0.0.1, dialled by a host written in the test: the
// upgrade check, the challenge and the host's proof, the link and its replacement, the proof
// time-out and a flood of connections.
#include "phone/lan/lan_direct_phone_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <vector>

#include "shared/lan/lan_direct.h"
#include "test_support/eventually.h"

namespace quillane {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kChannel = "qlc-phone-listener";
constexpr const char* kSecret = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
constexpr const char* kHost = "HOST-1";
constexpr const char* kPhone = "PHONE-1";
const Date kNow = Date::fromSecondsSince1970(1'780'000'000);

// The host's side, written plainly: upgrade with the given headers, then messages.
class Host {
 public:
  // Connects and upgrades; `status` holds the refusal's HTTP status when the upgrade fails.
  Host(std::uint16_t port, const LANDirect::HeaderList& headers) : ws_(io_) {
    tcp::resolver resolver(io_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    websocket::response_type response;
    boost::system::error_code error;
    ws_.handshake(response, "127.0.0.1", "/", error);
    status = response.result_int();
    open = !error;
  }

  static LANDirect::HeaderList headers(Date at, std::string host = kHost,
                                       std::string channel = kChannel) {
    return LANDirect::macUpgradeHeaders(channel, kSecret, host, kPhone, at);
  }

  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code error;
    ws_.read(buffer, error);
    if (error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) {
    boost::system::error_code error;
    ws_.text(true);
    ws_.write(net::buffer(text), error);
  }
  // Answers the challenge; the phone's answer.
  std::optional<LANDirect::AuthMessage> prove(std::string nonce = LANDirect::freshNonce(),
                                              std::string secret = kSecret) {
    auto challenge = LANDirect::AuthMessage::parse(read().value_or(""));
    if (!challenge || !challenge->nonce) return std::nullopt;
    write(LANDirect::AuthMessage{
        .kind = "lan_mac_proof",
        .nonce = nonce,
        .proof = LANDirect::macProof(secret, kChannel, kHost, kPhone, *challenge->nonce)}
              .encoded());
    auto answer = LANDirect::AuthMessage::parse(read().value_or(""));
    if (answer && answer->proof &&
        *answer->proof != LANDirect::phoneProof(kSecret, kChannel, kHost, kPhone, nonce)) {
      return std::nullopt;
    }
    return answer;
  }

  bool open = false;
  unsigned status = 0;

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

class PhoneListenerTest : public ::testing::Test {
 protected:
  void start(double proofTimeoutSeconds = 5, std::size_t maxPending = 16) {
    listener = std::make_shared<LANDirectPhoneListener>(
        LANDirectPhoneListener::Credentials{kChannel, kSecret, kPhone, kHost}, false, nullptr,
        LANDirectPhoneListener::Options{.bindAddress = "127.0.0.1",
                                        .proofTimeoutSeconds = proofTimeoutSeconds,
                                        .maxPendingConnections = maxPending,
                                        .clock = [] { return kNow; }});
    listener->setOnMessage([this](std::string text) {
      std::lock_guard guard(lock);
      messages.push_back(std::move(text));
    });
    listener->setOnLinkChanged([this](bool linked) {
      std::lock_guard guard(lock);
      linkChanges.push_back(linked);
    });
    listener->start();
    ASSERT_TRUE(listener->isListening());
    ASSERT_TRUE(listener->port());
  }
  std::vector<bool> changes() {
    std::lock_guard guard(lock);
    return linkChanges;
  }

  std::shared_ptr<LANDirectPhoneListener> listener;
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<bool> linkChanges;
};

TEST_F(PhoneListenerTest, OnlyAnAuthenticUpgradeIsAccepted) {
  start();
  struct Case {
    const char* name;
    LANDirect::HeaderList headers;
    bool accepted;
  } cases[] = {
      {"119 s behind", Host::headers(kNow - 119), true},
      {"119 s ahead", Host::headers(kNow + 119), true},
      {"121 s behind", Host::headers(kNow - 121), false},
      {"another host", Host::headers(kNow, "HOST-2"), false},
      {"another channel", Host::headers(kNow, kHost, "qlc-other"), false},
      {"no headers", {}, false},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    Host host(*listener->port(), c.headers);
    EXPECT_EQ(host.open, c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(host.status, 401u) << c.name;
      ++refused;
    }
    EXPECT_EQ(listener->rejectedUpgradeCount(), refused) << c.name;
  }
  auto wrongRole = Host::headers(kNow);
  wrongRole[1].second = "Mac_companion";
  EXPECT_FALSE(Host(*listener->port(), wrongRole).open);
}

TEST_F(PhoneListenerTest, AProvenHostIsLinkedAndReplacedByANewerOne) {
  start();
  EXPECT_FALSE(listener->send("before any link"));
  Host first(*listener->port(), Host::headers(kNow));
  ASSERT_TRUE(first.open);
  auto answer = first.prove();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "lan_phone_proof");
  EXPECT_FALSE(answer->nonce);
  ASSERT_TRUE(eventually([&] { return listener->isLinked(); }));

  // Both ways over the link.
  first.write("from the host");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return messages == std::vector<std::string>{"from the host"};
  }));
  ASSERT_TRUE(listener->send("from the phone"));
  EXPECT_EQ(first.read(), "from the phone");

  // A second host that proves itself takes over; the first is closed, and the link is never
  // reported lost.
  Host second(*listener->port(), Host::headers(kNow));
  ASSERT_TRUE(second.prove());
  EXPECT_FALSE(first.read());
  ASSERT_TRUE(eventually([&] { return changes().size() == 2; }));
  EXPECT_EQ(changes(), (std::vector<bool>{true, true}));

  listener->stop();
  EXPECT_FALSE(second.read());
  EXPECT_EQ(changes(), (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(listener->isListening());
  EXPECT_EQ(listener->rejectedUpgradeCount(), 0);
}

// A wrong or malformed answer ends the connection for what it says, with the proof deadline out
// of reach; a host that says nothing is ended by the deadline, a second after its upgrade.
TEST_F(PhoneListenerTest, WrongLateOrMalformedProofsAreCountedAndDropped) {
  constexpr double kOutOfReach = 3600;
  struct Case {
    const char* name;
    std::function<void(Host&)> answer;
    double proofTimeoutSeconds;
  } cases[] = {
      {"a proof over another secret",
       [](Host& host) { host.prove(LANDirect::freshNonce(), std::string(64, 'b')); }, kOutOfReach},
      {"a 15-character nonce", [](Host& host) { host.prove("only15character"); }, kOutOfReach},
      {"a session packet instead",
       [](Host& host) {
         host.read();
         host.write(R"({"kind":"envelope","requestId":"1"})");
       },
       kOutOfReach},
      {"no answer at all", [](Host& host) { host.read(); }, 1},
  };
  for (const auto& c : cases) {
    start(c.proofTimeoutSeconds);
    Host host(*listener->port(), Host::headers(kNow));
    ASSERT_TRUE(host.open) << c.name;
    c.answer(host);
    EXPECT_FALSE(host.read()) << c.name;  // the listener closed the connection
    EXPECT_TRUE(eventually([&] { return listener->rejectedUpgradeCount() == 1; })) << c.name;
    EXPECT_FALSE(listener->isLinked());
  }
}

TEST_F(PhoneListenerTest, AFloodOfConnectionsIsHeldToTheLimit) {
  // The four held connections must not end by their proof deadline while the test counts, however
  // slowly a busy machine gets there: the deadline is out of reach.
  start(3600, 4);
  net::io_context io;
  std::vector<tcp::socket> flood;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), *listener->port());
  for (int i = 0; i < 12; ++i) {
    flood.emplace_back(io);
    flood.back().connect(endpoint);
  }
  // Connections past the limit are closed at once: their reads end.
  auto closedCount = [&] {
    int closed = 0;
    for (auto& socket : flood) {
      char byte;
      if (::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++closed;
    }
    return closed;
  };
  EXPECT_TRUE(eventually([&] { return closedCount() == 8; }));
  EXPECT_EQ(closedCount(), 8);
  // A real host still gets through once the flood is gone.
  flood.clear();
  EXPECT_TRUE(eventually([&] { return Host(*listener->port(), Host::headers(kNow)).open; }));
}

}  // namespace
}  // namespace quillane
