// JSON text in and out at close to copying speed for the large base64 members of file pieces and
// video samples.
//
// Reading: Boost.JSON's parser walks the text (it finds the ends of long strings many bytes at a
// time) and the handler below builds the nlohmann value the records decode. Numbers are taken
// from their text with the exact rules of nlohmann's own reader (an integer that fits 64 bits
// stays an integer, anything else goes through strtod), and duplicate keys keep the last value,
// as nlohmann does. Whatever Boost.JSON refuses (a byte-order mark, nesting deeper than it
// allows, malformed text) is read by nlohmann instead, so the accepted language and the values
// are nlohmann's.
//
// Writing: the compact form nlohmann writes, byte for byte. Texts of printable ASCII without '"'
// and '\' are copied whole; every other text, and every floating-point number, is written by
// nlohmann itself.
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"
#include "shared/text/every_byte.h"
#include "shared/text/large_buffer_pool.h"

namespace quillane {
namespace {

// Builds a nlohmann value from Boost.JSON's parse events.
class NlohmannBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;

  Json take() { return std::move(root_); }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }

  bool on_array_begin(ErrorCode&) {
    open_.push_back(&place(Json::array()));
    return true;
  }
  bool on_array_end(std::size_t, ErrorCode&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(ErrorCode&) {
    open_.push_back(&place(Json::object()));
    return true;
  }
  bool on_object_end(std::size_t, ErrorCode&) {
    open_.pop_back();
    return true;
  }

  bool on_string_part(View part, std::size_t, ErrorCode&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(View last, std::size_t, ErrorCode&) {
    if (text_.empty()) {
      std::string text = sharedLargeTextPool().take(last.size());
      text.assign(last.data(), last.size());
      place(Json(std::move(text)));
    } else {
      text_.append(last.data(), last.size());
      place(Json(std::move(text_)));
      text_.clear();
    }
    return true;
  }
  bool on_key_part(View part, std::size_t, ErrorCode&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(View last, std::size_t, ErrorCode&) {
    key_.append(last.data(), last.size());
    return true;
  }

  bool on_number_part(View part, ErrorCode&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, View last, ErrorCode& error) { return number(last, error); }
  bool on_uint64(std::uint64_t, View last, ErrorCode& error) { return number(last, error); }
  bool on_double(double, View last, ErrorCode& error) { return number(last, error); }

  bool on_bool(bool value, ErrorCode&) {
    place(Json(value));
    return true;
  }
  bool on_null(ErrorCode&) {
    place(Json(nullptr));
    return true;
  }
  bool on_comment_part(View, ErrorCode&) { return false; }
  bool on_comment(View, ErrorCode&) { return false; }

 private:
  // Puts a value where the text has it: the root, the end of the open array, or the pending key
  // of the open object (a repeated key takes the later value).
  Json& place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return container.back();
    }
    Json& slot = container[key_];
    key_.clear();
    slot = std::move(value);
    return slot;
  }

  // nlohmann's reading of a number: without fraction or exponent, an integer when it fits 64
  // bits (unsigned unless it has a minus sign), otherwise a double from strtod, which must be
  // finite.
  bool number(View last, ErrorCode& error) {
    number_.append(last.data(), last.size());
    const bool whole = number_.find_first_of(".eE") == std::string::npos;
    Json value;
    bool done = false;
    if (whole) {
      const char* begin = number_.data();
      const char* end = begin + number_.size();
      if (number_.front() == '-') {
        std::int64_t integer = 0;
        auto [ptr, ec] = std::from_chars(begin, end, integer);
        if (ec == std::errc() && ptr == end) value = integer, done = true;
      } else {
        std::uint64_t integer = 0;
        auto [ptr, ec] = std::from_chars(begin, end, integer);
        if (ec == std::errc() && ptr == end) value = integer, done = true;
      }
    }
    if (!done) {
      const double real = std::strtod(number_.c_str(), nullptr);
      if (!std::isfinite(real)) {
        error = boost::json::error::exponent_overflow;
        return false;
      }
      value = real;
    }
    number_.clear();
    place(std::move(value));
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string text_;
  std::string number_;
};

// The parse by Boost.JSON; nothing when it refuses the text.
std::optional<Json> parseWithBoost(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::basic_parser<NlohmannBuilder> parser(options);
  boost::json::error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error || used != text.size() || !parser.done()) return std::nullopt;
  return parser.handler().take();
}

// Whether nlohmann copies every byte of `text` unchanged: printable ASCII and DEL except '"' and
// '\'.
bool isPlainText(std::string_view text) {
  return everyByte(text, [](unsigned char c) {
    return static_cast<unsigned char>(c - 0x20) < 0x60 && c != '"' && c != '\\';
  });
}

std::string nlohmannDump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An upper bound of the compact text's size when every text is plain, for one allocation.
std::size_t plainSize(const Json& json) {
  switch (json.type()) {
    case Json::value_t::string:
      return json.get_ref<const std::string&>().size() + 2;
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, value] : json.items()) size += key.size() + 4 + plainSize(value);
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const auto& value : json) size += 1 + plainSize(value);
      return size;
    }
    default:
      return 24;
  }
}

// A plain text is tested and copied a few kilobytes at a time, so that each piece is read from
// memory once and copied while it is still in the cache.
void writeText(const std::string& text, std::string& out) {
  constexpr std::size_t kPiece = 8 * 1024;
  const std::size_t start = out.size();
  out.push_back('"');
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = std::string_view(text).substr(at, kPiece);
    if (!isPlainText(piece)) {
      out.resize(start);
      out.append(nlohmannDump(Json(text)));
      return;
    }
    out.append(piece);
  }
  out.push_back('"');
}

void writeCompact(const Json& json, std::string& out) {
  switch (json.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(json.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      std::array<char, 24> digits;
      auto [end, ec] = json.is_number_unsigned()
                           ? std::to_chars(digits.begin(), digits.end(), json.get<std::uint64_t>())
                           : std::to_chars(digits.begin(), digits.end(), json.get<std::int64_t>());
      out.append(digits.data(), end);
      return;
    }
    case Json::value_t::string:
      writeText(json.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = json.begin(); it != json.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeText(it.key(), out);
        out.push_back(':');
        writeCompact(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& value : json) {
        if (!first) out.push_back(',');
        first = false;
        writeCompact(value, out);
      }
      out.push_back(']');
      return;
    }
    default:
      // Floating-point numbers (nlohmann's shortest form), binary and discarded values.
      out.append(nlohmannDump(json));
      return;
  }
}

}  // namespace

std::string dumpCompact(const Json& json) {
  std::string out = sharedLargeTextPool().take(plainSize(json));
  writeCompact(json, out);
  return out;
}

void giveBackLargeTexts(Json& json) {
  auto& pool = sharedLargeTextPool();
  switch (json.type()) {
    case Json::value_t::string: {
      auto& text = json.get_ref<std::string&>();
      if (text.capacity() >= pool.smallest()) pool.giveBack(std::move(text));
      return;
    }
    case Json::value_t::object:
    case Json::value_t::array:
      for (auto& value : json) giveBackLargeTexts(value);
      return;
    default:
      return;
  }
}

Json parseJsonText(std::string_view text) {
  if (auto json = parseWithBoost(text)) return std::move(*json);
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) throw DecodingError("the data is not valid JSON");
  return json;
}

}  // namespace quillane
