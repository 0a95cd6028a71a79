#include "core/video/live_video_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/coordinator/phone_work_queues.h"
#include "core/desktop/wayland_session_error.h"
#include "core/video/live_desktop_stream.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_connectors.h"
#include "test_support/fake_desktop_input_controller.h"
#include "test_support/fake_desktop_platform.h"
#include "test_support/fake_desktop_video_source.h"
#include "test_support/fake_video_encoder.h"

namespace quillane {
namespace {

using Type = ApplicationPayloadType;
using namespace std::chrono_literals;

const std::string kChannel = "ql-chan-video";

RemoteApplicationPayload videoPayload(Type type, DesktopStreamFrame frame) {
  RemoteApplicationPayload payload{.type = type};
  payload.desktopStream = std::move(frame);
  return payload;
}

DesktopInputEventCommand pointerMove(double x) {
  return DesktopInputEventCommand{.pointerAction = DesktopPointerAction::move, .normalizedX = x};
}

// Holds each input event that `held` picks while it is applied (text that takes long to type,
// say) until `release`, or the end of the test.
class HeldInput {
 public:
  HeldInput(FakeDesktopInputController& input,
            std::function<bool(const DesktopInputEventCommand&)> held) {
    input.whileApplying = [held = std::move(held), released = released_,
                           typing = typing_](const DesktopInputEventCommand& command) {
      if (!held(command)) return;
      *typing = true;
      released.wait();
    };
  }
  ~HeldInput() { release(); }
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Whether a held event is being applied.
  bool applying() const { return *typing_; }
  void release() {
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<std::atomic<bool>> typing_ = std::make_shared<std::atomic<bool>>(false);
  bool done_ = false;
};

struct Phone {
  TestPhone device;
  std::vector<DesktopStreamFrame> pushed;
  std::size_t seen = 0;
  const std::string& sessionId() const { return device.session()->sessionId(); }
};

class LiveVideoHubTest : public ::testing::Test {
 protected:
  LiveVideoHubTest() {
    harness.installHubs({.desktop = hub});
    harness.pushRouter->setOutboundRelayConnector(relay);
    relay->setConnected(true);
  }
  ~LiveVideoHubTest() override { harness.coordinator->closeAllLiveStreams("test over"); }

  std::shared_ptr<LiveVideoHub> makeHub(std::chrono::milliseconds timeout = 5s) {
    return std::make_shared<LiveVideoHub>(
        harness.hubContext(),
        LiveVideoHub::Pieces{.desktopVideoSourceFactory = [this] { return nextSource(); },
                             .cameraVideoSourceFactory = [this] { return nextSource(); },
                             .inputController = input,
                             .desktopSession = session,
                             .encoderFactory = encoders.factory(),
                             .startTimeout = timeout});
  }
  std::shared_ptr<DesktopVideoSource> nextSource() {
    auto source = std::make_shared<FakeDesktopVideoSource>(geometry);
    source->startError = sourceError;
    source->allowed = captureAllowed;
    source->refusal = ownerRefusal;
    if (holdStarts) source->holdStart();
    sources.push_back(source);
    return source;
  }

  Phone& pairPhone() {
    phones.push_back(std::make_unique<Phone>());
    Phone& phone = *phones.back();
    harness.pairAndOpenSession(phone.device);
    return phone;
  }
  std::vector<RemoteApplicationPayload> send(Phone& phone,
                                             const RemoteApplicationPayload& payload) {
    auto envelope = phone.device.seal(payload, kChannel, harness.now());
    std::vector<RemoteApplicationPayload> replies;
    for (const auto& reply :
         harness.coordinator->handleEncryptedEnvelope(envelope, true, false, harness.now())) {
      replies.push_back(phone.device.open(reply, harness.now()));
    }
    return replies;
  }
  DesktopStreamFrame open(Phone& phone, DesktopStreamFrame frame) {
    auto replies = send(phone, videoPayload(Type::desktopStreamOpen, std::move(frame)));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty() || !replies[0].desktopStream) return {};
    EXPECT_EQ(replies[0].type, Type::desktopStreamOpen);
    return *replies[0].desktopStream;
  }
  void data(Phone& phone, DesktopStreamFrame frame) {
    EXPECT_TRUE(send(phone, videoPayload(Type::desktopStreamData, std::move(frame))).empty());
  }
  // Opens what was pushed to the phone since the last look.
  std::vector<DesktopStreamFrame>& received(Phone& phone) {
    std::size_t index = 0;
    for (const auto& batch : relay->pushedBatches()) {
      for (const auto& envelope : batch) {
        if (index++ < phone.seen) continue;
        ++phone.seen;
        if (envelope.sessionId != phone.sessionId()) continue;
        auto payload = phone.device.open(envelope, harness.now());
        EXPECT_EQ(payload.type, Type::desktopStreamData);
        if (payload.desktopStream) phone.pushed.push_back(*payload.desktopStream);
      }
    }
    return phone.pushed;
  }
  std::vector<std::string> endNotices(Phone& phone) {
    std::vector<std::string> notices;
    for (const auto& frame : received(phone)) {
      if (frame.ended.value_or(false)) notices.push_back(frame.notice.value_or(""));
    }
    return notices;
  }
  void setPolicy(CapabilityAuthorizationStore::PolicyChange change) {
    harness.capabilityStore->updatePolicy(change, nullptr, "mac-owner", harness.now());
  }

  // Input threads of a test that has some: they outlive the coordinator, whose phones' input
  // lines keep strands made on them.
  std::optional<boost::asio::thread_pool> inputThreads;
  CoordinatorHarness harness{[] {
    auto policy = CoordinatorHarness::firstRunPolicy();
    policy.desktopInputAuthorized = true;
    policy.cameraAuthorized = true;
    return policy;
  }()};
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
  std::shared_ptr<FakeDesktopInputController> input =
      std::make_shared<FakeDesktopInputController>();
  std::shared_ptr<FakeDesktopSessionProbe> session = std::make_shared<FakeDesktopSessionProbe>();
  FakeVideoEncoderFactory encoders;
  DesktopVideoGeometry geometry{7, 1280, 720, 1512, 850};
  std::optional<std::string> sourceError;
  bool captureAllowed = true;
  std::optional<std::string> ownerRefusal;
  bool holdStarts = false;
  std::vector<std::shared_ptr<FakeDesktopVideoSource>> sources;
  std::shared_ptr<LiveVideoHub> hub = makeHub();
  std::vector<std::unique_ptr<Phone>> phones;
};

TEST_F(LiveVideoHubTest, OpensAScreenStreamPushesFramesAndFollowsAcknowledgements) {
  encoders.sampleBytes = 500;
  Phone& phone = pairPhone();
  const std::string longId(80, 's');
  const DesktopStreamFrame opened =
      open(phone, DesktopStreamFrame{.streamId = longId, .displayID = 7, .maxPixelWidth = 100});
  EXPECT_EQ(opened, (DesktopStreamFrame{.streamId = std::string(64, 's'),
                                        .displayID = 7,
                                        .width = 1280,
                                        .height = 720,
                                        .sourceWidthPoints = 1512,
                                        .sourceHeightPoints = 850,
                                        .bitrate = 4'000'000,
                                        .qualityPreset = DesktopStreamQualityPreset::balancedWifi,
                                        .videoSource = LiveVideoSourceKind::screen}));
  EXPECT_EQ(harness.lastAuditEntry().eventCategory, "LIVE_DESKTOP");
  EXPECT_EQ(harness.lastAuditEntry().outcome, "OPENED");
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Live screen H.264 1280x720 @30fps display=7");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->startedWith->maxPixelWidth, 480);
  EXPECT_EQ(sources[0]->startedWith->displayID, 7u);

  for (int i = 1; i <= 9; ++i) sources[0]->deliver(MediaTime{i, 30});
  auto& frames = received(phone);
  ASSERT_EQ(frames.size(), 8u) << "the ninth waits for an acknowledgement";
  EXPECT_EQ(frames[0].frameSequence, 1u);
  EXPECT_EQ(frames[0].isKeyframe, true);
  EXPECT_EQ(frames[7].frameSequence, 8u);

  // The full 80-character id still names the stream.
  data(phone, DesktopStreamFrame{.streamId = longId, .ackSequence = 8, .requestKeyframe = true});
  sources[0]->deliver(MediaTime{10, 30});
  ASSERT_EQ(received(phone).size(), 9u);
  EXPECT_EQ(received(phone)[8].frameSequence, 9u);
  EXPECT_TRUE(encoders.last->submissions().back().forceKeyframe);
  EXPECT_EQ(hub->streamOf(phone.sessionId())->flowState().droppedFrames, 1);

  send(phone, videoPayload(Type::desktopStreamClose, DesktopStreamFrame{.streamId = ""}));
  EXPECT_EQ(endNotices(phone), std::vector<std::string>{"closed by phone"});
  EXPECT_EQ(harness.lastAuditEntry().outcome, "CLOSED");
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Live screen stream ended: closed by phone (dropped 1 frames)");
  EXPECT_EQ(hub->liveDesktopStreamCount(), 0u);
  EXPECT_EQ(sources[0]->stops(), 1);
}

// A link at its send bound refuses frames: the stream drops them and goes on instead of ending,
// and once the link has room the next frame is a keyframe. A link that is gone ends it.
TEST_F(LiveVideoHubTest, AFullLinkDropsFramesAndAKeyframeFollowsWhenItHasRoom) {
  encoders.sampleBytes = 500;
  Phone& phone = pairPhone();
  ASSERT_FALSE(open(phone, DesktopStreamFrame{.streamId = "full"}).ended.value_or(false));
  sources[0]->deliver(MediaTime{1, 30});
  ASSERT_EQ(received(phone).size(), 1u);

  relay->setFull(true);
  for (int i = 2; i <= 4; ++i) sources[0]->deliver(MediaTime{i, 30});
  EXPECT_EQ(received(phone).size(), 1u);
  auto stream = hub->streamOf(phone.sessionId());
  ASSERT_TRUE(stream) << "the stream goes on";
  EXPECT_EQ(stream->flowState().droppedFrames, 3);
  EXPECT_EQ(encoders.last->submissions().size(), 2u) << "nothing encoded while the link is full";
  // It waits for room as the stream its frames were pushed as, which holds its own share.
  EXPECT_EQ(relay->roomAskedFor(), relay->pushedStreams());

  relay->setFull(false);
  sources[0]->deliver(MediaTime{5, 30});
  ASSERT_EQ(received(phone).size(), 2u);
  EXPECT_EQ(received(phone)[1].frameSequence, 2u);
  EXPECT_EQ(received(phone)[1].isKeyframe, true);
  EXPECT_TRUE(endNotices(phone).empty());

  relay->setConnected(false);
  sources[0]->deliver(MediaTime{6, 30});
  EXPECT_EQ(hub->streamOf(phone.sessionId()), nullptr) << "no link: the stream ends";
}

TEST_F(LiveVideoHubTest, RefusalsNameTheirReasonAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    LiveVideoSourceKind kind;
    std::string notice;
    std::optional<std::string> audit;
    std::string auditOutcome = "REFUSED_POLICY";
  } cases[] = {
      {"camera off", [&] { setPolicy({.cameraAuthorized = false}); }, LiveVideoSourceKind::camera,
       "The camera is turned off for the phone on the Mac. Run: quillane-remote-companion "
       "capabilities --enable-camera",
       "Live camera refused: camera capability is off"},
      {"screen off", [&] { setPolicy({.desktopCaptureAuthorized = false}); },
       LiveVideoSourceKind::screen,
       "Screen sharing is turned off on the Mac. Run: quillane-remote-companion capabilities "
       "--enable-desktop-capture",
       "Live desktop refused: capture capability is off"},
      {"locked", [&] { input->setLocked(true); }, LiveVideoSourceKind::screen,
       "The Mac is locked. Unlock it at the Mac first; remote unlocking is never allowed.",
       std::nullopt},
      {"no path", [&] { relay->setConnected(false); }, LiveVideoSourceKind::camera,
       "Live video needs the relay (serve-relay or --relay-url) or a direct link on the same "
       "Wi-Fi.",
       std::nullopt},
      {"capture not allowed", [&] { captureAllowed = false; }, LiveVideoSourceKind::screen,
       "The Mac has not allowed Screen Recording for the companion yet. Allow it in System "
       "Settings → Privacy & Security → Screen Recording, then try again.",
       std::nullopt},
      // The words come from the desktop: its dialog's no and what to do.
      {"not granted in the desktop's dialog",
       [&] {
         captureAllowed = false;
         ownerRefusal = "not granted: allow it in the dialog";
       },
       LiveVideoSourceKind::screen, "not granted: allow it in the dialog",
       "Live desktop refused: the owner did not grant the desktop's permission",
       "REFUSED_NOT_GRANTED"},
      {"screen start fails", [&] { sourceError = "No display to capture"; },
       LiveVideoSourceKind::screen, "Could not start screen capture: No display to capture",
       std::nullopt},
      {"camera start fails",
       [&] {
         sourceError =
             "This Mac has no camera available (it may be closed, or in use by another app "
             "that holds it exclusively).";
       },
       LiveVideoSourceKind::camera,
       "Could not start the camera: This Mac has no camera available (it may be closed, or in "
       "use by another app that holds it exclusively).",
       std::nullopt},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    setPolicy({.desktopCaptureAuthorized = true, .cameraAuthorized = true});
    input->setLocked(false);
    relay->setConnected(true);
    captureAllowed = true;
    ownerRefusal.reset();
    sourceError.reset();
    entry.arrange();
    Phone& phone = pairPhone();
    const std::size_t auditsBefore = harness.auditLogger->recentEntries(1000).size();
    const DesktopStreamFrame refused =
        open(phone, DesktopStreamFrame{.streamId = "r-1", .videoSource = entry.kind});
    EXPECT_EQ(
        refused,
        (DesktopStreamFrame{
            .streamId = "r-1", .ended = true, .notice = entry.notice, .videoSource = entry.kind}));
    EXPECT_EQ(hub->liveDesktopStreamCount(), 0u);
    const auto audits = harness.auditLogger->recentEntries(1000);
    if (entry.audit) {
      ASSERT_EQ(audits.size(), auditsBefore + 1);
      EXPECT_EQ(audits.back().outcome, entry.auditOutcome);
      EXPECT_EQ(audits.back().sanitizedSummary, *entry.audit);
    } else {
      EXPECT_EQ(audits.size(), auditsBefore);
    }
    EXPECT_TRUE(endNotices(phone).empty()) << "a refused open pushes nothing";
  }
}

TEST_F(LiveVideoHubTest,
       OnAWaylandDesktopNoBackendServesTheScreenIsRefusedWithWhyAndTheCameraStillOpens) {
  session->wayland = true;
  Phone& phone = pairPhone();
  EXPECT_EQ(
      open(phone, DesktopStreamFrame{.streamId = "w", .videoSource = LiveVideoSourceKind::screen}),
      (DesktopStreamFrame{.streamId = "w",
                          .ended = true,
                          .notice = std::string(WaylandSessionError::kNotice),
                          .videoSource = LiveVideoSourceKind::screen}));
  EXPECT_TRUE(sources.empty()) << "no capture was started";

  const DesktopStreamFrame camera =
      open(phone, DesktopStreamFrame{.streamId = "c", .videoSource = LiveVideoSourceKind::camera});
  EXPECT_FALSE(camera.ended.value_or(false)) << camera.notice.value_or("");
  EXPECT_EQ(hub->liveDesktopStreamCount(), 1u);

  // Served by a backend, the Wayland desktop's screen opens.
  session->waylandBackend = DesktopBackendKind::gnomeWayland;
  const DesktopStreamFrame screen =
      open(phone, DesktopStreamFrame{.streamId = "s", .videoSource = LiveVideoSourceKind::screen});
  EXPECT_FALSE(screen.ended.value_or(false)) << screen.notice.value_or("");
  EXPECT_FALSE(sources.empty());
}

TEST_F(LiveVideoHubTest, AStartThatTakesTooLongIsRefusedAndItsSourceStopped) {
  hub = makeHub(50ms);
  harness.installHubs({.desktop = hub});
  holdStarts = true;
  Phone& phone = pairPhone();
  const DesktopStreamFrame refused = open(phone, DesktopStreamFrame{.streamId = "slow"});
  EXPECT_EQ(refused.notice, "Could not start screen capture: timed out");
  EXPECT_EQ(hub->liveDesktopStreamCount(), 0u);
  sources[0]->releaseStart();
  for (int i = 0; i < 200 && sources[0]->stops() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(sources[0]->stops(), 2) << "the late start finds its stream closed";
  EXPECT_TRUE(endNotices(phone).empty());
}

TEST_F(LiveVideoHubTest, ANewOpenReplacesTheSessionsStreamAndTwoStreamsFillTheComputer) {
  Phone& first = pairPhone();
  Phone& second = pairPhone();
  Phone& third = pairPhone();
  EXPECT_FALSE(open(first, DesktopStreamFrame{.streamId = "a"}).ended);
  EXPECT_FALSE(open(first, DesktopStreamFrame{.streamId = "b"}).ended);
  EXPECT_EQ(endNotices(first), std::vector<std::string>{"replaced by a new stream"});
  EXPECT_FALSE(open(second, DesktopStreamFrame{.streamId = "c"}).ended);
  EXPECT_EQ(open(third, DesktopStreamFrame{.streamId = "d"}).notice,
            "Another phone is already watching this Mac. Close it there and try again.");
  // The same session reopening while it holds one of the two gets through.
  EXPECT_FALSE(open(second, DesktopStreamFrame{.streamId = "e"}).ended);
  EXPECT_EQ(hub->liveDesktopStreamCount(), 2u);
}

TEST_F(LiveVideoHubTest, PhoneFramesForAClosedStreamOrWithASwitchOffEndIt) {
  Phone& phone = pairPhone();
  data(phone, DesktopStreamFrame{.streamId = "nobody", .ackSequence = 1});
  EXPECT_EQ(received(phone).back(),
            (DesktopStreamFrame{.streamId = "nobody", .ended = true, .notice = "stream not open"}));

  struct Case {
    LiveVideoSourceKind kind;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {LiveVideoSourceKind::screen, [&] { setPolicy({.desktopCaptureAuthorized = false}); },
       "screen sharing was turned off on the Mac"},
      {LiveVideoSourceKind::camera, [&] { setPolicy({.cameraAuthorized = false}); },
       "the camera was turned off on the Mac"},
      {LiveVideoSourceKind::camera, [&] { input->setLocked(true); }, "the Mac was locked"},
  };
  for (const auto& entry : cases) {
    setPolicy({.desktopCaptureAuthorized = true, .cameraAuthorized = true});
    input->setLocked(false);
    ASSERT_FALSE(open(phone, DesktopStreamFrame{.streamId = "s", .videoSource = entry.kind}).ended);
    entry.arrange();
    data(phone, DesktopStreamFrame{.streamId = "s", .ackSequence = 0});
    EXPECT_EQ(endNotices(phone).back(), entry.reason);
    EXPECT_EQ(hub->liveDesktopStreamCount(), 0u);
  }
  // A locked console leaves a screen stream open (its input is refused instead), and a data
  // frame marked ended does not close it.
  setPolicy({.desktopCaptureAuthorized = true, .cameraAuthorized = true});
  input->setLocked(false);
  ASSERT_FALSE(open(phone, DesktopStreamFrame{.streamId = "s"}).ended);
  input->setLocked(true);
  data(phone, DesktopStreamFrame{.streamId = "s", .ended = true});
  EXPECT_EQ(hub->liveDesktopStreamCount(), 1u);
}

TEST_F(LiveVideoHubTest, InputInsideTheStreamIsBoundedAndRefusedEventByEvent) {
  Phone& phone = pairPhone();
  ASSERT_FALSE(open(phone, DesktopStreamFrame{.streamId = "s"}).ended);
  // A flood: only the first 32 of a frame are applied.
  data(phone,
       DesktopStreamFrame{.streamId = "s",
                          .input = std::vector<DesktopInputEventCommand>(40, pointerMove(0.5))});
  EXPECT_EQ(input->appliedCount(), 32u);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t applied;
    std::string notice;
  } cases[] = {
      {"third refused", [&] { input->refuseEventNumber = 35; }, 2,
       "Input refused: " +
           std::string(SecurityPolicyError::macTCCPermissionMissing("Accessibility (CGEvent Post)")
                           .what())},
      {"locked", [&] { input->setLocked(true); }, 0,
       "The Mac is locked; input is refused until it is unlocked at the Mac."},
      {"input off",
       [&] {
         input->setLocked(false);
         setPolicy({.desktopInputAuthorized = false});
       },
       0,
       "Mouse and keyboard control is off on the Mac. Run: quillane-remote-companion "
       "capabilities --enable-desktop-input"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    entry.arrange();
    const std::size_t before = input->appliedCount();
    const std::size_t pushedBefore = received(phone).size();
    data(phone,
         DesktopStreamFrame{.streamId = "s",
                            .input = std::vector<DesktopInputEventCommand>(5, pointerMove(0.1))});
    EXPECT_EQ(input->appliedCount() - before, entry.applied);
    ASSERT_EQ(received(phone).size(), pushedBefore + 1) << "one notice per frame";
    EXPECT_EQ(received(phone).back(),
              (DesktopStreamFrame{.streamId = "s", .notice = entry.notice}));
  }
  EXPECT_EQ(hub->liveDesktopStreamCount(), 1u);

  // A camera stream ignores input.
  setPolicy({.desktopInputAuthorized = true});
  ASSERT_FALSE(
      open(phone, DesktopStreamFrame{.streamId = "c", .videoSource = LiveVideoSourceKind::camera})
          .ended);
  const std::size_t before = input->appliedCount();
  data(phone, DesktopStreamFrame{.streamId = "c", .input = std::vector{pointerMove(0.2)}});
  EXPECT_EQ(input->appliedCount(), before);
}

// With input threads, a stream's input is applied there, in order: the thread that hands the
// hub the phones' frames never waits while text is typed, another phone's stream is served
// meanwhile, and what one phone may leave waiting is bounded.
TEST_F(LiveVideoHubTest, InputIsAppliedOffTheFramesThreadInOrderPerStream) {
  inputThreads.emplace(2);
  harness.coordinator->setInputRequestExecutor(inputThreads->get_executor());
  // The event at x = 0.9 types for as long as the test holds it.
  HeldInput held(*input, [](const auto& command) { return command.normalizedX == 0.9; });

  Phone& typist = pairPhone();
  Phone& other = pairPhone();
  ASSERT_FALSE(open(typist, DesktopStreamFrame{.streamId = "t"}).ended);
  ASSERT_FALSE(open(other, DesktopStreamFrame{.streamId = "o"}).ended);
  data(typist, DesktopStreamFrame{.streamId = "t", .input = std::vector{pointerMove(0.9)}});
  ASSERT_TRUE(eventually([&] { return held.applying(); }));
  // Meanwhile: the typist's next input waits its turn; the other phone's is applied.
  data(typist, DesktopStreamFrame{.streamId = "t", .input = std::vector{pointerMove(0.1)}});
  data(other, DesktopStreamFrame{
                  .streamId = "o", .ackSequence = 1, .input = std::vector{pointerMove(0.5)}});
  ASSERT_TRUE(eventually([&] { return input->appliedCount() == 1; }));
  EXPECT_EQ(input->applied[0].normalizedX, 0.5);

  // The typist holds 2 of its 64 waiting stream events: a full frame fits, the next does not.
  const std::vector<DesktopInputEventCommand> full(32, pointerMove(0.2));
  data(typist, DesktopStreamFrame{.streamId = "t", .input = full});
  data(typist, DesktopStreamFrame{.streamId = "t", .input = full});
  ASSERT_TRUE(eventually([&] { return !received(typist).empty(); }));
  EXPECT_EQ(received(typist).back(),
            (DesktopStreamFrame{.streamId = "t",
                                .notice = "Input dropped: the Mac is still applying earlier "
                                          "input. Send it again in a moment."}));

  held.release();
  ASSERT_TRUE(eventually([&] { return input->appliedCount() == 1 + 1 + 1 + 32; }));
  EXPECT_EQ(input->applied[1].normalizedX, 0.9);
  EXPECT_EQ(input->applied[2].normalizedX, 0.1);
  EXPECT_EQ(input->applied[3].normalizedX, 0.2);
}

// A phone's input is applied in the order it sealed it, whether it came as an input event or
// inside a screen frame: a frame's input waits behind the phone's earlier event while that one
// types, and behind one that waits for an envelope sealed before it.
TEST_F(LiveVideoHubTest, AFramesInputWaitsBehindThePhonesEarlierInputEvents) {
  inputThreads.emplace(2);
  auto services = harness.securityCore(harness.hostIdentity);
  services.desktopInputController = input;
  harness.coordinator = harness.makeCoordinator(std::move(services), {.desktop = hub});
  harness.coordinator->setInputRequestExecutor(inputThreads->get_executor());
  const std::string longText(20000, 'q');
  HeldInput held(*input, [&](const auto& command) { return command.textInput == longText; });

  Phone& phone = pairPhone();
  ASSERT_FALSE(open(phone, DesktopStreamFrame{.streamId = "s"}).ended);
  const auto typeText = [&](const EncryptedSessionEnvelope& envelope) {
    harness.coordinator->handleEncryptedEnvelopeAsync(envelope, true, false, harness.now(),
                                                      [](auto, std::exception_ptr) {});
  };
  const auto event = [&](const std::string& text) {
    RemoteApplicationPayload payload{.type = Type::desktopInputEvent};
    payload.desktopInput = DesktopInputEventCommand{.textInput = text};
    return phone.device.seal(payload, kChannel, harness.now());
  };
  const auto frameTyping = [](const std::string& text) {
    return DesktopStreamFrame{.streamId = "s",
                              .input = std::vector{DesktopInputEventCommand{.textInput = text}}};
  };
  const auto typed = [&] {
    std::vector<std::string> texts;
    for (const auto& command : input->applied) texts.push_back(command.textInput.value_or(""));
    return texts;
  };

  typeText(event(longText));
  ASSERT_TRUE(eventually([&] { return held.applying(); }));
  data(phone, frameTyping("z"));
  held.release();
  ASSERT_TRUE(eventually([&] { return input->appliedCount() == 2; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{longText, "z"}));

  // A ping sealed first never arrives: the event waits for it, and the frame behind the event.
  phone.device.seal({.type = Type::ping}, kChannel, harness.now());
  typeText(event("r"));
  data(phone, frameTyping("y"));
  harness.time->advance(PhoneWorkQueues::kMaxOrderWaitSeconds);
  ASSERT_TRUE(eventually([&] { return input->appliedCount() == 4; }));
  EXPECT_EQ(typed(), (std::vector<std::string>{longText, "z", "r", "y"}));
}

// A stream that ends while its input is applied (its phone revoked, say) applies nothing more
// of it: the event under way stops, the rest of its frame is dropped, and no notice follows the
// stream's end.
TEST_F(LiveVideoHubTest, AStreamThatEndsStopsItsInputUnderWay) {
  inputThreads.emplace(1);
  harness.coordinator->setInputRequestExecutor(inputThreads->get_executor());
  std::promise<void> closed;
  std::shared_future<void> streamClosed = closed.get_future().share();
  std::atomic<bool> typing{false};
  input->whileApplying = [&](const DesktopInputEventCommand& command) {
    if (command.normalizedX != 0.9) return;
    typing = true;
    streamClosed.wait();
  };
  Phone& typist = pairPhone();
  ASSERT_FALSE(open(typist, DesktopStreamFrame{.streamId = "t"}).ended);
  data(typist, DesktopStreamFrame{.streamId = "t",
                                  .input = std::vector{pointerMove(0.9), pointerMove(0.1)}});
  ASSERT_TRUE(eventually([&] { return typing.load(); }));
  hub->closeLiveDesktopStreams({typist.sessionId()}, "device revoked");
  closed.set_value();
  inputThreads->join();

  EXPECT_EQ(input->appliedCount(), 0u);
  EXPECT_EQ(endNotices(typist), std::vector<std::string>{"device revoked"});
  EXPECT_TRUE(received(typist).back().ended.value_or(false));
}

TEST_F(LiveVideoHubTest, ACameraStreamIgnoresTheDisplayAndEndsOnSessionEnds) {
  Phone& phone = pairPhone();
  const DesktopStreamFrame opened =
      open(phone, DesktopStreamFrame{.streamId = "c",
                                     .displayID = 9,
                                     .qualityPreset = DesktopStreamQualityPreset::cellularSaver,
                                     .videoSource = LiveVideoSourceKind::camera});
  EXPECT_EQ(opened.bitrate, 1'200'000);
  EXPECT_FALSE(sources[0]->startedWith->displayID);
  EXPECT_EQ(sources[0]->startedWith->fps, 15);
  EXPECT_EQ(sources[0]->startedWith->maxPixelWidth, 1280);
  EXPECT_EQ(harness.lastAuditEntry().eventCategory, "LIVE_CAMERA");
  // A source that stops by itself ends the stream with its reason.
  sources[0]->stopBySelf("the camera was interrupted (another app took it, or the lid was closed)");
  EXPECT_EQ(endNotices(phone),
            std::vector<std::string>{"the camera was interrupted (another app took it, or the lid "
                                     "was closed)"});
  EXPECT_EQ(hub->liveDesktopStreamCount(), 0u);
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Live camera stream ended: the camera was interrupted (another app took it, or the lid "
            "was closed) (dropped 0 frames)");
}

}  // namespace
}  // namespace quillane
