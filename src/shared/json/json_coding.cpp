#include "shared/json/json_coding.h"

#include "shared/text/unicode_text.h"

namespace quillane {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
// Largest magnitude below which every whole double is exact.
constexpr double kTwoTo53 = 9007199254740992.0;

const char* typeName(const Json& json) { return json.type_name(); }

DecodingError typeMismatch(const char* expected, const Json& json) {
  return DecodingError(std::string("expected ") + expected + ", found " + typeName(json));
}

// Writes a double as a JSON integer when it is whole and exact, as the peers do.
Json numberJson(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) <= kTwoTo53) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

double numberValue(const Json& json) {
  if (json.is_number_unsigned()) return static_cast<double>(json.get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<double>(json.get<std::int64_t>());
  if (json.is_number_float()) return json.get<double>();
  throw typeMismatch("a number", json);
}

}  // namespace

JsonObjectReader::JsonObjectReader(const Json& object, DateForm form)
    : object_(object), form_(form) {
  if (!object.is_object()) throw typeMismatch("an object", object);
}

const Json* JsonObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool JsonCoder<bool>::decode(const Json& json, DateForm) {
  if (!json.is_boolean()) throw typeMismatch("a boolean", json);
  return json.get<bool>();
}

std::string JsonCoder<std::string>::decode(const Json& json, DateForm) {
  if (!json.is_string()) throw typeMismatch("a string", json);
  return json.get<std::string>();
}

Json JsonCoder<double>::encode(double value, DateForm) { return numberJson(value); }

double JsonCoder<double>::decode(const Json& json, DateForm) { return numberValue(json); }

namespace json_detail {

DecodingError invalidEnumValue(std::string_view typeName, std::string_view text) {
  return DecodingError("Cannot initialize " + std::string(typeName) +
                       " from invalid String value " + echoedSenderValue(text));
}

std::int64_t decodeSigned(const Json& json, std::int64_t min, std::int64_t max) {
  std::int64_t value;
  if (json.is_number_unsigned()) {
    auto raw = json.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(max)) throw DecodingError("number out of range");
    value = static_cast<std::int64_t>(raw);
  } else if (json.is_number_integer()) {
    value = json.get<std::int64_t>();
  } else if (json.is_number_float()) {
    double raw = json.get<double>();
    if (!std::isfinite(raw) || raw != std::floor(raw)) throw DecodingError("number is not whole");
    // -2^63 itself is refused in this form: an integer text just below the range
    // ("-9223372036854775809") reads as that very double, and an in-range one as an integer.
    if (raw <= -kTwoTo63 || raw >= kTwoTo63) throw DecodingError("number out of range");
    value = static_cast<std::int64_t>(raw);
  } else {
    throw typeMismatch("a whole number", json);
  }
  if (value < min || value > max) throw DecodingError("number out of range");
  return value;
}

std::uint64_t decodeUnsigned(const Json& json, std::uint64_t max) {
  std::uint64_t value;
  if (json.is_number_unsigned()) {
    value = json.get<std::uint64_t>();
  } else if (json.is_number_integer()) {
    auto raw = json.get<std::int64_t>();
    if (raw < 0) throw DecodingError("number out of range");
    value = static_cast<std::uint64_t>(raw);
  } else if (json.is_number_float()) {
    double raw = json.get<double>();
    if (!std::isfinite(raw) || raw != std::floor(raw)) throw DecodingError("number is not whole");
    if (raw < 0 || raw >= kTwoTo64) throw DecodingError("number out of range");
    value = static_cast<std::uint64_t>(raw);
  } else {
    throw typeMismatch("a whole number", json);
  }
  if (value > max) throw DecodingError("number out of range");
  return value;
}

}  // namespace json_detail

Json JsonCoder<Date>::encode(Date value, DateForm form) {
  switch (form) {
    case DateForm::wireMillis:
      return numberJson(value.secondsSince1970() * 1000.0);
    case DateForm::storeSeconds:
      return numberJson(value.secondsSince2001());
    case DateForm::iso8601:
      return iso8601Text(value);
  }
  return nullptr;
}

Date JsonCoder<Date>::decode(const Json& json, DateForm form) {
  switch (form) {
    case DateForm::wireMillis:
      return Date::fromMillisecondsSince1970(numberValue(json));
    case DateForm::storeSeconds:
      return Date::fromSecondsSince2001(numberValue(json));
    case DateForm::iso8601: {
      if (!json.is_string()) throw typeMismatch("an ISO-8601 date string", json);
      if (auto date = parseIso8601(json.get_ref<const std::string&>())) return *date;
      throw DecodingError("Expected date string to be ISO8601-formatted.");
    }
  }
  throw DecodingError("unknown date form");
}

}  // namespace quillane
