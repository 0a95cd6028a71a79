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

void LiveStreamHubs::closeStreamThePhoneCloses(const RemoteApplicationPayload& close,
                                               const std::string& sessionId) const {
  const std::string reason = "closed by phone";
  switch (close.type) {
    case ApplicationPayloadType::terminalStreamClose:
      // The hub files terminals under the cleaned name, so a name that differs only in what
      // cleaning removes closes the same terminal.
      if (close.terminalStream) {
        terminal->closeLiveTerminalStream(sessionId, close.terminalStream->tmuxSessionName, reason);
      }
      return;
    case ApplicationPayloadType::desktopStreamClose:
      if (close.desktopStream && !close.desktopStream->streamId.empty()) {
        desktop->closeLiveDesktopStream(sessionId, close.desktopStream->streamId, reason);
      } else {
        desktop->closeLiveDesktopStreams({sessionId}, reason);
      }
      return;
    case ApplicationPayloadType::audioStreamClose:
      if (close.audioStream && !close.audioStream->streamId.empty()) {
        audio->closeLiveAudioStream(sessionId, close.audioStream->streamId, reason);
      } else {
        audio->closeLiveAudioStreams({sessionId}, reason);
      }
      return;
    default:
      return;
  }
}

void LiveStreamHubs::closeAllStreams(std::string_view reason) const {
  const std::string text(reason);
  desktop->closeAllLiveDesktopStreams(text);
  audio->closeAllLiveAudioStreams(text);
  terminal->closeAllLiveTerminalStreams(text);
}

}  // namespace quillane
