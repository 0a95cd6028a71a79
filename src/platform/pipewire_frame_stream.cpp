// The PipeWire side of screen cast frames: a thread loop, one input stream connected to the
// node with the packed 32-bit formats a compositor offers in shared memory, and a copy of the
// newest buffer into the frame kept (older queued buffers are handed back unread).
#include "platform/pipewire_frame_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace quillane {
namespace {

int connectSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct PipeWireFrameStream::Reader {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};

  mutable std::mutex lock;  // guards what follows
  std::condition_variable changed;
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * 4 bytes a row
  std::uint64_t sequence = 0;
  std::string failure;

  ~Reader() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  void fail(std::string why) {
    {
      std::lock_guard guard(lock);
      if (failure.empty()) failure = std::move(why);
    }
    changed.notify_all();
  }

  static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<Reader*>(data)->fail(std::string("PipeWire: ") +
                                     (message ? message : spa_strerror(res)));
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* self = static_cast<Reader*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->fail(std::string("PipeWire stream failed: ") + (error ? error : "unknown error"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->fail("PipeWire stream ended: the screen cast went away");
    }
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Reader*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
      std::lock_guard guard(self->lock);
      self->format = info.format;
      self->width = static_cast<std::int32_t>(info.size.width);
      self->height = static_cast<std::int32_t>(info.size.height);
    }
    // Buffers the process can map: shared memory, not DMA-BUF.
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(self->stream, params, 1);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<Reader*>(data);
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = next;
    }
    if (!newest) return;
    self->keep(*newest->buffer);
    pw_stream_queue_buffer(self->stream, newest);
  }

  void keep(const spa_buffer& buffer) {
    if (buffer.n_datas < 1) return;
    const spa_data& plane = buffer.datas[0];
    if (!plane.data || !plane.chunk || plane.chunk->size == 0) return;  // a cursor-only update
    if (const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) return;
    }
    {
      std::lock_guard guard(lock);
      if (width <= 0 || height <= 0) return;
      const std::size_t row = static_cast<std::size_t>(width) * 4;
      const std::size_t stride =
          plane.chunk->stride > 0 ? static_cast<std::size_t>(plane.chunk->stride) : row;
      const std::size_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
      if (stride < row || offset + stride * (height - 1) + row > plane.maxsize) return;
      const auto* source = static_cast<const std::uint8_t*>(plane.data) + offset;
      pixels.resize(row * height);
      const bool swapRedBlue = format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
      for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* target = pixels.data() + row * y;
        std::memcpy(target, source + stride * y, row);
        if (!swapRedBlue) continue;
        for (std::size_t x = 0; x < row; x += 4) std::swap(target[x], target[x + 2]);
      }
      ++sequence;
    }
    changed.notify_all();
  }
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = &PipeWireFrameStream::Reader::onCoreError;
  return events;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = &PipeWireFrameStream::Reader::onStateChanged;
  events.param_changed = &PipeWireFrameStream::Reader::onParamChanged;
  events.process = &PipeWireFrameStream::Reader::onProcess;
  return events;
}();

}  // namespace

std::unique_ptr<PipeWireFrameStream> PipeWireFrameStream::open(Remote remote, std::uint32_t nodeId,
                                                               std::string& why) {
  pw_init(nullptr, nullptr);
  int fd = remote.fd;
  if (fd < 0 && !remote.socketPath.empty()) {
    fd = connectSocket(remote.socketPath);
    if (fd < 0) {
      why = "PipeWire cannot be reached at " + remote.socketPath;
      return nullptr;
    }
  }
  auto reader = std::make_unique<Reader>();
  reader->loop = pw_thread_loop_new("quillane-screen", nullptr);
  if (!reader->loop) {
    if (fd >= 0) ::close(fd);
    why = "PipeWire: no thread loop";
    return nullptr;
  }
  reader->context = pw_context_new(pw_thread_loop_get_loop(reader->loop), nullptr, 0);
  if (!reader->context || pw_thread_loop_start(reader->loop) < 0) {
    if (fd >= 0) ::close(fd);
    why = "PipeWire: no context";
    return nullptr;
  }
  pw_thread_loop_lock(reader->loop);
  reader->core = fd >= 0 ? pw_context_connect_fd(reader->context, fd, nullptr, 0)
                         : pw_context_connect(reader->context, nullptr, 0);
  if (!reader->core) {
    pw_thread_loop_unlock(reader->loop);
    why = "PipeWire cannot be reached";
    return nullptr;
  }
  pw_core_add_listener(reader->core, &reader->coreListener, &kCoreEvents, reader.get());
  reader->stream =
      pw_stream_new(reader->core, "quillane-screen",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!reader->stream) {
    pw_thread_loop_unlock(reader->loop);
    why = "PipeWire: no stream";
    return nullptr;
  }
  pw_stream_add_listener(reader->stream, &reader->streamListener, &kStreamEvents, reader.get());
  spa_rectangle defaultSize{1920, 1080};
  spa_rectangle smallest{1, 1};
  spa_rectangle largest{16384, 16384};
  spa_fraction defaultRate{30, 1};
  spa_fraction slowest{0, 1};
  spa_fraction fastest{1000, 1};
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &slowest, &fastest)));
  const int connected = pw_stream_connect(
      reader->stream, PW_DIRECTION_INPUT, nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  pw_thread_loop_unlock(reader->loop);
  if (connected < 0) {
    why = std::string("PipeWire refused the stream: ") + spa_strerror(connected);
    return nullptr;
  }
  return std::unique_ptr<PipeWireFrameStream>(new PipeWireFrameStream(std::move(reader)));
}

PipeWireFrameStream::PipeWireFrameStream(std::unique_ptr<Reader> reader)
    : reader_(std::move(reader)) {}

PipeWireFrameStream::~PipeWireFrameStream() = default;

bool PipeWireFrameStream::waitForFrame(std::chrono::milliseconds limit, std::uint64_t after) {
  std::unique_lock guard(reader_->lock);
  reader_->changed.wait_for(guard, limit,
                            [&] { return reader_->sequence > after || !reader_->failure.empty(); });
  return reader_->sequence > after && reader_->failure.empty();
}

bool PipeWireFrameStream::waitForFirstFrame(std::chrono::milliseconds limit, std::string& why) {
  if (waitForFrame(limit)) return true;
  why = failed() ? failure() : "The screen cast stream sent no picture";
  return false;
}

bool PipeWireFrameStream::withFrame(const std::function<void(const ScreenImage&)>& use) {
  std::lock_guard guard(reader_->lock);
  if (reader_->sequence == 0 || reader_->pixels.empty()) return false;
  use(ScreenImage{reader_->pixels.data(), reader_->width, reader_->height, reader_->width * 4});
  return true;
}

bool PipeWireFrameStream::withArea(const ScreenRect& area, std::int32_t originX,
                                   std::int32_t originY,
                                   const std::function<void(const ScreenImage&)>& use) {
  bool inside = false;
  const bool framed = withFrame([&](const ScreenImage& frame) {
    const std::int32_t x = area.x - originX;
    const std::int32_t y = area.y - originY;
    if (x < 0 || y < 0 || area.width <= 0 || area.height <= 0 || x + area.width > frame.width ||
        y + area.height > frame.height) {
      return;
    }
    inside = true;
    use(ScreenImage{frame.pixels + static_cast<std::size_t>(y) * frame.stride + x * 4, area.width,
                    area.height, frame.stride});
  });
  return framed && inside;
}

std::uint64_t PipeWireFrameStream::sequence() const {
  std::lock_guard guard(reader_->lock);
  return reader_->sequence;
}

bool PipeWireFrameStream::failed() const {
  std::lock_guard guard(reader_->lock);
  return !reader_->failure.empty();
}

std::string PipeWireFrameStream::failure() const {
  std::lock_guard guard(reader_->lock);
  return reader_->failure;
}

}  // namespace quillane
