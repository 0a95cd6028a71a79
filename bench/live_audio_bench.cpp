// The daemon's CPU time for one second of two-way audio, each direction beside the mu-law codec
// alone on the same samples:
// - microphone: 16 000 samples handed over in 20 ms blocks as the sound device does, cleaned,
//   packetised, mu-law encoded, sealed for the session and pushed to the relay link;
// - phone: 20 sealed envelopes of 800 mu-law bytes (50 ms each) opened by the coordinator
//   (limits, registry, signature, replay, decryption), decoded and queued for playback.
// Both paths run the real coordinator, hub, stream and audio engine; only the sound device and
// the relay socket are stand-ins.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <memory>
#include <vector>

#include "core/audio/audio_device_mac_audio_io.h"
#include "core/audio/two_way_audio_hub.h"
#include "shared/records/mu_law_codec.h"
#include "test_support/coordinator_harness.h"

namespace quillane {
namespace {

constexpr std::size_t kSecond = 16000;
constexpr std::size_t kMicBlock = 320;
constexpr std::size_t kPhonePacket = 800;
// A session lives 900 s; a new one (and a new stream) is opened well before that.
constexpr double kRenewSeconds = 600;
const std::string kChannel = "ql-chan-bench";

// Speech-like test material: two tones and some noise, at a talking level.
std::vector<std::int16_t> oneSecondOfVoice() {
  std::vector<std::int16_t> samples(kSecond);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < kSecond; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000;
    samples[i] = static_cast<std::int16_t>(5000 * std::sin(2 * M_PI * 220 * t) +
                                           2000 * std::sin(2 * M_PI * 1730 * t) +
                                           static_cast<double>(noise >> 22) - 512);
  }
  return samples;
}

// A relay link that is always connected and takes every push.
class CountingRelayConnector : public OutboundRelayConnector {
 public:
  bool pushEnvelopes(std::vector<EncryptedSessionEnvelope> envelopes, PushPacing) override {
    pushed += envelopes.size();
    return true;
  }
  bool isConnected() override { return true; }
  std::optional<PairingRelayCredentials> pairingRelayCredentials() override { return {}; }
  std::size_t pushed = 0;
};

// A sound device that hands over whatever the benchmark captures and plays nothing by itself.
class BenchAudioDevice : public AudioDevice {
 public:
  void start(bool, bool, Handlers handlers) override { handlers_ = std::move(handlers); }
  void stop() override {}
  void capture(std::span<const std::int16_t> samples) { handlers_.captured(samples); }
  // Plays what is queued, as the speaker would.
  void drain() {
    std::int16_t out[kPhonePacket];
    while (handlers_.render(out) > 0) {
    }
  }

 private:
  Handlers handlers_;
};

// A daemon with one paired phone, its session and an open two-way audio stream.
class LiveAudioRig {
 public:
  LiveAudioRig() {
    harness_.pushRouter->setOutboundRelayConnector(relay_);
    harness_.installHubs({.audio = hub_});
    phone_.registerWith(*harness_.deviceRegistry);
    renew();
  }
  ~LiveAudioRig() {
    harness_.coordinator->closeAllLiveStreams("bench over");
    threads_.join();
  }

  // The next simulated second; a new session and stream when the old one would expire.
  void advance() {
    harness_.time->jumpWallClock(1.0);
    if (harness_.now() - openedAt_ > kRenewSeconds) renew();
  }

  void captureOneSecond(const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += kMicBlock) {
      device_->capture(std::span(samples).subspan(at, kMicBlock));
    }
  }

  // The phone's envelopes for one second of its voice, sealed at their own times.
  std::vector<std::pair<EncryptedSessionEnvelope, Date>> sealOneSecond(const Bytes& codes) {
    std::vector<std::pair<EncryptedSessionEnvelope, Date>> out;
    for (std::size_t at = 0; at < codes.size(); at += kPhonePacket) {
      const Date when = harness_.now() + static_cast<double>(at) / kSecond;
      RemoteApplicationPayload payload{.type = ApplicationPayloadType::audioStreamData};
      payload.audioStream = AudioStreamFrame::make("bench", std::nullopt, std::nullopt, ++sequence_,
                                                   ByteView(codes.data() + at, kPhonePacket),
                                                   std::nullopt, std::nullopt);
      out.emplace_back(phone_.seal(payload, kChannel, when), when);
    }
    return out;
  }
  void receive(const std::vector<std::pair<EncryptedSessionEnvelope, Date>>& envelopes) {
    for (const auto& [envelope, when] : envelopes) {
      auto replies = harness_.coordinator->handleEncryptedEnvelope(envelope, true, false, when);
      benchmark::DoNotOptimize(replies);
      device_->drain();
    }
  }

  std::size_t pushed() const { return relay_->pushed; }

 private:
  static CapabilityAuthorizationPolicy audioPolicy() {
    auto policy = CoordinatorHarness::firstRunPolicy();
    policy.audioAuthorized = true;
    return policy;
  }

  void renew() {
    harness_.openSession(phone_, harness_.now());
    openedAt_ = harness_.now();
    RemoteApplicationPayload open{.type = ApplicationPayloadType::audioStreamOpen};
    open.audioStream = AudioStreamFrame{.streamId = "bench", .listen = true, .talk = true};
    auto replies = harness_.coordinator->handleEncryptedEnvelope(
        phone_.seal(open, kChannel, harness_.now()), true, false, harness_.now());
    auto reply = phone_.open(replies.at(0), harness_.now());
    if (!reply.audioStream || reply.audioStream->ended) {
      throw std::runtime_error("the bench stream did not open");
    }
  }

  CoordinatorHarness harness_{audioPolicy()};
  // Stream starts and the stream's timers.
  boost::asio::thread_pool threads_{1};
  std::shared_ptr<CountingRelayConnector> relay_ = std::make_shared<CountingRelayConnector>();
  BenchAudioDevice* device_ = nullptr;
  std::shared_ptr<TwoWayAudioHub> hub_ = std::make_shared<TwoWayAudioHub>(
      harness_.realTimeHubContext(),
      [this]() -> std::shared_ptr<MacAudioIO> {
        return std::make_shared<AudioDeviceMacAudioIO>(threads_.get_executor(), [this] {
          auto device = std::make_unique<BenchAudioDevice>();
          device_ = device.get();
          return device;
        });
      },
      [] { return false; }, threads_.get_executor(),
      TwoWayAudioHub::Options{.streamTiming = {.watchdogPeriod = std::chrono::hours(1),
                                               .statisticsDelay = std::chrono::hours(1)},
                              .log = [](const std::string&) {}});
  TestPhone phone_;
  Date openedAt_;
  std::uint64_t sequence_ = 0;
};

void BM_MicrophoneSecond(benchmark::State& state) {
  LiveAudioRig rig;
  const auto voice = oneSecondOfVoice();
  for (auto _ : state) {
    state.PauseTiming();
    rig.advance();
    state.ResumeTiming();
    rig.captureOneSecond(voice);
  }
  state.counters["packets"] =
      benchmark::Counter(static_cast<double>(rig.pushed()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MicrophoneSecond)->Unit(benchmark::kMicrosecond);

void BM_MicrophoneSecondMuLawOnly(benchmark::State& state) {
  const auto voice = oneSecondOfVoice();
  for (auto _ : state) {
    auto codes = MuLawCodec::encode(voice);
    benchmark::DoNotOptimize(codes);
  }
}
BENCHMARK(BM_MicrophoneSecondMuLawOnly)->Unit(benchmark::kMicrosecond);

void BM_PhoneSecond(benchmark::State& state) {
  LiveAudioRig rig;
  const Bytes codes = MuLawCodec::encode(oneSecondOfVoice());
  for (auto _ : state) {
    state.PauseTiming();
    rig.advance();
    const auto envelopes = rig.sealOneSecond(codes);
    state.ResumeTiming();
    rig.receive(envelopes);
  }
}
BENCHMARK(BM_PhoneSecond)->Unit(benchmark::kMicrosecond);

void BM_PhoneSecondMuLawOnly(benchmark::State& state) {
  const Bytes codes = MuLawCodec::encode(oneSecondOfVoice());
  for (auto _ : state) {
    auto samples = MuLawCodec::decode(codes);
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_PhoneSecondMuLawOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillane
