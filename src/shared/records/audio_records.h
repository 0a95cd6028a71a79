#pragma once

// Live two-way audio frames and the phone's volume control of the host.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/json/enum_traits.h"
#include "shared/json/json_coding.h"
#include "shared/text/bytes.h"

namespace quillane {

// The single frame type of an audio stream, in both directions: the open request and its
// answer, audio data, and the closing or refusing frame.
struct AudioStreamFrame {
  // Every `dataBase64` holds mu-law bytes, one per mono sample at this rate. Neither constant
  // travels on the wire; both peers assume them.
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::string_view codec = "mulaw";

  // Chosen by the phone on open and repeated in every frame of the stream.
  std::string streamId;
  // Open request: the phone wants to hear the host's microphone / will send its own to be played
  // on the host's speakers. The host repeats both in its answer and in a refusal.
  std::optional<bool> listen;
  std::optional<bool> talk;
  // The sender's running number of its audio frames.
  std::optional<std::uint64_t> sequence;
  // Base64 of the mu-law bytes.
  std::optional<std::string> dataBase64;
  // Set in a frame that closes or refuses the stream; such a frame carries no audio.
  std::optional<bool> ended;
  // Why the stream was refused or ended, for the owner.
  std::optional<std::string> notice;

  // Builds a frame from raw mu-law bytes; absent or empty audio leaves `dataBase64` absent.
  static AudioStreamFrame make(std::string streamId, std::optional<bool> listen,
                               std::optional<bool> talk, std::optional<std::uint64_t> sequence,
                               std::optional<ByteView> audio, std::optional<bool> ended,
                               std::optional<std::string> notice);

  // The bytes of `dataBase64`; absent when it is absent or not valid base64.
  std::optional<Bytes> audio() const;

  bool operator==(const AudioStreamFrame&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static AudioStreamFrame decodeMembers(const JsonObjectReader& in);
};

// The volume operation asked for. Step size and clamping belong to the volume controller.
enum class MacVolumeAction {
  get,         // only report the current status
  up,          // one step louder; also unmutes
  down,        // one step quieter
  toggleMute,  // mute an unmuted output, unmute a muted one
  set,         // set the level to the command's `level`
};

template <>
struct EnumTraits<MacVolumeAction> {
  static constexpr std::string_view name = "MacVolumeAction";
  static constexpr std::array cases{
      std::pair{MacVolumeAction::get, std::string_view("GET")},
      std::pair{MacVolumeAction::up, std::string_view("UP")},
      std::pair{MacVolumeAction::down, std::string_view("DOWN")},
      std::pair{MacVolumeAction::toggleMute, std::string_view("TOGGLE_MUTE")},
      std::pair{MacVolumeAction::set, std::string_view("SET")},
  };
};

struct MacVolumeCommand {
  MacVolumeAction action{};
  // The wanted level in percent for SET; other actions ignore it.
  std::optional<std::int64_t> level;

  bool operator==(const MacVolumeCommand&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacVolumeCommand decodeMembers(const JsonObjectReader& in);
};

// The state of the default sound output, the answer to every volume command. An unreadable
// output is level 0, not muted, not adjustable, no name. Equality is member-wise, so an absent
// name and an empty one differ: callers compare the status before and after a command to tell
// an applied change from none.
struct MacVolumeStatus {
  std::int64_t level = 0;
  bool muted = false;
  bool adjustable = false;
  std::optional<std::string> outputName;

  bool operator==(const MacVolumeStatus&) const = default;

  void encodeMembers(JsonObjectWriter& out) const;
  static MacVolumeStatus decodeMembers(const JsonObjectReader& in);
};

}  // namespace quillane
