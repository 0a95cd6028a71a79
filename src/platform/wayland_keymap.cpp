// A short-lived Wayland client: binds the seat, asks for its keyboard, takes the keymap the
// compositor sends at once and reads it with xkbcommon.
#include "platform/wayland_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <memory>

namespace quillane {
namespace {

struct Client {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string keymap;
  bool keymapSeen = false;
};

void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  auto* client = static_cast<Client*>(data);
  client->keymapSeen = true;
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      client->keymap.assign(static_cast<const char*>(mapped),
                            ::strnlen(static_cast<const char*>(mapped), size));
      ::munmap(mapped, size);
    }
  }
  ::close(fd);
}
void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener{onKeymap, onEnter,     onLeave,
                                             onKey,    onModifiers, onRepeatInfo};

void onCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* client = static_cast<Client*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !client->keyboard) {
    client->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(client->keyboard, &kKeyboardListener, client);
  }
}
void onName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener{onCapabilities, onName};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
  auto* client = static_cast<Client*>(data);
  if (client->seat || std::strcmp(interface, wl_seat_interface.name) != 0) return;
  client->seat = static_cast<wl_seat*>(
      wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
  wl_seat_add_listener(client->seat, &kSeatListener, client);
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

}  // namespace

std::optional<std::map<std::uint32_t, unsigned>> waylandLayoutKeysymLevels(
    const std::string& display) {
  std::unique_ptr<wl_display, void (*)(wl_display*)> connection(
      wl_display_connect(display.empty() ? nullptr : display.c_str()), wl_display_disconnect);
  if (!connection) return std::nullopt;
  Client client;
  wl_registry* registry = wl_display_get_registry(connection.get());
  wl_registry_add_listener(registry, &kRegistryListener, &client);
  // The globals, then the seat's capabilities, then the keyboard's keymap.
  for (int round = 0; round < 4 && !client.keymapSeen; ++round) {
    if (wl_display_roundtrip(connection.get()) < 0) break;
  }
  if (client.keyboard) wl_keyboard_release(client.keyboard);
  if (client.seat) wl_seat_release(client.seat);
  wl_registry_destroy(registry);
  if (client.keymap.empty()) return std::nullopt;

  std::unique_ptr<xkb_context, void (*)(xkb_context*)> context(
      xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES), xkb_context_unref);
  if (!context) return std::nullopt;
  std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap(
      xkb_keymap_new_from_string(context.get(), client.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS),
      xkb_keymap_unref);
  if (!keymap) return std::nullopt;
  std::map<std::uint32_t, unsigned> levels;
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get());
       key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
    const xkb_level_index_t count = xkb_keymap_num_levels_for_key(keymap.get(), key, 0);
    for (xkb_level_index_t level = 0; level < count; ++level) {
      const xkb_keysym_t* syms = nullptr;
      const int found = xkb_keymap_key_get_syms_by_level(keymap.get(), key, 0, level, &syms);
      for (int i = 0; i < found; ++i) levels.emplace(syms[i], level);  // the first find stays
    }
  }
  return levels;
}

std::optional<std::set<std::uint32_t>> waylandLayoutKeysyms(const std::string& display) {
  const auto levels = waylandLayoutKeysymLevels(display);
  if (!levels) return std::nullopt;
  std::set<std::uint32_t> keysyms;
  for (const auto& [keysym, level] : *levels) keysyms.insert(keysym);
  return keysyms;
}

}  // namespace quillane
