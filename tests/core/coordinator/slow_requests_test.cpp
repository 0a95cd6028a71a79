// Requests that wait on outside programs or the local model server (status reports, project
// actions, AI prompts) leave the fronts' threads at once: they are dispatched on the
// coordinator's slow-request executor (status reports on their own when they have one) and
// answered from there, while everything else is still answered on the front's own thread. Each
// phone has a few places for each kind; a request beyond them is refused at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/coordinator/device_revocation.h"
#include "core/coordinator/encrypted_session_table.h"
#include "core/coordinator/loopback_companion_server.h"
#include "core/host/local_model_ai_bridge.h"
#include "core/host/local_model_server_client.h"
#include "core/transport/relay_frame_handler.h"
#include "shared/json/json_coding.h"
#include "shared/records/relay_wire_packet.h"
#include "shared/security/security_policy_error.h"
#include "test_support/daemon_security_core.h"
#include "test_support/envelope_test_rig.h"
#include "test_support/eventually.h"
#include "test_support/fake_model_server.h"
#include "test_support/http_test_client.h"
#include "test_support/manual_time_source.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::ElementsAre;

RemoteApplicationPayload aiPrompt() {
  RemoteApplicationPayload payload{.type = ApplicationPayloadType::aiPromptRequest};
  payload.aiRequest =
      QuillaneAIPromptRequest{.requestId = "q-1", .prompt = "hello", .selectedAgentId = "ql-fast"};
  return payload;
}

// An AI bridge answer of a header and a final chunk.
void answerTwoChunks(const QuillaneAIPromptRequest& request, bool,
                     const QuillaneAIBridge::ChunkCallback& onChunk, std::stop_token = {}) {
  onChunk({.requestId = request.requestId, .deltaText = "header"});
  onChunk({.requestId = request.requestId, .isCompleted = true, .executionDurationMs = 1});
}

class SlowRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.coordinator->setSlowRequestExecutor(
        [this](std::function<void()> job) { queued.push_back(std::move(job)); });
    ON_CALL(*rig.ai, executeStreamingPrompt(_, _, _, _)).WillByDefault(answerTwoChunks);
  }
  void runQueued() {
    while (!queued.empty()) {
      auto job = std::move(queued.front());
      queued.pop_front();
      job();
    }
  }

  struct Outcome {
    bool called = false;
    std::vector<EncryptedSessionEnvelope> replies;
    std::exception_ptr refusal;
  };
  std::shared_ptr<Outcome> deliverAsync(const EncryptedSessionEnvelope& envelope) {
    auto outcome = std::make_shared<Outcome>();
    rig.coordinator->handleEncryptedEnvelopeAsync(
        envelope, true, false, rig.now, [outcome](auto replies, std::exception_ptr refusal) {
          EXPECT_FALSE(outcome->called) << "answered twice";
          outcome->called = true;
          outcome->replies = std::move(replies);
          outcome->refusal = refusal;
        });
    return outcome;
  }

  // The sentence of the refusal the envelope gets on the caller's thread; empty (a test failure)
  // when it gets none there.
  std::string refusalAtOnce(const EncryptedSessionEnvelope& envelope) {
    const auto outcome = deliverAsync(envelope);
    EXPECT_TRUE(outcome->called && outcome->refusal);
    if (!outcome->refusal) return {};
    try {
      std::rethrow_exception(outcome->refusal);
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  EnvelopeTestRig rig;
  std::deque<std::function<void()>> queued;
};

TEST_F(SlowRequestsTest, OnlyStatusProjectAndAIRequestsWaitForTheExecutor) {
  const auto ping = deliverAsync(rig.seal({.type = ApplicationPayloadType::ping}));
  EXPECT_TRUE(ping->called);
  ASSERT_EQ(ping->replies.size(), 1u);
  EXPECT_TRUE(queued.empty());

  RemoteApplicationPayload project{.type = ApplicationPayloadType::projectShortcutAction};
  project.projectAction = ProjectShortcutCommand{.projectId = "p"};
  for (const auto& payload :
       {aiPrompt(), project,
        RemoteApplicationPayload{.type = ApplicationPayloadType::macStatusRequest}}) {
    SCOPED_TRACE(std::string(rawValue(payload.type)));
    const auto outcome = deliverAsync(rig.seal(payload));
    EXPECT_FALSE(outcome->called);
    ASSERT_EQ(queued.size(), 1u);
    runQueued();
    ASSERT_TRUE(outcome->called);
    EXPECT_FALSE(outcome->refusal);
    ASSERT_FALSE(outcome->replies.empty());
    rig.phone.open(outcome->replies.front(), rig.now);
  }
}

TEST_F(SlowRequestsTest, RefusalsComeOnTheCallersThreadAndSlowFailuresFromTheExecutor) {
  const auto envelope = rig.seal(aiPrompt());
  deliverAsync(envelope);
  // The same envelope again is a replay, refused before anything is queued.
  const auto replayed = deliverAsync(envelope);
  EXPECT_TRUE(replayed->called);
  EXPECT_TRUE(replayed->refusal);
  EXPECT_TRUE(replayed->replies.empty());
  EXPECT_EQ(queued.size(), 1u);

  // A coordinator without the service refuses from the executor, as the dispatch would.
  EnvelopeTestRig bare(EnvelopeTestRig::Options{.withServices = false});
  std::deque<std::function<void()>> jobs;
  bare.coordinator->setSlowRequestExecutor(
      [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  std::exception_ptr refusal;
  bool called = false;
  bare.coordinator->handleEncryptedEnvelopeAsync(bare.seal(aiPrompt()), true, false, bare.now,
                                                 [&](auto, std::exception_ptr error) {
                                                   called = true;
                                                   refusal = error;
                                                 });
  EXPECT_FALSE(called);
  ASSERT_EQ(jobs.size(), 1u);
  jobs.front()();
  EXPECT_TRUE(called);
  EXPECT_TRUE(refusal);
}

TEST_F(SlowRequestsTest, APhoneHoldsAFewSlowRequestsOfEachKindAtOnce) {
  const auto status = [] {
    return RemoteApplicationPayload{.type = ApplicationPayloadType::macStatusRequest};
  };
  const std::size_t places = MacCompanionCoordinator::kMaxSlowRequestsPerPhone;
  for (std::size_t i = 0; i < places; ++i) {
    EXPECT_FALSE(deliverAsync(rig.seal(aiPrompt()))->called);
    EXPECT_FALSE(deliverAsync(rig.seal(status()))->called);
  }
  // One more of either kind is refused at once; nothing more is queued.
  for (const auto& [payload, text] :
       {std::pair{aiPrompt(), std::string("project actions or AI prompts")},
        std::pair{status(), std::string("status reports")}}) {
    EXPECT_EQ(refusalAtOnce(rig.seal(payload)),
              "This phone already has " + std::to_string(places) + " " + text +
                  " under way on this Mac; send this one again once one of them has been "
                  "answered.");
  }
  EXPECT_EQ(queued.size(), 2 * places);

  // Another phone has places of its own.
  TestPhone other;
  other.registerWith(*rig.harness.deviceRegistry);
  rig.openSession(other, rig.now);
  EXPECT_FALSE(deliverAsync(other.seal(aiPrompt(), rig.channelId, rig.now))->called);

  // A place comes back once its request is answered, and when its job is dropped unrun.
  auto answered = std::move(queued.front());
  queued.pop_front();
  answered();
  answered = nullptr;
  EXPECT_FALSE(deliverAsync(rig.seal(aiPrompt()))->called);
  queued.clear();
  EXPECT_FALSE(deliverAsync(rig.seal(aiPrompt()))->called);
  EXPECT_FALSE(deliverAsync(rig.seal(status()))->called);
}

// A phone revoked while its AI prompt is under way and another waits: the waiting one is refused
// as revoked and never runs, and the one under way keeps its result and is refused so too.
TEST_F(SlowRequestsTest, ARevokedPhonesSlowRequestsAreRefusedAndTheOneUnderWayKeepsItsResult) {
  int prompts = 0;
  ON_CALL(*rig.ai, executeStreamingPrompt(_, _, _, _))
      .WillByDefault([&](const auto& request, bool fast, const auto& onChunk, std::stop_token) {
        ++prompts;
        rig.harness.deviceRegistry->revokeDevice(rig.phone.deviceId(), nullptr, rig.now);
        rig.coordinator->revocation().beginEndingPhone(rig.phone.deviceId());
        answerTwoChunks(request, fast, onChunk);
      });
  const auto underWay = deliverAsync(rig.seal(aiPrompt()));
  const auto waiting = deliverAsync(rig.seal(aiPrompt()));
  ASSERT_EQ(queued.size(), 2u);
  runQueued();

  EXPECT_EQ(prompts, 1);
  for (const auto& outcome : {underWay, waiting}) {
    ASSERT_TRUE(outcome->called && outcome->refusal);
    EXPECT_TRUE(outcome->replies.empty());
    try {
      std::rethrow_exception(outcome->refusal);
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()),
                "Device " + rig.phone.deviceId() + " has been revoked by the Mac owner.");
    }
  }
}

// A revoked phone whose AI prompt is still under way floods the daemon with envelopes in its
// name (as a thief holding it could): the phone is ended once, each envelope costs its refusal
// and no more (nothing is left waiting for the prompt per envelope), and the audit history of
// the revocation is kept.
TEST_F(SlowRequestsTest, ARevokedPhonesFloodWhileItsPromptRunsEndsItOnceAndKeepsTheHistory) {
  std::promise<void> started;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  ON_CALL(*rig.ai, executeStreamingPrompt(_, _, _, _))
      .WillByDefault([&](const auto& request, bool fast, const auto& onChunk, std::stop_token) {
        started.set_value();
        released.wait();
        answerTwoChunks(request, fast, onChunk);
      });
  deliverAsync(rig.seal(aiPrompt()));
  ASSERT_EQ(queued.size(), 1u);
  std::thread prompt(std::move(queued.front()));
  queued.clear();
  started.get_future().wait();
  rig.harness.deviceRegistry->revokeDevice(rig.phone.deviceId(), rig.harness.auditLogger.get(),
                                           rig.now);

  // Handed over as the relay front hands envelopes: what must not hold its thread is asked of
  // the executor given.
  std::size_t jobsAsked = 0;
  const MacCompanionCoordinator::JobExecutor unlessQuick = [&](std::function<void()> job) {
    ++jobsAsked;
    job();
  };
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) {
    rig.coordinator->handleEncryptedEnvelopeAsync(
        rig.seal({.type = ApplicationPayloadType::ping}), true, false, rig.now,
        [](auto, std::exception_ptr) {}, unlessQuick);
  }
  release.set_value();
  prompt.join();

  EXPECT_LE(jobsAsked, 1u);
  EXPECT_EQ(rig.harness.sessions->storedSessionCount(), 0u);
  std::map<std::string, int> outcomes;
  for (const auto& entry : rig.auditEntries()) {
    if (entry.eventCategory == "DEVICE_REVOCATION") ++outcomes[entry.outcome];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"REVOKED", 1}, {"SESSIONS_ENDED", 1}}));
}

// Input events leave the front's thread for their phone's input queue: each phone's are applied
// one after another in the order they came, a phone holds a bounded number of them, and
// nothing else waits for them.
TEST_F(SlowRequestsTest, InputEventsWaitInTheirPhonesQueueInOrderAndBoundedPerPhone) {
  boost::asio::io_context inputThread;
  rig.coordinator->setInputRequestExecutor(inputThread.get_executor());
  TestPhone other;
  other.registerWith(*rig.harness.deviceRegistry);
  rig.openSession(other, rig.now);
  std::vector<std::pair<std::string, std::uint16_t>> applied;
  ON_CALL(*rig.input, executeInputCommand(_, _, _, _, _, _))
      .WillByDefault([&](const DesktopInputEventCommand& command, const auto&,
                         const std::string& deviceId, auto&, bool, std::stop_token) {
        applied.emplace_back(deviceId, command.keyCode.value_or(0));
        return DesktopInputAckEvent{.applied = true, .actionSummary = "key", .timestamp = rig.now};
      });
  const auto key = [](std::uint16_t code) {
    RemoteApplicationPayload payload{.type = ApplicationPayloadType::desktopInputEvent};
    payload.desktopInput = DesktopInputEventCommand{.keyCode = code};
    return payload;
  };

  const std::size_t places = MacCompanionCoordinator::kMaxInputRequestsPerPhone;
  std::vector<std::shared_ptr<Outcome>> waiting;
  for (std::size_t i = 0; i < places; ++i) {
    waiting.push_back(deliverAsync(rig.seal(key(static_cast<std::uint16_t>(i)))));
    EXPECT_FALSE(waiting.back()->called);
  }
  EXPECT_EQ(refusalAtOnce(rig.seal(key(99))),
            "This phone already has " + std::to_string(places) +
                " input events under way on this Mac; send this one again once one of them "
                "has been answered.");
  // Another phone has its own queue, and a ping waits for no input.
  const auto othersKey = deliverAsync(other.seal(key(500), rig.channelId, rig.now));
  EXPECT_FALSE(othersKey->called);
  EXPECT_TRUE(deliverAsync(rig.seal({.type = ApplicationPayloadType::ping}))->called);
  EXPECT_TRUE(applied.empty());

  inputThread.run();
  for (const auto& outcome : waiting) {
    ASSERT_TRUE(outcome->called);
    ASSERT_EQ(outcome->replies.size(), 1u);
    EXPECT_TRUE(rig.phone.open(outcome->replies[0], rig.now).desktopInputAck);
  }
  ASSERT_TRUE(othersKey->called);
  std::vector<std::uint16_t> phonesOrder;
  for (const auto& [deviceId, code] : applied) {
    if (deviceId == rig.phone.identity().deviceId()) phonesOrder.push_back(code);
  }
  std::vector<std::uint16_t> sentOrder(places);
  std::iota(sentOrder.begin(), sentOrder.end(), 0);
  EXPECT_EQ(phonesOrder, sentOrder);
  EXPECT_EQ(applied.size(), places + 1);
  // Once answered, the places are free again.
  EXPECT_FALSE(deliverAsync(rig.seal(key(7)))->called);
  rig.coordinator->setInputRequestExecutor(std::nullopt);
}

// Eight key events wait in the phone's queue when its owner revokes it while the first is
// applied: none of the others is applied, each is refused as revoked, and the first is answered
// with its acknowledgement in its session, which ends only after it. So whichever way the daemon
// finds the revocation: the watch (its two steps), the phone's next envelope, or the next queued
// event's own look at the registry (which comes too late to stop the first).
TEST(RevokedPhoneQueuesTest, NoQueuedEventIsAppliedAfterTheRevocationAndTheOneUnderWayIsAnswered) {
  enum class FoundBy { watch, nextEnvelope, nextEvent };
  for (const FoundBy found : {FoundBy::watch, FoundBy::nextEnvelope, FoundBy::nextEvent}) {
    SCOPED_TRACE(static_cast<int>(found));
    EnvelopeTestRig rig;
    boost::asio::io_context inputThread;
    rig.coordinator->setInputRequestExecutor(inputThread.get_executor());
    const std::string phoneId = rig.phone.deviceId();
    std::vector<std::uint16_t> applied;
    bool stopAsked = false;
    ON_CALL(*rig.input, executeInputCommand(_, _, _, _, _, _))
        .WillByDefault([&](const DesktopInputEventCommand& command, const auto&, const auto&, auto&,
                           bool, std::stop_token stop) {
          applied.push_back(*command.keyCode);
          if (applied.size() == 1) {
            rig.harness.deviceRegistry->revokeDevice(phoneId, nullptr, rig.now);
            if (found == FoundBy::watch) rig.coordinator->revocation().beginEndingPhone(phoneId);
            if (found == FoundBy::nextEnvelope) {
              EXPECT_THROW(rig.deliver(rig.seal({.type = ApplicationPayloadType::ping})),
                           SecurityPolicyError);
            }
            stopAsked = stop.stop_requested();
          }
          return DesktopInputAckEvent{.applied = true, .actionSummary = "key"};
        });
    struct Outcome {
      std::vector<EncryptedSessionEnvelope> replies;
      std::string refusal;
      int answers = 0;
    };
    std::vector<Outcome> outcomes(MacCompanionCoordinator::kMaxInputRequestsPerPhone);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      RemoteApplicationPayload key{.type = ApplicationPayloadType::desktopInputEvent};
      key.desktopInput = DesktopInputEventCommand{.keyCode = static_cast<std::uint16_t>(i)};
      rig.coordinator->handleEncryptedEnvelopeAsync(
          rig.seal(key), true, false, rig.now,
          [&outcome = outcomes[i]](auto replies, std::exception_ptr refusal) {
            ++outcome.answers;
            outcome.replies = std::move(replies);
            try {
              if (refusal) std::rethrow_exception(refusal);
            } catch (const std::exception& error) {
              outcome.refusal = error.what();
            }
          });
    }
    inputThread.run();
    if (found == FoundBy::watch) rig.coordinator->revocation().finishEndingPhone(phoneId);

    EXPECT_THAT(applied, ElementsAre(0));
    EXPECT_EQ(stopAsked, found != FoundBy::nextEvent);
    ASSERT_EQ(outcomes[0].replies.size(), 1u) << outcomes[0].refusal;
    EXPECT_TRUE(rig.phone.open(outcomes[0].replies[0], rig.now).desktopInputAck);
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].answers, 1);
      EXPECT_EQ(outcomes[i].refusal, "Device " + phoneId + " has been revoked by the Mac owner.");
    }
    EXPECT_EQ(rig.harness.sessions->storedSessionCount(), 0u);
    rig.coordinator->setInputRequestExecutor(std::nullopt);
  }
}

TEST_F(SlowRequestsTest, TheRelaysHandlerReturnsAtOnceAndTheBatchFollowsWithItsRequestId) {
  RelayFrameHandler frames(rig.coordinator);
  std::vector<std::string> sent;
  auto handle = [&](const RelayWirePacket& packet) {
    frames.handle(parseJsonText(encodeJsonText(packet, DateForm::wireMillis)), rig.now,
                  [&](std::string text, bool) { sent.push_back(std::move(text)); });
  };
  handle({.kind = "envelope", .requestId = "ai-1", .envelope = rig.seal(aiPrompt())});
  EXPECT_TRUE(sent.empty());
  handle({.kind = "envelope",
          .requestId = "ping-1",
          .envelope = rig.seal({.type = ApplicationPayloadType::ping})});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decodeJsonText<RelayWirePacket>(sent[0], DateForm::wireMillis).requestId, "ping-1");

  runQueued();
  ASSERT_EQ(sent.size(), 2u);
  const auto batch = decodeJsonText<RelayWirePacket>(sent[1], DateForm::wireMillis);
  EXPECT_EQ(batch.kind, "envelope_batch");
  EXPECT_EQ(batch.requestId, "ai-1");
  ASSERT_TRUE(batch.envelopes);
  ASSERT_EQ(batch.envelopes->size(), 2u);
  EXPECT_EQ(rig.phone.open(batch.envelopes->back(), rig.now).aiStreamChunk->isCompleted, true);
}

// The daemon's rooms: AI prompts to a model server that never answers fill every slow-request
// thread, and a status report is still answered while they wait.
TEST(SlowRequestRoomsTest, AStatusReportIsAnsweredWhileEveryPromptWaitsOnTheModel) {
  constexpr std::size_t kSlowThreads = 4;
  // Declared before the threads, which may still answer while they stop.
  std::atomic<int> answers{0};
  std::atomic<int> refusals{0};
  boost::asio::thread_pool slowThreads(kSlowThreads);
  boost::asio::thread_pool statusThreads(2);
  // Declared after the threads, so that it goes first and the prompts waiting on it end.
  FakeModelServer modelServer;
  modelServer.setGenerateReply({200, "{}", std::chrono::hours(1)});
  TempDir folder;
  CoordinatorHarness harness;
  CompanionCoordinatorServices services = harness.securityCore(DeviceKeyPairMaterial(
      "host-rooms", "Test Mac", PeerRole::macCompanion, Ed25519PrivateKey::generate(),
      X25519PrivateKey::generate(), CoordinatorHarness::kStart));
  services.aiBridge = std::make_shared<LocalModelAIBridge>(
      folder.path() / "projects.json",
      std::make_shared<LocalModelServerClient>(modelServer.baseURL()), std::chrono::minutes(10));
  auto coordinator = coordinatorOver(std::move(services));
  coordinator->setSlowRequestExecutor(
      [&](std::function<void()> job) { boost::asio::post(slowThreads, std::move(job)); });
  coordinator->setStatusRequestExecutor(
      [&](std::function<void()> job) { boost::asio::post(statusThreads, std::move(job)); });

  const Date now = CoordinatorHarness::kStart + 1;
  std::vector<TestPhone> phones(kSlowThreads / MacCompanionCoordinator::kMaxSlowRequestsPerPhone);
  const auto send = [&](TestPhone& phone, const RemoteApplicationPayload& payload) {
    coordinator->handleEncryptedEnvelopeAsync(
        phone.seal(payload, "chan", now), true, false, now,
        [&](std::vector<EncryptedSessionEnvelope>, std::exception_ptr refusal) {
          ++(refusal ? refusals : answers);
        });
  };
  for (auto& phone : phones) {
    phone.registerWith(*harness.deviceRegistry);
    phone.acceptSession(coordinator->handleSessionHandshake(phone.makeHello(now), 900, now),
                        coordinator->hostIdentity().publicIdentity());
    // One more than the phone's places: refused at once.
    for (std::size_t i = 0; i <= MacCompanionCoordinator::kMaxSlowRequestsPerPhone; ++i) {
      send(phone, aiPrompt());
    }
  }
  EXPECT_EQ(refusals, static_cast<int>(phones.size()));
  const auto generating = [&] {
    std::size_t count = 0;
    for (const auto& request : modelServer.requests()) count += request.target == "/api/generate";
    return count;
  };
  ASSERT_TRUE(eventually([&] { return generating() == kSlowThreads; }));

  send(phones.front(), {.type = ApplicationPayloadType::macStatusRequest});
  EXPECT_TRUE(eventually([&] { return answers == 1; }));
  // The prompts are still waiting on the model.
  EXPECT_EQ(generating(), kSlowThreads);
}

// The owner revokes a phone whose prompt waits on a model that does not answer: the request to
// the model ends at once (its time limit runs on time the test never moves), and the phone is
// told it was revoked.
TEST(SlowRequestRoomsTest, RevokingAPhoneEndsItsPromptsRequestToTheModel) {
  // Declared before the threads, which answer while they run.
  std::mutex lock;
  std::optional<std::string> refusal;
  boost::asio::thread_pool slowThreads(1);
  // Declared after the threads: on a failure it goes first, and the prompt waiting on it ends.
  FakeModelServer modelServer;
  modelServer.setGenerateReply({200, "{}", std::chrono::hours(1)});
  TempDir folder;
  CoordinatorHarness harness;
  CompanionCoordinatorServices services = harness.securityCore(harness.hostIdentity);
  services.aiBridge = std::make_shared<LocalModelAIBridge>(
      folder.path() / "projects.json",
      std::make_shared<LocalModelServerClient>(modelServer.baseURL(), harness.time),
      std::chrono::minutes(10), harness.time);
  auto coordinator = coordinatorOver(std::move(services));
  coordinator->setSlowRequestExecutor(
      [&](std::function<void()> job) { boost::asio::post(slowThreads, std::move(job)); });

  TestPhone phone;
  phone.registerWith(*harness.deviceRegistry);
  const Date now = harness.now();
  phone.acceptSession(coordinator->handleSessionHandshake(phone.makeHello(now), 900, now),
                      coordinator->hostIdentity().publicIdentity());
  coordinator->handleEncryptedEnvelopeAsync(
      phone.seal(aiPrompt(), "chan", now), true, false, now,
      [&](std::vector<EncryptedSessionEnvelope> replies, std::exception_ptr error) {
        std::string told = replies.empty() ? "" : "answered";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
          told = thrown.what();
        }
        std::lock_guard guard(lock);
        refusal = told;
      });
  ASSERT_TRUE(eventually([&] { return !modelServer.requests().empty(); }));

  coordinator->revokeDeviceAndTerminateSessions(phone.deviceId(), now);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return refusal.has_value();
  })) << "the prompt still waits on the model";
  std::lock_guard guard(lock);
  EXPECT_EQ(*refusal, SecurityPolicyError::deviceRevoked(phone.deviceId()).what());
}

TEST(SlowRequestsLoopbackTest, AnAIPromptInFlightDoesNotHoldUpTheLoopbackFront) {
  EnvelopeTestRig rig;
  boost::asio::thread_pool pool(2);
  rig.coordinator->setSlowRequestExecutor(
      [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ON_CALL(*rig.ai, executeStreamingPrompt(_, _, _, _))
      .WillByDefault(
          [released](const auto& request, bool fast, const auto& onChunk, std::stop_token) {
            released.wait();
            answerTwoChunks(request, fast, onChunk);
          });
  LoopbackCompanionServer::Options options;
  options.timeSource = std::make_shared<ManualTimeSource>(rig.now);
  LoopbackCompanionServer server(rig.coordinator, "127.0.0.1", 0, false, options);
  server.start();
  const auto post = [&](const EncryptedSessionEnvelope& envelope) {
    return httpTestRequest(server.boundPort(), "POST", "/v1/session/envelope",
                           encodeJsonText(envelope, DateForm::wireMillis), 20s);
  };

  auto prompt = std::async(std::launch::async, post, rig.seal(aiPrompt()));
  ASSERT_EQ(prompt.wait_for(300ms), std::future_status::timeout);
  // Meanwhile the front answers at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(httpTestRequest(server.boundPort(), "GET", "/v1/healthz").statusCode, 200u);
  const auto pong = post(rig.seal({.type = ApplicationPayloadType::ping}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(pong.statusCode, 200u);
  EXPECT_EQ(prompt.wait_for(0ms), std::future_status::timeout);

  release.set_value();
  const auto answered = prompt.get();
  ASSERT_EQ(answered.statusCode, 200u) << answered.body;
  const auto replies =
      decodeJsonText<std::vector<EncryptedSessionEnvelope>>(answered.body, DateForm::wireMillis);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(rig.phone.open(replies[0], rig.now).aiStreamChunk->deltaText, "header");
  server.stop();
  pool.join();
}

TEST(SlowRequestsLoopbackTest, AReplyThatComesAfterTheServerStoppedIsDropped) {
  EnvelopeTestRig rig;
  std::mutex lock;
  std::deque<std::function<void()>> jobs;
  rig.coordinator->setSlowRequestExecutor([&](std::function<void()> job) {
    std::lock_guard guard(lock);
    jobs.push_back(std::move(job));
  });
  ON_CALL(*rig.ai, executeStreamingPrompt(_, _, _, _)).WillByDefault(answerTwoChunks);
  LoopbackCompanionServer::Options options;
  options.timeSource = std::make_shared<ManualTimeSource>(rig.now);
  auto server =
      std::make_unique<LoopbackCompanionServer>(rig.coordinator, "127.0.0.1", 0, false, options);
  server->start();
  RawHttpConnection connection("127.0.0.1", server->boundPort());
  connection.send(httpTestRequestBytes("POST", "/v1/session/envelope",
                                       encodeJsonText(rig.seal(aiPrompt()), DateForm::wireMillis),
                                       "127.0.0.1:" + std::to_string(server->boundPort())));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return !jobs.empty();
  }));
  server.reset();
  std::lock_guard guard(lock);
  jobs.front()();  // nothing left to write to, and nothing breaks
}

}  // namespace
}  // namespace quillane
