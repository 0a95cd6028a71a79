#include "shared/text/bytes.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace quillane {
namespace {

// 1 for each character of the base64 alphabet, 0 for every other byte.
constexpr std::array<std::uint8_t, 256> kBase64Alphabet = [] {
  std::array<std::uint8_t, 256> table{};
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = 1;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = 1;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = 1;
  table['+'] = 1;
  table['/'] = 1;
  return table;
}();

// Whether every character is from the alphabet; one table look-up per character, no branch.
bool allBase64AlphabetChars(std::string_view text) {
  std::uint8_t all = 1;
  for (char c : text) all &= kBase64Alphabet[static_cast<unsigned char>(c)];
  return all != 0;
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
  if (!allBase64AlphabetChars(text.substr(0, text.size() - padding))) return false;
  // EVP_DecodeBlock takes an int length; texts this long never reach us through a record.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const std::size_t start = out.size();
  out.resize(start + 3 * (text.size() / 4));
  int written =
      EVP_DecodeBlock(out.data() + start, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) {
    out.resize(start);
    return false;
  }
  out.resize(start + static_cast<std::size_t>(written) - padding);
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
