#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return {view.begin(), view.end()};
}

inline std::string toString(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Standard base64 (RFC 4648 alphabet with "+" and "/"), always "=" padded, on one line.
std::string base64Encode(ByteView bytes);
// The same text written over `out`, in the room it already has when that is enough.
void base64EncodeTo(ByteView bytes, std::string& out);
inline std::string base64Encode(std::string_view text) { return base64Encode(asBytes(text)); }

// Strict: the length must be a multiple of four and every character must be from the
// alphabet, with at most two "=" at the very end. Spaces and line breaks are refused.
std::optional<Bytes> base64Decode(std::string_view text);
// The same rules, appending the bytes to `out`; false, with `out` unchanged, when the text is
// not valid base64.
bool base64DecodeAppend(std::string_view text, Bytes& out);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hexEncode(ByteView bytes);

// Strict: an even number of lower-case hexadecimal digits and nothing else.
std::optional<Bytes> hexDecode(std::string_view text);

// The key fingerprint text form: the first 16 bytes of a digest in upper-case hex, eight
// groups of four digits joined by ":" (39 characters). The digest must hold 16 bytes at least.
std::string fingerprintText(ByteView digest);

}  // namespace quillane
