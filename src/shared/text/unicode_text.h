#pragma once

// Unicode-aware text forms over ICU, for texts typed by people (commands, pairing codes).
// Input is UTF-8; an ill-formed sequence becomes U+FFFD.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace quillane {

// Without leading and trailing white space and line breaks: the separator categories (Zs, Zl,
// Zp), U+0009 to U+000D and U+0085.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Full Unicode case mapping, independent of any locale ("Straße" upper-cases to "STRASSE").
std::string lowercasedText(std::string_view text);
std::string uppercasedText(std::string_view text);

// Only the ASCII letters A to Z lowered, every other byte kept: for protocol tokens such as URL
// schemes and host names, which no locale or Unicode rule may change.
std::string lowercasedASCII(std::string_view text);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string decodingUTF8Leniently(std::string_view bytes);

// The first `count` user-perceived characters (extended grapheme clusters) of a UTF-8 text, or
// the whole text when it has fewer; with `maxBytes`, only as many whole characters as fit in
// that many bytes of UTF-8.
std::string firstGraphemeClusters(std::string_view text, std::size_t count,
                                  std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The number of user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::size_t graphemeClusterCount(std::string_view text);

// Whether a non-empty UTF-8 text is exactly one user-perceived character (extended grapheme
// cluster), such as a letter with its combining marks or an emoji joined by zero-width joiners.
bool isSingleGraphemeCluster(std::string_view text);

// Text a sender chose, bounded before it is kept or used as a key: whole when it holds at most
// `maxBytes` bytes, otherwise cut at the last code point boundary within them and followed by
// `kCutTextMark`.
inline constexpr std::string_view kCutTextMark = "...[TRUNCATED]";
std::string boundedSenderText(std::string_view text, std::size_t maxBytes);

// A value the sender chose, as an error or notice quotes it back to the sender: whole when it
// holds at most `kMaxEchoedValueBytes` bytes, otherwise its first bytes, cut at a code point
// boundary, followed by an ellipsis. Whatever was sent, the sentence around it stays short.
inline constexpr std::size_t kMaxEchoedValueBytes = 64;
inline constexpr std::string_view kEchoCutMark = "\u2026";
std::string echoedSenderValue(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no stray, truncated, overlong or surrogate forms).
bool isWellFormedUTF8(std::string_view bytes);

}  // namespace quillane
