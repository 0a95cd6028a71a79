#include "core/coordinator/live_stream_hubs.h"

namespace quillane {

void LiveStreamHubs::closeStreamsOfSessions(const std::vector<std::string>& sessionIds,
                                            std::string_view reason) const {
  if (sessionIds.empty()) return;
  const std::string text(reason);
  terminal->closeLiveTerminalStreams(sessionIds, text);
  desktop->closeLiveDesktopStreams(sessionIds, text);
  audio->closeLiveAudioStreams(sessionIds, text);
}

void LiveStreamHubs::closeAllStreams(std::string_view reason) const {
  const std::string text(reason);
  desktop->closeAllLiveDesktopStreams(text);
  audio->closeAllLiveAudioStreams(text);
  terminal->closeAllLiveTerminalStreams(text);
}

}  // namespace quillane
