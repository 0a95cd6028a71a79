#include "shared/media/pipelined_video_encoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support/eventually.h"

namespace quillane {
namespace {

// An encoder whose work the test holds up, recording what it was given and on which thread.
class HeldEncoder : public VideoStreamEncoder {
 public:
  void encode(const VideoPixelBufferRef&, MediaTime time, bool forceKeyframe) override {
    std::unique_lock guard(lock);
    given.push_back({time.value, forceKeyframe});
    threads.push_back(std::this_thread::get_id());
    released.wait(guard, [this] { return !holding; });
    guard.unlock();
    H264EncodedFrame frame;
    frame.isKeyframe = forceKeyframe;
    frame.presentationMillis = time.value;
    if (onEncoded) onEncoded(std::move(frame));
  }
  std::int64_t bitrate() const override { return 0; }
  void setBitrate(std::int64_t) override {}
  void invalidate() override {
    std::lock_guard guard(lock);
    ++invalidations;
  }
  void release() {
    std::lock_guard guard(lock);
    holding = false;
    released.notify_all();
  }

  std::mutex lock;
  std::condition_variable released;
  bool holding = true;
  std::vector<std::pair<std::int64_t, bool>> given;
  std::vector<std::thread::id> threads;
  int invalidations = 0;
};

// Pictures are encoded on the encoder's own thread while the caller goes on; of those that
// arrive while one is encoded only the newest waits, keeping a keyframe wish of one it replaced.
TEST(PipelinedVideoEncoder, EncodesOnItsOwnThreadAndOnlyTheNewestPictureWaits) {
  auto inner = std::make_shared<HeldEncoder>();
  PipelinedVideoEncoder encoder(inner);
  std::mutex lock;
  std::vector<std::int64_t> out;
  encoder.onEncoded = [&](H264EncodedFrame frame) {
    std::lock_guard guard(lock);
    out.push_back(frame.presentationMillis);
  };
  encoder.encode(nullptr, MediaTime{1, 1000}, false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(inner->lock);
    return inner->given.size() == 1;
  }));
  // Encoding 1 is held: these calls return at once.
  encoder.encode(nullptr, MediaTime{2, 1000}, true);
  encoder.encode(nullptr, MediaTime{3, 1000}, false);
  encoder.encode(nullptr, MediaTime{4, 1000}, false);
  inner->release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(lock);
    return out.size() == 2;
  }));
  {
    std::lock_guard guard(inner->lock);
    EXPECT_EQ(inner->given, (std::vector<std::pair<std::int64_t, bool>>{{1, false}, {4, true}}));
    EXPECT_NE(inner->threads[0], std::this_thread::get_id());
    EXPECT_EQ(inner->threads[0], inner->threads[1]) << "one thread for every picture";
  }
  encoder.invalidate();
  encoder.invalidate();
  encoder.encode(nullptr, MediaTime{5, 1000}, false);
  std::lock_guard guard(inner->lock);
  EXPECT_EQ(inner->given.size(), 2u) << "nothing after invalidate";
  EXPECT_EQ(inner->invalidations, 2);
}

// A stream that ends while handling a finished frame invalidates the encoder from its own
// thread; that neither waits for itself nor leaves anything running.
TEST(PipelinedVideoEncoder, MayBeInvalidatedFromItsOwnThread) {
  auto inner = std::make_shared<HeldEncoder>();
  inner->release();
  auto encoder = std::make_shared<PipelinedVideoEncoder>(inner);
  std::atomic<bool> done{false};
  encoder->onEncoded = [&, weak = std::weak_ptr(encoder)](H264EncodedFrame) {
    if (auto self = weak.lock()) self->invalidate();
    done = true;
  };
  encoder->encode(nullptr, MediaTime{1, 1000}, false);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  encoder.reset();
  std::lock_guard guard(inner->lock);
  EXPECT_GE(inner->invalidations, 1);
}

}  // namespace
}  // namespace quillane
