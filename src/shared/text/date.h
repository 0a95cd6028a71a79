#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillane {

// An instant, held as seconds since 1970-01-01T00:00:00Z in floating point, as the peers hold
// dates; a date read from a millisecond number may therefore sit a hair off the whole
// millisecond that was written, which `roundedMilliseconds` recovers.
class Date {
 public:
  // Seconds between 1970-01-01T00:00:00Z and the store form's reference, 2001-01-01T00:00:00Z.
  static constexpr double kReferenceDateOffset = 978307200.0;

  constexpr Date() = default;
  static constexpr Date fromSecondsSince1970(double seconds) { return Date(seconds); }
  static constexpr Date fromMillisecondsSince1970(double millis) { return Date(millis / 1000.0); }
  static constexpr Date fromSecondsSince2001(double seconds) {
    return Date(seconds + kReferenceDateOffset);
  }
  // The system clock. Request paths take `now` from their caller instead.
  static Date now();

  constexpr double secondsSince1970() const { return seconds_; }
  constexpr double secondsSince2001() const { return seconds_ - kReferenceDateOffset; }

  constexpr Date operator+(double seconds) const { return Date(seconds_ + seconds); }
  constexpr Date operator-(double seconds) const { return Date(seconds_ - seconds); }
  constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }
  constexpr auto operator<=>(const Date&) const = default;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

// Seconds times 1000, rounded to the nearest whole number with halves away from zero. Absent
// when the result is not finite or does not fit a signed 64-bit integer.
std::optional<std::int64_t> roundedMilliseconds(Date date);

// ISO-8601 internet date-time in UTC with whole seconds and a "Z" suffix
// ("2026-12-16T05:16:41Z"); the fraction of a second is dropped. Dates before year 0000 or
// after 9999 are written as the first or last second of that range, a date that is not a
// number as the first.
std::string iso8601Text(Date date);

// Reads the internet date-time form: "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or a
// "+HH:MM"/"-HH:MM" offset. Anything else is absent.
std::optional<Date> parseIso8601(std::string_view text);

}  // namespace quillane
