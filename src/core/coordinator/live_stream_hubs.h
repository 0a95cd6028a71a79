#pragma once
// The three stream hubs the coordinator dispatches stream frames to, and the closes that reach
// all three at once. A hub left null in what start-up gives the coordinator is replaced by a
// null hub (see null_live_stream_hubs.h), which refuses opens inside their frames; the closes
// below are for hubs where none is null.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_terminal_hub.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

struct LiveStreamHubs {
  std::shared_ptr<LiveTerminalHub> terminal;
  std::shared_ptr<LiveDesktopHub> desktop;
  std::shared_ptr<LiveAudioHub> audio;

  // Closes the terminals, then the video streams, then the audio streams of the sessions with
  // `reason`; an empty list closes nothing.
  void closeStreamsOfSessions(const std::vector<std::string>& sessionIds,
                              std::string_view reason) const;
  // Closes every live stream (at shutdown), in this order: screen and camera video, audio,
  // terminals.
  void closeAllStreams(std::string_view reason) const;
  // Closes what a stream close message of the session names, "closed by phone": the terminal
  // of that name; the video or audio stream of that id, or the session's of that kind when it
  // names none.
  void closeStreamThePhoneCloses(const RemoteApplicationPayload& close,
                                 const std::string& sessionId) const;
};

}  // namespace quillane
