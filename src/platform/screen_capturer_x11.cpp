// The X11 screen capturer: RandR 1.5 monitors, MIT-SHM GetImage into a segment shared with the
// server, and plain GetImage when the server refuses shared memory (a remote display, another
// IPC namespace, or no MIT-SHM at all). The pointer, when drawn, is the XFixes cursor image
// (premultiplied ARGB), kept until a cursor notify says it changed, and blended with libyuv.
#include <libyuv/planar_functions.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capturer.h"
#include "platform/x11_connection.h"

namespace quillane {
namespace {

constexpr std::uint8_t kBadMatch = 8;

// Whether the default screen stores pixels as 32-bit little-endian words 0x00RRGGBB, which is
// the order blue, green, red, unused in memory.
bool readsAsBGRX(const X11Connection& connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection.raw());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  const xcb_screen_t& screen = connection.screen();
  bool thirtyTwoBits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == screen.root_depth) {
      thirtyTwoBits = formats.data->bits_per_pixel == 32;
    }
  }
  if (!thirtyTwoBits) return false;
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != screen.root_visual) continue;
      return visuals.data->red_mask == 0xff0000 && visuals.data->green_mask == 0xff00 &&
             visuals.data->blue_mask == 0xff;
    }
  }
  return false;
}

// The pointer's picture: premultiplied ARGB words, and its hot spot inside the picture.
struct PointerPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotX = 0;
  std::int32_t hotY = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> pixels;
};

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  X11ScreenCapturer(std::string displayName, std::chrono::milliseconds replyTimeLimit,
                    PointerInGrabs pointerInGrabs)
      : displayName_(std::move(displayName)),
        replyTimeLimit_(replyTimeLimit),
        drawPointer_(pointerInGrabs == PointerInGrabs::drawn) {}
  ~X11ScreenCapturer() override {
    std::lock_guard guard(lock_);
    disconnect();
  }

  bool reachable() override {
    std::lock_guard guard(lock_);
    return connection() != nullptr;
  }

  std::vector<ScreenMonitor> monitors() override {
    std::lock_guard guard(lock_);
    X11Connection* x = connection();
    if (!x) return {};
    std::vector<ScreenMonitor> found = randrMonitors(*x);
    if (found.empty()) {
      const xcb_screen_t& screen = x->screen();
      auto geometry = x->reply<xcb_get_geometry_reply_t>(xcb_get_geometry(x->raw(), x->root()));
      found.push_back(ScreenMonitor{
          .id = x->root(),
          .name = "screen",
          .bounds = {0, 0, geometry ? geometry->width : screen.width_in_pixels,
                     geometry ? geometry->height : screen.height_in_pixels},
          .primary = true,
      });
    }
    std::stable_partition(found.begin(), found.end(),
                          [](const ScreenMonitor& monitor) { return monitor.primary; });
    // A server that names no primary monitor (Xvfb) has its first one as the primary.
    found.front().primary = true;
    return found;
  }

  bool grab(const ScreenRect& area, const ImageUse& use) override {
    std::lock_guard guard(lock_);
    if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 || area.width > 32767 ||
        area.height > 32767 || area.x > 32767 || area.y > 32767) {
      return false;
    }
    X11Connection* x = connection();
    if (!x || !bgrx_) return false;
    const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
    if (shmUsable_ && ensureSegment(*x, bytes)) {
      xcb_generic_error_t* error = nullptr;
      auto answer = x->reply<xcb_shm_get_image_reply_t>(
          xcb_shm_get_image(
              x->raw(), x->root(), static_cast<std::int16_t>(area.x),
              static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
              static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
          &error);
      if (answer) {
        auto* pixels = static_cast<std::uint8_t*>(segmentAddress_);
        if (drawPointer_) blendPointer(*x, area, pixels, area.width * 4);
        use(ScreenImage{pixels, area.width, area.height, area.width * 4});
        return true;
      }
      const bool outside = error && error->error_code == kBadMatch;
      std::free(error);
      if (outside || !x->usable()) return false;
      // The server refuses the segment: every later grab is copied through the connection.
      releaseSegment();
      shmUsable_ = false;
    }
    auto answer = x->reply<xcb_get_image_reply_t>(xcb_get_image(
        x->raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), static_cast<std::int16_t>(area.x),
        static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
        static_cast<std::uint16_t>(area.height), ~0u));
    if (!answer) return false;
    if (static_cast<std::size_t>(xcb_get_image_data_length(answer.get())) < bytes) return false;
    std::uint8_t* pixels = xcb_get_image_data(answer.get());
    if (drawPointer_) blendPointer(*x, area, pixels, area.width * 4);
    use(ScreenImage{pixels, area.width, area.height, area.width * 4});
    return true;
  }

  std::optional<ScreenPointer> pointer() override {
    std::lock_guard guard(lock_);
    X11Connection* x = connection();
    if (!x) return std::nullopt;
    return pointerNow(*x);
  }

  bool sharesMemoryWithServer() override {
    std::lock_guard guard(lock_);
    return connection() != nullptr && shmUsable_;
  }

 private:
  // The open connection, opened again after a loss; null when the display cannot be reached.
  X11Connection* connection() {
    if (connection_ && connection_->usable()) return connection_.get();
    disconnect();
    connection_ = X11Connection::open(displayName_, nullptr, replyTimeLimit_);
    if (!connection_) return nullptr;
    bgrx_ = readsAsBGRX(*connection_);
    shmUsable_ = connection_->hasExtension(xcb_shm_id);
    if (drawPointer_) watchPointerPicture(*connection_);
    return connection_.get();
  }

  // Asks the server to say when the pointer's picture changes.
  void watchPointerPicture(X11Connection& x) {
    pointerPicture_.reset();
    xfixesEvents_ = 0;
    if (!x.hasExtension(xcb_xfixes_id)) return;
    auto version = x.reply<xcb_xfixes_query_version_reply_t>(
        xcb_xfixes_query_version(x.raw(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION));
    if (!version) return;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(x.raw(), &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return;
    xfixesEvents_ = xfixes->first_event;
    if (version->major_version >= 1) {
      xcb_xfixes_select_cursor_input(x.raw(), x.root(),
                                     XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
  }

  // Where the pointer is: its picture is fetched again when the server said it changed (its
  // reply also tells where the pointer is), else the position alone is asked for.
  std::optional<ScreenPointer> pointerNow(X11Connection& x) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(x.raw())) {
      if (xfixesEvents_ != 0 &&
          (event->response_type & 0x7f) == xfixesEvents_ + XCB_XFIXES_CURSOR_NOTIFY) {
        pointerPicture_.reset();
      }
      std::free(event);
    }
    if (!pointerPicture_ && xfixesEvents_ != 0) {
      auto image =
          x.reply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(x.raw()));
      if (image) {
        PointerPicture picture{.width = image->width,
                               .height = image->height,
                               .hotX = image->xhot,
                               .hotY = image->yhot,
                               .serial = image->cursor_serial};
        const std::uint32_t* words = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
        picture.pixels.assign(words, words + std::max(count, 0));
        if (picture.pixels.size() ==
            static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height)) {
          pointerPicture_ = std::move(picture);
        }
        return ScreenPointer{image->x, image->y, image->cursor_serial};
      }
    }
    auto answer = x.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(x.raw(), x.root()));
    if (!answer || !answer->same_screen) return std::nullopt;
    return ScreenPointer{answer->root_x, answer->root_y,
                         pointerPicture_ ? pointerPicture_->serial : 0};
  }

  // Blends the pointer's picture into a grab of `area` whose rows are `stride` bytes apart.
  void blendPointer(X11Connection& x, const ScreenRect& area, std::uint8_t* pixels,
                    std::int32_t stride) {
    const std::optional<ScreenPointer> where = pointerNow(x);
    if (!where || !pointerPicture_) return;
    const PointerPicture& picture = *pointerPicture_;
    // The picture's rectangle in global coordinates, cut to the grabbed area.
    const std::int32_t left = where->x - picture.hotX;
    const std::int32_t top = where->y - picture.hotY;
    const std::int32_t fromX = std::max(left, area.x);
    const std::int32_t fromY = std::max(top, area.y);
    const std::int32_t toX = std::min(left + picture.width, area.x + area.width);
    const std::int32_t toY = std::min(top + picture.height, area.y + area.height);
    if (fromX >= toX || fromY >= toY) return;
    const auto* source =
        reinterpret_cast<const std::uint8_t*>(picture.pixels.data()) +
        (static_cast<std::size_t>(fromY - top) * picture.width + (fromX - left)) * 4;
    std::uint8_t* target =
        pixels + static_cast<std::size_t>(fromY - area.y) * stride + (fromX - area.x) * 4;
    // The words are in the machine's byte order: blue, green, red, alpha in memory, as libyuv's
    // "ARGB", already premultiplied as its blend wants.
    libyuv::ARGBBlend(source, picture.width * 4, target, stride, target, stride, toX - fromX,
                      toY - fromY);
  }

  void disconnect() {
    releaseSegment();
    connection_.reset();
  }

  std::vector<ScreenMonitor> randrMonitors(X11Connection& x) {
    if (!x.hasExtension(xcb_randr_id)) return {};
    auto version = x.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(x.raw(), 1, 5));
    if (!version || (version->major_version == 1 && version->minor_version < 5)) return {};
    auto answer = x.reply<xcb_randr_get_monitors_reply_t>(
        xcb_randr_get_monitors(x.raw(), x.root(), /*get_active=*/1));
    if (!answer) return {};
    std::vector<ScreenMonitor> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& info = *it.data;
      if (info.width == 0 || info.height == 0 || info.name == XCB_ATOM_NONE) continue;
      std::string name;
      if (auto atomName =
              x.reply<xcb_get_atom_name_reply_t>(xcb_get_atom_name(x.raw(), info.name))) {
        name.assign(xcb_get_atom_name_name(atomName.get()),
                    static_cast<std::size_t>(xcb_get_atom_name_name_length(atomName.get())));
      }
      found.push_back(ScreenMonitor{
          .id = info.name,
          .name = std::move(name),
          .bounds = {info.x, info.y, info.width, info.height},
          .primary = info.primary != 0,
      });
    }
    return found;
  }

  // A shared segment of at least `bytes`, attached on both sides.
  bool ensureSegment(X11Connection& x, std::size_t bytes) {
    if (segmentAddress_ && segmentSize_ >= bytes) return true;
    releaseSegment();
    // Room for the whole screen, so that grabs of any monitor reuse one segment.
    const xcb_screen_t& screen = x.screen();
    bytes = std::max(
        bytes, static_cast<std::size_t>(screen.width_in_pixels) * screen.height_in_pixels * 4);
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      shmUsable_ = false;
      return false;
    }
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      shmUsable_ = false;
      return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(x.raw());
    const bool attached = x.check(xcb_shm_attach_checked(x.raw(), segment, id, /*read_only=*/0));
    // Marked for removal at once: it goes when both sides have detached, even after a crash.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      ::shmdt(address);
      shmUsable_ = false;
      return false;
    }
    segment_ = segment;
    segmentAddress_ = address;
    segmentSize_ = bytes;
    return true;
  }

  void releaseSegment() {
    if (!segmentAddress_) return;
    if (connection_ && connection_->usable()) {
      xcb_shm_detach(connection_->raw(), segment_);
      xcb_flush(connection_->raw());
    }
    ::shmdt(segmentAddress_);
    segmentAddress_ = nullptr;
    segmentSize_ = 0;
  }

  const std::string displayName_;
  const std::chrono::milliseconds replyTimeLimit_;
  const bool drawPointer_;
  std::mutex lock_;
  // The pointer's picture; none until fetched, and again once the server said it changed.
  std::optional<PointerPicture> pointerPicture_;
  // The first event code of XFixes on this connection; 0 when it is missing.
  std::uint8_t xfixesEvents_ = 0;
  std::unique_ptr<X11Connection> connection_;
  bool bgrx_ = false;
  bool shmUsable_ = false;
  xcb_shm_seg_t segment_ = 0;
  void* segmentAddress_ = nullptr;
  std::size_t segmentSize_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapturer> makeScreenCapturer(const std::string& displayName,
                                                   std::chrono::milliseconds replyTimeLimit,
                                                   PointerInGrabs pointerInGrabs) {
  return std::make_unique<X11ScreenCapturer>(displayName, replyTimeLimit, pointerInGrabs);
}

}  // namespace quillane
