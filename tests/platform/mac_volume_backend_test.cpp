#include "platform/mac_volume_backend.h"

#include <gtest/gtest.h>

#include "test_support/test_pulse_server.h"

namespace quillane {
namespace {

TEST(VolumePercentFromFraction, RoundsHalfAwayFromZeroWithinZeroToHundred) {
  const struct {
    double fraction;
    std::int64_t percent;
  } cases[] = {{0.505, 51}, {0.504, 50}, {0, 0},           {1, 100},
               {1.5, 100},  {-0.2, 0},   {std::nan(""), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(volumePercentFromFraction(c.fraction), c.percent) << c.fraction;
  }
}

class MacVolumeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestPulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    server_.emplace();
  }

  // pactl's reading of a sink's volume, e.g. "37%".
  std::string pactlVolume(const std::string& sink) {
    const std::string text = server_->pactl({"get-sink-volume", sink}).value_or("");
    const auto slash = text.find(" / ");
    if (slash == std::string::npos) return text;
    const auto start = slash + 3;
    const auto end = text.find(" /", start);
    std::string percent = text.substr(start, end - start);
    percent.erase(0, percent.find_first_not_of(' '));
    return percent;
  }

  std::optional<TestPulseServer> server_;
  std::unique_ptr<MacVolumeBackend> backend_ = makeMacVolumeBackend();
};

TEST_F(MacVolumeBackendTest, ReadsTheDefaultSink) {
  EXPECT_EQ(backend_->readStatus(),
            (MacVolumeStatus{
                .level = 100, .muted = false, .adjustable = true, .outputName = "TestSpeaker"}));
  server_->pactl({"set-sink-volume", "spk", "150%"});
  server_->pactl({"set-sink-mute", "spk", "1"});
  EXPECT_EQ(backend_->readStatus(),
            (MacVolumeStatus{
                .level = 100, .muted = true, .adjustable = true, .outputName = "TestSpeaker"}));
  // Another default sink is followed at once; the null sink's name is its description.
  server_->pactl({"set-default-sink", "mic"});
  server_->pactl({"set-sink-volume", "mic", "23%"});
  const auto other = backend_->readStatus();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->level, 23);
  EXPECT_NE(other->outputName, "TestSpeaker");
}

TEST_F(MacVolumeBackendTest, SetsLevelAndMuteOfTheDefaultSinkOnly) {
  for (std::int64_t level : {37, 0, 51, 100}) {
    backend_->setLevel(level);
    EXPECT_EQ(pactlVolume("spk"), std::to_string(level) + "%");
    EXPECT_EQ(backend_->readStatus()->level, level);
  }
  // Louder than normal is the server's to allow; the status shows it as 100, the exact level
  // as it stands.
  backend_->setLevel(250);
  EXPECT_EQ(pactlVolume("spk"), "250%");
  EXPECT_EQ(backend_->readStatus()->level, 100);
  EXPECT_EQ(backend_->readExactLevel(), 250);
  backend_->setLevel(-4);
  EXPECT_EQ(pactlVolume("spk"), "0%");

  backend_->setMuted(true);
  EXPECT_EQ(server_->pactl({"get-sink-mute", "spk"}), "Mute: yes\n");
  backend_->setMuted(false);
  EXPECT_EQ(server_->pactl({"get-sink-mute", "spk"}), "Mute: no\n");
  EXPECT_EQ(pactlVolume("mic"), "100%");
}

TEST_F(MacVolumeBackendTest, WithoutAServerNothingIsReadAndSettingIsSilent) {
  server_.reset();
  EXPECT_EQ(backend_->readStatus(), std::nullopt);
  backend_->setLevel(50);
  backend_->setMuted(true);
}

TEST_F(MacVolumeBackendTest, WithoutASinkNothingIsRead) {
  server_->pactl({"unload-module", "module-null-sink"});
  EXPECT_EQ(backend_->readStatus(), std::nullopt);
}

}  // namespace
}  // namespace quillane
