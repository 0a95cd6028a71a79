#include "shared/text/uuid.h"

#include <algorithm>
#include <cctype>

#include "shared/crypto/secure_random.h"

namespace quillane {
namespace {

constexpr std::size_t kHyphenPositions[] = {8, 13, 18, 23};

std::string formatted(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Bytes random = secureRandomBytes(16);
  std::array<std::uint8_t, 16> bytes{};
  std::copy(random.begin(), random.end(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::find(std::begin(kHyphenPositions), std::end(kHyphenPositions), i) !=
        std::end(kHyphenPositions)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = digitValue(text[i]);
    int lo = digitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

std::string Uuid::upperText() const { return formatted(bytes_, "0123456789ABCDEF"); }
std::string Uuid::lowerText() const { return formatted(bytes_, "0123456789abcdef"); }

}  // namespace quillane
