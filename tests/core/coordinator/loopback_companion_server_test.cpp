#include "core/coordinator/loopback_companion_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/coordinator/mac_companion_coordinator.h"
#include "core/security/capability_authorization_store.h"
#include "core/security/explicit_approval_queue.h"
#include "core/security/paired_device_registry.h"
#include "core/security/sanitized_audit_logger.h"
#include "core/security/single_use_pairing_manager.h"
#include "core/security/sliding_window_rate_limiter.h"
#include "core/services/mac_desktop_input_controller.h"
#include "core/services/mac_screen_capture_service.h"
#include "core/services/tmux_pty_controller.h"
#include "phone/pairing/phone_pairing.h"
#include "shared/crypto/quillane_crypto_error.h"
#include "shared/json/json_coding.h"
#include "shared/records/session_handshake.h"
#include "shared/security/security_policy_error.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/http_test_client.h"
#include "test_support/test_phone.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- fakes of the platform probes the health report reads ----------------------------------

class FakeTmuxController : public TmuxPTYController {
 public:
  ExecutionPolicyMode currentPolicyMode() const override { return mode; }
  void setExecutionPolicyMode(ExecutionPolicyMode value) override { mode = value; }
  TerminalInputOutcome handleTerminalInput(const TerminalInputCommand&, const std::string&,
                                           ExplicitApprovalQueue&, SanitizedAuditLogger&) override {
    return {};
  }
  TerminalOutputEvent ensureAndCaptureTmuxSession(const std::string&,
                                                  const std::optional<std::string>&) override {
    return {};
  }
  std::atomic<ExecutionPolicyMode> mode = ExecutionPolicyMode::ownerApprovedInteractive;
};

class FakeInputController : public MacDesktopInputController {
 public:
  bool isMacSessionScreenLocked() override { return locked; }
  DesktopInputAckEvent executeInputCommand(const DesktopInputEventCommand&,
                                           const CapabilityAuthorizationPolicy&, const std::string&,
                                           SanitizedAuditLogger&, bool, std::stop_token) override {
    return {};
  }
  bool isAccessibilityTrusted(bool) override { return trusted; }
  bool locked = true;
  bool trusted = true;
};

class FakeScreenCapture : public MacScreenCaptureService {
 public:
  DesktopFramePacket captureDesktopFrame(const DesktopFrameRequestCommand&) override { return {}; }
  void invalidateFrameCache() override {}
  std::vector<MacDisplayDescriptor> listDisplays() override { return {}; }
  std::vector<std::string> listVisibleApplicationNames() override { return {}; }
  bool isScreenRecordingGranted() override { return true; }
  void requestScreenRecordingAccess() override {}
};

// A coordinator over the harness's security core with fake terminal and platform probes.
std::shared_ptr<MacCompanionCoordinator> coordinatorWithProbes(const CoordinatorHarness& h) {
  CompanionCoordinatorServices services =
      h.securityCore(h.coordinator->hostIdentity(), std::make_shared<FakeTmuxController>());
  services.screenCaptureService = std::make_shared<FakeScreenCapture>();
  services.desktopInputController = std::make_shared<FakeInputController>();
  return h.makeCoordinator(std::move(services));
}

LoopbackCompanionServer::Options fastIdle(std::chrono::milliseconds idle) {
  LoopbackCompanionServer::Options options;
  options.idleTimeout = idle;
  return options;
}

std::string errorJson(const std::string& text) { return dumpCompact(Json{{"error", text}}); }

// ---- bind rules ------------------------------------------------------------------------------

TEST(LoopbackCompanionServerBindTest, LoopbackSpellingsBindTheLoopbackAddress) {
  CoordinatorHarness harness;
  const auto& coordinator = harness.coordinator;
  struct Case {
    std::string host;
    bool ownerApproved;
    std::string bound;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", false, "127.0.0.1"},         {" localhost\n", false, "127.0.0.1"},
      {"\u00a0localhost\t", false, "127.0.0.1"}, {"::1", false, "::1"},
      {"LOCALHOST", true, "LOCALHOST"},          {" 192.168.1.20 ", true, "192.168.1.20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    LoopbackCompanionServer server(coordinator, c.host, 0, c.ownerApproved);
    EXPECT_EQ(server.bindHost(), c.bound);
    EXPECT_EQ(server.boundPort(), 0);
  }
}

TEST(LoopbackCompanionServerBindTest, OtherHostsNeedTheOwnerSwitch) {
  CoordinatorHarness harness;
  const auto& coordinator = harness.coordinator;
  for (const std::string host :
       {"LOCALHOST", "192.168.1.20", "127.0.0.2", "[::1]", "example.lan"}) {
    SCOPED_TRACE(host);
    try {
      LoopbackCompanionServer server(coordinator, host, 0, false);
      ADD_FAILURE() << "bound " << server.bindHost();
    } catch (const LoopbackServerError& error) {
      EXPECT_EQ(error.errorCase(), LoopbackServerError::Case::nonLoopbackBindForbidden);
      EXPECT_EQ(error.what(),
                "Security violation: Mac companion must bind only to 127.0.0.1 unless explicit "
                "owner LAN/tunnel flag is approved (attempted: " +
                    host + ").");
    }
  }
}

// Every spelling of an unspecified address is refused, with or without the owner's switch: the
// dotted, short and hexadecimal IPv4 forms the system resolver takes, the IPv6 forms, bracketed
// and scoped ones, and the IPv4-mapped form.
TEST(LoopbackCompanionServerBindTest, EverySpellingOfTheUnspecifiedAddressIsRefused) {
  CoordinatorHarness harness;
  const auto& coordinator = harness.coordinator;
  const std::vector<std::string> hosts{
      "0.0.0.0",        " 0.0.0.0 ",  "::",    "*",      "",
      " \r\n",          "0",          "0x0",   "0.0",    "00.0.0.0",
      "0000",           "::0",        "[::]",  " [::] ", "0:0:0:0:0:0:0:0",
      "::ffff:0.0.0.0", "::ffff:0:0", "::%lo",
  };
  for (const bool ownerApproved : {false, true}) {
    for (const auto& host : hosts) {
      SCOPED_TRACE("host '" + host + "' ownerApproved " + std::to_string(ownerApproved));
      try {
        LoopbackCompanionServer server(coordinator, host, 0, ownerApproved);
        ADD_FAILURE() << "bound " << server.bindHost();
      } catch (const LoopbackServerError& error) {
        EXPECT_EQ(error.errorCase(), LoopbackServerError::Case::wildcardBindAlwaysForbidden);
        EXPECT_EQ(error.what(), "Security violation: Binding to wildcard address (" + host +
                                    ") is unconditionally forbidden.");
      }
    }
  }
}

// ---- listener start ----------------------------------------------------------------------------

TEST(LoopbackCompanionServerStartTest, ReportsTheChosenPortOnceListening) {
  CoordinatorHarness harness;
  LoopbackCompanionServer server(harness.coordinator, "127.0.0.1", 0, false);
  server.start();
  ASSERT_NE(server.boundPort(), 0);
  EXPECT_EQ(httpTestRequest(server.boundPort(), "GET", "/v1/healthz").statusCode, 200u);
  server.start();  // a second start keeps the listener
  EXPECT_EQ(httpTestRequest(server.boundPort(), "GET", "/v1/healthz").statusCode, 200u);
}

TEST(LoopbackCompanionServerStartTest, AFailedBindIsReportedNotHidden) {
  CoordinatorHarness harness;
  const auto& coordinator = harness.coordinator;
  LoopbackCompanionServer first(coordinator, "127.0.0.1", 0, false);
  first.start();

  LoopbackCompanionServer taken(coordinator, "127.0.0.1", first.boundPort(), false);
  try {
    taken.start();
    FAIL() << "a second listener on a taken port started";
  } catch (const LoopbackServerError& error) {
    EXPECT_EQ(error.errorCase(), LoopbackServerError::Case::listenerStartFailed);
    EXPECT_EQ(error.what(), "Companion listener failed to start: " + error.value());
    EXPECT_FALSE(error.value().empty());
  }

  // An owner-approved address this computer does not have (a documentation address).
  LoopbackCompanionServer absent(coordinator, "192.0.2.1", 0, true);
  EXPECT_THROW(absent.start(), LoopbackServerError);
  // The first listener is unaffected.
  EXPECT_EQ(httpTestRequest(first.boundPort(), "GET", "/v1/healthz").statusCode, 200u);
}

TEST(LoopbackCompanionServerStartTest, StopClosesTheListener) {
  CoordinatorHarness harness;
  LoopbackCompanionServer server(harness.coordinator, "127.0.0.1", 0, false);
  server.start();
  const auto port = server.boundPort();
  server.stop();
  EXPECT_THROW(RawHttpConnection("127.0.0.1", port), boost::system::system_error);
}

// ---- responses and routes ----------------------------------------------------------------------

class LoopbackCompanionServerHttpTest : public ::testing::Test {
 protected:
  // Serves `served` (the harness's coordinator by default) with the harness's clock.
  void startServer(std::chrono::milliseconds idle = 2s,
                   std::shared_ptr<MacCompanionCoordinator> served = nullptr) {
    server.reset();
    auto options = fastIdle(idle);
    options.timeSource = harness.time;
    server = std::make_unique<LoopbackCompanionServer>(served ? served : harness.coordinator,
                                                       "localhost", 0, false, std::move(options));
    server->start();
  }
  void SetUp() override { startServer(); }

  std::uint16_t port() const { return server->boundPort(); }
  // The Host line the server answers.
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  RawHttpConnection connect() const { return RawHttpConnection("127.0.0.1", port()); }
  // Sends raw bytes and returns whatever comes back before the server closes.
  std::string exchange(std::string_view bytes) const {
    auto connection = connect();
    connection.send(bytes);
    const auto received = connection.readUntilClosed();
    EXPECT_TRUE(received.has_value()) << "the connection was left open";
    return received.value_or("");
  }

  // Sends `bytes` and waits until the server has read them: every read that leaves the request
  // unfinished arms the idle time again.
  void sendAndAwaitRead(RawHttpConnection& connection, std::string_view bytes) {
    const auto armed = harness.time->timersStarted();
    connection.send(bytes);
    ASSERT_TRUE(eventually([&] { return harness.time->timersStarted() > armed; }));
  }

  CoordinatorHarness harness{CapabilityAuthorizationPolicy{.desktopCaptureAuthorized = true,
                                                           .terminalExecutionAuthorized = true}};
  std::unique_ptr<LoopbackCompanionServer> server;
};

TEST_F(LoopbackCompanionServerHttpTest, ResponsesCarryExactlyTheStatusLineThreeHeadersAndBody) {
  const std::string notFound = R"({"error":"Not found"})";
  EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\n" + hostLine() + "\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(notFound.size()) + "\r\nConnection: close\r\n\r\n" + notFound);

  const auto health =
      parseHttpTestResponse(exchange("GET /v1/healthz HTTP/1.1\r\n" + hostLine() + "\r\n"));
  EXPECT_EQ(health.raw.substr(0, health.raw.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(health.body.size()) + "\r\nConnection: close\r\n\r\n");

  const auto refused =
      parseHttpTestResponse(exchange("POST /v1/pair HTTP/1.1\r\n" + hostLine() + "\r\n"));
  EXPECT_EQ(refused.statusCode, 401u);
  EXPECT_EQ(refused.reason, "Unauthorized");
  EXPECT_EQ(refused.connection, "close");
}

TEST_F(LoopbackCompanionServerHttpTest, HealthReportHasExactlyItsMembers) {
  const auto response = httpTestRequest(port(), "GET", "/v1/healthz");
  ASSERT_EQ(response.statusCode, 200u);
  const Json report = parseJsonText(response.body);
  const PeerPublicIdentity host = harness.hostPublicIdentity();
  // Without terminal and platform services the report shows the safe side: without the lock
  // probe the computer counts as locked, as it does for every request.
  const Json expected{
      {"status", "ok"},
      {"protocolVersion", "2.0.0"},
      {"bindHost", "127.0.0.1"},
      {"executionPolicyMode", "GATED_APPROVAL_REQUIRED"},
      {"desktopCaptureAuthorized", true},
      {"desktopInputAuthorized", false},
      {"terminalExecutionAuthorized", true},
      {"screenRecordingGranted", false},
      {"accessibilityGranted", false},
      {"sessionScreenLocked", true},
      {"hostDeviceId", host.deviceId},
      {"hostName", "Test Mac"},
      {"hostSigningPublicKeyBase64", host.signingPublicKeyBase64},
      {"hostAgreementPublicKeyBase64", host.agreementPublicKeyBase64},
      {"hostFingerprint", host.keyFingerprintSHA256},
  };
  EXPECT_EQ(report, expected);
  EXPECT_EQ(report.size(), 15u);
}

TEST_F(LoopbackCompanionServerHttpTest, HealthReportReadsTheServicesAtRequestTime) {
  startServer(2s, coordinatorWithProbes(harness));
  auto report = parseJsonText(httpTestRequest(port(), "GET", "/v1/healthz").body);
  EXPECT_EQ(report["executionPolicyMode"], "OWNER_APPROVED_INTERACTIVE");
  EXPECT_EQ(report["screenRecordingGranted"], true);
  EXPECT_EQ(report["accessibilityGranted"], true);
  EXPECT_EQ(report["sessionScreenLocked"], true);

  harness.capabilityStore->updatePolicy({.desktopInputAuthorized = true}, nullptr, "mac-owner",
                                        harness.now());
  server->coordinator()->setTerminalExecutionMode(ExecutionPolicyMode::gatedApprovalRequired);
  report = parseJsonText(httpTestRequest(port(), "GET", "/v1/healthz").body);
  EXPECT_EQ(report["desktopInputAuthorized"], true);
  EXPECT_EQ(report["executionPolicyMode"], "GATED_APPROVAL_REQUIRED");
}

// Routes match method and path exactly; the query string is part of the path.
TEST_F(LoopbackCompanionServerHttpTest, UnknownMethodsAndPathsAreNotFound) {
  const std::vector<std::pair<std::string, std::string>> requests{
      {"get", "/v1/healthz"},         {"GET", "/v1/healthz?verbose=1"},
      {"POST", "/v1/healthz"},        {"GET", "/v1/pair"},
      {"PUT", "/v1/session/hello"},   {"GET", "/"},
      {"POST", "/v1/session/hello/"}, {"POST", "/V1/PAIR"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(method + " " + target);
    const auto response = httpTestRequest(port(), method, target, "{}");
    EXPECT_EQ(response.statusCode, 404u);
    EXPECT_EQ(response.body, R"({"error":"Not found"})");
  }
}

TEST_F(LoopbackCompanionServerHttpTest, UndecodableBodiesAreRefusedWithTheDecodingText) {
  for (const std::string target : {"/v1/pair", "/v1/session/hello", "/v1/session/envelope"}) {
    for (const std::string body : {"", "{}", "not json", "[1,2]"}) {
      SCOPED_TRACE(target + " body '" + body + "'");
      std::string expected;
      try {
        decodeJsonText<SessionHandshakeHello>(body, DateForm::wireMillis);
      } catch (const DecodingError& error) {
        expected = error.what();
      }
      const auto response = httpTestRequest(port(), "POST", target, body);
      EXPECT_EQ(response.statusCode, 401u);
      const Json reply = parseJsonText(response.body);
      ASSERT_EQ(reply.size(), 1u);
      ASSERT_TRUE(reply["error"].is_string());
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
      if (target == "/v1/session/hello") {
        EXPECT_EQ(reply["error"], expected);
      }
    }
  }
  // Without a Content-Length a request has no body.
  const auto noLength =
      parseHttpTestResponse(exchange("POST /v1/session/hello HTTP/1.1\r\n" + hostLine() + "\r\n"));
  EXPECT_EQ(noLength.statusCode, 401u);
}

// A web page whose name was rebound to this address sends its own name as the Host.
TEST_F(LoopbackCompanionServerHttpTest, OnlyAHostNamingTheListenerIsAnswered) {
  const std::string p = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::string hostLines;
    unsigned status;
  };
  const std::vector<Case> cases{
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LocalHost:" + p + "\r\n", 200},
      {"", 404},
      {"Host: attacker.example:" + p + "\r\n", 404},
      {"Host: attacker.example\r\n", 404},
      {"Host: 127.0.0.1\r\n", 404},
      {"Host: 127.0.0.1:" + other + "\r\n", 404},
      {"Host: 127.0.0.1:\r\n", 404},
      {"Host: 127.0.0.1:" + p + "x\r\n", 404},
      {"Host: [::1]:" + p + "\r\n", 404},
      {"Host: [127.0.0.1]:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostLines);
    const auto response =
        parseHttpTestResponse(exchange("GET /v1/healthz HTTP/1.1\r\n" + c.hostLines + "\r\n"));
    EXPECT_EQ(response.statusCode, c.status);
    if (c.status == 404) {
      EXPECT_EQ(response.body, R"({"error":"Not found"})");
    }
  }
}

TEST(LoopbackCompanionServerHostTest, AnIPv6ListenerIsNamedInBrackets) {
  CoordinatorHarness harness;
  LoopbackCompanionServer server(harness.coordinator, "::1", 0, false, fastIdle(2s));
  try {
    server.start();
  } catch (const LoopbackServerError&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const std::string p = std::to_string(server.boundPort());
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, unsigned>>{{"[::1]:" + p, 200u},
                                                     {"localhost:" + p, 200u},
                                                     {"::1:" + p, 404u},
                                                     {"127.0.0.1:" + p, 404u}}) {
    SCOPED_TRACE(host);
    RawHttpConnection connection("::1", server.boundPort());
    connection.send(httpTestRequestBytes("GET", "/v1/healthz", {}, host));
    const auto raw = connection.readUntilClosed();
    ASSERT_TRUE(raw);
    EXPECT_EQ(parseHttpTestResponse(*raw).statusCode, status);
  }
}

// ---- resource bounds
// -----------------------------------------------------------------------------

// With every slot taken by connections that have no whole request yet, each new one closes the
// one that has waited longest; a request then gets its answer.
TEST_F(LoopbackCompanionServerHttpTest, ANewConnectionClosesTheOneWaitingLongestForItsRequest) {
  constexpr std::size_t kSlots = LoopbackCompanionServer::kMaxOpenConnections;
  std::vector<std::unique_ptr<RawHttpConnection>> unfinished;
  for (std::size_t i = 0; i < kSlots; ++i) {
    unfinished.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
    // Half of them say nothing, half send part of a header.
    if (i % 2) unfinished.back()->send("GET /v1/hea");
    ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == i + 1; }));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(httpTestRequest(port(), "GET", "/v1/healthz", {}, 5s).statusCode, 200u);
    EXPECT_EQ(unfinished[i]->readUntilClosed(5s), std::optional<std::string>("")) << i;
    // The slots fill up again, as a client that reopens what is closed keeps them.
    ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == kSlots - 1; }));
    unfinished.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
    ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == kSlots; }));
  }
  for (std::size_t i = 3; i < kSlots; ++i) {
    EXPECT_EQ(unfinished[i]->readUntilClosed(20ms), std::nullopt) << i;
  }
}

// With every slot taken by connections that have their answer and linger because the peer does
// not close its end, each new request closes the oldest of them and is served; connections still
// reading their request are left alone while an answered one can make room.
TEST_F(LoopbackCompanionServerHttpTest, AnsweredConnectionsMakeRoomBeforeUnfinishedOnes) {
  constexpr std::size_t kSlots = LoopbackCompanionServer::kMaxOpenConnections;
  const std::string health = "GET /v1/healthz HTTP/1.1\r\n" + hostLine() + "\r\n";
  std::vector<std::unique_ptr<RawHttpConnection>> answered;
  auto openAnswered = [&] {
    answered.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
    answered.back()->send(health);
    // The server ends its sending side once it has answered: the whole answer shows it.
    const auto raw = answered.back()->readUntilClosed();
    ASSERT_TRUE(raw);
    ASSERT_EQ(parseHttpTestResponse(*raw).statusCode, 200u);
  };
  std::vector<std::unique_ptr<RawHttpConnection>> unfinished;
  for (bool withUnfinished : {false, true}) {
    SCOPED_TRACE(withUnfinished ? "half of them still reading" : "all answered");
    answered.clear();
    unfinished.clear();
    ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == 0; }));
    const std::size_t unfinishedCount = withUnfinished ? kSlots / 2 : 0;
    for (std::size_t i = 0; i < unfinishedCount; ++i) {
      unfinished.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
      unfinished.back()->send("GET /v1/hea");
    }
    while (answered.size() + unfinishedCount < kSlots) openAnswered();
    ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == kSlots; }));

    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(httpTestRequest(port(), "GET", "/v1/healthz", {}, 5s).statusCode, 200u) << round;
      // The slots fill up again, as a client that reopens what is closed keeps them.
      ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == kSlots - 1; }));
      openAnswered();
      ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == kSlots; }));
    }
    for (std::size_t i = 0; i < unfinished.size(); ++i) {
      EXPECT_EQ(unfinished[i]->readUntilClosed(20ms), std::nullopt) << i;
    }
  }
}

TEST_F(LoopbackCompanionServerHttpTest, BufferedRequestBytesAreBoundedAndFreedOnClose) {
  constexpr std::size_t kMax = LoopbackCompanionServer::kMaxBodyBytes;
  const std::string header = "POST /v1/session/envelope HTTP/1.1\r\n" + hostLine() +
                             "Content-Length: " + std::to_string(kMax) + "\r\n\r\n";
  const std::string part(256 * 1024, 'x');
  std::vector<std::unique_ptr<RawHttpConnection>> senders;
  for (int i = 0; i < 12; ++i) {
    senders.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", port()));
    try {
      senders.back()->send(header);
      for (int n = 0; n < 4; ++n) senders.back()->send(part);
    } catch (const boost::system::system_error&) {
      // The server closed this one while it was still sending.
    }
    EXPECT_LE(server->bufferedByteCount(), LoopbackCompanionServer::kMaxBufferedBytes);
  }
  // Eight of the largest bodies fit at once; every further one is closed unanswered.
  EXPECT_TRUE(eventually([&] { return server->openConnectionCount() == 8; }))
      << server->openConnectionCount();
  for (std::size_t i = 8; i < senders.size(); ++i) {
    EXPECT_EQ(senders[i]->readUntilClosed(2s), std::optional<std::string>(""));
  }
  EXPECT_LE(server->bufferedByteCount(), LoopbackCompanionServer::kMaxBufferedBytes);

  senders.clear();
  ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == 0; }));
  EXPECT_EQ(server->bufferedByteCount(), 0u);
  EXPECT_EQ(httpTestRequest(port(), "GET", "/v1/healthz").statusCode, 200u);
}

// ---- how requests arrive -----------------------------------------------------------------------

TEST_F(LoopbackCompanionServerHttpTest,
       ARequestInPiecesIsAnsweredOnceCompleteAndExtraBytesIgnored) {
  auto connection = connect();
  // The parser takes no part of a header before its end (no read of a piece completes, so none
  // arms the idle time again): each piece of the header is sent once the server's end of the
  // connection has taken the one before; the header's end is read before the body comes.
  connection.send("POST /v1/session/hel");
  ASSERT_TRUE(connection.waitUntilServerHasRead());
  connection.send("lo HTTP/1.1\r\ncOnTeNt-LeNgTh: 2\r\n" + hostLine());
  ASSERT_TRUE(connection.waitUntilServerHasRead());
  sendAndAwaitRead(connection, "\r\n");
  connection.send("{}GET /v1/healthz HTTP/1.1\r\n\r\n");
  const auto raw = connection.readUntilClosed();
  ASSERT_TRUE(raw.has_value());
  const auto response = parseHttpTestResponse(*raw);
  EXPECT_EQ(response.statusCode, 401u);
  EXPECT_NE(response.body.find("missing required key"), std::string::npos) << response.body;
  EXPECT_EQ(raw->find("HTTP/1.1", 1), std::string::npos) << "one response per connection";
}

// Requests the parser does not take as HTTP close the connection without a reply; so do
// lengths that are negative, signed, malformed or above the body limit, and oversized headers.
TEST_F(LoopbackCompanionServerHttpTest, MalformedRequestsCloseWithoutAReply) {
  const std::string tooLongLength = std::to_string(LoopbackCompanionServer::kMaxBodyBytes + 1);
  const std::vector<std::string> requests{
      "POST /v1/pair HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\nContent-Length: +2\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\nContent-Length : 2\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      "POST /v1/pair HTTP/1.1\r\nContent-Length: " + tooLongLength + "\r\n\r\n",
      "POST /v1/pair HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "GET  /v1/healthz HTTP/1.1\r\n\r\n",
      "GET /v1/healthz\r\n\r\n",
      "hello\r\n\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s,
      "GET /v1/healthz HTTP/1.1\r\nX-Big: " +
          std::string(LoopbackCompanionServer::kMaxHeaderBytes, 'a') + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 80));
    EXPECT_EQ(exchange(request), "");
  }
}

TEST_F(LoopbackCompanionServerHttpTest, APeerThatLeavesMidRequestGetsNoReply) {
  auto connection = connect();
  connection.send("POST /v1/pair HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
  connection.finishSending();
  EXPECT_EQ(connection.readUntilClosed(), std::optional<std::string>(""));
}

// A client that stops sending is closed after the idle time, without a reply, and while it
// stalls other clients are served.
TEST_F(LoopbackCompanionServerHttpTest, AStalledConnectionIsClosedAndDoesNotBlockOthers) {
  startServer(300ms);
  auto silent = connect();
  auto stalled = connect();
  stalled.send("POST /v1/pair HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");

  EXPECT_EQ(httpTestRequest(port(), "GET", "/v1/healthz", {}, 1s).statusCode, 200u);
  ASSERT_TRUE(eventually([&] { return server->openConnectionCount() == 2; }));
  harness.time->advance(0.29);
  EXPECT_EQ(server->openConnectionCount(), 2u) << "within the idle time";

  // Time passes with nothing more from either (a wait armed late is passed on the next step).
  EXPECT_TRUE(eventually([&] {
    harness.time->advance(0.3);
    return server->openConnectionCount() == 0;
  }));
  EXPECT_EQ(silent.readUntilClosed(5s), std::optional<std::string>(""));
  EXPECT_EQ(stalled.readUntilClosed(5s), std::optional<std::string>(""));
}

// A header must be whole within the header time of its first byte, however the bytes trickle
// in; the time before the first byte is the idle time's.
TEST_F(LoopbackCompanionServerHttpTest, AHeaderThatTricklesInIsClosedAtItsDeadline) {
  startServer(60s);
  auto connection = connect();
  // Accepted, and nothing sent: the idle time runs.
  ASSERT_TRUE(eventually([&] { return harness.time->timersStarted() >= 1; }));
  harness.time->advance(30);
  const auto armed = harness.time->timersStarted();
  connection.send("GET /v1/healthz HTTP/1.1\r\nX-Slow: ");
  ASSERT_TRUE(eventually([&] { return harness.time->timersStarted() > armed; }));
  const double limit =
      std::chrono::duration<double>(LoopbackCompanionServer::Options{}.headerTimeout).count();
  for (int i = 0; i < 10; ++i) {
    connection.send("a");
    ASSERT_TRUE(connection.waitUntilServerHasRead());
    harness.time->advance(limit / 20);
  }
  EXPECT_EQ(server->openConnectionCount(), 1u) << "within the header time";
  // The header's time is up, the idle time's far from it.
  harness.time->advance(limit / 2 + 0.01);
  EXPECT_TRUE(eventually([&] { return server->openConnectionCount() == 0; }));
  EXPECT_EQ(connection.readUntilClosed(5s), std::optional<std::string>(""));
}

// The idle time counts from the last body bytes received, not from the connection's start. (A
// header is read whole within one idle time: the parser takes no part of it before its end.)
TEST_F(LoopbackCompanionServerHttpTest, EveryArrivalOfBodyBytesRestartsTheIdleTime) {
  startServer(1s);
  auto connection = connect();
  connection.send("POST /v1/session/hello HTTP/1.1\r\n" + hostLine() + "Content-Length: 4\r\n\r\n");
  // Armed at the accept and again at the header's read.
  ASSERT_TRUE(eventually([&] { return harness.time->timersStarted() >= 2; }));
  const std::string body = "{  }";
  for (std::size_t i = 0; i < body.size(); ++i) {
    harness.time->advance(0.4);  // 1.6 s in all, 0.4 s between arrivals
    if (i + 1 < body.size()) {
      sendAndAwaitRead(connection, body.substr(i, 1));
    } else {
      connection.send(body.substr(i, 1));
    }
  }
  const auto raw = connection.readUntilClosed();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(parseHttpTestResponse(*raw).statusCode, 401u);
}

// ---- a phone over HTTP
// ---------------------------------------------------------------------------

class LoopbackCompanionServerPhoneTest : public LoopbackCompanionServerHttpTest {
 protected:
  static constexpr std::string_view kChannel = "ql-chan-loopback";

  HttpTestResponse post(std::string_view target, const std::string& body) {
    return httpTestRequest(port(), "POST", target, body);
  }
  template <class Record>
  HttpTestResponse postRecord(std::string_view target, const Record& record) {
    return post(target, encodeJsonText(record, DateForm::wireMillis));
  }
  template <class Record>
  Record decodeBody(const HttpTestResponse& response) {
    EXPECT_EQ(response.statusCode, 200u) << response.body;
    return decodeJsonText<Record>(response.body, DateForm::wireMillis);
  }
  static std::string refusal(const std::exception& error) { return errorJson(error.what()); }

  PairingChallengeDisplay newChallenge() {
    return harness.coordinator->initiateLocalPairing(90, port(), std::nullopt, harness.now());
  }

  // Pairs the phone through the pairing route and opens its session through the hello route.
  void pairAndConnect(TestPhone& phone) {
    const auto challenge = newChallenge();
    decodeBody<PairingResponsePayload>(
        postRecord("/v1/pair", phone.pairingRequest(challenge, harness.now())));
    const auto accept = decodeBody<SessionHandshakeAccept>(
        postRecord("/v1/session/hello", phone.makeHello(harness.now())));
    phone.acceptSession(accept, harness.hostPublicIdentity());
  }

  std::vector<EncryptedSessionEnvelope> postEnvelope(const EncryptedSessionEnvelope& envelope) {
    return decodeBody<std::vector<EncryptedSessionEnvelope>>(
        postRecord("/v1/session/envelope", envelope));
  }
};

TEST_F(LoopbackCompanionServerPhoneTest, APhonePairsOpensASessionAndPings) {
  TestPhone phone;
  const auto challenge = newChallenge();
  const auto request = phone.pairingRequest(challenge, harness.now());
  const auto paired = decodeBody<PairingResponsePayload>(postRecord("/v1/pair", request));
  EXPECT_TRUE(paired.accepted);
  const std::string hostFingerprint = harness.hostPublicIdentity().keyFingerprintSHA256;
  EXPECT_FALSE(
      phone.openRelaySecret(paired, challenge.tokenId, challenge.oneTimeCode, hostFingerprint)
          .empty());
  EXPECT_NO_THROW(harness.deviceRegistry->verifyActiveDevice(phone.deviceId()));

  const auto accept = decodeBody<SessionHandshakeAccept>(
      postRecord("/v1/session/hello", phone.makeHello(harness.now())));
  ASSERT_NO_THROW(phone.acceptSession(accept, harness.hostPublicIdentity()));

  const auto ping =
      phone.seal({.type = ApplicationPayloadType::ping}, std::string(kChannel), harness.now());
  const auto replies = postEnvelope(ping);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].channelId, kChannel);
  EXPECT_EQ(replies[0].sessionId, accept.sessionId);
  EXPECT_EQ(phone.open(replies[0], harness.now()).type, ApplicationPayloadType::pong);

  // The same envelope again is a replay, refused like every other failure.
  const auto replayed = postRecord("/v1/session/envelope", ping);
  EXPECT_EQ(replayed.statusCode, 401u);
  EXPECT_NE(replayed.body.find("error"), std::string::npos);
}

// A code pairs one phone; three wrong codes spend it; three bad signatures lock it.
TEST_F(LoopbackCompanionServerPhoneTest, PairingRefusalsReachThePhoneAsUnauthorized) {
  const auto plainRefusal = [](SecurityPolicyError::Case value) {
    return refusal(SecurityPolicyError::plain(value));
  };
  const auto tick = [this] { harness.time->jumpWallClock(1); };
  TestPhone first, second;

  const auto used = newChallenge();
  decodeBody<PairingResponsePayload>(
      postRecord("/v1/pair", first.pairingRequest(used, harness.now())));
  tick();
  const auto reused = postRecord("/v1/pair", second.pairingRequest(used, harness.now()));
  EXPECT_EQ(reused.statusCode, 401u);
  EXPECT_EQ(reused.body, plainRefusal(SecurityPolicyError::Case::pairingChallengeAlreadyUsed));

  const auto guessed = newChallenge();
  const std::string wrongCode = guessed.oneTimeCode == "AAAA-AAAA" ? "BBBB-BBBB" : "AAAA-AAAA";
  for (int attempt = 0; attempt < 3; ++attempt) {
    tick();
    const auto wrong =
        postRecord("/v1/pair", second.pairingRequest(guessed.tokenId, wrongCode, harness.now()));
    EXPECT_EQ(wrong.statusCode, 401u);
    EXPECT_EQ(wrong.body, plainRefusal(SecurityPolicyError::Case::pairingCodeInvalid));
  }
  tick();
  EXPECT_EQ(postRecord("/v1/pair", second.pairingRequest(guessed, harness.now())).body,
            plainRefusal(SecurityPolicyError::Case::pairingChallengeAlreadyUsed));

  const auto locked = newChallenge();
  const auto otherKey = Ed25519PrivateKey::generate();
  for (int attempt = 0; attempt < 3; ++attempt) {
    tick();
    const auto forged = PhonePairing::makeSignedRequest(
        otherKey, second.publicIdentity(), locked.tokenId, locked.oneTimeCode, harness.now());
    EXPECT_EQ(postRecord("/v1/pair", forged).body,
              refusal(QuillaneCryptoError::signatureVerificationFailed()));
  }
  tick();
  EXPECT_EQ(postRecord("/v1/pair", second.pairingRequest(locked, harness.now())).body,
            plainRefusal(SecurityPolicyError::Case::pairingChallengeLockedOut));
  EXPECT_THROW(harness.deviceRegistry->verifyActiveDevice(second.deviceId()), SecurityPolicyError);
}

TEST_F(LoopbackCompanionServerPhoneTest, SessionRefusalsReachThePhoneAsUnauthorized) {
  TestPhone stranger;
  const auto unpaired = postRecord("/v1/session/hello", stranger.makeHello(harness.now()));
  EXPECT_EQ(unpaired.statusCode, 401u);
  EXPECT_EQ(unpaired.body, refusal(SecurityPolicyError::deviceNotPaired(stranger.deviceId())));

  TestPhone phone;
  pairAndConnect(phone);
  // A hello from too far in the past.
  const auto stale = postRecord("/v1/session/hello", phone.makeHello(harness.now() - 121));
  EXPECT_EQ(stale.statusCode, 401u);
  EXPECT_EQ(stale.body, refusal(QuillaneCryptoError::timestampSkewExceeded(121)));

  // A well-formed envelope of a paired phone for a session the table does not hold.
  auto envelope =
      phone.seal({.type = ApplicationPayloadType::ping}, std::string(kChannel), harness.now());
  envelope.sessionId = "sess-00000000-0000-4000-8000-000000000000";
  const auto unknown = postRecord("/v1/session/envelope", envelope);
  EXPECT_EQ(unknown.statusCode, 401u);
  EXPECT_EQ(unknown.body, refusal(QuillaneCryptoError::sessionExpired()));
}

TEST_F(LoopbackCompanionServerPhoneTest, AnEnvelopeWithoutRepliesGetsAnEmptyArray) {
  // Input events wait in their phone's input line, as the daemon has them.
  boost::asio::thread_pool inputThreads(1);
  harness.coordinator->setInputRequestExecutor(inputThreads.get_executor());
  TestPhone phone;
  pairAndConnect(phone);
  // Requests without their member are dropped without a reply.
  for (const auto type :
       {ApplicationPayloadType::terminalStreamData, ApplicationPayloadType::desktopInputEvent}) {
    SCOPED_TRACE(std::string(rawValue(type)));
    const auto request = phone.seal({.type = type}, std::string(kChannel), harness.now());
    const auto response = postRecord("/v1/session/envelope", request);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(response.body, "[]");
  }
  harness.coordinator->setInputRequestExecutor(std::nullopt);
}

}  // namespace
}  // namespace quillane
