// A live screen source over GNOME's Wayland backend, on a headless GNOME stack of the test's
// own with the recording client showing its picture: a still screen still gets its frame and
// the frames asked for, the sharing session lasts exactly as long as the source runs, and a
// compositor that goes away ends the source with a reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/video/screen_video_source.h"
#include "platform/desktop_backend.h"
#include "test_support/eventually.h"
#include "test_support/gnome_wayland_stack.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::mutex lock;
  std::size_t frames = 0;
  std::vector<std::string> stops;

  std::size_t frameCount() {
    std::lock_guard guard(lock);
    return frames;
  }
  std::vector<std::string> stopReasons() {
    std::lock_guard guard(lock);
    return stops;
  }
};

TEST(ScreenVideoSourceOnGnome,
     StillFramesOnAskingTheSessionForTheRunAndAReasonWhenTheCompositorGoes) {
  if (!GnomeWaylandStack::missingPrograms().empty()) {
    GTEST_SKIP() << GnomeWaylandStack::missingPrograms();
  }
  GnomeWaylandStack stack;
  ASSERT_TRUE(stack.ready()) << stack.whyNotReady();
  auto recorder = stack.startRecorder();
  ASSERT_NE(recorder, nullptr);
  const DesktopBackend backend = makeDesktopBackend(
      DesktopBackendKind::gnomeWayland,
      {.sessionBusAddress = stack.busAddress(),
       .pipeWireSocket = (stack.runtimeFolder() / "pipewire-0").string(),
       .waylandDisplay = (stack.runtimeFolder() / stack.waylandDisplay()).string()});
  auto source = makeScreenVideoSource(backend.makeCapturer(), backend.makeChangeMonitor());
  EXPECT_TRUE(source->captureAllowed());
  EXPECT_TRUE(stack.screenCastSessions().empty()) << "asking opens no session";

  Recorded recorded;
  const auto start = [&] {
    return source->start(
        std::nullopt, 1280, 30,
        [&](VideoPixelBufferRef, MediaTime) {
          std::lock_guard guard(recorded.lock);
          ++recorded.frames;
        },
        [&](const std::string& reason) {
          std::lock_guard guard(recorded.lock);
          recorded.stops.push_back(reason);
        });
  };
  const DesktopVideoGeometry geometry = start();
  EXPECT_EQ(geometry.sourceWidthPoints, 1920);
  EXPECT_EQ(geometry.sourceHeightPoints, 1080);
  // The still screen's first frame, then one more for each ask (a keyframe's picture).
  ASSERT_TRUE(eventually([&] { return recorded.frameCount() >= 1; }, 20s));
  EXPECT_EQ(stack.screenCastSessions().size(), 1u);
  const std::size_t before = recorded.frameCount();
  source->refresh();
  EXPECT_TRUE(eventually([&] { return recorded.frameCount() > before; }, 20s));

  source->stop();
  EXPECT_TRUE(eventually([&] { return stack.screenCastSessions().empty(); }, 20s))
      << "the session ends with the stream";

  start();
  ASSERT_TRUE(eventually([&] { return recorded.frameCount() > before + 1; }, 20s));
  ASSERT_EQ(::kill(stack.compositorPid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !recorded.stopReasons().empty(); }, 30s));
  EXPECT_EQ(recorded.stopReasons().front(),
            "screen capture stopped: the display can no longer be read");
  source->stop();
}

}  // namespace
}  // namespace quillane
