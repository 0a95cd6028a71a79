#pragma once

// Checks shared by the record tests: exact key sets, and tables of JSON edits that must make a
// record undecodable.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/json/json_coding.h"

namespace quillane::checks {

// 2025-12-16T05:16:41.25Z: exact in milliseconds, so it survives the wire date form unchanged.
inline const Date kWireDate = Date::fromSecondsSince1970(1765862201.25);

// Encodes and decodes in the wire date form; the result must equal the input.
template <class T>
void expectWireRoundTrip(const T& value) {
  const std::string text = encodeJsonText(value, DateForm::wireMillis);
  EXPECT_EQ(decodeJsonText<T>(text, DateForm::wireMillis), value) << text;
}

// The keys of the top-level JSON object that `value` encodes to.
template <class T>
std::set<std::string> wireKeys(const T& value) {
  const Json json = encodeJson(value, DateForm::wireMillis);
  std::set<std::string> keys;
  for (const auto& item : json.items()) keys.insert(item.key());
  return keys;
}

// One change to a valid JSON document: the member at `pointer` (a JSON pointer such as
// "/agents/0/isReadOnly") is replaced by `value`, or removed when `value` is absent.
struct JsonEdit {
  std::string pointer;
  std::optional<Json> value;
};

inline Json applyEdit(Json document, const JsonEdit& edit) {
  const Json::json_pointer pointer(edit.pointer);
  if (edit.value) {
    document[pointer] = *edit.value;
  } else {
    document[pointer.parent_pointer()].erase(pointer.back());
  }
  return document;
}

inline std::string describe(const JsonEdit& edit) {
  return edit.pointer + (edit.value ? " = " + edit.value->dump() : " removed");
}

// Every edit, applied alone to `valid`, makes T undecodable.
template <class T>
void expectEachEditRefused(const Json& valid, const std::vector<JsonEdit>& edits) {
  ASSERT_NO_THROW(decodeJson<T>(valid, DateForm::wireMillis)) << valid.dump();
  for (const auto& edit : edits) {
    EXPECT_THROW(decodeJson<T>(applyEdit(valid, edit), DateForm::wireMillis), DecodingError)
        << describe(edit);
  }
}

// Removing any one key of `value`'s JSON makes T undecodable; for records whose members are all
// required, or for a value whose optional members are absent.
template <class T>
void expectEveryKeyRequired(const T& value) {
  std::vector<JsonEdit> removals;
  for (const auto& key : wireKeys(value)) removals.push_back({"/" + key, std::nullopt});
  expectEachEditRefused<T>(encodeJson(value, DateForm::wireMillis), removals);
}

}  // namespace quillane::checks
