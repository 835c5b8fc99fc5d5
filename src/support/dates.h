// Date arithmetic between the old files' forms (DOS packed local date and time,
// two-digit text dates) and the new files' forms (day numbers, seconds since
// 1970-01-01 00:00 without time-zone adjustment).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel {

struct CalendarDateTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
};

// Julian day number of a civil date: 1970-01-01 is 2440588.
[[nodiscard]] std::int32_t DateToJulianDay(std::int32_t year, std::int32_t month, std::int32_t day);

// A text date "MM?DD?YY": characters 1-2 month, 4-5 day, 7-8 the year's last
// two digits (00-19 are 2000-2019, 20-99 are 1920-1999). 0 when all three are 0.
[[nodiscard]] std::int32_t DateStringToJulian(std::string_view s);
// Month 1-12 and day 1-31; the year and the day's fit to the month are not checked.
[[nodiscard]] bool IsValidDateString(std::string_view s);

// Seconds since 1970 in 32-bit wrap-around arithmetic; fields used as they stand.
[[nodiscard]] std::int32_t DateTimeToUnixSeconds(const CalendarDateTime& dt);
[[nodiscard]] std::int32_t DosDateTimeToUnixSeconds(std::uint32_t packed);

[[nodiscard]] std::uint32_t PackDosDateTime(const CalendarDateTime& dt);
[[nodiscard]] CalendarDateTime UnpackDosDateTime(std::uint32_t packed);

// The current local date and time, packed; odd seconds round down.
[[nodiscard]] std::uint32_t CurrentDosDateTime();
// The same for the local date and time at `seconds` since 1970 (UTC).
[[nodiscard]] std::uint32_t LocalDosDateTime(std::int64_t seconds);

}  // namespace korvel
