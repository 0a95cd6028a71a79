#pragma once
// The pictures of one PipeWire video node (a screen cast stream), read on a PipeWire thread of
// their own: shared-memory buffers in BGRx, BGRA, RGBx or RGBA, each new one copied into the
// last frame kept, as blue, green, red, unused. Compositors send a frame only when the screen
// changes, so the last one stands for the screen until the next arrives; `sequence` tells a new
// one. Every member may be called from any thread.
//
//   auto stream = PipeWireFrameStream::open({}, nodeId, why);
//   if (!stream || !stream->waitForFirstFrame(2s, why)) return fail(why);
//   stream->withFrame([](const ScreenImage& frame) { ... });
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/screen_capturer.h"

namespace quillane {

class PipeWireFrameStream {
 public:
  // Where the PipeWire daemon is: an already connected socket (owned from here on; the desktop
  // portal hands one out), else a socket path, else the user's default remote.
  struct Remote {
    int fd = -1;
    std::string socketPath;
  };

  // Connects to `remote` and asks for the node's pictures; none (with `why`) when the daemon
  // cannot be reached or refuses.
  static std::unique_ptr<PipeWireFrameStream> open(Remote remote, std::uint32_t nodeId,
                                                   std::string& why);
  ~PipeWireFrameStream();
  PipeWireFrameStream(const PipeWireFrameStream&) = delete;
  PipeWireFrameStream& operator=(const PipeWireFrameStream&) = delete;

  // Waits (at most `limit`) until a frame later than the `after`th is kept (any frame by
  // default) or the stream failed; true with such a frame.
  bool waitForFrame(std::chrono::milliseconds limit, std::uint64_t after = 0);
  // Waits (at most `limit`) for the first frame; false, with the reason in `why`, when none
  // came or the stream failed.
  bool waitForFirstFrame(std::chrono::milliseconds limit, std::string& why);
  // Hands the last frame kept to `use` (valid during the call; new frames wait meanwhile);
  // false, without calling it, before the first frame.
  bool withFrame(const std::function<void(const ScreenImage&)>& use);
  // Hands `area` of the last frame kept, whose top left corner stands at `origin` on the
  // screen (`area` in screen pixels), to `use`; false, without calling it, before the first
  // frame or when the frame does not hold all of `area`.
  bool withArea(const ScreenRect& area, std::int32_t originX, std::int32_t originY,
                const std::function<void(const ScreenImage&)>& use);
  // How many frames were kept so far.
  std::uint64_t sequence() const;
  // Whether the stream broke (the node or the daemon went away); the reason in `failure`.
  bool failed() const;
  std::string failure() const;

  // The PipeWire side, kept out of this header.
  struct Reader;

 private:
  explicit PipeWireFrameStream(std::unique_ptr<Reader> reader);
  std::unique_ptr<Reader> reader_;
};

}  // namespace quillane
