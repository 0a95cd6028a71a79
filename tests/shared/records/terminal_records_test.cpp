#include "shared/records/terminal_records.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/records/session_record_samples.h"

namespace quillane {
namespace {

using samples::encodedKeys;
using samples::expectEveryEncodedKeyRequired;
using samples::sampleDate;

constexpr DateForm kWire = DateForm::wireMillis;

template <class T>
T decodeWire(const std::string& text) {
  return decodeJsonText<T>(text, kWire);
}

TEST(MobileSpecialKey, RawValuesAndByteSequencesInDeclarationOrder) {
  struct Case {
    MobileSpecialKey key;
    const char* raw;
    std::string_view bytes;
  } cases[] = {
      {MobileSpecialKey::escape, "ESC", "\x1b"},
      {MobileSpecialKey::tab, "TAB", "\t"},
      {MobileSpecialKey::ctrlC, "CTRL_C", "\x03"},
      {MobileSpecialKey::ctrlD, "CTRL_D", "\x04"},
      {MobileSpecialKey::ctrlZ, "CTRL_Z", "\x1a"},
      {MobileSpecialKey::ctrlL, "CTRL_L", "\x0c"},
      {MobileSpecialKey::tmuxPrefixCtrlB, "TMUX_CTRL_B", "\x02"},
      {MobileSpecialKey::arrowUp, "ARROW_UP", "\x1b[A"},
      {MobileSpecialKey::arrowDown, "ARROW_DOWN", "\x1b[B"},
      {MobileSpecialKey::arrowLeft, "ARROW_LEFT", "\x1b[D"},
      {MobileSpecialKey::arrowRight, "ARROW_RIGHT", "\x1b[C"},
      {MobileSpecialKey::home, "HOME", "\x1b[H"},
      {MobileSpecialKey::end, "END", "\x1b[F"},
  };
  const auto all = allCases<MobileSpecialKey>();
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(all[i], c.key) << i;
    EXPECT_EQ(rawValue(c.key), c.raw);
    EXPECT_EQ(enumFromRawValue<MobileSpecialKey>(c.raw), c.key);
    EXPECT_EQ(hexEncode(asBytes(terminalByteSequence(c.key))), hexEncode(asBytes(c.bytes)))
        << c.raw;
  }
  for (const char* text : {"ctrl_c", "Esc", "ESCAPE", "CTRL-C", "LEFT", ""}) {
    EXPECT_FALSE(enumFromRawValue<MobileSpecialKey>(text)) << text;
  }
}

// The wire text of `value`, after checking that it reads back to `value`.
template <class T>
std::string roundTrippedText(const T& value) {
  std::string text = encodeJsonText(value, kWire);
  EXPECT_EQ(decodeWire<T>(text), value) << text;
  return text;
}

TEST(TerminalRecords, RoundTripAndExactKeys) {
  struct Case {
    std::string encoded;
    const char* expected;
  } cases[] = {
      {roundTrippedText(TerminalInputCommand{"work", "ls -la", MobileSpecialKey::ctrlC, "/tmp"}),
       R"({"rawText":"ls -la","specialKey":"CTRL_C","tmuxSessionName":"work",)"
       R"("workingDirectory":"/tmp"})"},
      {roundTrippedText(TerminalInputCommand{"work", {}, {}, {}}), R"({"tmuxSessionName":"work"})"},
      {roundTrippedText(TerminalResizeCommand{"work", 120, 40}),
       R"({"columns":120,"rows":40,"tmuxSessionName":"work"})"},
      {roundTrippedText(TerminalOutputEvent{"work", "total 0\n", false, sampleDate()}),
       R"({"isGatedNotice":false,"text":"total 0\n","timestamp":1765862201250,)"
       R"("tmuxSessionName":"work"})"},
      {roundTrippedText(
           TmuxSessionControlCommand{TmuxActionType::attachOrCreate, "proj", "/src/proj"}),
       R"({"action":"ATTACH_OR_CREATE","projectPath":"/src/proj","sessionName":"proj"})"},
      {roundTrippedText(TmuxSessionControlCommand{TmuxActionType::captureSnapshot, "proj", {}}),
       R"({"action":"CAPTURE_SNAPSHOT","sessionName":"proj"})"},
      {roundTrippedText(TmuxSessionControlCommand{TmuxActionType::listOrEnsure, "proj", {}}),
       R"({"action":"LIST_OR_ENSURE","sessionName":"proj"})"},
      {roundTrippedText(TerminalStreamFrame{"work", "aGk=", 80, 24, true, "bye"}),
       R"({"columns":80,"dataBase64":"aGk=","ended":true,"notice":"bye","rows":24,)"
       R"("tmuxSessionName":"work"})"},
      {roundTrippedText(TerminalStreamFrame{"work", {}, {}, {}, {}, {}}),
       R"({"tmuxSessionName":"work"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected);
}

TEST(TerminalRecords, EveryRequiredMemberIsRequired) {
  expectEveryEncodedKeyRequired(TerminalInputCommand{"work", {}, {}, {}}, kWire);
  expectEveryEncodedKeyRequired(TerminalResizeCommand{"work", 80, 24}, kWire);
  expectEveryEncodedKeyRequired(TerminalOutputEvent{"work", "", true, sampleDate()}, kWire);
  expectEveryEncodedKeyRequired(TmuxSessionControlCommand{TmuxActionType::listOrEnsure, "w", {}},
                                kWire);
  expectEveryEncodedKeyRequired(TerminalStreamFrame{"work", {}, {}, {}, {}, {}}, kWire);
}

TEST(TerminalRecords, RefusesWhatDoesNotFit) {
  struct Case {
    std::string json;
    const char* why;
  };
  const std::string frame = R"({"tmuxSessionName":"w",)";
  const std::string resize = R"({"tmuxSessionName":"w","rows":24,)";
  const std::string input = R"({"tmuxSessionName":"w",)";
  const std::string control = R"({"sessionName":"w",)";
  Case frameCases[] = {
      {frame + R"("columns":80.5})", "fractional columns"},
      {frame + R"("rows":"24"})", "rows as text"},
      {frame + R"("columns":9223372036854775808})", "columns over 64 bits"},
      {frame + R"("dataBase64":42})", "data as number"},
      {frame + R"("ended":1})", "ended as number"},
      {R"({"tmuxSessionName":["w"]})", "name as array"},
  };
  for (const auto& c : frameCases) {
    EXPECT_THROW(decodeWire<TerminalStreamFrame>(c.json), DecodingError) << c.why;
  }
  Case resizeCases[] = {
      {resize + R"("columns":80.5})", "fractional columns"},
      {resize + R"("columns":true})", "columns as boolean"},
      {resize + R"("columns":-10000000000000000000})", "columns under 64 bits"},
      {R"({"tmuxSessionName":"w","columns":80})", "no rows"},
  };
  for (const auto& c : resizeCases) {
    EXPECT_THROW(decodeWire<TerminalResizeCommand>(c.json), DecodingError) << c.why;
  }
  for (const char* key : {R"("ctrl_c")", R"("Ctrl_C")", R"("CTRL_X")", R"(3)"}) {
    EXPECT_THROW(decodeWire<TerminalInputCommand>(input + R"("specialKey":)" + key + "}"),
                 DecodingError)
        << key;
  }
  for (const char* action : {R"("LIST")", R"("list_or_ensure")", R"("")", R"(0)"}) {
    EXPECT_THROW(decodeWire<TmuxSessionControlCommand>(control + R"("action":)" + action + "}"),
                 DecodingError)
        << action;
  }
  EXPECT_THROW(decodeWire<TerminalOutputEvent>(
                   R"({"tmuxSessionName":"w","text":"x","isGatedNotice":"false","timestamp":0})"),
               DecodingError);
}

TEST(TerminalRecords, LenientWhereTheFormAllows) {
  // Whole numbers written with a fraction part, null optionals and unknown keys.
  auto frame = decodeWire<TerminalStreamFrame>(
      R"({"tmuxSessionName":"w","columns":80.0,"rows":null,"notice":null,"extra":{"a":1}})");
  EXPECT_EQ(frame, (TerminalStreamFrame{"w", {}, 80, {}, {}, {}}));
  auto input = decodeWire<TerminalInputCommand>(R"({"tmuxSessionName":"w","specialKey":"CTRL_C"})");
  EXPECT_EQ(input.specialKey, MobileSpecialKey::ctrlC);
  EXPECT_FALSE(input.rawText);
}

TEST(TerminalStreamFrame, MakeLeavesEmptyDataOutAndDataReadsItBack) {
  const Bytes bytes{0x1b, '[', 'A', 0x00, 0xff};
  struct Case {
    TerminalStreamFrame frame;
    std::optional<std::string> dataBase64;
  } cases[] = {
      {TerminalStreamFrame::make("w", std::nullopt, 80, 24, std::nullopt, std::nullopt),
       std::nullopt},
      {TerminalStreamFrame::make("w", Bytes{}, 80, 24, std::nullopt, std::nullopt), std::nullopt},
      {TerminalStreamFrame::make("w", bytes, 80, 24, std::nullopt, std::nullopt), "G1tBAP8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.dataBase64, c.dataBase64);
    EXPECT_EQ(c.frame.columns, 80);
    EXPECT_EQ(c.frame.rows, 24);
    EXPECT_EQ(c.frame.data().has_value(), c.dataBase64.has_value());
  }
  EXPECT_EQ(cases[0].frame, cases[1].frame);
  EXPECT_EQ(encodedKeys(cases[1].frame, kWire),
            (std::vector<std::string>{"columns", "rows", "tmuxSessionName"}));
  EXPECT_EQ(cases[2].frame.data(), bytes);

  auto closing = TerminalStreamFrame::make("w", std::nullopt, std::nullopt, std::nullopt, true,
                                           "Terminal access is off.");
  EXPECT_EQ(closing, (TerminalStreamFrame{"w", {}, {}, {}, true, "Terminal access is off."}));
}

TEST(TerminalStreamFrame, InvalidBase64DecodesButGivesNoData) {
  for (const char* data : {"aGk", "aGk=\n", "a Gk=", "aGk*", "====", "aG=k"}) {
    Json json = {{"tmuxSessionName", "w"}, {"dataBase64", data}};
    auto frame = decodeJson<TerminalStreamFrame>(json, kWire);
    EXPECT_EQ(frame.dataBase64, data);
    EXPECT_FALSE(frame.data()) << data;
  }
  // An empty text from a peer is valid base64 of nothing.
  EXPECT_EQ((TerminalStreamFrame{"w", "", {}, {}, {}, {}}.data()), Bytes{});
}

}  // namespace
}  // namespace quillane
