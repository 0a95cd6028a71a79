#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace quillane {

// Specialize for an enumeration with string raw values:
//     template <> struct EnumTraits<Color> {
//       static constexpr std::string_view name = "Color";
//       static constexpr std::array cases{std::pair{Color::red, std::string_view("RED")}, ...};
//     };
// Cases are listed in declaration order; raw values are matched exactly.
template <class E>
struct EnumTraits;

template <class E>
concept RawValueEnum = requires {
  EnumTraits<E>::name;
  EnumTraits<E>::cases;
};

template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, text] : EnumTraits<E>::cases) {
    if (candidate == value) return text;
  }
  return {};
}

template <RawValueEnum E>
constexpr std::optional<E> enumFromRawValue(std::string_view text) {
  for (const auto& [candidate, raw] : EnumTraits<E>::cases) {
    if (raw == text) return candidate;
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
  std::array<E, EnumTraits<E>::cases.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTraits<E>::cases[i].first;
  return out;
}

}  // namespace quillane
