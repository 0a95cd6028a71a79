// Desktop snapshots on an Xvfb of the benchmark's own (1920×1080, the recording client's grid
// of many-coloured cells on it):
//
// - BM_DesktopSnapshot1080pDefaultPreset: one snapshot at the default preset ("BALANCED_WIFI":
//   scale 0.62, quality 0.68) through the snapshot service, with the cache invalidated first
//   so that each one grabs (shared memory), scales (libswscale) and compresses (TurboJPEG).
// - BM_BareShmGrabAndTurboJpeg1080p: the floor beside it, in the same run: a bare MIT-SHM grab
//   of the same screen and a bare TurboJPEG compression of that picture at full size and the
//   same quality.
//
// Target: the snapshot takes at most 1.3 times the floor.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <memory>
#include <stdexcept>

#include "core/desktop/screen_snapshot_service.h"
#include "platform/screen_capturer.h"
#include "platform/window_lister.h"
#include "test_support/xvfb_display.h"

namespace quillane {
namespace {

// One display and picture for the whole run.
struct SnapshotDesk {
  SnapshotDesk() {
    if (!display.ready()) throw std::runtime_error("Xvfb did not start");
    recorder = display.startRecorder({"--busy"});
    if (!recorder) throw std::runtime_error("the recording client did not start");
  }
  static SnapshotDesk& get() {
    static SnapshotDesk desk;
    return desk;
  }
  XvfbDisplay display;
  std::unique_ptr<SpawnedProcess> recorder;
};

void BM_DesktopSnapshot1080pDefaultPreset(benchmark::State& state) {
  SnapshotDesk& desk = SnapshotDesk::get();
  const std::string name = desk.display.name();
  ScreenSnapshotService service(makeScreenCapturer(name), makeWindowLister(name),
                                [name] { return makeScreenCapturer(name); });
  const DesktopFrameRequestCommand request{.qualityPreset =
                                               DesktopStreamQualityPreset::balancedWifi};
  std::size_t bytes = 0;
  for (auto _ : state) {
    service.invalidateFrameCache();
    const DesktopFramePacket frame = service.captureDesktopFrame(request);
    bytes = frame.imageDataBase64.size() * 3 / 4;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["jpegBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DesktopSnapshot1080pDefaultPreset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareShmGrabAndTurboJpeg1080p(benchmark::State& state) {
  SnapshotDesk& desk = SnapshotDesk::get();
  auto capturer = makeScreenCapturer(desk.display.name());
  tjhandle compressor = tjInitCompress();
  const int quality =
      static_cast<int>(defaultJpegQuality(DesktopStreamQualityPreset::balancedWifi) * 100 + 0.5);
  unsigned long bytes = 0;
  for (auto _ : state) {
    const bool grabbed = capturer->grab({0, 0, 1920, 1080}, [&](const ScreenImage& image) {
      unsigned char* jpeg = nullptr;
      tjCompress2(compressor, image.pixels, image.width, image.stride, image.height, TJPF_BGRX,
                  &jpeg, &bytes, TJSAMP_420, quality, TJFLAG_FASTDCT);
      tjFree(jpeg);
    });
    if (!grabbed) state.SkipWithError("the grab failed");
  }
  if (!capturer->sharesMemoryWithServer()) state.SkipWithError("no shared memory");
  tjDestroy(compressor);
  state.counters["jpegBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareShmGrabAndTurboJpeg1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillane
