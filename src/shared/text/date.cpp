#include "shared/text/date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace quillane {
namespace {

constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr double kFirstFourDigitSecond = -62167219200.0;
constexpr double kLastFourDigitSecond = 253402300799.0;

bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Date Date::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date(std::chrono::duration<double>(since).count());
}

std::optional<std::int64_t> roundedMilliseconds(Date date) {
  double millis = std::round(date.secondsSince1970() * 1000.0);  // halves away from zero
  if (!std::isfinite(millis) || millis < -kInt64Bound || millis >= kInt64Bound) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(millis);
}

std::string iso8601Text(Date date) {
  using namespace std::chrono;
  double whole = std::floor(date.secondsSince1970());
  // Years outside 0000-9999 have no four-digit form; clamp to its ends rather than misprint. A
  // date that is not a number has no place in the range at all and is written as its start.
  whole = std::isnan(whole) ? kFirstFourDigitSecond
                            : std::clamp(whole, kFirstFourDigitSecond, kLastFourDigitSecond);
  sys_seconds instant{seconds{static_cast<std::int64_t>(whole)}};
  auto day = floor<days>(instant);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{instant - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return buffer;
}

std::optional<Date> parseIso8601(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  if (!readDigits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, mo) || text[7] != '-' || !readDigits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, h) || text[13] != ':' ||
      !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  std::size_t pos = 19;
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    double scale = 0.1;
    std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offsetSeconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!readDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetSeconds = (oh * 3600 + om * 60) * (text[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  auto daysSinceEpoch = sys_days{ymd}.time_since_epoch().count();
  double seconds = static_cast<double>(daysSinceEpoch) * 86400.0 + h * 3600 + mi * 60 + s -
                   offsetSeconds + fraction;
  return Date::fromSecondsSince1970(seconds);
}

}  // namespace quillane
