#include "platform/screen_capturer.h"

namespace quillane {

// FNV-1a of the name: stable across processes and releases, unlike a server's own numbers.
std::uint32_t monitorIdForName(const std::string& name) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return hash == 0 ? 1 : hash;
}

}  // namespace quillane
