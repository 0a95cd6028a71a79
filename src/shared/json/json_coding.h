#pragma once

// Strict JSON coding of wire and store records over nlohmann/json.
//
// Reading rules, the same for every record: keys a record does not name are ignored; an
// optional member given as null counts as absent; a missing required member, a wrong JSON
// type, an integer that is fractional or does not fit its member, or an enumeration text
// outside its vocabulary makes the whole record undecodable (DecodingError). Writing leaves
// absent optional members out.
//
// A record opts in by defining
//     void encodeMembers(JsonObjectWriter& out) const;
//     static Record decodeMembers(const JsonObjectReader& in);
// and an enumeration by specializing EnumTraits (enum_traits.h).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared/json/enum_traits.h"
#include "shared/text/date.h"

namespace quillane {

using Json = nlohmann::json;

class DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a channel writes dates. Each channel always uses one form.
enum class DateForm {
  wireMillis,    // JSON number of milliseconds since 1970 (fractions allowed)
  storeSeconds,  // JSON number of seconds since 2001-01-01T00:00:00Z (fractions allowed)
  iso8601,       // ISO-8601 text in UTC, whole seconds, "Z" suffix
};

class JsonObjectWriter;
class JsonObjectReader;

template <class T>
concept JsonRecord = requires(const T& value, JsonObjectWriter& out, const JsonObjectReader& in) {
  value.encodeMembers(out);
  { T::decodeMembers(in) } -> std::same_as<T>;
};

// The coder of one member type. Specialize it for types with their own rule (PeerRole's
// lenient reading, say).
template <class T, class = void>
struct JsonCoder;

template <class T>
Json encodeJson(const T& value, DateForm form) {
  return JsonCoder<T>::encode(value, form);
}

template <class T>
T decodeJson(const Json& json, DateForm form) {
  return JsonCoder<T>::decode(json, form);
}

// Compact text. Invalid UTF-8 in a text member is written as U+FFFD, never thrown.
std::string dumpCompact(const Json& json);

// Parses text; malformed JSON is a DecodingError.
Json parseJsonText(std::string_view text);

template <class T>
std::string encodeJsonText(const T& value, DateForm form) {
  return dumpCompact(encodeJson(value, form));
}

template <class T>
T decodeJsonText(std::string_view text, DateForm form) {
  return decodeJson<T>(parseJsonText(text), form);
}

class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(DateForm form) : form_(form), object_(Json::object()) {}

  template <class T>
  void required(std::string_view key, const T& value) {
    object_[std::string(key)] = JsonCoder<T>::encode(value, form_);
  }

  template <class T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) required(key, *value);
  }

  DateForm dateForm() const { return form_; }
  Json take() { return std::move(object_); }

 private:
  DateForm form_;
  Json object_;
};

class JsonObjectReader {
 public:
  // Throws DecodingError when `object` is not a JSON object.
  JsonObjectReader(const Json& object, DateForm form);

  template <class T>
  T required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) throw DecodingError("missing required key \"" + std::string(key) + "\"");
    return decodeAt<T>(key, *value);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    return decodeAt<T>(key, *value);
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  DateForm dateForm() const { return form_; }

 private:
  // The member's value, or null when the key is missing or holds JSON null.
  const Json* find(std::string_view key) const;

  template <class T>
  T decodeAt(std::string_view key, const Json& value) const {
    try {
      return JsonCoder<T>::decode(value, form_);
    } catch (const DecodingError& error) {
      throw DecodingError("\"" + std::string(key) + "\": " + error.what());
    }
  }

  const Json& object_;
  DateForm form_;
};

// ---- member coders -------------------------------------------------------------------------

template <>
struct JsonCoder<bool> {
  static Json encode(bool value, DateForm) { return value; }
  static bool decode(const Json& json, DateForm);
};

template <>
struct JsonCoder<std::string> {
  static Json encode(const std::string& value, DateForm) { return value; }
  static std::string decode(const Json& json, DateForm);
};

template <>
struct JsonCoder<double> {
  static Json encode(double value, DateForm);
  static double decode(const Json& json, DateForm);
};

namespace json_detail {
// Reads a whole JSON number into [min, max]; fractions, non-numbers and overflow throw.
std::int64_t decodeSigned(const Json& json, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(const Json& json, std::uint64_t max);
// "Cannot initialize TYPE from invalid String value TEXT", the text cut to a short prefix.
DecodingError invalidEnumValue(std::string_view typeName, std::string_view text);
}  // namespace json_detail

template <class T>
struct JsonCoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json encode(T value, DateForm) { return value; }
  static T decode(const Json& json, DateForm) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(json_detail::decodeSigned(json, std::numeric_limits<T>::min(),
                                                      std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(json_detail::decodeUnsigned(json, std::numeric_limits<T>::max()));
    }
  }
};

template <>
struct JsonCoder<Date> {
  static Json encode(Date value, DateForm form);
  static Date decode(const Json& json, DateForm form);
};

template <class T>
struct JsonCoder<std::vector<T>> {
  static Json encode(const std::vector<T>& values, DateForm form) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(JsonCoder<T>::encode(value, form));
    return array;
  }
  static std::vector<T> decode(const Json& json, DateForm form) {
    if (!json.is_array()) throw DecodingError("expected an array");
    std::vector<T> values;
    values.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      try {
        values.push_back(JsonCoder<T>::decode(json[i], form));
      } catch (const DecodingError& error) {
        throw DecodingError("[" + std::to_string(i) + "]: " + error.what());
      }
    }
    return values;
  }
};

// A JSON object keyed by text, as the store files keep their tables (token id or device id to
// record). A value that does not decode makes the whole table undecodable.
template <class T>
struct JsonCoder<std::map<std::string, T>> {
  static Json encode(const std::map<std::string, T>& values, DateForm form) {
    Json object = Json::object();
    for (const auto& [key, value] : values) object[key] = JsonCoder<T>::encode(value, form);
    return object;
  }
  static std::map<std::string, T> decode(const Json& json, DateForm form) {
    if (!json.is_object()) throw DecodingError("expected an object");
    std::map<std::string, T> values;
    for (const auto& [key, value] : json.items()) {
      try {
        values.emplace(key, JsonCoder<T>::decode(value, form));
      } catch (const DecodingError& error) {
        throw DecodingError("\"" + key + "\": " + error.what());
      }
    }
    return values;
  }
};

template <JsonRecord T>
struct JsonCoder<T> {
  static Json encode(const T& value, DateForm form) {
    JsonObjectWriter out(form);
    value.encodeMembers(out);
    return out.take();
  }
  static T decode(const Json& json, DateForm form) {
    return T::decodeMembers(JsonObjectReader(json, form));
  }
};

template <RawValueEnum E>
struct JsonCoder<E> {
  static Json encode(E value, DateForm) { return std::string(rawValue(value)); }
  static E decode(const Json& json, DateForm) {
    if (!json.is_string()) throw DecodingError("expected a string");
    const auto& text = json.get_ref<const std::string&>();
    if (auto value = enumFromRawValue<E>(text)) return *value;
    throw json_detail::invalidEnumValue(EnumTraits<E>::name, text);
  }
};

}  // namespace quillane
