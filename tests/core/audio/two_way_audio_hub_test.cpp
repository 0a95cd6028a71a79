#include "core/audio/two_way_audio_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "shared/records/mu_law_codec.h"
#include "test_support/coordinator_harness.h"
#include "test_support/eventually.h"
#include "test_support/fake_mac_audio_io.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Type = ApplicationPayloadType;

const std::string kChannel = "ql-chan-audio";

CapabilityAuthorizationPolicy audioPolicy() {
  auto policy = CoordinatorHarness::firstRunPolicy();
  policy.audioAuthorized = true;
  return policy;
}

RemoteApplicationPayload audioPayload(Type type, AudioStreamFrame frame) {
  RemoteApplicationPayload payload{.type = type};
  payload.audioStream = std::move(frame);
  return payload;
}

AudioStreamFrame openFrame(std::string id, std::optional<bool> listen, std::optional<bool> talk) {
  return AudioStreamFrame{.streamId = std::move(id), .listen = listen, .talk = talk};
}

AudioStreamFrame voiceFrame(std::string id, const Bytes& codes) {
  return AudioStreamFrame::make(std::move(id), std::nullopt, std::nullopt, 1, ByteView(codes),
                                std::nullopt, std::nullopt);
}

AudioStreamFrame refused(std::string id, bool listen, bool talk, std::string_view notice) {
  return AudioStreamFrame{.streamId = std::move(id),
                          .listen = listen,
                          .talk = talk,
                          .ended = true,
                          .notice = std::string(notice)};
}

AudioStreamFrame endedFrame(std::string id, std::string_view reason) {
  return AudioStreamFrame{.streamId = std::move(id), .ended = true, .notice = std::string(reason)};
}

// A paired phone with an open session, and the audio frames pushed to it.
struct Phone {
  TestPhone device;
  std::vector<AudioStreamFrame> pushed;
  std::size_t seenEnvelopes = 0;

  const std::string& sessionId() const { return device.session()->sessionId(); }
  std::vector<AudioStreamFrame> endings() const {
    std::vector<AudioStreamFrame> out;
    for (const auto& frame : pushed) {
      if (frame.ended.value_or(false)) out.push_back(frame);
    }
    return out;
  }
};

class TwoWayAudioHubTest : public ::testing::Test {
 protected:
  TwoWayAudioHubTest() {
    harness.installHubs({.audio = hub});
    harness.pushRouter->setOutboundRelayConnector(relay);
    relay->setConnected(true);
  }
  ~TwoWayAudioHubTest() override {
    harness.coordinator->closeAllLiveStreams("test over");
    work.reset();
    io.stop();
    thread.join();
  }

  Phone& pairPhone() {
    phones.push_back(std::make_unique<Phone>());
    Phone& phone = *phones.back();
    harness.pairAndOpenSession(phone.device);
    return phone;
  }

  std::vector<RemoteApplicationPayload> send(Phone& phone,
                                             const RemoteApplicationPayload& payload) {
    return harness.send(phone.device, payload, kChannel);
  }
  AudioStreamFrame open(Phone& phone, AudioStreamFrame frame) {
    auto replies = send(phone, audioPayload(Type::audioStreamOpen, std::move(frame)));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty() || !replies[0].audioStream) return {};
    EXPECT_EQ(replies[0].type, Type::audioStreamOpen);
    return *replies[0].audioStream;
  }
  void sendData(Phone& phone, AudioStreamFrame frame) {
    EXPECT_TRUE(send(phone, audioPayload(Type::audioStreamData, std::move(frame))).empty());
  }

  // Opens every envelope pushed since the last look; true once `condition` holds.
  template <class Condition>
  bool waitForPushes(Phone& phone, Condition condition) {
    return eventually([&] {
      collectPushes(phone);
      return condition(phone);
    });
  }
  void collectPushes(Phone& phone) {
    std::size_t index = 0;
    for (const auto& batch : relay->pushedBatches()) {
      for (const auto& envelope : batch) {
        if (index++ < phone.seenEnvelopes) continue;
        ++phone.seenEnvelopes;
        if (envelope.sessionId != phone.sessionId()) continue;
        auto payload = phone.device.open(envelope, harness.now());
        EXPECT_EQ(payload.type, Type::audioStreamData);
        if (payload.audioStream) phone.pushed.push_back(*payload.audioStream);
      }
    }
  }
  bool endedWith(Phone& phone, const AudioStreamFrame& ending) {
    return waitForPushes(phone, [&](const Phone& p) {
      auto endings = p.endings();
      return !endings.empty() && endings.back() == ending;
    });
  }

  // The newest sound device the hub asked for.
  std::shared_ptr<FakeMacAudioIO> lastIO() {
    std::lock_guard guard(lock);
    return ios.empty() ? nullptr : ios.back();
  }
  std::vector<std::string> auditOutcomes() {
    std::vector<std::string> outcomes;
    for (const auto& entry : harness.auditLogger->recentEntries(1000)) {
      if (entry.eventCategory == "LIVE_AUDIO") outcomes.push_back(entry.outcome);
    }
    return outcomes;
  }
  std::vector<std::string> auditSummaries(std::string_view outcome) {
    std::vector<std::string> summaries;
    for (const auto& entry : harness.auditLogger->recentEntries(1000)) {
      if (entry.eventCategory == "LIVE_AUDIO" && entry.outcome == outcome) {
        summaries.push_back(entry.sanitizedSummary);
      }
    }
    return summaries;
  }
  std::vector<std::string> logLines() {
    std::lock_guard guard(lock);
    return logged;
  }
  // Runs the work posted to the hub's thread so far.
  void drainHubThread() {
    std::promise<void> reached;
    boost::asio::post(io, [&reached] { reached.set_value(); });
    ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
  }
  void setPolicy(bool audio) {
    harness.capabilityStore->updatePolicy({.audioAuthorized = audio}, nullptr, "mac-owner",
                                          harness.now());
  }

  CoordinatorHarness harness{audioPolicy()};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<FakeOutboundRelayConnector> relay =
      std::make_shared<FakeOutboundRelayConnector>();
  std::atomic<bool> locked{false};
  std::mutex lock;
  std::vector<std::shared_ptr<FakeMacAudioIO>> ios;
  std::vector<std::string> logged;
  // Applied to every new sound device before the hub gets it.
  std::function<void(FakeMacAudioIO&)> prepareIO;
  std::shared_ptr<TwoWayAudioHub> hub = std::make_shared<TwoWayAudioHub>(
      harness.hubContext(),
      [this] {
        auto device = std::make_shared<FakeMacAudioIO>();
        if (prepareIO) prepareIO(*device);
        std::lock_guard guard(lock);
        ios.push_back(device);
        return device;
      },
      [this] { return locked.load(); }, io.get_executor(),
      TwoWayAudioHub::Options{.startTimeout = 200ms,
                              .streamTiming = {.watchdogPeriod = 5ms, .statisticsDelay = 1h},
                              .log = [this](const std::string& line) {
                                std::lock_guard guard(lock);
                                logged.push_back(line);
                              }});
  std::vector<std::unique_ptr<Phone>> phones;
};

// Open, microphone packets to the phone, the phone's voice to the speaker, close by the phone.
TEST_F(TwoWayAudioHubTest, OpensCarriesBothWaysAndClosesForThePhone) {
  Phone& phone = pairPhone();
  EXPECT_EQ(open(phone, openFrame("a-stream-1", true, true)),
            (AudioStreamFrame{.streamId = "a-stream-1", .listen = true, .talk = true}));
  EXPECT_EQ(auditOutcomes(), std::vector<std::string>{"OPENED"});
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Two-way audio started: listen=true talk=true");
  EXPECT_EQ(logLines(), std::vector<std::string>{"Audio a-stream started: listen=true talk=true"});
  auto io = lastIO();
  ASSERT_TRUE(io);
  EXPECT_TRUE(io->listen());
  EXPECT_TRUE(io->talk());

  io->capture(std::vector<std::int16_t>(2000, 0));
  ASSERT_TRUE(waitForPushes(phone, [](const Phone& p) { return p.pushed.size() == 2; }));
  EXPECT_EQ(phone.pushed[0].sequence, 1u);
  EXPECT_EQ(phone.pushed[1].sequence, 2u);
  EXPECT_EQ(phone.pushed[1].audio()->size(), 960u);

  const Bytes voice(960, MuLawCodec::encodeSample(3000));
  sendData(phone, voiceFrame("a-stream-1", voice));
  EXPECT_EQ(io->played(), std::vector<std::vector<std::int16_t>>{MuLawCodec::decode(voice)});

  EXPECT_EQ(send(phone, audioPayload(Type::audioStreamClose, {.streamId = "a-stream-1"}))[0].type,
            Type::pong);
  ASSERT_TRUE(endedWith(phone, endedFrame("a-stream-1", "closed by phone")));
  EXPECT_EQ(hub->liveAudioStreamCount(), 0u);
  EXPECT_EQ(io->stops(), 1);
  EXPECT_EQ(auditOutcomes(), (std::vector<std::string>{"OPENED", "CLOSED"}));
  EXPECT_EQ(harness.lastAuditEntry().sanitizedSummary,
            "Two-way audio ended: closed by phone [mic: 1 blocks, peak 0, 2 packets sent, 0 not "
            "sent (link full); phone: "
            "1 messages, 1 with voice (peak " +
                std::to_string(MuLawCodec::decodeSample(MuLawCodec::encodeSample(3000))) +
                "), 1 played, 0 dropped]");
  EXPECT_TRUE(logLines().back().starts_with("Audio a-stream ended (closed by phone): mic: 1 "));
}

TEST_F(TwoWayAudioHubTest, RefusalsComeBackInTheOpenReply) {
  Phone& phone = pairPhone();
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string notice;
    bool audited;
  } cases[] = {
      {"audio switched off", [&] { setPolicy(false); },
       "Talking through the Mac is turned off on the Mac. Run: quillane-remote-companion "
       "capabilities --enable-audio",
       true},
      {"locked", [&] { locked = true; },
       "The Mac is locked. Unlock it at the Mac first; remote unlocking is never allowed.", false},
      {"no path", [&] { relay->setConnected(false); },
       "Talking needs the relay or a direct link on the same Wi-Fi.", false},
      {"sound fails to start",
       [&] {
         prepareIO = [](FakeMacAudioIO& device) {
           device.startError = "Sound could not start on the Mac: no usable microphone";
         };
       },
       "Sound could not start on the Mac: no usable microphone", false},
      {"sound does not start in time",
       [&] {
         prepareIO = [this](FakeMacAudioIO& device) {
           // The sound starts only once the open has given up waiting for it.
           device.duringStart = [this] {
             EXPECT_TRUE(eventually([&] {
               const auto lines = logLines();
               return !lines.empty() && lines.back().ends_with("(timed out).");
             }));
           };
         };
       },
       "Sound could not start on the Mac (timed out).", false},
  };
  for (const auto& c : cases) {
    setPolicy(true);
    locked = false;
    relay->setConnected(true);
    prepareIO = nullptr;
    c.arrange();
    const std::size_t audits = auditOutcomes().size();
    EXPECT_EQ(open(phone, openFrame("s", true, std::nullopt)), refused("s", true, false, c.notice))
        << c.what;
    EXPECT_EQ(hub->liveAudioStreamCount(), 0u) << c.what;
    const auto outcomes = auditOutcomes();
    EXPECT_EQ(outcomes.size(), audits + (c.audited ? 1 : 0)) << c.what;
    if (c.audited) {
      EXPECT_EQ(outcomes.back(), "REFUSED_POLICY") << c.what;
    }
  }
  // A failed start is told in the reply only, also once the late start has ended.
  ASSERT_TRUE(eventually([&] { return lastIO() && lastIO()->stops() >= 1; }));
  drainHubThread();
  collectPushes(phone);
  EXPECT_TRUE(phone.pushed.empty());
  EXPECT_EQ(logLines().back(), "Audio s refused: Sound could not start on the Mac (timed out).");
  ASSERT_TRUE(lastIO());
  EXPECT_GE(lastIO()->stops(), 1);
}

// The capability comes first: switched off, even "sound off" is refused and audited.
TEST_F(TwoWayAudioHubTest, AskingForNothingTurnsTheSessionsSoundOff) {
  Phone& phone = pairPhone();
  open(phone, openFrame("first", true, false));
  EXPECT_EQ(open(phone, openFrame("off", std::nullopt, false)),
            refused("off", false, false, "Sound is off."));
  ASSERT_TRUE(endedWith(phone, endedFrame("first", "turned off on the phone")));
  EXPECT_EQ(hub->liveAudioStreamCount(), 0u);

  setPolicy(false);
  EXPECT_EQ(open(phone, openFrame("off", false, false)).notice,
            std::string(TwoWayAudioHub::kAudioOffNotice));
  EXPECT_EQ(auditOutcomes().back(), "REFUSED_POLICY");
}

TEST_F(TwoWayAudioHubTest, OnePhoneTalksAtATime) {
  Phone& first = pairPhone();
  Phone& second = pairPhone();
  open(first, openFrame("one", true, false));
  EXPECT_EQ(open(first, openFrame("two", false, true)),
            (AudioStreamFrame{.streamId = "two", .listen = false, .talk = true}));
  ASSERT_TRUE(endedWith(first, endedFrame("one", "replaced by a new audio stream")));

  EXPECT_EQ(open(second, openFrame("three", true, true)),
            refused("three", true, true,
                    "Another phone is already talking through this Mac. Stop it there and try "
                    "again."));
  EXPECT_EQ(hub->liveAudioStreamCount(), 1u);
  EXPECT_EQ(lastIO()->stops(), 0);
  collectPushes(second);
  EXPECT_TRUE(second.pushed.empty());
}

// Stream ids are cut to 64 characters; frames naming the whole id still reach the stream.
TEST_F(TwoWayAudioHubTest, LongStreamIdsAreCutAndStillMatch) {
  Phone& phone = pairPhone();
  const std::string longId(100, 'q');
  EXPECT_EQ(open(phone, openFrame(longId, false, true)).streamId, std::string(64, 'q'));
  sendData(phone, voiceFrame(longId, Bytes(320, 0x80)));
  EXPECT_EQ(lastIO()->played().size(), 1u);
  send(phone, audioPayload(Type::audioStreamClose, {.streamId = longId}));
  ASSERT_TRUE(endedWith(phone, endedFrame(std::string(64, 'q'), "closed by phone")));
}

// Frames for no stream or another id are answered with "audio not open", the id as sent; bad
// audio is ignored and leaves the stream running.
TEST_F(TwoWayAudioHubTest, BadPhoneFramesAreAnsweredOrIgnored) {
  Phone& phone = pairPhone();
  const std::string longId(80, 'z');
  sendData(phone, voiceFrame(longId, Bytes(10, 0x80)));
  ASSERT_TRUE(endedWith(phone, endedFrame(longId, "audio not open")));

  open(phone, openFrame("live", true, true));
  sendData(phone, voiceFrame("other", Bytes(10, 0x80)));
  ASSERT_TRUE(endedWith(phone, endedFrame("other", "audio not open")));

  AudioStreamFrame broken{.streamId = "live", .dataBase64 = "%%%"};
  sendData(phone, broken);
  sendData(phone, voiceFrame("live", Bytes{}));
  sendData(phone, voiceFrame("live", Bytes(4001, 0x80)));
  sendData(phone, AudioStreamFrame{.streamId = "live", .dataBase64 = ""});
  EXPECT_TRUE(lastIO()->played().empty());
  EXPECT_EQ(hub->liveAudioStreamCount(), 1u);
  EXPECT_EQ(lastIO()->stops(), 0);

  // Talk off: the phone's audio is not played.
  open(phone, openFrame("listening", true, false));
  sendData(phone, voiceFrame("listening", Bytes(960, 0x80)));
  EXPECT_TRUE(lastIO()->played().empty());
}

// The switch and the lock are looked at again on every phone frame.
TEST_F(TwoWayAudioHubTest, SwitchOffOrLockEndsTheStreamOnTheNextPhoneFrame) {
  Phone& phone = pairPhone();
  open(phone, openFrame("s1", true, true));
  locked = true;
  sendData(phone, AudioStreamFrame{.streamId = "s1"});
  ASSERT_TRUE(endedWith(phone, endedFrame("s1", "the Mac was locked")));

  locked = false;
  open(phone, openFrame("s2", true, true));
  setPolicy(false);
  sendData(phone, AudioStreamFrame{.streamId = "s2"});
  ASSERT_TRUE(endedWith(phone, endedFrame("s2", "talking was turned off on the Mac")));
  EXPECT_EQ(auditOutcomes(), (std::vector<std::string>{"OPENED", "CLOSED", "OPENED", "CLOSED"}));
}

// The stream's own ends: silence from the phone, the device giving up, and a session that
// is gone when a microphone packet is pushed.
TEST_F(TwoWayAudioHubTest, StreamsEndThemselvesAndThePhoneIsTold) {
  Phone& phone = pairPhone();
  open(phone, openFrame("quiet", true, true));
  // Once the stream's watchdog and statistics waits are armed, the phone stays silent 25.5 s.
  ASSERT_TRUE(eventually([&] { return harness.time->pendingTimers() == 2; }));
  harness.time->advance(25.5);
  ASSERT_TRUE(endedWith(phone, endedFrame("quiet", "phone stopped responding")));

  open(phone, openFrame("devices", true, true));
  lastIO()->giveUp("the Mac's audio devices keep changing");
  ASSERT_TRUE(endedWith(phone, endedFrame("devices", "the Mac's audio devices keep changing")));

  open(phone, openFrame("expired", true, false));
  auto io = lastIO();
  harness.coordinator->expireSession(phone.sessionId());
  io->capture(std::vector<std::int16_t>(960, 0));
  EXPECT_TRUE(eventually([&] { return hub->liveAudioStreamCount() == 0; }));
  EXPECT_EQ(io->stops(), 1);
  EXPECT_EQ(auditOutcomes().size(), 6u);
  EXPECT_EQ(auditOutcomes().back(), "CLOSED");
}

TEST_F(TwoWayAudioHubTest, SessionEndsAndShutdownCloseTheirStreams) {
  Phone& phone = pairPhone();
  open(phone, openFrame("old", true, false));
  harness.openSession(phone.device, harness.now());  // a newer session of the same phone
  EXPECT_TRUE(eventually([&] { return hub->liveAudioStreamCount() == 0; }));
  EXPECT_EQ(
      auditSummaries("CLOSED").at(0).rfind("Two-way audio ended: superseded by a new session [", 0),
      0u);

  open(phone, openFrame("last", true, true));
  harness.coordinator->closeAllLiveStreams("the Mac companion is restarting");
  ASSERT_TRUE(endedWith(phone, endedFrame("last", "the Mac companion is restarting")));
}

}  // namespace
}  // namespace quillane
