#include "core/video/screen_video_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/screen_capturer.h"
#include "platform/screen_change_monitor.h"
#include "test_support/eventually.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;
using Monitor = ScreenVideoSource::Monitor;

class FakeScreenChangeMonitor : public ScreenChangeMonitor {
 public:
  bool takeChanged(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    ++asked;
    return changed.exchange(false);
  }
  std::atomic<bool> changed{true};
  std::atomic<int> asked{0};
};

struct ScreenRig {
  ScreenRig() {
    pieces.monitors = [this] {
      std::lock_guard guard(lock);
      return monitors;
    };
    pieces.grab = [this](const Monitor& area, const ScreenVideoSource::PictureUse& use) {
      ++grabs;
      {
        std::lock_guard guard(lock);
        lastArea = area;
      }
      if (failGrabs) return false;
      std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.width) * area.height * 4,
                                       0x80);
      use(pixels.data(), area.width, area.height, area.width * 4);
      return true;
    };
    pieces.changes = changes;
    pieces.failedGrabsBeforeStop = 3;
  }
  DesktopVideoGeometry start(std::optional<std::uint32_t> display, int maxWidth) {
    source = std::make_unique<ScreenVideoSource>(pieces);
    return source->start(
        display, maxWidth, 200,
        [this](VideoPixelBufferRef picture, MediaTime time) {
          std::lock_guard guard(lock);
          pictures.push_back(picture);
          times.push_back(time);
        },
        [this](const std::string& reason) {
          std::lock_guard guard(lock);
          stopReasons.push_back(reason);
        });
  }
  std::size_t pictureCount() {
    std::lock_guard guard(lock);
    return pictures.size();
  }
  std::vector<std::string> stopped() {
    std::lock_guard guard(lock);
    return stopReasons;
  }
  // The owner changes the monitors while the source runs.
  void setMonitors(std::vector<Monitor> now) {
    std::lock_guard guard(lock);
    monitors = std::move(now);
  }

  std::vector<Monitor> monitors{{5, 0, 0, 1920, 1080, false}, {9, 1920, 0, 1512, 982, true}};
  std::shared_ptr<FakeScreenChangeMonitor> changes = std::make_shared<FakeScreenChangeMonitor>();
  std::atomic<int> grabs{0};
  std::atomic<bool> failGrabs{false};
  ScreenVideoSource::Pieces pieces;
  std::unique_ptr<ScreenVideoSource> source;
  std::mutex lock;
  std::vector<VideoPixelBufferRef> pictures;
  std::vector<MediaTime> times;
  std::vector<std::string> stopReasons;
  Monitor lastArea;
};

TEST(ScreenVideoSource, FittedSizesAndMonitorChoice) {
  const std::tuple<int, int, int, int, int, int> sizes[] = {
      // points w, h, native width, wanted width -> width, height
      {1512, 982, 3024, 1920, 1920, 1246}, {1512, 982, 3024, 200, 320, 208},
      {1920, 1080, 1920, 1280, 1280, 720}, {1920, 1080, 1920, 5000, 1920, 1080},
      {1001, 1, 1001, 1001, 1000, 2},      {0, 100, 640, 640, 640, 64000},
  };
  for (auto [pw, ph, native, wanted, width, height] : sizes) {
    EXPECT_EQ(DesktopVideoGeometry::fitted(pw, ph, native, wanted), std::make_pair(width, height))
        << pw << "x" << ph << " " << wanted;
  }
  const std::vector<Monitor> monitors{{5, 0, 0, 10, 10, false}, {9, 10, 0, 10, 10, true}};
  EXPECT_EQ(ScreenVideoSource::chooseMonitor(monitors, 5)->id, 5u);
  EXPECT_EQ(ScreenVideoSource::chooseMonitor(monitors, 77)->id, 9u) << "unknown: the primary";
  EXPECT_EQ(ScreenVideoSource::chooseMonitor(monitors, std::nullopt)->id, 9u);
  EXPECT_EQ(ScreenVideoSource::chooseMonitor({monitors[0]}, 77)->id, 5u) << "else the first";
  EXPECT_FALSE(ScreenVideoSource::chooseMonitor({}, 5));
}

TEST(ScreenVideoSource, DeliversPicturesOnlyWhenTheScreenChanged) {
  ScreenRig rig;
  EXPECT_EQ(rig.start(5, 1280), (DesktopVideoGeometry{5, 1280, 720, 1920, 1080}));
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 1; }, 5s));
  const int askedBefore = rig.changes->asked;
  ASSERT_TRUE(eventually([&] { return rig.changes->asked > askedBefore + 10; }, 5s));
  EXPECT_EQ(rig.pictureCount(), 1u) << "a still screen delivers nothing";
  EXPECT_EQ(rig.grabs, 1);
  rig.changes->changed = true;
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 2; }, 5s));
  {
    std::lock_guard guard(rig.lock);
    EXPECT_EQ(rig.pictures[0]->format, VideoPixelFormat::nv12);
    EXPECT_EQ(rig.pictures[0]->width, 1280);
    EXPECT_EQ(rig.pictures[0]->height, 720);
    EXPECT_LT(*rig.times[0].millis(), *rig.times[1].millis());
  }
  rig.source->stop();
  rig.source->stop();
  // The stop ends the source's thread before it returns: nothing more is delivered.
  EXPECT_EQ(rig.pictureCount(), 2u) << "nothing after stop";
}

// Besides drawing, a picture comes when the pointer moves over the monitor or takes another
// picture, and when one is asked for; a pointer moving over another monitor brings none.
TEST(ScreenVideoSource, PointerMovesOverTheMonitorAndRequestsBringPictures) {
  ScreenRig rig;
  std::mutex pointerLock;
  ScreenVideoSource::Pointer pointer{100, 100, 1};
  rig.pieces.pointer = [&]() -> std::optional<ScreenVideoSource::Pointer> {
    std::lock_guard guard(pointerLock);
    return pointer;
  };
  auto movePointer = [&](ScreenVideoSource::Pointer to) {
    std::lock_guard guard(pointerLock);
    pointer = to;
  };
  auto stillAfter = [&](std::size_t pictures) {
    const int askedBefore = rig.changes->asked;
    EXPECT_TRUE(eventually([&] { return rig.changes->asked > askedBefore + 5; }, 5s));
    return rig.pictureCount() == pictures;
  };
  rig.start(std::nullopt, 1280);  // the primary monitor, at x 1920
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 1; }, 5s));
  EXPECT_TRUE(stillAfter(1));

  movePointer({400, 300, 1});  // over the other monitor
  EXPECT_TRUE(stillAfter(1));
  movePointer({2000, 300, 1});  // onto this one
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 2; }, 5s));
  EXPECT_TRUE(stillAfter(2));
  movePointer({2000, 300, 2});  // another pointer picture
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 3; }, 5s));
  movePointer({400, 300, 2});  // off this monitor: its old place is drawn over
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 4; }, 5s));
  EXPECT_TRUE(stillAfter(4));

  rig.source->refresh();
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 5; }, 5s));
  EXPECT_TRUE(stillAfter(5));
  rig.source->stop();
}

TEST(ScreenVideoSource, AScreenThatCanNoLongerBeReadStopsTheSource) {
  ScreenRig rig;
  rig.failGrabs = true;
  rig.changes.reset();
  rig.pieces.changes = nullptr;
  rig.start(std::nullopt, 1920);
  ASSERT_TRUE(eventually([&] { return !rig.stopped().empty(); }, 5s));
  EXPECT_EQ(rig.stopped(),
            std::vector<std::string>{"screen capture stopped: the display can no longer be read"});
}

// The owner turns, resizes or moves the streamed monitor while it streams: the next picture,
// though the screen is still, shows where it lies now at a size fitted to its new shape, and
// the geometry says so before that picture comes. A list the display could not give says
// nothing; a monitor no longer listed (switched off, disconnected) stops the source, saying so.
TEST(ScreenVideoSource, FollowsItsMonitorAndStopsOnceItIsGone) {
  ScreenRig rig;
  rig.pieces.layoutCheckPeriod = 20ms;
  rig.start(5, 1280);
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 1; }, 5s));
  rig.changes->changed = false;
  const struct {
    Monitor now;
    int width, height;  // of the pictures
  } changes[] = {
      {{5, 0, 0, 1080, 1920, false}, 1080, 1920},    // turned a quarter
      {{5, 2560, 0, 2560, 1440, false}, 1280, 720},  // resized and moved
      {{5, 100, 0, 2560, 1440, false}, 1280, 720},   // moved
  };
  for (const auto& change : changes) {
    const std::size_t before = rig.pictureCount();
    rig.setMonitors({change.now, {9, 5000, 0, 1512, 982, true}});
    ASSERT_TRUE(eventually([&] { return rig.pictureCount() > before; }, 5s));
    std::lock_guard guard(rig.lock);
    EXPECT_EQ(rig.pictures.back()->width, change.width);
    EXPECT_EQ(rig.pictures.back()->height, change.height);
    EXPECT_EQ(rig.lastArea.x, change.now.x);
    EXPECT_EQ(rig.lastArea.width, change.now.width);
    EXPECT_EQ(rig.source->currentGeometry(),
              (DesktopVideoGeometry{5, change.width, change.height, change.now.width,
                                    change.now.height}));
  }

  rig.setMonitors({});
  const int asked = rig.changes->asked;
  ASSERT_TRUE(eventually([&] { return rig.changes->asked > asked + 10; }, 5s));
  EXPECT_TRUE(rig.stopped().empty());
  rig.setMonitors({{9, 0, 0, 1512, 982, true}});
  ASSERT_TRUE(eventually([&] { return !rig.stopped().empty(); }, 5s));
  EXPECT_EQ(rig.stopped(), std::vector<std::string>{std::string(ScreenVideoSource::kDisplayGone)});
}

// While the desktop's sharing session is still opening (a slow open under load and the pause
// before the next try), failed grabs do not end the stream; once a grab works the session is
// held for the rest of the stream, and from then on a lost display stops it as before.
TEST(ScreenVideoSource, FailedGrabsWhileTheSessionOpensDoNotStopTheSource) {
  // Declared before the rig: its source's thread uses them until the rig goes.
  std::atomic<bool> opening{true};
  std::atomic<int> opened{0};
  std::weak_ptr<void> session;  // written before `opened` counts it
  ScreenRig rig;
  rig.failGrabs = true;
  rig.changes.reset();
  rig.pieces.changes = nullptr;
  rig.pieces.opening = [&] { return opening.load(); };
  rig.pieces.keepOpen = [&]() -> std::shared_ptr<void> {
    if (rig.failGrabs) return nullptr;
    auto held = std::make_shared<int>(1);
    session = held;
    ++opened;
    return held;
  };
  auto stopped = [&] {
    std::lock_guard guard(rig.lock);
    return rig.stopReasons;
  };
  rig.start(5, 1280);
  ASSERT_TRUE(eventually([&] { return rig.grabs > 10 * rig.pieces.failedGrabsBeforeStop; }, 5s));
  EXPECT_TRUE(stopped().empty()) << stopped().front();

  rig.failGrabs = false;
  opening = false;
  ASSERT_TRUE(eventually([&] { return rig.pictureCount() >= 1; }, 5s));
  ASSERT_TRUE(eventually([&] { return opened == 1; }, 5s));
  const auto grabs = rig.grabs.load();
  ASSERT_TRUE(eventually([&] { return rig.grabs > grabs + 10; }, 5s));
  EXPECT_EQ(opened, 1) << "held once, for the rest of the stream";
  EXPECT_FALSE(session.expired());

  rig.failGrabs = true;
  ASSERT_TRUE(eventually([&] { return !stopped().empty(); }, 5s));
  EXPECT_EQ(stopped(),
            std::vector<std::string>{"screen capture stopped: the display can no longer be read"});
  rig.source->stop();
  EXPECT_TRUE(session.expired()) << "let go at the stop";
}

// A screen a pixel high streams (its conversion once looped for ever, and the stop waited for
// it); one a pixel wide would make a picture taller than H.264 takes, and is refused in words.
TEST(ScreenVideoSource, ScreensAPixelInSizeStreamOrAreRefusedInWords) {
  const struct {
    Monitor monitor;
    int width, height;    // of the stream
    const char* refusal;  // null: it streams
  } rows[] = {
      {{1, 0, 0, 1920, 1, true}, 1920, 2, nullptr},
      {{1, 0, 0, 1, 1, true}, 320, 320, nullptr},
      {{1, 0, 0, 2, 1, true}, 320, 160, nullptr},
      {{1, 0, 0, 1, 1080, true},
       0,
       0,
       "the 1×1080 screen cannot be streamed: a picture of 320×345600 pixels is larger than "
       "H.264 takes (16384 pixels a side at most)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.monitor.width << "x" << row.monitor.height);
    ScreenRig rig;
    rig.monitors = {row.monitor};
    if (row.refusal) {
      try {
        rig.start(std::nullopt, 1920);
        ADD_FAILURE() << "started";
      } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), row.refusal);
      }
      EXPECT_EQ(rig.grabs, 0) << "nothing grabbed";
      continue;
    }
    EXPECT_EQ(
        rig.start(std::nullopt, 1920),
        (DesktopVideoGeometry{1, row.width, row.height, row.monitor.width, row.monitor.height}));
    ASSERT_TRUE(eventually([&] { return rig.pictureCount() == 1; }, 10s));
    {
      std::lock_guard guard(rig.lock);
      EXPECT_EQ(rig.pictures[0]->width, row.width);
      EXPECT_EQ(rig.pictures[0]->height, row.height);
    }
    rig.source->stop();
  }
}

TEST(ScreenVideoSource, NoMonitorIsNoDisplayToCaptureOrTheOwnersRefusal) {
  ScreenRig rig;
  rig.monitors.clear();
  std::optional<std::string> refusal;
  rig.pieces.refusal = [&] { return refusal; };
  // Asking for the monitors may show the desktop's dialog: its no is why none is listed.
  const struct {
    std::optional<std::string> refusal;
    const char* expected;
  } rows[] = {{std::nullopt, "No display to capture"},
              {"not granted: allow it in the dialog", "not granted: allow it in the dialog"}};
  for (const auto& row : rows) {
    refusal = row.refusal;
    const char* expected = row.expected;
    try {
      rig.start(std::nullopt, 1920);
      ADD_FAILURE() << "started";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), expected);
    }
    EXPECT_EQ(rig.source->ownerRefusal(), refusal);
  }
}

}  // namespace
}  // namespace quillane

namespace quillane {
namespace {

// The display's change reports, counting how often the source asked (once a tick).
class CountedScreenChanges : public ScreenChangeMonitor {
 public:
  explicit CountedScreenChanges(std::unique_ptr<ScreenChangeMonitor> reports)
      : reports_(std::move(reports)) {}
  bool takeChanged(std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height) override {
    const bool changed = reports_->takeChanged(x, y, width, height);
    ++asked;
    return changed;
  }
  std::atomic<int> asked{0};

 private:
  const std::unique_ptr<ScreenChangeMonitor> reports_;
};

// The source over a real X display: the first picture at once, then only after drawing.
TEST(ScreenVideoSource, OnXvfbDeliversTheFirstPictureThenOnlyChanges) {
  if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.ready()) << display.whyNotReady();
  auto recorder = display.startRecorder();
  ASSERT_TRUE(recorder);
  // The pieces `makeScreenVideoSource` puts together, with the asking counted.
  auto changes = std::make_shared<CountedScreenChanges>(makeScreenChangeMonitor(display.name()));
  auto source = std::make_shared<ScreenVideoSource>(ScreenVideoSource::piecesOver(
      makeScreenCapturer(display.name(), std::chrono::seconds(3), PointerInGrabs::drawn), changes));
  EXPECT_TRUE(source->captureAllowed());
  std::mutex lock;
  std::vector<VideoPixelBufferRef> pictures;
  const DesktopVideoGeometry geometry = source->start(
      std::nullopt, 960, 30,
      [&](VideoPixelBufferRef picture, MediaTime) {
        std::lock_guard guard(lock);
        pictures.push_back(picture);
      },
      [](const std::string&) {});
  EXPECT_EQ(geometry.pixelWidth, 960);
  EXPECT_EQ(geometry.pixelHeight, 540);
  EXPECT_EQ(geometry.sourceWidthPoints, 1920);
  EXPECT_NE(geometry.displayID, 0u);
  auto count = [&] {
    std::lock_guard guard(lock);
    return pictures.size();
  };
  ASSERT_TRUE(eventually([&] { return count() == 1; }, 10s));
  // Ten ticks of the source, each asking the display what was drawn.
  const int askedBefore = changes->asked;
  ASSERT_TRUE(eventually([&] { return changes->asked > askedBefore + 10; }, 10s));
  EXPECT_EQ(count(), 1u) << "a still screen sends nothing more";
  {
    std::lock_guard guard(lock);
    const VideoPixelBuffer& first = *pictures[0];
    EXPECT_EQ(first.format, VideoPixelFormat::nv12);
    // Luma: the white quarter (bottom right) is far brighter than the blue one (bottom left).
    const auto luma = [&](int x, int y) { return first.planes[0][y * first.strides[0] + x]; };
    EXPECT_GT(luma(720, 405), 240);
    EXPECT_LT(luma(240, 405), 60);
  }
  auto cover = display.startRecorder({"--geometry", "100x100+10+10"});
  ASSERT_TRUE(cover);
  EXPECT_TRUE(eventually([&] { return count() >= 2; }, 10s));
  source->stop();
}

}  // namespace
}  // namespace quillane
