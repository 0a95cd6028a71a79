#pragma once
// Test doubles of the three live-stream hubs: each records every call the coordinator makes,
// and an open answers with the frame the test sets.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/services/live_audio_hub.h"
#include "core/services/live_desktop_hub.h"
#include "core/services/live_terminal_hub.h"

namespace quillane {

// One close request as a hub received it: which sessions (or the one session and stream or
// terminal name) and why.
struct FakeHubClose {
  std::vector<std::string> sessionIds;
  std::string streamName;  // stream id or terminal name; empty for whole-session closes
  std::string reason;

  bool operator==(const FakeHubClose&) const = default;
};

// The close requests one fake hub received, in order.
class FakeHubCloseLog {
 public:
  void add(FakeHubClose close) {
    std::lock_guard guard(lock_);
    closes_.push_back(std::move(close));
  }
  std::vector<FakeHubClose> closes() const {
    std::lock_guard guard(lock_);
    return closes_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<FakeHubClose> closes_;
};

class FakeLiveTerminalHub : public LiveTerminalHub {
 public:
  RemoteApplicationPayload openLiveTerminalStream(const TerminalStreamFrame& frame,
                                                  const std::shared_ptr<E2EESessionContext>&,
                                                  const std::string&, const std::string&,
                                                  bool) override {
    RemoteApplicationPayload reply{.type = ApplicationPayloadType::terminalStreamOpen};
    reply.terminalStream = frame;
    return reply;
  }
  void handleLiveTerminalInput(const TerminalStreamFrame&, const std::string&, const std::string&,
                               bool) override {}
  void closeLiveTerminalStream(const std::string& sessionId, const std::string& tmuxSessionName,
                               const std::string& reason) override {
    log_.add({{sessionId}, tmuxSessionName, reason});
  }
  void closeLiveTerminalStreams(const std::vector<std::string>& ids,
                                const std::string& reason) override {
    log_.add({ids, "", reason});
  }
  void closeAllLiveTerminalStreams(const std::string& reason) override {
    log_.add({{}, "*", reason});
  }
  std::vector<FakeHubClose> closes() const { return log_.closes(); }

 private:
  FakeHubCloseLog log_;
};

class FakeLiveDesktopHub : public LiveDesktopHub {
 public:
  RemoteApplicationPayload openLiveDesktopStream(const DesktopStreamFrame& frame,
                                                 const std::shared_ptr<E2EESessionContext>&,
                                                 const std::string&, const std::string&,
                                                 const CapabilityAuthorizationPolicy&) override {
    RemoteApplicationPayload reply{.type = ApplicationPayloadType::desktopStreamOpen};
    reply.desktopStream = frame;
    return reply;
  }
  void handleLiveDesktopClientFrame(const DesktopStreamFrame&, const std::string&,
                                    const std::string&, const std::string&,
                                    const CapabilityAuthorizationPolicy&, bool,
                                    const InputTurn&) override {}
  void closeLiveDesktopStream(const std::string& sessionId, const std::string& streamId,
                              const std::string& reason) override {
    log_.add({{sessionId}, streamId, reason});
  }
  void closeLiveDesktopStreams(const std::vector<std::string>& ids,
                               const std::string& reason) override {
    log_.add({ids, "", reason});
  }
  void closeAllLiveDesktopStreams(const std::string& reason) override {
    log_.add({{}, "*", reason});
  }
  void resumeLiveDesktopStreams(const std::vector<std::string>&) override {}
  std::vector<FakeHubClose> closes() const { return log_.closes(); }

 private:
  FakeHubCloseLog log_;
};

class FakeLiveAudioHub : public LiveAudioHub {
 public:
  RemoteApplicationPayload openLiveAudioStream(const AudioStreamFrame& frame,
                                               const std::shared_ptr<E2EESessionContext>&,
                                               const std::string&, const std::string&,
                                               const CapabilityAuthorizationPolicy&) override {
    RemoteApplicationPayload reply{.type = ApplicationPayloadType::audioStreamOpen};
    reply.audioStream = frame;
    return reply;
  }
  void handleLiveAudioClientFrame(const AudioStreamFrame&, const std::string&, const std::string&,
                                  const CapabilityAuthorizationPolicy&) override {}
  void closeLiveAudioStream(const std::string& sessionId, const std::string& streamId,
                            const std::string& reason) override {
    log_.add({{sessionId}, streamId, reason});
  }
  void closeLiveAudioStreams(const std::vector<std::string>& ids,
                             const std::string& reason) override {
    log_.add({ids, "", reason});
  }
  void closeAllLiveAudioStreams(const std::string& reason) override { log_.add({{}, "*", reason}); }
  std::vector<FakeHubClose> closes() const { return log_.closes(); }

 private:
  FakeHubCloseLog log_;
};

}  // namespace quillane
