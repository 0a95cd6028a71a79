#pragma once

// The desktop side of the protocol: live screen and camera stream frames, the quality presets,
// the display list, JPEG snapshots, pointer/keyboard/text input with its acknowledgement and
// the request to show the privacy prompts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"
#include "shared/text/bytes.h"
#include "shared/text/date.h"

namespace quillane {

enum class LiveVideoSourceKind { screen, camera };

template <>
struct EnumTraits<LiveVideoSourceKind> {
  static constexpr std::string_view name = "LiveVideoSourceKind";
  static constexpr std::array cases{
      std::pair{LiveVideoSourceKind::screen, std::string_view("screen")},
      std::pair{LiveVideoSourceKind::camera, std::string_view("camera")},
  };
};

enum class DesktopStreamQualityPreset { cellularSaver, balancedWifi, highClarity, nativeRetina };

template <>
struct EnumTraits<DesktopStreamQualityPreset> {
  static constexpr std::string_view name = "DesktopStreamQualityPreset";
  static constexpr std::array cases{
      std::pair{DesktopStreamQualityPreset::cellularSaver, std::string_view("CELLULAR_SAVER")},
      std::pair{DesktopStreamQualityPreset::balancedWifi, std::string_view("BALANCED_WIFI")},
      std::pair{DesktopStreamQualityPreset::highClarity, std::string_view("HIGH_CLARITY")},
      std::pair{DesktopStreamQualityPreset::nativeRetina, std::string_view("NATIVE_RETINA")},
  };
};

// The fixed tuning of one preset.
struct DesktopStreamQualityValues {
  std::string_view displayTitle{};  // the title the phone shows
  double defaultScaleFactor{};      // fraction of the display's point size for a snapshot
  double defaultJpegQuality{};      // JPEG quality of a snapshot, 0...1
  std::int64_t targetFPS{};         // frame rate of the capture that serves snapshots
  std::int64_t videoFPS{};          // frame rate of a live H.264 stream
  std::int64_t videoBitrate{};      // a live stream's highest target bit rate, bits per second
  std::int64_t videoMaxWidth{};     // the widest picture of a live stream, pixels
};

constexpr DesktopStreamQualityValues qualityPresetValues(DesktopStreamQualityPreset preset) {
  switch (preset) {
    case DesktopStreamQualityPreset::cellularSaver:
      return {"Cellular Saver (Low BW)", 0.42, 0.48, 6, 15, 1200000, 1280};
    case DesktopStreamQualityPreset::balancedWifi:
      return {"Balanced Wi-Fi", 0.62, 0.68, 12, 30, 4000000, 1920};
    case DesktopStreamQualityPreset::highClarity:
      return {"High Clarity (Code)", 0.8, 0.82, 15, 30, 8000000, 2560};
    case DesktopStreamQualityPreset::nativeRetina:
      return {"Native Retina", 1.0, 0.9, 10, 30, 14000000, 3456};
  }
  return {"Balanced Wi-Fi", 0.62, 0.68, 12, 30, 4000000, 1920};
}

constexpr std::string_view displayTitle(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).displayTitle;
}
constexpr double defaultScaleFactor(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).defaultScaleFactor;
}
constexpr double defaultJpegQuality(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).defaultJpegQuality;
}
constexpr std::int64_t targetFPS(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).targetFPS;
}
constexpr std::int64_t videoFPS(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).videoFPS;
}
constexpr std::int64_t videoBitrate(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).videoBitrate;
}
constexpr std::int64_t videoMaxWidth(DesktopStreamQualityPreset preset) {
  return qualityPresetValues(preset).videoMaxWidth;
}

enum class DesktopPointerAction {
  move,
  leftClick,
  rightClick,
  doubleClick,
  mouseDown,
  drag,
  mouseUp,
  scroll,
};

template <>
struct EnumTraits<DesktopPointerAction> {
  static constexpr std::string_view name = "DesktopPointerAction";
  static constexpr std::array cases{
      std::pair{DesktopPointerAction::move, std::string_view("move")},
      std::pair{DesktopPointerAction::leftClick, std::string_view("left_click")},
      std::pair{DesktopPointerAction::rightClick, std::string_view("right_click")},
      std::pair{DesktopPointerAction::doubleClick, std::string_view("double_click")},
      std::pair{DesktopPointerAction::mouseDown, std::string_view("mouse_down")},
      std::pair{DesktopPointerAction::drag, std::string_view("drag")},
      std::pair{DesktopPointerAction::mouseUp, std::string_view("mouse_up")},
      std::pair{DesktopPointerAction::scroll, std::string_view("scroll")},
  };
};

// One input event, sent alone or inside a screen stream's `input` list. A pointer action, a key
// code and text may travel together and are performed in that order. The four position and
// scroll members and `modifiers` are always present, also for keyboard and text events.
struct DesktopInputEventCommand {
  std::optional<std::uint32_t> displayID{};  // absent: the main display
  std::optional<DesktopPointerAction> pointerAction{};
  double normalizedX = 0;   // 0 = left edge, 1 = right edge
  double normalizedY = 0;   // 0 = top edge
  double scrollDeltaX = 0;  // pixels, used by "scroll"
  double scrollDeltaY = 0;
  std::optional<std::uint16_t> keyCode{};  // a virtual key code to press and release
  std::optional<std::string> textInput{};
  // Modifier names held during the pointer action and key press ("cmd", "shift", "alt", ...).
  std::vector<std::string> modifiers{};

  bool operator==(const DesktopInputEventCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static DesktopInputEventCommand decodeMembers(const JsonObjectReader& in);
};

// One frame of a live screen or camera stream, in both directions: the open request and reply,
// video frames, heartbeats and acknowledgements, input, and the close or refusal.
struct DesktopStreamFrame {
  std::string streamId{};
  std::optional<std::uint32_t> displayID{};
  std::optional<std::int64_t> width{};  // pixels of the encoded picture
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> sourceWidthPoints{};  // the captured display, in points
  std::optional<std::int64_t> sourceHeightPoints{};
  std::optional<std::uint64_t> frameSequence{};  // 1 for the first video frame
  std::optional<bool> isKeyframe{};
  std::optional<std::int64_t> presentationMillis{};
  // Every H.264 parameter set of the encoder's format, base64, on keyframes only.
  std::optional<std::vector<std::string>> parameterSetsBase64{};
  // One AVCC sample (length-prefixed NAL units), base64.
  std::optional<std::string> sampleBase64{};
  std::optional<std::int64_t> bitrate{};  // bits per second
  std::optional<bool> ended{};
  std::optional<std::string> notice{};
  std::optional<DesktopStreamQualityPreset> qualityPreset{};
  std::optional<std::int64_t> maxPixelWidth{};
  std::optional<std::uint64_t> ackSequence{};
  std::optional<bool> requestKeyframe{};
  std::optional<std::vector<DesktopInputEventCommand>> input{};
  std::optional<LiveVideoSourceKind> videoSource{};  // absent: screen

  // Builds a frame from byte buffers: each parameter set becomes its base64 text (an empty list
  // stays an empty list); absent or empty sample bytes and an empty input list are left absent.
  static DesktopStreamFrame make(
      std::string streamId, std::optional<std::uint32_t> displayID,
      std::optional<std::int64_t> width, std::optional<std::int64_t> height,
      std::optional<std::int64_t> sourceWidthPoints, std::optional<std::int64_t> sourceHeightPoints,
      std::optional<std::uint64_t> frameSequence, std::optional<bool> isKeyframe,
      std::optional<std::int64_t> presentationMillis,
      const std::optional<std::vector<Bytes>>& parameterSets, const std::optional<Bytes>& sample,
      std::optional<std::int64_t> bitrate, std::optional<bool> ended,
      std::optional<std::string> notice, std::optional<DesktopStreamQualityPreset> qualityPreset,
      std::optional<std::int64_t> maxPixelWidth, std::optional<std::uint64_t> ackSequence,
      std::optional<bool> requestKeyframe,
      std::optional<std::vector<DesktopInputEventCommand>> input,
      std::optional<LiveVideoSourceKind> videoSource);

  // The sample's bytes; absent when `sampleBase64` is absent or not valid base64.
  std::optional<Bytes> sample() const;
  // The decoded parameter sets in order; elements that are not valid base64 are left out.
  // Absent when `parameterSetsBase64` is absent.
  std::optional<std::vector<Bytes>> parameterSets() const;

  bool operator==(const DesktopStreamFrame&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static DesktopStreamFrame decodeMembers(const JsonObjectReader& in);
};

// One display of this computer. Its identity is `displayID`.
struct MacDisplayDescriptor {
  std::uint32_t displayID = 0;
  std::string name{};
  std::int64_t widthPoints = 0;
  std::int64_t heightPoints = 0;
  double pixelScale = 1;  // pixels per point
  bool isMain = false;

  std::uint32_t id() const { return displayID; }

  bool operator==(const MacDisplayDescriptor&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacDisplayDescriptor decodeMembers(const JsonObjectReader& in);
};

// The phone's request for one JPEG snapshot.
struct DesktopFrameRequestCommand {
  std::optional<std::uint32_t> displayID{};  // absent: the main display
  DesktopStreamQualityPreset qualityPreset{};
  std::optional<double> customScaleFactor{};  // replaces the preset's scale factor
  std::optional<double> customJpegQuality{};  // replaces the preset's JPEG quality

  bool operator==(const DesktopFrameRequestCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static DesktopFrameRequestCommand decodeMembers(const JsonObjectReader& in);
};

// One JPEG snapshot.
struct DesktopFramePacket {
  std::uint64_t frameSequence = 0;
  std::uint32_t displayID = 0;
  std::int64_t sourceWidthPoints = 0;
  std::int64_t sourceHeightPoints = 0;
  std::int64_t encodedWidthPixels = 0;
  std::int64_t encodedHeightPixels = 0;
  std::string codec{};
  DesktopStreamQualityPreset qualityPreset{};
  std::string imageDataBase64{};  // the JPEG file bytes
  std::int64_t captureLatencyMs = 0;
  Date timestamp{};

  bool operator==(const DesktopFramePacket&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static DesktopFramePacket decodeMembers(const JsonObjectReader& in);
};

// The answer to one applied input event.
struct DesktopInputAckEvent {
  bool applied = false;
  std::string actionSummary{};
  Date timestamp{};

  bool operator==(const DesktopInputAckEvent&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static DesktopInputAckEvent decodeMembers(const JsonObjectReader& in);
};

// The phone asks for the privacy prompts to be shown.
struct MacPermissionPromptCommand {
  bool requestScreenRecording = false;
  bool requestAccessibility = false;

  bool operator==(const MacPermissionPromptCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacPermissionPromptCommand decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
