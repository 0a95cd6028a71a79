#include "shared/text/bytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "shared/text/every_byte.h"

namespace quillane {
namespace {

// Whether every character is from the base64 alphabet: a letter of either case (setting bit
// 5 turns upper case into lower and nothing else into a letter), "/" or a digit (one range), or
// "+".
bool allBase64AlphabetChars(std::string_view text) {
  return everyByte(text, [](unsigned char c) {
    return static_cast<unsigned char>((c | 0x20) - 'a') < 26 ||
           static_cast<unsigned char>(c - '/') < 11 || c == '+';
  });
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
  std::string out;
  base64EncodeTo(bytes, out);
  return out;
}

void base64EncodeTo(ByteView bytes, std::string& out) {
  out.clear();
  if (bytes.empty()) return;
  out.resize(4 * ((bytes.size() + 2) / 3));
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
}

std::optional<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  if (!base64DecodeAppend(text, out)) return std::nullopt;
  return out;
}

bool base64DecodeAppend(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // EVP_DecodeBlock takes an int length; texts this long never reach us through a record.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const std::size_t start = out.size();
  out.resize(start + 3 * (text.size() / 4));
  // Checked and decoded a few kilobytes at a time (a multiple of four characters), so that the
  // text of a large message is read from memory once.
  constexpr std::size_t kPiece = 8 * 1024;
  const std::size_t alphabetEnd = text.size() - padding;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    // The "=" of the padding end the last piece; the decoder takes them, the check does not.
    const std::string_view unpadded = piece.substr(0, alphabetEnd - std::min(alphabetEnd, at));
    if (!allBase64AlphabetChars(unpadded) ||
        EVP_DecodeBlock(out.data() + start + 3 * (at / 4),
                        reinterpret_cast<const unsigned char*>(piece.data()),
                        static_cast<int>(piece.size())) < 0) {
      out.resize(start);
      return false;
    }
  }
  out.resize(out.size() - padding);
  return true;
}

std::string hexEncode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]);
    int lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string fingerprintText(ByteView digest) {
  if (digest.size() < 16)
    throw std::invalid_argument("fingerprint needs a digest of 16 bytes or more");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back(':');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace quillane
