// The fast JSON text path must read and write exactly what nlohmann alone reads and writes: the
// same texts accepted, the same values (types included), the same bytes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/json/json_coding.h"

namespace quillane {
namespace {

// nlohmann's own reading, or nothing when it refuses the text.
std::optional<Json> nlohmannParse(std::string_view text) {
  Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::string nlohmannDump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The type of every value, in document order, so that 0 and 0.0 or 1 and 1u differ.
std::string typeTrace(const Json& json) {
  std::string trace(1, static_cast<char>('a' + static_cast<int>(json.type())));
  if (json.is_structured()) {
    for (const auto& value : json) trace += typeTrace(value);
  }
  return trace;
}

TEST(JsonTextTest, ReadsWhatNlohmannReadsWithTheSameValues) {
  const std::vector<std::string> texts = {
      // plain records
      R"({"a":1,"b":[true,false,null],"c":{"d":"text"}})",
      " \t\r\n{\"x\" : [ 1 , 2 ] }\n",
      R"([])",
      R"({})",
      R"("just a text")",
      R"(42)",
      // numbers: the integer forms, their limits and past them, fractions, exponents
      "[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615]",
      "[9223372036854775808,-9223372036854775809,18446744073709551616,1e2,1E-2,-0.0,0.5]",
      "[1.7976931348623157e308,1e400,-1e400,4.9e-324,1e-400,123456789012345678901234567890]",
      "[1765862201123.5,0.1,2.5e+3]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[-]",
      // duplicate keys: the later value wins, containers included
      R"({"k":1,"k":"two"})",
      R"({"k":{"a":1},"k":[2]})",
      // escapes and Unicode
      R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u007f","\u00e9\u20ac","\ud83d\ude00"])",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\x"])",
      R"(["\u12"])",
      "[\"caf\xc3\xa9\"]",
      "[\"\xf0\x9f\x98\x80\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xe0\x80\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xff\"]",
      "[\"\xc3\"]",
      "[\"a\tb\"]",
      "[\"a\x01\"]",
      "[\"\x7f\"]",
      std::string("[\"a\0b\"]", 7),
      // structure errors and extensions JSON does not have
      "",
      "   ",
      "[1,]",
      R"({"a":1,})",
      "[1] // note",
      "/* note */ [1]",
      "[1] [2]",
      "[1] x",
      "{'a':1}",
      R"({"a" 1})",
      "[true,fals]",
      "nul",
      "[NaN]",
      "\xef\xbb\xbf[1]",
      std::string(100, '[') + std::string(100, ']'),
      std::string(1000, '[') + std::string(999, ']'),
      "{\"deep\":" + std::string(70, '[') + "1" + std::string(70, ']') + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto expected = nlohmannParse(text);
    if (!expected) {
      EXPECT_THROW(parseJsonText(text), DecodingError);
      continue;
    }
    Json actual;
    ASSERT_NO_THROW(actual = parseJsonText(text));
    EXPECT_EQ(actual, *expected);
    EXPECT_EQ(typeTrace(actual), typeTrace(*expected));
    EXPECT_EQ(nlohmannDump(actual), nlohmannDump(*expected));
  }
}

TEST(JsonTextTest, WritesTheBytesNlohmannWrites) {
  Json values = Json::array();
  for (const char* text :
       {"plain", "", "quote \" and backslash \\", "slash /", "\b\f\n\r\t\x01\x1f", "\x7f",
        "caf\xc3\xa9", "\xf0\x9f\x98\x80", "bad \xff byte", "cut \xc3", "\xed\xa0\x80"}) {
    values.push_back(text);
  }
  // Long texts are tested and copied in blocks and pieces: one byte to escape or replace, at
  // the edges of those and in the tail, sends the whole text (already partly copied) the slow
  // way, behind the values before it.
  for (std::size_t at : {0, 511, 512, 8191, 8192, 20'000 - 33, 19'999}) {
    for (const char* odd : {"\"", "\\", "\n", "\xc3\xa9", "\xff"}) {
      std::string text(20'000, 'A');
      text.replace(at, 1, odd);
      values.push_back(text);
    }
  }
  for (double number : {0.0, -0.0, 0.1, 1.5, 1e300, 1765862201123.0, 2.5e-7}) {
    values.push_back(number);
  }
  values.push_back(std::int64_t{-9223372036854775807 - 1});
  values.push_back(std::uint64_t{18446744073709551615u});
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(nullptr);
  values.push_back(true);
  Json object = {{"z", values}, {"a", {{"nested", Json::object()}, {"list", Json::array()}}}};
  object["caf\xc3\xa9 key"] = 1;
  object["key \"quoted\""] = "v";
  object[std::string(300'000, 'b')] = std::string(400'000, 'c');
  EXPECT_EQ(dumpCompact(object), nlohmannDump(object));
  EXPECT_EQ(dumpCompact(values), nlohmannDump(values));
  EXPECT_EQ(dumpCompact(Json("x")), nlohmannDump(Json("x")));
  EXPECT_EQ(dumpCompact(Json()), "null");
}

}  // namespace
}  // namespace quillane
