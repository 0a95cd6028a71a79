#include "shared/records/audio_records.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::encodedKeys;
using samples::expectEveryEncodedKeyRequired;

constexpr DateForm kWire = DateForm::wireMillis;

template <class T>
T decodeWire(const std::string& text) {
  return decodeJsonText<T>(text, kWire);
}

// The wire text of `value`, after checking that it reads back to `value`.
template <class T>
std::string roundTrippedText(const T& value) {
  std::string text = encodeJsonText(value, kWire);
  EXPECT_EQ(decodeWire<T>(text), value) << text;
  return text;
}

TEST(AudioRecords, RoundTripAndExactKeys) {
  struct Case {
    std::string encoded;
    const char* expected;
  } cases[] = {
      {roundTrippedText(
           AudioStreamFrame{"a-1", true, false, 18446744073709551615u, "/wB/", false, "note"}),
       R"({"dataBase64":"/wB/","ended":false,"listen":true,"notice":"note",)"
       R"("sequence":18446744073709551615,"streamId":"a-1","talk":false})"},
      {roundTrippedText(AudioStreamFrame{"a-1", {}, {}, {}, {}, {}, {}}), R"({"streamId":"a-1"})"},
      {roundTrippedText(MacVolumeCommand{MacVolumeAction::set, 40}),
       R"({"action":"SET","level":40})"},
      {roundTrippedText(MacVolumeCommand{MacVolumeAction::toggleMute, {}}),
       R"({"action":"TOGGLE_MUTE"})"},
      {roundTrippedText(MacVolumeStatus{65, true, true, "MacBook Pro Speakers"}),
       R"({"adjustable":true,"level":65,"muted":true,"outputName":"MacBook Pro Speakers"})"},
      {roundTrippedText(MacVolumeStatus{0, false, false, {}}),
       R"({"adjustable":false,"level":0,"muted":false})"},
      {roundTrippedText(MacVolumeStatus{0, false, false, ""}),
       R"({"adjustable":false,"level":0,"muted":false,"outputName":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected);
}

TEST(AudioRecords, EveryRequiredMemberIsRequired) {
  expectEveryEncodedKeyRequired(AudioStreamFrame{"a-1", {}, {}, {}, {}, {}, {}}, kWire);
  expectEveryEncodedKeyRequired(MacVolumeCommand{MacVolumeAction::get, {}}, kWire);
  expectEveryEncodedKeyRequired(MacVolumeStatus{10, false, true, {}}, kWire);
}

TEST(AudioRecords, RefusesWhatDoesNotFit) {
  struct Case {
    const char* json;
    const char* why;
  };
  Case frameCases[] = {
      {R"({"streamId":"a","sequence":-1})", "negative sequence"},
      {R"({"streamId":"a","sequence":1.5})", "fractional sequence"},
      {R"({"streamId":"a","sequence":"1"})", "sequence as text"},
      {R"({"streamId":"a","sequence":18446744073709551616})", "sequence over 64 bits"},
      {R"({"streamId":"a","listen":"true"})", "listen as text"},
      {R"({"streamId":"a","dataBase64":["AA=="]})", "data as array"},
      {R"({"streamId":7})", "id as number"},
      {R"({"listen":true})", "no id"},
  };
  for (const auto& c : frameCases) {
    EXPECT_THROW(decodeWire<AudioStreamFrame>(c.json), DecodingError) << c.why;
  }
  Case commandCases[] = {
      {R"({"action":"set"})", "lower-case action"},
      {R"({"action":"MUTE"})", "unknown action"},
      {R"({"action":4})", "action as number"},
      {R"({"action":"SET","level":50.5})", "fractional level"},
      {R"({"action":"SET","level":"50"})", "level as text"},
      {R"({"action":"SET","level":9223372036854775808})", "level over 64 bits"},
  };
  for (const auto& c : commandCases) {
    EXPECT_THROW(decodeWire<MacVolumeCommand>(c.json), DecodingError) << c.why;
  }
  Case statusCases[] = {
      {R"({"level":1.25,"muted":false,"adjustable":true})", "fractional level"},
      {R"({"level":1,"muted":0,"adjustable":true})", "muted as number"},
      {R"({"level":1,"muted":false,"adjustable":true,"outputName":5})", "name as number"},
  };
  for (const auto& c : statusCases) {
    EXPECT_THROW(decodeWire<MacVolumeStatus>(c.json), DecodingError) << c.why;
  }
}

TEST(AudioRecords, AbsentAndNullOptionalsReadAsAbsent) {
  EXPECT_EQ(decodeWire<AudioStreamFrame>(R"({"streamId":"a","talk":null,"other":[1]})"),
            (AudioStreamFrame{"a", {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(decodeWire<MacVolumeCommand>(R"({"action":"SET"})"),
            (MacVolumeCommand{MacVolumeAction::set, {}}));
  EXPECT_EQ(decodeWire<MacVolumeCommand>(R"({"action":"SET","level":-5})").level, -5);
}

TEST(MacVolumeAction, CasesInDeclarationOrder) {
  const char* raws[] = {"GET", "UP", "DOWN", "TOGGLE_MUTE", "SET"};
  const auto all = allCases<MacVolumeAction>();
  ASSERT_EQ(all.size(), std::size(raws));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rawValue(all[i]), raws[i]);
    EXPECT_EQ(enumFromRawValue<MacVolumeAction>(raws[i]), all[i]);
  }
  EXPECT_EQ(all.front(), MacVolumeAction::get);
  EXPECT_EQ(all.back(), MacVolumeAction::set);
  EXPECT_FALSE(enumFromRawValue<MacVolumeAction>("toggle_mute"));
}

TEST(MacVolumeStatus, AnAbsentNameDiffersFromAnEmptyOne) {
  const MacVolumeStatus unnamed{30, false, true, {}};
  EXPECT_NE(unnamed, (MacVolumeStatus{30, false, true, ""}));
  EXPECT_EQ(unnamed, (MacVolumeStatus{30, false, true, {}}));
  EXPECT_NE(unnamed, (MacVolumeStatus{31, false, true, {}}));
  EXPECT_NE(unnamed, (MacVolumeStatus{30, true, true, {}}));
  EXPECT_NE(unnamed, (MacVolumeStatus{30, false, false, {}}));
  EXPECT_NE((MacVolumeStatus{30, false, true, "A"}), (MacVolumeStatus{30, false, true, "B"}));
}

TEST(AudioStreamFrame, MakeLeavesEmptyAudioOutAndAudioReadsItBack) {
  const Bytes codes{0xff, 0x00, 0x7f, 0x80};
  const auto none = AudioStreamFrame::make("a", true, true, 3, std::nullopt, {}, {});
  const auto empty = AudioStreamFrame::make("a", true, true, 3, Bytes{}, {}, {});
  const auto some = AudioStreamFrame::make("a", true, true, 3, codes, {}, {});
  EXPECT_EQ(none, (AudioStreamFrame{"a", true, true, 3, {}, {}, {}}));
  EXPECT_EQ(empty, none);
  EXPECT_EQ(encodedKeys(empty, kWire),
            (std::vector<std::string>{"listen", "sequence", "streamId", "talk"}));
  EXPECT_FALSE(empty.audio());
  EXPECT_EQ(some.dataBase64, "/wB/gA==");
  EXPECT_EQ(some.audio(), codes);

  const auto refusal = AudioStreamFrame::make("a", true, false, {}, {}, true, "Audio is off.");
  EXPECT_EQ(refusal, (AudioStreamFrame{"a", true, false, {}, {}, true, "Audio is off."}));
}

TEST(AudioStreamFrame, InvalidBase64DecodesButGivesNoAudio) {
  for (const char* data : {"/wB/gA==\n", "/wB/\r\ngA==", "/wB/ gA==", "/wB-gA==", "/wB/gA="}) {
    Json json = {{"streamId", "a"}, {"dataBase64", data}};
    auto frame = decodeJson<AudioStreamFrame>(json, kWire);
    EXPECT_EQ(frame.dataBase64, data);
    EXPECT_FALSE(frame.audio()) << data;
  }
}

TEST(AudioStreamFrame, FormatConstants) {
  EXPECT_EQ(AudioStreamFrame::sampleRate, 16000);
  EXPECT_EQ(AudioStreamFrame::codec, "mulaw");
  // Neither constant travels on the wire.
  EXPECT_EQ(encodedKeys(AudioStreamFrame{"a", {}, {}, {}, "AA==", {}, {}}, kWire),
            (std::vector<std::string>{"dataBase64", "streamId"}));
}

}  // namespace
}  // namespace quillane
