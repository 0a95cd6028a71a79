#include "shared/media/pipelined_video_encoder.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillane {

// Shared with the encoding thread, which outlives the object when it invalidates it itself.
struct PipelinedVideoEncoder::State {
  struct Picture {
    VideoPixelBufferRef picture;
    MediaTime time;
    bool forceKeyframe = false;
  };

  std::shared_ptr<VideoStreamEncoder> inner;
  std::mutex lock;
  std::condition_variable wake;
  std::optional<Picture> waiting;
  bool stopping = false;
  bool callbacksTaken = false;
  std::thread thread;

  void run() {
    for (;;) {
      Picture next;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return stopping || waiting.has_value(); });
        if (stopping) return;
        next = std::move(*waiting);
        waiting.reset();
      }
      inner->encode(next.picture, next.time, next.forceKeyframe);
    }
  }
};

PipelinedVideoEncoder::PipelinedVideoEncoder(std::shared_ptr<VideoStreamEncoder> inner)
    : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
  state_->thread = std::thread([state = state_] { state->run(); });
}

PipelinedVideoEncoder::~PipelinedVideoEncoder() { invalidate(); }

void PipelinedVideoEncoder::encode(const VideoPixelBufferRef& picture, MediaTime presentationTime,
                                   bool forceKeyframe) {
  std::lock_guard guard(state_->lock);
  if (state_->stopping) return;
  if (!state_->callbacksTaken) {
    state_->callbacksTaken = true;
    state_->inner->onEncoded = onEncoded;
    state_->inner->onError = onError;
  }
  // A picture still waiting is skipped; a keyframe it was to be stays wanted.
  const bool keyframe = forceKeyframe || (state_->waiting && state_->waiting->forceKeyframe);
  state_->waiting = State::Picture{picture, presentationTime, keyframe};
  state_->wake.notify_one();
}

std::int64_t PipelinedVideoEncoder::bitrate() const { return state_->inner->bitrate(); }

void PipelinedVideoEncoder::setBitrate(std::int64_t bitsPerSecond) {
  state_->inner->setBitrate(bitsPerSecond);
}

void PipelinedVideoEncoder::invalidate() {
  std::thread thread;
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    state_->waiting.reset();
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  // Closes the encoder at once; a picture being encoded comes to nothing.
  state_->inner->invalidate();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // it ends when this call returns to its loop
  } else {
    thread.join();
  }
}

VideoStreamEncoderFactory PipelinedVideoEncoder::over(VideoStreamEncoderFactory inner) {
  return [inner = std::move(inner)](int width, int height, int fps, std::int64_t bitrate,
                                    double interval) -> std::shared_ptr<VideoStreamEncoder> {
    return std::make_shared<PipelinedVideoEncoder>(inner(width, height, fps, bitrate, interval));
  };
}

}  // namespace quillane
