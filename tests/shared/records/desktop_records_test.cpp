#include "shared/records/desktop_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "shared/records/record_json_checks.h"

namespace quillane {
namespace {

using checks::expectEachEditRefused;
using checks::expectEveryKeyRequired;
using checks::expectWireRoundTrip;
using checks::wireKeys;
using Keys = std::set<std::string>;

const Date kWhen = checks::kWireDate;

DesktopInputEventCommand clickEvent() {
  return {7, DesktopPointerAction::leftClick, 0.25, 0.75, 0, -3.5, 36, "hi", {"cmd", "shift"}};
}

DesktopStreamFrame fullFrame() {
  return {"stream-1",
          4294967295u,
          1920,
          1080,
          1512,
          982,
          std::numeric_limits<std::uint64_t>::max(),
          true,
          std::numeric_limits<std::int64_t>::min(),
          std::vector<std::string>{"Z2g=", "aGk="},
          "AAAAAQ==",
          4000000,
          false,
          "Input is off.",
          DesktopStreamQualityPreset::highClarity,
          1280,
          41,
          true,
          std::vector{clickEvent()},
          LiveVideoSourceKind::camera};
}

MacDisplayDescriptor mainDisplay() { return {1, "Built-in Display", 1512, 982, 2.0, true}; }

DesktopFramePacket snapshot() {
  return {3,      1,  1512, 982, 1209, 786, "jpeg-sck", DesktopStreamQualityPreset::cellularSaver,
          "/9j/", 12, kWhen};
}

TEST(DesktopStreamQualityPreset, ValueTableAndCaseOrder) {
  using P = DesktopStreamQualityPreset;
  struct Row {
    P preset;
    std::string_view raw;
    DesktopStreamQualityValues values;
  } rows[] = {
      {P::cellularSaver,
       "CELLULAR_SAVER",
       {"Cellular Saver (Low BW)", 0.42, 0.48, 6, 15, 1200000, 1280}},
      {P::balancedWifi, "BALANCED_WIFI", {"Balanced Wi-Fi", 0.62, 0.68, 12, 30, 4000000, 1920}},
      {P::highClarity, "HIGH_CLARITY", {"High Clarity (Code)", 0.8, 0.82, 15, 30, 8000000, 2560}},
      {P::nativeRetina, "NATIVE_RETINA", {"Native Retina", 1.0, 0.9, 10, 30, 14000000, 3456}},
  };
  const auto all = allCases<P>();
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(all[i], row.preset);
    EXPECT_EQ(rawValue(row.preset), row.raw);
    EXPECT_EQ(displayTitle(row.preset), row.values.displayTitle);
    EXPECT_EQ(defaultScaleFactor(row.preset), row.values.defaultScaleFactor);
    EXPECT_EQ(defaultJpegQuality(row.preset), row.values.defaultJpegQuality);
    EXPECT_EQ(targetFPS(row.preset), row.values.targetFPS);
    EXPECT_EQ(videoFPS(row.preset), row.values.videoFPS);
    EXPECT_EQ(videoBitrate(row.preset), row.values.videoBitrate);
    EXPECT_EQ(videoMaxWidth(row.preset), row.values.videoMaxWidth);
  }
}

TEST(DesktopRecordEnums, RawValuesAreExact) {
  EXPECT_EQ(enumFromRawValue<DesktopStreamQualityPreset>("BALANCED_WIFI"),
            DesktopStreamQualityPreset::balancedWifi);
  EXPECT_FALSE(enumFromRawValue<DesktopStreamQualityPreset>("balanced_wifi"));
  EXPECT_EQ(enumFromRawValue<LiveVideoSourceKind>("camera"), LiveVideoSourceKind::camera);
  EXPECT_FALSE(enumFromRawValue<LiveVideoSourceKind>("Camera"));

  const std::string_view pointerRaw[] = {"move",       "left_click", "right_click", "double_click",
                                         "mouse_down", "drag",       "mouse_up",    "scroll"};
  const auto pointerCases = allCases<DesktopPointerAction>();
  ASSERT_EQ(pointerCases.size(), std::size(pointerRaw));
  for (std::size_t i = 0; i < pointerCases.size(); ++i) {
    EXPECT_EQ(rawValue(pointerCases[i]), pointerRaw[i]);
  }
}

TEST(DesktopRecords, RoundTrip) {
  expectWireRoundTrip(fullFrame());
  expectWireRoundTrip(DesktopStreamFrame{.streamId = "only"});
  expectWireRoundTrip(clickEvent());
  expectWireRoundTrip(DesktopInputEventCommand{.normalizedX = 1, .normalizedY = 0.5});
  expectWireRoundTrip(mainDisplay());
  expectWireRoundTrip(
      DesktopFrameRequestCommand{3, DesktopStreamQualityPreset::nativeRetina, 0.5, 0.7});
  expectWireRoundTrip(snapshot());
  expectWireRoundTrip(DesktopInputAckEvent{true, "left_click (10, 20)", kWhen});
  expectWireRoundTrip(MacPermissionPromptCommand{true, false});
}

TEST(DesktopRecords, ExactKeys) {
  EXPECT_EQ(wireKeys(fullFrame()), (Keys{"streamId",
                                         "displayID",
                                         "width",
                                         "height",
                                         "sourceWidthPoints",
                                         "sourceHeightPoints",
                                         "frameSequence",
                                         "isKeyframe",
                                         "presentationMillis",
                                         "parameterSetsBase64",
                                         "sampleBase64",
                                         "bitrate",
                                         "ended",
                                         "notice",
                                         "qualityPreset",
                                         "maxPixelWidth",
                                         "ackSequence",
                                         "requestKeyframe",
                                         "input",
                                         "videoSource"}));
  EXPECT_EQ(wireKeys(clickEvent()),
            (Keys{"displayID", "pointerAction", "normalizedX", "normalizedY", "scrollDeltaX",
                  "scrollDeltaY", "keyCode", "textInput", "modifiers"}));
  EXPECT_EQ(wireKeys(mainDisplay()),
            (Keys{"displayID", "name", "widthPoints", "heightPoints", "pixelScale", "isMain"}));
  EXPECT_EQ(wireKeys(DesktopFrameRequestCommand{1, {}, 0.5, 0.6}),
            (Keys{"displayID", "qualityPreset", "customScaleFactor", "customJpegQuality"}));
  EXPECT_EQ(wireKeys(snapshot()),
            (Keys{"frameSequence", "displayID", "sourceWidthPoints", "sourceHeightPoints",
                  "encodedWidthPixels", "encodedHeightPixels", "codec", "qualityPreset",
                  "imageDataBase64", "captureLatencyMs", "timestamp"}));
  EXPECT_EQ(wireKeys(DesktopInputAckEvent{}), (Keys{"applied", "actionSummary", "timestamp"}));
  EXPECT_EQ(wireKeys(MacPermissionPromptCommand{}),
            (Keys{"requestScreenRecording", "requestAccessibility"}));
}

TEST(DesktopRecords, ExactText) {
  EXPECT_EQ(encodeJsonText(DesktopStreamFrame{.streamId = "s"}, DateForm::wireMillis),
            R"({"streamId":"s"})");
  EXPECT_EQ(encodeJsonText(DesktopInputEventCommand{.normalizedX = 0.5}, DateForm::wireMillis),
            R"({"modifiers":[],"normalizedX":0.5,"normalizedY":0,"scrollDeltaX":0,)"
            R"("scrollDeltaY":0})");
  EXPECT_EQ(encodeJsonText(snapshot(), DateForm::wireMillis),
            R"({"captureLatencyMs":12,"codec":"jpeg-sck","displayID":1,"encodedHeightPixels":786,)"
            R"("encodedWidthPixels":1209,"frameSequence":3,"imageDataBase64":"/9j/",)"
            R"("qualityPreset":"CELLULAR_SAVER","sourceHeightPoints":982,)"
            R"("sourceWidthPoints":1512,"timestamp":1765862201250})");
  EXPECT_EQ(encodeJsonText(
                DesktopStreamFrame{.streamId = "s", .videoSource = LiveVideoSourceKind::screen},
                DateForm::wireMillis),
            R"({"streamId":"s","videoSource":"screen"})");
}

TEST(DesktopRecords, DisplayIdentityIsItsDisplayId) {
  EXPECT_EQ(mainDisplay().id(), 1u);
  EXPECT_FALSE(encodeJson(mainDisplay(), DateForm::wireMillis).contains("id"));
}

TEST(DesktopRecords, SparseJsonDecodesWithOptionalsAbsent) {
  const auto frame = decodeJsonText<DesktopStreamFrame>(
      R"({"streamId":"s","displayID":null,"unknown":{"x":1}})", DateForm::wireMillis);
  EXPECT_EQ(frame, DesktopStreamFrame{.streamId = "s"});

  const auto request = decodeJsonText<DesktopFrameRequestCommand>(
      R"({"qualityPreset":"HIGH_CLARITY"})", DateForm::wireMillis);
  EXPECT_EQ(request,
            (DesktopFrameRequestCommand{std::nullopt, DesktopStreamQualityPreset::highClarity,
                                        std::nullopt, std::nullopt}));

  const auto event = decodeJsonText<DesktopInputEventCommand>(
      R"({"normalizedX":0,"normalizedY":1,"scrollDeltaX":2,"scrollDeltaY":3,"modifiers":[]})",
      DateForm::wireMillis);
  EXPECT_FALSE(event.displayID || event.pointerAction || event.keyCode || event.textInput);
}

TEST(DesktopStreamFrameMake, ConvertsBytesAndDropsEmptyContent) {
  const Bytes sps{0x67, 0x42}, pps{0x68};
  const auto frame = DesktopStreamFrame::make(
      "s", 2, 640, 480, 1512, 982, 1, true, 33, std::vector<Bytes>{sps, pps}, Bytes{0, 0, 0, 1},
      900000, std::nullopt, std::nullopt, DesktopStreamQualityPreset::balancedWifi, std::nullopt,
      std::nullopt, std::nullopt, std::vector{clickEvent()}, LiveVideoSourceKind::screen);
  EXPECT_EQ(frame.parameterSetsBase64, (std::vector<std::string>{"Z0I=", "aA=="}));
  EXPECT_EQ(frame.sampleBase64, "AAAAAQ==");
  EXPECT_EQ(frame.parameterSets(), (std::vector<Bytes>{sps, pps}));
  EXPECT_EQ(frame.sample(), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(frame.input, std::vector{clickEvent()});
  EXPECT_EQ(frame.displayID, 2u);
  EXPECT_EQ(frame.presentationMillis, 33);

  const auto empty = DesktopStreamFrame::make(
      "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt, std::vector<Bytes>{}, Bytes{}, std::nullopt, true, "Ended.",
      std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::vector<DesktopInputEventCommand>{}, std::nullopt);
  EXPECT_EQ(encodeJsonText(empty, DateForm::wireMillis),
            R"({"ended":true,"notice":"Ended.","parameterSetsBase64":[],"streamId":"s"})");
  EXPECT_EQ(empty.parameterSets(), std::vector<Bytes>{});
  EXPECT_FALSE(empty.sample());

  const auto none = DesktopStreamFrame::make(
      "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt);
  EXPECT_EQ(none, DesktopStreamFrame{.streamId = "s"});
  EXPECT_FALSE(none.parameterSets());
}

TEST(DesktopStreamFrameBytes, InvalidBase64IsLeftOutNotThrown) {
  const auto frame = decodeJsonText<DesktopStreamFrame>(
      R"({"streamId":"s","parameterSetsBase64":["Z0I=","Z0I=\n","aA=="],"sampleBase64":"AA A"})",
      DateForm::wireMillis);
  EXPECT_EQ(frame.parameterSets(), (std::vector<Bytes>{{0x67, 0x42}, {0x68}}));
  EXPECT_FALSE(frame.sample());
}

TEST(DesktopRecords, RefusesMalformedMembers) {
  const Json frame = encodeJson(fullFrame(), DateForm::wireMillis);
  expectEachEditRefused<DesktopStreamFrame>(frame, {
                                                       {"/streamId", std::nullopt},
                                                       {"/streamId", nullptr},
                                                       {"/streamId", 5},
                                                       {"/displayID", -1},
                                                       {"/displayID", 4294967296LL},
                                                       {"/displayID", 1.5},
                                                       {"/frameSequence", -1},
                                                       {"/presentationMillis", 1.5},
                                                       {"/width", "1920"},
                                                       {"/isKeyframe", 1},
                                                       {"/parameterSetsBase64", "Z2g="},
                                                       {"/parameterSetsBase64/0", 1},
                                                       {"/qualityPreset", "balanced_wifi"},
                                                       {"/videoSource", "Screen"},
                                                       {"/input", Json::object()},
                                                       {"/input/0/modifiers", std::nullopt},
                                                       {"/input/0/pointerAction", "click"},
                                                       {"/input/0/keyCode", 65536},
                                                   });

  const Json event = encodeJson(clickEvent(), DateForm::wireMillis);
  expectEachEditRefused<DesktopInputEventCommand>(event,
                                                  {
                                                      {"/modifiers", std::nullopt},
                                                      {"/scrollDeltaX", std::nullopt},
                                                      {"/normalizedX", "0.5"},
                                                      {"/keyCode", -1},
                                                      {"/modifiers", Json::array({"cmd", 1})},
                                                  });

  expectEachEditRefused<DesktopFrameRequestCommand>(Json{{"qualityPreset", "HIGH_CLARITY"}},
                                                    {{"/qualityPreset", std::nullopt},
                                                     {"/qualityPreset", "High_Clarity"},
                                                     {"/customScaleFactor", "0.5"},
                                                     {"/displayID", -1}});

  expectEachEditRefused<DesktopFramePacket>(encodeJson(snapshot(), DateForm::wireMillis),
                                            {{"/captureLatencyMs", 1.5},
                                             {"/timestamp", "2025-12-16T05:16:41Z"},
                                             {"/qualityPreset", "cellular_saver"}});
  expectEachEditRefused<MacDisplayDescriptor>(encodeJson(mainDisplay(), DateForm::wireMillis),
                                              {{"/pixelScale", "2"}, {"/isMain", "true"}});
}

TEST(DesktopRecords, DisplayIdBoundsAreThoseOfUnsigned32Bits) {
  Json display = encodeJson(mainDisplay(), DateForm::wireMillis);
  display["displayID"] = 4294967295LL;
  EXPECT_EQ(decodeJson<MacDisplayDescriptor>(display, DateForm::wireMillis).displayID, 4294967295u);
}

TEST(DesktopRecords, EveryMemberOfTheAllRequiredRecordsIsRequired) {
  expectEveryKeyRequired(mainDisplay());
  expectEveryKeyRequired(snapshot());
  expectEveryKeyRequired(DesktopInputAckEvent{true, "move (1, 2)", kWhen});
  expectEveryKeyRequired(MacPermissionPromptCommand{true, true});
  expectEveryKeyRequired(DesktopInputEventCommand{});
}

}  // namespace
}  // namespace quillane
