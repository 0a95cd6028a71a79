#include "shared/json/json_coding.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillane {
namespace {

enum class Shade { light, dark };

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  Shade shade;
  Date at;
  std::vector<std::int64_t> values;

  bool operator==(const Sample&) const = default;

  void encodeMembers(JsonObjectWriter& out) const {
    out.required("name", name);
    out.optional("count", count);
    out.required("shade", shade);
    out.required("at", at);
    out.required("values", values);
  }
  static Sample decodeMembers(const JsonObjectReader& in) {
    return {in.required<std::string>("name"), in.optional<std::uint32_t>("count"),
            in.required<Shade>("shade"), in.required<Date>("at"),
            in.required<std::vector<std::int64_t>>("values")};
  }
};

}  // namespace

template <>
struct EnumTraits<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array cases{std::pair{Shade::light, std::string_view("LIGHT")},
                                    std::pair{Shade::dark, std::string_view("DARK")}};
};

namespace {

TEST(JsonCoding, RoundTripLeavesAbsentOptionalsOut) {
  Sample sample{"a", std::nullopt, Shade::dark, Date::fromMillisecondsSince1970(1500), {1, -2}};
  auto text = encodeJsonText(sample, DateForm::wireMillis);
  EXPECT_EQ(text, R"({"at":1500,"name":"a","shade":"DARK","values":[1,-2]})");
  EXPECT_EQ(decodeJsonText<Sample>(text, DateForm::wireMillis), sample);
}

TEST(JsonCoding, NullCountsAsAbsentAndUnknownKeysAreIgnored) {
  auto sample = decodeJsonText<Sample>(
      R"({"name":"a","count":null,"shade":"LIGHT","at":0,"values":[],"extra":{"x":1}})",
      DateForm::wireMillis);
  EXPECT_FALSE(sample.count);
}

TEST(JsonCoding, RefusesWhatDoesNotFit) {
  const char* base = R"("name":"a","shade":"LIGHT","at":0,"values":[])";
  struct Case {
    std::string json;
    const char* why;
  } cases[] = {
      {R"({"shade":"LIGHT","at":0,"values":[]})", "missing required"},
      {std::string("{") + base + R"(,"count":1.5})", "fractional integer"},
      {std::string("{") + base + R"(,"count":-1})", "negative unsigned"},
      {std::string("{") + base + R"(,"count":4294967296})", "over 32 bits"},
      {std::string("{") + base + R"(,"count":"1"})", "string for integer"},
      {R"({"name":"a","shade":"light","at":0,"values":[]})", "enum case"},
      {R"({"name":1,"shade":"LIGHT","at":0,"values":[]})", "wrong type"},
      {R"({"name":"a","shade":"LIGHT","at":"0","values":[]})", "date type"},
      {R"({"name":"a","shade":"LIGHT","at":0,"values":[1,2.5]})", "fraction in list"},
      {R"({"name":"a","shade":"LIGHT","at":0,"values":[9223372036854775808]})", "over int64"},
      {R"({"name":"a","shade":"LIGHT","at":0,"values":[-9223372036854775809]})", "under int64"},
      {R"({"name":"a","shade":"LIGHT","at":0,"values":[-9223372036854775808.0]})",
       "int64 minimum as a fraction"},
      {R"([1])", "not an object"},
      {R"({"name":"a",)", "malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(decodeJsonText<Sample>(c.json, DateForm::wireMillis), DecodingError) << c.why;
  }
  EXPECT_EQ(decodeJsonText<Sample>(
                R"({"name":"a","shade":"LIGHT","at":0,"values":[-9223372036854775808]})",
                DateForm::wireMillis)
                .values,
            std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(decodeJsonText<Sample>(std::string("{") + base + R"(,"count":4294967295})",
                                   DateForm::wireMillis)
                .count,
            4294967295u);
  EXPECT_EQ(
      decodeJsonText<Sample>(std::string("{") + base + R"(,"count":7.0})", DateForm::wireMillis)
          .count,
      7u);
}

TEST(JsonCoding, EnumErrorNamesTheType) {
  try {
    decodeJsonText<Sample>(R"({"name":"a","shade":"dim","at":0,"values":[]})",
                           DateForm::wireMillis);
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_NE(
        std::string(error.what()).find("Cannot initialize Shade from invalid String value dim"),
        std::string::npos);
  }
}

TEST(JsonCoding, DateFormsReadBackTheSameInstant) {
  Date instant = Date::fromSecondsSince1970(1765862201.25);
  auto wire = encodeJson(instant, DateForm::wireMillis);
  auto store = encodeJson(instant, DateForm::storeSeconds);
  auto iso = encodeJson(instant, DateForm::iso8601);
  EXPECT_EQ(wire.dump(), "1765862201250");
  EXPECT_EQ(store.dump(), "787555001.25");
  EXPECT_EQ(iso.dump(), R"("2025-12-16T05:16:41Z")");
  EXPECT_NEAR(decodeJson<Date>(wire, DateForm::wireMillis) - instant, 0, 1e-6);
  EXPECT_NEAR(decodeJson<Date>(store, DateForm::storeSeconds) - instant, 0, 1e-6);
  EXPECT_EQ(decodeJson<Date>(iso, DateForm::iso8601).secondsSince1970(), 1765862201.0);
  EXPECT_THROW(decodeJson<Date>(Json("2025-12-16"), DateForm::iso8601), DecodingError);
  EXPECT_THROW(decodeJson<Date>(Json(5), DateForm::iso8601), DecodingError);
}

TEST(JsonCoding, KeyedTablesRoundTripAndOneBadValueSpoilsTheTable) {
  using Table = std::map<std::string, Sample>;
  Table table{{"a", Sample{"x", 1, Shade::dark, Date::fromSecondsSince1970(5), {}}},
              {"b", Sample{"y", std::nullopt, Shade::light, Date::fromSecondsSince1970(6), {2}}}};
  auto text = encodeJsonText(table, DateForm::storeSeconds);
  EXPECT_EQ(decodeJsonText<Table>(text, DateForm::storeSeconds), table);
  EXPECT_TRUE(decodeJsonText<Table>("{}", DateForm::storeSeconds).empty());
  EXPECT_THROW(decodeJsonText<Table>("[]", DateForm::storeSeconds), DecodingError);
  EXPECT_THROW(decodeJsonText<Table>(R"({"a":{"name":"x"}})", DateForm::storeSeconds),
               DecodingError);
}

}  // namespace
}  // namespace quillane
