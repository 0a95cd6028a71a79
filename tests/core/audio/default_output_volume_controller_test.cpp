#include "core/audio/default_output_volume_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/mac_volume_backend.h"
#include "test_support/test_pulse_server.h"

namespace quillane {
namespace {

// An output device in memory that records every write.
// Its level may stand above 100 (louder than normal), which the status shows as 100.
class FakeMacVolumeBackend : public MacVolumeBackend {
 public:
  std::optional<MacVolumeStatus> readStatus() override {
    if (!device) return std::nullopt;
    MacVolumeStatus status = *device;
    status.level = std::min<std::int64_t>(status.level, 100);
    return status;
  }
  std::optional<std::int64_t> readExactLevel() override {
    return device ? std::optional<std::int64_t>(device->level) : std::nullopt;
  }
  void setLevel(std::int64_t percent) override {
    writes.push_back("level " + std::to_string(percent));
    if (device && device->adjustable) device->level = std::max<std::int64_t>(percent, 0);
  }
  void setMuted(bool muted) override {
    writes.push_back(muted ? "mute" : "unmute");
    if (device) device->muted = muted;
  }

  std::optional<MacVolumeStatus> device =
      MacVolumeStatus{.level = 50, .muted = false, .adjustable = true, .outputName = "Speakers"};
  std::vector<std::string> writes;
};

TEST(DefaultOutputVolumeController, AppliesEachActionAsTheTableSays) {
  const struct {
    const char* what;
    MacVolumeStatus before;
    MacVolumeCommand command;
    std::int64_t level;
    bool muted;
    std::vector<std::string> writes;
  } cases[] = {
      {"up stops at 100", {97, false, true}, {MacVolumeAction::up}, 100, false, {"level 100"}},
      {"up unmutes", {40, true, true}, {MacVolumeAction::up}, 46, false, {"level 46", "unmute"}},
      {"down stops at 0", {4, false, true}, {MacVolumeAction::down}, 0, false, {"level 0"}},
      {"down keeps mute", {40, true, true}, {MacVolumeAction::down}, 34, true, {"level 34"}},
      {"up above normal stays", {150, false, true}, {MacVolumeAction::up}, 100, false, {}},
      {"up above normal unmutes", {150, true, true}, {MacVolumeAction::up}, 100, false, {"unmute"}},
      {"down from above normal",
       {150, false, true},
       {MacVolumeAction::down},
       100,
       false,
       {"level 144"}},
      {"down to normal", {104, false, true}, {MacVolumeAction::down}, 98, false, {"level 98"}},
      {"set clamps high",
       {40, false, true},
       {MacVolumeAction::set, 150},
       100,
       false,
       {"level 100"}},
      {"set clamps low", {40, false, true}, {MacVolumeAction::set, -5}, 0, false, {"level 0"}},
      {"set without a level", {40, false, true}, {MacVolumeAction::set}, 40, false, {}},
      {"toggle mutes", {40, false, true}, {MacVolumeAction::toggleMute}, 40, true, {"mute"}},
      {"toggle unmutes", {40, true, true}, {MacVolumeAction::toggleMute}, 40, false, {"unmute"}},
      {"get writes nothing", {40, true, true}, {MacVolumeAction::get}, 40, true, {}},
      {"fixed level: up", {30, false, false}, {MacVolumeAction::up}, 30, false, {}},
      {"fixed level: down", {30, false, false}, {MacVolumeAction::down}, 30, false, {}},
      {"fixed level: set", {30, false, false}, {MacVolumeAction::set, 80}, 30, false, {}},
      {"fixed level: toggle still acts",
       {30, false, false},
       {MacVolumeAction::toggleMute},
       30,
       true,
       {"mute"}},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<FakeMacVolumeBackend>();
    backend->device = c.before;
    backend->device->outputName = "Speakers";
    DefaultOutputVolumeController controller(backend);
    const MacVolumeStatus after = controller.apply(c.command);
    EXPECT_EQ(after, (MacVolumeStatus{c.level, c.muted, c.before.adjustable, "Speakers"}))
        << c.what;
    EXPECT_EQ(backend->writes, c.writes) << c.what;
  }
}

TEST(DefaultOutputVolumeController, WithoutAnOutputEveryActionAnswersTheEmptyStatus) {
  for (MacVolumeAction action : {MacVolumeAction::get, MacVolumeAction::up, MacVolumeAction::down,
                                 MacVolumeAction::toggleMute, MacVolumeAction::set}) {
    auto backend = std::make_shared<FakeMacVolumeBackend>();
    backend->device.reset();
    DefaultOutputVolumeController controller(backend);
    EXPECT_EQ(controller.apply({action, 20}), MacVolumeStatus{});
    EXPECT_EQ(controller.readStatus(), std::nullopt);
  }
}

// Over the real backend: each action reaches the default sink, as pactl reads it back.
TEST(DefaultOutputVolumeControllerOnPulseAudio, ActsOnTheDefaultSink) {
  if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
  TestPulseServer server;
  server.pactl({"set-sink-volume", "spk", "50%"});
  DefaultOutputVolumeController controller(makeMacVolumeBackend());
  auto pactlReading = [&] {
    return *server.pactl({"get-sink-volume", "spk"}) + *server.pactl({"get-sink-mute", "spk"});
  };
  const struct {
    MacVolumeCommand command;
    std::int64_t level;
    bool muted;
  } steps[] = {
      {{MacVolumeAction::get}, 50, false},       {{MacVolumeAction::up}, 56, false},
      {{MacVolumeAction::down}, 50, false},      {{MacVolumeAction::toggleMute}, 50, true},
      {{MacVolumeAction::up}, 56, false},        {{MacVolumeAction::set, 23}, 23, false},
      {{MacVolumeAction::toggleMute}, 23, true}, {{MacVolumeAction::set, 140}, 100, true},
  };
  for (const auto& step : steps) {
    const MacVolumeStatus status = controller.apply(step.command);
    EXPECT_EQ(status, (MacVolumeStatus{step.level, step.muted, true, "TestSpeaker"}))
        << rawValue(step.command.action);
    const std::string reading = pactlReading();
    EXPECT_NE(reading.find(" " + std::to_string(step.level) + "% "), std::string::npos) << reading;
    EXPECT_NE(reading.find(step.muted ? "Mute: yes" : "Mute: no"), std::string::npos) << reading;
  }

  // A sink louder than normal: "UP" leaves it, "DOWN" steps down from where it stands.
  server.pactl({"set-sink-volume", "spk", "150%"});
  const struct {
    MacVolumeAction action;
    const char* reading;
  } loud[] = {{MacVolumeAction::up, " 150% "},
              {MacVolumeAction::down, " 144% "},
              {MacVolumeAction::down, " 138% "}};
  for (const auto& step : loud) {
    EXPECT_EQ(controller.apply({step.action}).level, 100) << rawValue(step.action);
    const std::string reading = pactlReading();
    EXPECT_NE(reading.find(step.reading), std::string::npos) << step.reading << reading;
  }
}

}  // namespace
}  // namespace quillane
