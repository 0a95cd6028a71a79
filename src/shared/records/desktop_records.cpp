#include "shared/records/desktop_records.h"

#include "shared/text/large_buffer_pool.h"

namespace quillane {

void DesktopInputEventCommand::encodeMembers(JsonObjectWriter& out) const {
  out.optional("displayID", displayID);
  out.optional("pointerAction", pointerAction);
  out.required("normalizedX", normalizedX);
  out.required("normalizedY", normalizedY);
  out.required("scrollDeltaX", scrollDeltaX);
  out.required("scrollDeltaY", scrollDeltaY);
  out.optional("keyCode", keyCode);
  out.optional("textInput", textInput);
  out.required("modifiers", modifiers);
}

DesktopInputEventCommand DesktopInputEventCommand::decodeMembers(const JsonObjectReader& in) {
  return {
      in.optional<std::uint32_t>("displayID"),
      in.optional<DesktopPointerAction>("pointerAction"),
      in.required<double>("normalizedX"),
      in.required<double>("normalizedY"),
      in.required<double>("scrollDeltaX"),
      in.required<double>("scrollDeltaY"),
      in.optional<std::uint16_t>("keyCode"),
      in.optional<std::string>("textInput"),
      in.required<std::vector<std::string>>("modifiers"),
  };
}

DesktopStreamFrame DesktopStreamFrame::make(
    std::string streamId, std::optional<std::uint32_t> displayID, std::optional<std::int64_t> width,
    std::optional<std::int64_t> height, std::optional<std::int64_t> sourceWidthPoints,
    std::optional<std::int64_t> sourceHeightPoints, std::optional<std::uint64_t> frameSequence,
    std::optional<bool> isKeyframe, std::optional<std::int64_t> presentationMillis,
    const std::optional<std::vector<Bytes>>& parameterSets, const std::optional<Bytes>& sample,
    std::optional<std::int64_t> bitrate, std::optional<bool> ended,
    std::optional<std::string> notice, std::optional<DesktopStreamQualityPreset> qualityPreset,
    std::optional<std::int64_t> maxPixelWidth, std::optional<std::uint64_t> ackSequence,
    std::optional<bool> requestKeyframe, std::optional<std::vector<DesktopInputEventCommand>> input,
    std::optional<LiveVideoSourceKind> videoSource) {
  std::optional<std::vector<std::string>> parameterSetsBase64;
  if (parameterSets) {
    parameterSetsBase64.emplace();
    parameterSetsBase64->reserve(parameterSets->size());
    for (const auto& set : *parameterSets) parameterSetsBase64->push_back(base64Encode(set));
  }
  std::optional<std::string> sampleBase64;
  if (sample && !sample->empty()) {
    // A large buffer: whoever is done with the frame may give it back to the pool.
    sampleBase64 = sharedLargeTextPool().take(4 * ((sample->size() + 2) / 3));
    base64EncodeTo(*sample, *sampleBase64);
  }
  if (input && input->empty()) input.reset();

  return {
      std::move(streamId),
      displayID,
      width,
      height,
      sourceWidthPoints,
      sourceHeightPoints,
      frameSequence,
      isKeyframe,
      presentationMillis,
      std::move(parameterSetsBase64),
      std::move(sampleBase64),
      bitrate,
      ended,
      std::move(notice),
      qualityPreset,
      maxPixelWidth,
      ackSequence,
      requestKeyframe,
      std::move(input),
      videoSource,
  };
}

std::optional<Bytes> DesktopStreamFrame::sample() const {
  if (!sampleBase64) return std::nullopt;
  return base64Decode(*sampleBase64);
}

std::optional<std::vector<Bytes>> DesktopStreamFrame::parameterSets() const {
  if (!parameterSetsBase64) return std::nullopt;
  std::vector<Bytes> sets;
  sets.reserve(parameterSetsBase64->size());
  for (const auto& text : *parameterSetsBase64) {
    if (auto set = base64Decode(text)) sets.push_back(std::move(*set));
  }
  return sets;
}

void DesktopStreamFrame::encodeMembers(JsonObjectWriter& out) const {
  out.required("streamId", streamId);
  out.optional("displayID", displayID);
  out.optional("width", width);
  out.optional("height", height);
  out.optional("sourceWidthPoints", sourceWidthPoints);
  out.optional("sourceHeightPoints", sourceHeightPoints);
  out.optional("frameSequence", frameSequence);
  out.optional("isKeyframe", isKeyframe);
  out.optional("presentationMillis", presentationMillis);
  out.optional("parameterSetsBase64", parameterSetsBase64);
  out.optional("sampleBase64", sampleBase64);
  out.optional("bitrate", bitrate);
  out.optional("ended", ended);
  out.optional("notice", notice);
  out.optional("qualityPreset", qualityPreset);
  out.optional("maxPixelWidth", maxPixelWidth);
  out.optional("ackSequence", ackSequence);
  out.optional("requestKeyframe", requestKeyframe);
  out.optional("input", input);
  out.optional("videoSource", videoSource);
}

DesktopStreamFrame DesktopStreamFrame::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("streamId"),
      in.optional<std::uint32_t>("displayID"),
      in.optional<std::int64_t>("width"),
      in.optional<std::int64_t>("height"),
      in.optional<std::int64_t>("sourceWidthPoints"),
      in.optional<std::int64_t>("sourceHeightPoints"),
      in.optional<std::uint64_t>("frameSequence"),
      in.optional<bool>("isKeyframe"),
      in.optional<std::int64_t>("presentationMillis"),
      in.optional<std::vector<std::string>>("parameterSetsBase64"),
      in.optional<std::string>("sampleBase64"),
      in.optional<std::int64_t>("bitrate"),
      in.optional<bool>("ended"),
      in.optional<std::string>("notice"),
      in.optional<DesktopStreamQualityPreset>("qualityPreset"),
      in.optional<std::int64_t>("maxPixelWidth"),
      in.optional<std::uint64_t>("ackSequence"),
      in.optional<bool>("requestKeyframe"),
      in.optional<std::vector<DesktopInputEventCommand>>("input"),
      in.optional<LiveVideoSourceKind>("videoSource"),
  };
}

void MacDisplayDescriptor::encodeMembers(JsonObjectWriter& out) const {
  out.required("displayID", displayID);
  out.required("name", name);
  out.required("widthPoints", widthPoints);
  out.required("heightPoints", heightPoints);
  out.required("pixelScale", pixelScale);
  out.required("isMain", isMain);
}

MacDisplayDescriptor MacDisplayDescriptor::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::uint32_t>("displayID"),  in.required<std::string>("name"),
      in.required<std::int64_t>("widthPoints"), in.required<std::int64_t>("heightPoints"),
      in.required<double>("pixelScale"),        in.required<bool>("isMain"),
  };
}

void DesktopFrameRequestCommand::encodeMembers(JsonObjectWriter& out) const {
  out.optional("displayID", displayID);
  out.required("qualityPreset", qualityPreset);
  out.optional("customScaleFactor", customScaleFactor);
  out.optional("customJpegQuality", customJpegQuality);
}

DesktopFrameRequestCommand DesktopFrameRequestCommand::decodeMembers(const JsonObjectReader& in) {
  return {
      in.optional<std::uint32_t>("displayID"),
      in.required<DesktopStreamQualityPreset>("qualityPreset"),
      in.optional<double>("customScaleFactor"),
      in.optional<double>("customJpegQuality"),
  };
}

void DesktopFramePacket::encodeMembers(JsonObjectWriter& out) const {
  out.required("frameSequence", frameSequence);
  out.required("displayID", displayID);
  out.required("sourceWidthPoints", sourceWidthPoints);
  out.required("sourceHeightPoints", sourceHeightPoints);
  out.required("encodedWidthPixels", encodedWidthPixels);
  out.required("encodedHeightPixels", encodedHeightPixels);
  out.required("codec", codec);
  out.required("qualityPreset", qualityPreset);
  out.required("imageDataBase64", imageDataBase64);
  out.required("captureLatencyMs", captureLatencyMs);
  out.required("timestamp", timestamp);
}

DesktopFramePacket DesktopFramePacket::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::uint64_t>("frameSequence"),
      in.required<std::uint32_t>("displayID"),
      in.required<std::int64_t>("sourceWidthPoints"),
      in.required<std::int64_t>("sourceHeightPoints"),
      in.required<std::int64_t>("encodedWidthPixels"),
      in.required<std::int64_t>("encodedHeightPixels"),
      in.required<std::string>("codec"),
      in.required<DesktopStreamQualityPreset>("qualityPreset"),
      in.required<std::string>("imageDataBase64"),
      in.required<std::int64_t>("captureLatencyMs"),
      in.required<Date>("timestamp"),
  };
}

void DesktopInputAckEvent::encodeMembers(JsonObjectWriter& out) const {
  out.required("applied", applied);
  out.required("actionSummary", actionSummary);
  out.required("timestamp", timestamp);
}

DesktopInputAckEvent DesktopInputAckEvent::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<bool>("applied"),
      in.required<std::string>("actionSummary"),
      in.required<Date>("timestamp"),
  };
}

void MacPermissionPromptCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("requestScreenRecording", requestScreenRecording);
  out.required("requestAccessibility", requestAccessibility);
}

MacPermissionPromptCommand MacPermissionPromptCommand::decodeMembers(const JsonObjectReader& in) {
  return {in.required<bool>("requestScreenRecording"), in.required<bool>("requestAccessibility")};
}

}  // namespace quillane
