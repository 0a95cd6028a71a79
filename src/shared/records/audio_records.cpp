#include "shared/records/audio_records.h"

namespace quillane {

AudioStreamFrame AudioStreamFrame::make(std::string streamId, std::optional<bool> listen,
                                        std::optional<bool> talk,
                                        std::optional<std::uint64_t> sequence,
                                        std::optional<ByteView> audio, std::optional<bool> ended,
                                        std::optional<std::string> notice) {
  std::optional<std::string> dataBase64;
  if (audio && !audio->empty()) dataBase64 = base64Encode(*audio);
  return {std::move(streamId), listen, talk, sequence, std::move(dataBase64), ended,
          std::move(notice)};
}

std::optional<Bytes> AudioStreamFrame::audio() const {
  if (!dataBase64) return std::nullopt;
  return base64Decode(*dataBase64);
}

void AudioStreamFrame::encodeMembers(JsonObjectWriter& out) const {
  out.required("streamId", streamId);
  out.optional("listen", listen);
  out.optional("talk", talk);
  out.optional("sequence", sequence);
  out.optional("dataBase64", dataBase64);
  out.optional("ended", ended);
  out.optional("notice", notice);
}

AudioStreamFrame AudioStreamFrame::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::string>("streamId"),
      in.optional<bool>("listen"),
      in.optional<bool>("talk"),
      in.optional<std::uint64_t>("sequence"),
      in.optional<std::string>("dataBase64"),
      in.optional<bool>("ended"),
      in.optional<std::string>("notice"),
  };
}

void MacVolumeCommand::encodeMembers(JsonObjectWriter& out) const {
  out.required("action", action);
  out.optional("level", level);
}

MacVolumeCommand MacVolumeCommand::decodeMembers(const JsonObjectReader& in) {
  return {in.required<MacVolumeAction>("action"), in.optional<std::int64_t>("level")};
}

void MacVolumeStatus::encodeMembers(JsonObjectWriter& out) const {
  out.required("level", level);
  out.required("muted", muted);
  out.required("adjustable", adjustable);
  out.optional("outputName", outputName);
}

MacVolumeStatus MacVolumeStatus::decodeMembers(const JsonObjectReader& in) {
  return {
      in.required<std::int64_t>("level"),
      in.required<bool>("muted"),
      in.required<bool>("adjustable"),
      in.optional<std::string>("outputName"),
  };
}

}  // namespace quillane
