#include "core/transport/stream_share_key.h"

#include <charconv>

namespace quillane {

std::string streamShareKey(std::string_view phone, std::string_view stream) {
  std::string key = std::to_string(phone.size());
  key.reserve(key.size() + phone.size() + stream.size() + 2);
  key.append(":").append(phone).append("|").append(stream);
  return key;
}

std::string_view phoneOfShare(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  std::size_t length = 0;
  const char* digits = key.data();
  const auto [end, error] = std::from_chars(digits, digits + colon, length);
  if (error != std::errc{} || end != digits + colon) return {};
  // The phone and the bar after it must both be there.
  if (length >= key.size() - colon - 1 || key[colon + 1 + length] != '|') return {};
  return key.substr(colon + 1, length);
}

}  // namespace quillane
