// `serve-loopback` run as the owner runs it, with a test phone that pairs with the code of an
// exported bootstrap and talks to the daemon over its loopback front.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/companion_home.h"
#include "core/coordinator/loopback_server_error.h"
#include "core/transport/relay_channel_store.h"
#include "shared/json/json_coding.h"
#include "shared/records/file_transfer_plan.h"
#include "shared/records/pairing_records.h"
#include "shared/records/remote_application_payload.h"
#include "shared/records/session_handshake.h"
#include "shared/records/terminal_records.h"
#include "test_support/address_sanitized.h"
#include "test_support/eventually.h"
#include "test_support/fake_logind.h"
#include "test_support/http_test_client.h"
#include "test_support/network_namespace.h"
#include "test_support/test_phone.h"
#include "test_support/test_relay.h"
#include "test_support/untypable_text.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListening = "Quillane Mac Companion listening on http://";

class ServeLoopbackTest : public ::testing::Test {
 protected:
  // Starts the daemon and waits for its listening line; the port it reports, or absent.
  // `environment` is added to the daemon's; `launcher` runs it elsewhere (in a network
  // namespace, say).
  std::optional<std::uint16_t> serve(std::vector<std::string> extraArgs,
                                     std::vector<std::string> environment = {},
                                     std::vector<std::string> launcher = {}) {
    std::vector<std::string> args{"serve-loopback"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    daemon.emplace(home.home(), args,
                   CompanionProcess::Options{.environment = std::move(environment),
                                             .launcher = std::move(launcher)});
    if (!daemon->waitForLineStarting("Capabilities: ")) return std::nullopt;
    std::smatch match;
    const std::string out = daemon->out();
    if (!std::regex_search(out, match, std::regex(R"(listening on http://[^\n]*:(\d+)\n)"))) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  template <class Record>
  HttpTestResponse post(std::string_view target, const Record& record) {
    return httpTestRequest(port, "POST", target, encodeJsonText(record, DateForm::wireMillis));
  }

  template <class Record>
  static Record decodeBody(const HttpTestResponse& response) {
    EXPECT_EQ(response.statusCode, 200u) << response.body;
    return decodeJsonText<Record>(response.body, DateForm::wireMillis);
  }

  // The single-use code of a bootstrap the owner exports, as the daemon's phone gets it.
  LocalOwnerPairingBootstrap exportBootstrap() {
    const auto exportPath = home.home() / "bootstrap.json";
    EXPECT_EQ(home.run({"pair-init", "--export-bootstrap", exportPath.string()}).exit.status, 0);
    return decodeJsonText<LocalOwnerPairingBootstrap>(readFileIfExists(exportPath).value_or("{}"),
                                                      DateForm::iso8601);
  }

  // The phone pairs with the bootstrap's code over the loopback front.
  PairingResponsePayload pair(TestPhone& phone, const LocalOwnerPairingBootstrap& bootstrap) {
    return decodeBody<PairingResponsePayload>(post(
        "/v1/pair", phone.pairingRequest(bootstrap.tokenId, bootstrap.oneTimeCode, Date::now())));
  }

  // The phone pairs with the bootstrap's code, then opens its session; false when either fails.
  bool pairAndOpenSession(TestPhone& phone, const LocalOwnerPairingBootstrap& bootstrap) {
    const auto paired = pair(phone, bootstrap);
    if (!paired.hostIdentity) return false;
    phone.acceptSession(
        decodeBody<SessionHandshakeAccept>(post("/v1/session/hello", phone.makeHello(Date::now()))),
        *paired.hostIdentity);
    return true;
  }

  // The phone pings over its session; the reply envelopes, or the refusal's response.
  HttpTestResponse ping(TestPhone& phone) {
    return post("/v1/session/envelope",
                phone.seal({.type = ApplicationPayloadType::ping}, "loopback", Date::now()));
  }

  void expectCleanStop(int signal) { quillane::expectCleanStop(*daemon, signal); }

  CompanionHome home;
  std::optional<CompanionProcess> daemon;
  std::uint16_t port = 0;
};

TEST_F(ServeLoopbackTest, APhonePairsWithTheExportedCodeAndIsRevokedWhileServing) {
  const auto bootstrap = exportBootstrap();

  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->out() << daemon->err();
  port = *served;
  const auto lines = linesOf(daemon->out());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kListening) + "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(lines[1],
            "Capabilities: capture=true input=false terminal=false camera=false audio=false");

  TestPhone phone("PHONE-LOOPBACK", "Loopback Phone");
  const auto paired = pair(phone, bootstrap);
  ASSERT_TRUE(paired.accepted);
  ASSERT_TRUE(paired.hostIdentity);
  EXPECT_EQ(paired.hostIdentity->keyFingerprintSHA256, bootstrap.hostFingerprintSHA256);

  const auto accept =
      decodeBody<SessionHandshakeAccept>(post("/v1/session/hello", phone.makeHello(Date::now())));
  ASSERT_NO_THROW(phone.acceptSession(accept, *paired.hostIdentity));
  const auto replies = decodeBody<std::vector<EncryptedSessionEnvelope>>(ping(phone));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(phone.open(replies[0], Date::now()).type, ApplicationPayloadType::pong);

  // A one-shot process sees the phone the daemon paired, and its revocation reaches the daemon
  // through the registry file.
  EXPECT_NE(home.run({"devices"}).out.find("[ACTIVE] Loopback Phone (PHONE-LOOPBACK)"),
            std::string::npos);
  ASSERT_EQ(home.run({"revoke", "PHONE-LOOPBACK"}).exit.status, 0);
  const auto refused = ping(phone);
  EXPECT_EQ(refused.statusCode, 401u);
  EXPECT_EQ(
      refused.body,
      dumpCompact(Json{{"error", "Device PHONE-LOOPBACK has been revoked by the Mac owner."}}));

  expectCleanStop(SIGTERM);
}

// A request without its member gets no reply, an input event too (it waits in its phone's input
// line first): the front answers 200 with an empty list, and the phone goes on.
TEST_F(ServeLoopbackTest, AnInputEventWithoutItsMemberIsAnsweredWithNoReply) {
  const auto bootstrap = exportBootstrap();
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->out() << daemon->err();
  port = *served;
  TestPhone phone("PHONE-BARE", "Bare Phone");
  ASSERT_TRUE(pairAndOpenSession(phone, bootstrap));

  const auto answer = post(
      "/v1/session/envelope",
      phone.seal({.type = ApplicationPayloadType::desktopInputEvent}, "loopback", Date::now()));
  EXPECT_EQ(answer.statusCode, 200u) << answer.body << daemon->err();
  EXPECT_EQ(answer.body, "[]");
  EXPECT_EQ(ping(phone).statusCode, 200u) << daemon->err();
  expectCleanStop(SIGTERM);
}

// On this front too, a flood of envelopes in random names that spends the failure bound leaves
// a paired phone whose session has ended told so, not refused as one of the flood.
TEST_F(ServeLoopbackTest, APhoneIsToldItsSessionEndedAfterAFloodOfForgeries) {
  const auto bootstrap = exportBootstrap();
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->out() << daemon->err();
  port = *served;
  TestPhone phone("PHONE-LOOPBACK", "Loopback Phone");
  const auto paired = pair(phone, bootstrap);
  ASSERT_TRUE(paired.hostIdentity);
  phone.acceptSession(
      decodeBody<SessionHandshakeAccept>(post("/v1/session/hello", phone.makeHello(Date::now()))),
      *paired.hostIdentity);
  const auto gone = phone.seal({.type = ApplicationPayloadType::ping}, "loopback", Date::now());
  phone.acceptSession(
      decodeBody<SessionHandshakeAccept>(post("/v1/session/hello", phone.makeHello(Date::now()))),
      *paired.hostIdentity);

  EncryptedSessionEnvelope forged = gone;
  for (int i = 0; i < 310; ++i) {  // past the failure bound of all ids together (300)
    forged.senderDeviceId = "forged-" + std::to_string(i);
    ASSERT_EQ(post("/v1/session/envelope", forged).statusCode, 401u);
  }
  const auto refused = post("/v1/session/envelope", gone);
  EXPECT_EQ(refused.statusCode, 401u);
  EXPECT_EQ(refused.body, dumpCompact(Json{{"error",
                                            "Encrypted session has expired and requires "
                                            "re-authentication."}}));
  const auto replies = decodeBody<std::vector<EncryptedSessionEnvelope>>(ping(phone));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(phone.open(replies[0], Date::now()).type, ApplicationPayloadType::pong);
  expectCleanStop(SIGTERM);
}

// The owner revokes a phone that sent half a file over this front and then nothing more: the
// daemon drops the half file at once, without waiting for a word from the phone.
TEST_F(ServeLoopbackTest, ARevokedPhonesHalfSentFileIsDroppedWhileThePhoneIsSilent) {
  // An unlocked session: files are refused while the computer is locked.
  FakeLogind logind;
  ASSERT_TRUE(logind.ready());
  const auto bootstrap = exportBootstrap();
  auto served = serve({"--port", "0", "--enable-desktop-input"});
  ASSERT_TRUE(served) << daemon->out() << daemon->err();
  port = *served;
  TestPhone phone("PHONE-HALF", "Half Phone");
  ASSERT_TRUE(pairAndOpenSession(phone, bootstrap));

  const FileTransferPlan plan(Bytes(600 * 1000, 0x5a), "half.bin", std::nullopt, "HALF-1", false);
  ASSERT_GE(plan.chunkCount(), 2);
  RemoteApplicationPayload piece{.type = ApplicationPayloadType::fileTransferChunk};
  piece.fileChunk = plan.chunk(0);
  const auto replies = decodeBody<std::vector<EncryptedSessionEnvelope>>(
      post("/v1/session/envelope", phone.seal(piece, "loopback", Date::now())));
  ASSERT_EQ(replies.size(), 1u);
  const auto result = phone.open(replies[0], Date::now()).fileResult;
  ASSERT_TRUE(result);
  ASSERT_EQ(result->receivedChunks, 1) << result->notice.value_or("");
  ASSERT_EQ(unfinishedReceivedFilesIn(home.home()), 1u);

  ASSERT_EQ(home.run({"revoke", "PHONE-HALF"}).exit.status, 0);
  EXPECT_TRUE(eventually([&] { return unfinishedReceivedFilesIn(home.home()) == 0; }, 30s));
  expectCleanStop(SIGTERM);
}

TEST_F(ServeLoopbackTest, CtrlCStopsItInOrder) {
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  expectCleanStop(SIGINT);
  EXPECT_THROW(httpTestRequest(*served, "GET", "/v1/healthz"), boost::system::system_error);
}

TEST_F(ServeLoopbackTest, RefusedBindHostsAreFatal) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--bind", "192.168.1.20"},
       LoopbackServerError::nonLoopbackBindForbidden("192.168.1.20").what()},
      {{"--owner-approved-lan-bind", "--bind", "0.0.0.0"},
       LoopbackServerError::wildcardBindAlwaysForbidden("0.0.0.0").what()},
      {{"--bind", "::", "--owner-approved-lan-bind"},
       LoopbackServerError::wildcardBindAlwaysForbidden("::").what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args{"serve-loopback", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = home.run(args);
    EXPECT_EQ(result.exit.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err + "\n");
  }
}

TEST_F(ServeLoopbackTest, TheOwnerMayApproveAnotherLoopbackAddress) {
  auto served = serve({"--owner-approved-lan-bind", "--bind", "127.0.0.2", "--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  EXPECT_EQ(linesOf(daemon->out())[0],
            std::string(kListening) + "127.0.0.2:" + std::to_string(*served));
  RawHttpConnection connection("127.0.0.2", *served);
  connection.send(
      httpTestRequestBytes("GET", "/v1/healthz", {}, "127.0.0.2:" + std::to_string(*served)));
  const auto raw = connection.readUntilClosed();
  ASSERT_TRUE(raw);
  EXPECT_EQ(parseHttpTestResponse(*raw).statusCode, 200u);
}

TEST_F(ServeLoopbackTest, AnIPv6BindIsPrintedInBrackets) {
  auto served = serve({"--bind", "::1", "--port", "0"});
  if (!served && daemon->err().find("Listener") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here: " << daemon->err();
  }
  ASSERT_TRUE(served) << daemon->err();
  EXPECT_EQ(linesOf(daemon->out())[0],
            std::string(kListening) + "[::1]:" + std::to_string(*served));
}

// Many unfinished large requests hold no more than the front's bound, and the memory comes back
// once their connections close.
TEST_F(ServeLoopbackTest, UnfinishedLargeRequestsHoldBoundedMemoryUntilTheyClose) {
  if (kAddressSanitized) GTEST_SKIP() << "resident memory means nothing under the sanitizer";
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  const std::size_t before = daemon->residentKilobytes();
  ASSERT_GT(before, 0u);

  const std::string header =
      "POST /v1/session/envelope HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*served) +
      "\r\nContent-Length: 8388608\r\n\r\n";
  const std::string part(1024 * 1024, 'x');
  std::vector<std::unique_ptr<RawHttpConnection>> senders;
  for (int i = 0; i < 200; ++i) {
    try {
      senders.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", *served));
      senders.back()->send(header);
      for (int n = 0; n < 4; ++n) senders.back()->send(part);
    } catch (const boost::system::system_error&) {
      // Closed by the daemon: beyond its bounds.
    }
  }
  const std::size_t held = daemon->residentKilobytes();
  EXPECT_LT(held, before + 100 * 1024) << "kB before " << before;

  senders.clear();
  EXPECT_TRUE(eventually([&] { return daemon->residentKilobytes() < before + 24 * 1024; }))
      << "kB before " << before << ", while held " << held << ", after "
      << daemon->residentKilobytes();
  EXPECT_EQ(httpTestRequest(*served, "GET", "/v1/healthz").statusCode, 200u);
}

// A local program that keeps every connection slot taken with unfinished headers, reopening
// each one that is closed, locks nobody out: each new client closes the connection that has
// waited longest without a whole request, and is answered.
TEST_F(ServeLoopbackTest, UnfinishedHeadersInEverySlotLockNoClientOut) {
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  constexpr std::size_t kSlots = 64;
  std::deque<std::unique_ptr<RawHttpConnection>> unfinished;
  const auto openUnfinished = [&] {
    unfinished.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", *served));
    unfinished.back()->send("GET /v1/healthz HTTP/1.1\r\nX-Slow: ");
    return unfinished.back()->waitUntilServerHasRead();
  };
  for (std::size_t i = 0; i < kSlots; ++i) ASSERT_TRUE(openUnfinished());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(httpTestRequest(*served, "GET", "/v1/healthz", {}, 30s).statusCode, 200u) << i;
    // The longest waiting made room; it is reopened at once.
    EXPECT_EQ(unfinished.front()->readUntilClosed(30s), std::optional<std::string>("")) << i;
    unfinished.pop_front();
    ASSERT_TRUE(openUnfinished());
  }
}

// One phone types a long text over the loopback front: the health report and pairing are
// answered while the text is still being typed, and the text types for its whole bound.
TEST_F(ServeLoopbackTest, HealthAndPairingAreAnsweredWhileAPhoneTypes) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  auto recorder = display.startRecorder({"--class", "LoopbackTyping"});
  FakeLogind logind;  // the console is unlocked
  ASSERT_TRUE(recorder && logind.ready());
  const auto bootstrap = exportBootstrap();
  auto served = serve({"--port", "0", "--enable-desktop-input"}, {display.environment()});
  ASSERT_TRUE(served) << daemon->err();
  port = *served;
  TestPhone phone("PHONE-TYPIST", "Typist");
  ASSERT_TRUE(pairAndOpenSession(phone, bootstrap));

  RemoteApplicationPayload typing{.type = ApplicationPayloadType::desktopInputEvent};
  typing.desktopInput = DesktopInputEventCommand{.textInput = ideographsInUtf8(20000)};
  RawHttpConnection typist("127.0.0.1", port);
  typist.send(httpTestRequestBytes(
      "POST", "/v1/session/envelope",
      encodeJsonText(phone.seal(typing, "loopback", Date::now()), DateForm::wireMillis),
      "127.0.0.1:" + std::to_string(port)));
  ASSERT_GE(recorder->waitForMatch(
                [](const std::string& line) { return line.starts_with("key_press 0x1004e"); }, 30s),
            0);

  const auto health = httpTestRequest(port, "GET", "/v1/healthz", {}, 30s);
  EXPECT_EQ(health.statusCode, 200u);
  EXPECT_NE(health.body.find(R"("accessibilityGranted":true)"), std::string::npos) << health.body;
  TestPhone stranger;
  EXPECT_EQ(
      post("/v1/pair", stranger.pairingRequest("pair-unknown", "000000", Date::now())).statusCode,
      401u);
  EXPECT_EQ(typist.bytesWaiting(), 0u) << "answered only once the typing had ended";

  const auto raw = typist.readUntilClosed(30s);
  ASSERT_TRUE(raw);
  const auto answer = parseHttpTestResponse(*raw);
  EXPECT_EQ(answer.statusCode, 401u);
  EXPECT_NE(answer.body.find("Typed "), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("Typed 0 "), std::string::npos) << answer.body;
}

// Pairing requests for unknown tokens with huge ids, as anyone on this computer can send: the
// daemon keeps bounded texts (in memory, in its limiter and in the audit log), not the ids.
TEST_F(ServeLoopbackTest, HugeIdsInRefusedPairingRequestsAreNotKept) {
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  port = *served;
  const std::size_t before = daemon->residentKilobytes();
  TestPhone phone;
  const std::string huge(3 * 1024 * 1024, 'D');  // both ids fit one request body
  for (int i = 0; i < 12; ++i) {
    PairingRequestPayload request{
        .tokenId = "pair-" + std::to_string(i) + huge,
        .pairingAuthHMACBase64 = "AAAA",
        .clientIdentity = phone.identity().publicIdentity(),
        .timestamp = Date::now(),
        .clientSignatureBase64 = "AAAA",
    };
    request.clientIdentity.deviceId = std::to_string(i) + huge;
    EXPECT_EQ(post("/v1/pair", request).statusCode, 401u);
  }
  if (!kAddressSanitized) {
    EXPECT_LT(daemon->residentKilobytes(), before + 48 * 1024) << "kB before " << before;
  }
  EXPECT_LT(std::filesystem::file_size(home.configFile("audit.jsonl")), 2u * 1024 * 1024);
}

// A phone that sends risky commands of a megabyte each, with terminals off: each of the first
// few is held with the head of its text as the preview, the rest are refused, and the daemon
// keeps none of the megabytes.
TEST_F(ServeLoopbackTest, RiskyCommandsWaitingForApprovalAreBounded) {
  const auto bootstrap = exportBootstrap();
  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  port = *served;
  TestPhone phone("PHONE-RISKY", "Risky Phone");
  ASSERT_TRUE(pairAndOpenSession(phone, bootstrap));

  const std::size_t before = daemon->residentKilobytes();
  RemoteApplicationPayload risky{.type = ApplicationPayloadType::terminalInput};
  risky.terminalInput = TerminalInputCommand{.tmuxSessionName = "main",
                                             .rawText = "sudo " + std::string(1 << 20, '.')};
  int held = 0;
  for (int i = 0; i < 100; ++i) {
    const auto answer = post("/v1/session/envelope", phone.seal(risky, "loopback", Date::now()));
    if (answer.statusCode == 200) {
      const auto replies =
          decodeJsonText<std::vector<EncryptedSessionEnvelope>>(answer.body, DateForm::wireMillis);
      ASSERT_EQ(replies.size(), 1u);
      const auto notice = phone.open(replies[0], Date::now());
      ASSERT_TRUE(notice.approvalPending);
      EXPECT_LT(notice.approvalPending->commandPreview.size(), 2048u);
      ++held;
    } else {
      ASSERT_EQ(answer.statusCode, 401u);
      EXPECT_EQ(answer.body,
                dumpCompact(Json{{"error",
                                  "This phone already has 16 commands waiting for the owner's "
                                  "approval; approve or deny them first (a command waits at "
                                  "most 60 minutes)."}}));
    }
  }
  EXPECT_EQ(held, 16);
  if (!kAddressSanitized) {
    EXPECT_LT(daemon->residentKilobytes(), before + 48 * 1024) << "kB before " << before;
  }
  expectCleanStop(SIGTERM);
}

// A port that is no 16-bit number counts as absent: the default port. The daemon serves in a
// network namespace of the test's own, where that port is free whatever runs on this computer.
TEST_F(ServeLoopbackTest, AnUnusablePortValueListensOnTheDefaultPort) {
  NetworkNamespace network;
  if (!network.available()) GTEST_SKIP() << "no network namespace here: " << network.why();
  for (const std::string value : {"70000", "-1", "http", ""}) {
    SCOPED_TRACE(value);
    auto served = serve({"--port", value}, {}, network.launcher());
    ASSERT_TRUE(served) << daemon->err();
    EXPECT_EQ(*served, 48721);
    std::optional<unsigned> answered;
    network.inside([&] { answered = httpTestRequest(48721, "GET", "/v1/healthz").statusCode; });
    EXPECT_EQ(answered, 200u);
    daemon.reset();
  }
}

// The owner's flags switch on what they name, capture with them, and never anything off.
TEST_F(ServeLoopbackTest, OwnerFlagsSwitchOnAndNeverOff) {
  ASSERT_EQ(home.run({"capabilities", "--disable-desktop-capture", "--enable-camera"}).exit.status,
            0);
  ASSERT_TRUE(serve({"--port", "0"}));
  EXPECT_NE(daemon->out().find(
                "Capabilities: capture=false input=false terminal=false camera=true audio=false\n"),
            std::string::npos);
  daemon.reset();

  ASSERT_TRUE(serve({"--enable-local-pty", "--port", "0"}));
  EXPECT_NE(daemon->out().find(
                "Capabilities: capture=true input=false terminal=true camera=true audio=false\n"),
            std::string::npos);
  daemon.reset();

  ASSERT_TRUE(serve({"--port", "0", "--enable-desktop-input"}));
  EXPECT_NE(daemon->out().find(
                "Capabilities: capture=true input=true terminal=true camera=true audio=false\n"),
            std::string::npos);
  daemon.reset();
  EXPECT_NE(home.readConfigFile("audit.jsonl").find("mac-owner"), std::string::npos);
}

// A channel stored at start-up is the one newly paired phones are given.
TEST_F(ServeLoopbackTest, PhonesPairedWhileAChannelIsStoredGetThatChannel) {
  ensureDirectory(home.configDir());
  RelayChannelStore(home.configFile("relay-channel.json"))
      .save({.relayURL = "wss://relay.test.invalid/v1/relay",
             .channelId = "qlc-0123456789abcdef0123456789abcdef",
             .channelSecretHex = std::string(64, 'c'),
             .issuedAt = Date::now()});
  const auto bootstrap = exportBootstrap();

  auto served = serve({"--port", "0"});
  ASSERT_TRUE(served) << daemon->err();
  port = *served;
  TestPhone phone;
  const auto paired = pair(phone, bootstrap);
  EXPECT_EQ(paired.relayChannelId, "qlc-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(phone.openRelaySecret(paired, bootstrap.tokenId, bootstrap.oneTimeCode),
            std::string(64, 'c'));
}

// Without a channel from the relay the connector still starts, on this Mac's shared channel.
TEST_F(ServeLoopbackTest, ARelayWithoutChannelsIsDialledOnTheSharedChannel) {
  TestRelay relay;
  relay.setChannelAnswer({.status = 503});
  const std::string relayURL = relay.url("/v1/relay");
  ASSERT_TRUE(serve({"--relay-url", relayURL, "--port", "0"})) << daemon->err();
  EXPECT_TRUE(std::regex_search(daemon->out(),
                                std::regex("Outbound relay connector started -> " + relayURL +
                                           R"( \(channel: ql-chan-[0-9a-f]{8}\)\n)")))
      << daemon->out();
  EXPECT_TRUE(relay.waitForAcceptedUpgrades(1, 30s));
}

TEST_F(ServeLoopbackTest, ARelayURLAddsTheRelayConnectorBeforeTheListener) {
  TestRelay relay;
  const std::string relayURL = relay.url("/v1/relay");
  ASSERT_TRUE(serve({"--port", "0", "--relay-url", relayURL})) << daemon->err();
  const auto lines = linesOf(daemon->out());
  ASSERT_EQ(lines.size(), 4u) << daemon->out();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("This Mac's relay channel: qlc-[0-9a-f]{32}")))
      << lines[0];
  EXPECT_EQ(lines[1], "Outbound relay connector started -> " + relayURL +
                          " (channel: " + lines[0].substr(lines[0].size() - 36) + ")");
  EXPECT_TRUE(lines[2].starts_with(kListening));
  EXPECT_TRUE(relay.waitForAcceptedUpgrades(1, 30s));
  EXPECT_EQ(relay.channelRequestCount(), 1u);
}

}  // namespace
}  // namespace quillane
