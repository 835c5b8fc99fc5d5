/*
 * Converts dates by pure arithmetic, apart from the two functions at the end that use the clock
 * and the local time zone. Calendar fields become a day number, from which the seconds since 1970
 * are counted; packed DOS values are first unpacked into the same fields. Text dates take a
 * separate day-number formula that agrees with the first: 01/01/70 gives 2440588 in both. No state
 * is kept between calls.
 */
#include "support/dates.h"

#include <ctime>
#include <string>

#include "support/strings.h"

namespace korvel {

std::int32_t DateToJulianDay(std::int32_t year, std::int32_t month, std::int32_t day) {
  std::int32_t y = year;
  std::int32_t m = month;
  // January and February count as months 13 and 14 of the year before, so a leap day falls at the
  // year's end and shifts no later month.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;
  const std::int32_t c = y / 100;
  const std::int32_t r = y % 100;
  // The two quarters divide their 32-bit dividends as unsigned numbers.
  const std::uint32_t centuries = (146097u * static_cast<std::uint32_t>(c)) / 4u;
  const std::uint32_t years = (1461u * static_cast<std::uint32_t>(r)) / 4u;
  // Days before the month, counted from March as 0: April (1) gives 155 / 5 = 31, May (2) gives
  // 308 / 5 = 61.
  const std::uint32_t months = static_cast<std::uint32_t>((153 * m + 2) / 5);
  return static_cast<std::int32_t>(centuries + years + months + static_cast<std::uint32_t>(day) +
                                   1721119u);
}

namespace {

// Characters `first` and `first + 1` (0-based) of a text date, as a number;
// the part of the pair that exists is converted, an empty pair gives 0.
std::int64_t DatePair(std::string_view s, std::size_t first) {
  // Without this check, substr would throw for a text that ends before the pair.
  if (first >= s.size()) return 0;
  return StringToInt(s.substr(first, 2));
}

}  // namespace

std::int32_t DateStringToJulian(std::string_view s) {
  const std::int64_t m = DatePair(s, 0);
  const std::int64_t d = DatePair(s, 3);
  std::int64_t y = DatePair(s, 6);
  // Tested before the century is added, since y is not 0 afterwards.
  if (m == 0 && d == 0 && y == 0) return 0;
  y = y < 20 ? 2000 + y : 1900 + y;
  // Division truncates toward zero: x is -1 for January and February, 0 for March to December.
  const std::int64_t x = (m - 14) / 12;
  const std::int64_t result = 1461 * (y + 4800 + x) / 4 + 367 * (m - 2 - 12 * x) / 12 -
                              3 * ((y + 4900 + x) / 100) / 4 + d - 32075;
  return static_cast<std::int32_t>(result);
}

bool IsValidDateString(std::string_view s) {
  const auto m = static_cast<std::uint8_t>(DatePair(s, 0));
  const auto d = static_cast<std::uint8_t>(DatePair(s, 3));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// A time before 1970 wraps to a negative result: 1969-12-31 23:59:59 gives -1.
std::int32_t DateTimeToUnixSeconds(const CalendarDateTime& dt) {
  const std::uint32_t days =
      static_cast<std::uint32_t>(DateToJulianDay(dt.year, dt.month, dt.day)) - 2440588u;
  const std::uint32_t seconds = days * 86400u + static_cast<std::uint32_t>(dt.hour) * 3600u +
                                static_cast<std::uint32_t>(dt.minute) * 60u + dt.second;
  return static_cast<std::int32_t>(seconds);
}

// A packed 0 has month 0 and day 0 of 1980, which the day arithmetic counts as 1979-11-30.
std::int32_t DosDateTimeToUnixSeconds(std::uint32_t packed) {
  return DateTimeToUnixSeconds(UnpackDosDateTime(packed));
}

// The year wraps after 2107; month and day are not masked, so a value too large for its bits
// carries into the field above.
std::uint32_t PackDosDateTime(const CalendarDateTime& dt) {
  const std::uint32_t year = (static_cast<std::uint32_t>(dt.year) - 1980u) & 127u;
  const std::uint32_t time =
      (static_cast<std::uint32_t>(dt.hour) << 11) + (static_cast<std::uint32_t>(dt.minute) << 5) +
      dt.second / 2u;
  return (year << 25) + (static_cast<std::uint32_t>(dt.month) << 21) +
         (static_cast<std::uint32_t>(dt.day) << 16) + (time & 65535u);
}

CalendarDateTime UnpackDosDateTime(std::uint32_t p) {
  CalendarDateTime dt;
  dt.second = static_cast<std::uint16_t>((p & 31u) * 2u);
  dt.minute = static_cast<std::uint16_t>((p >> 5) & 63u);
  dt.hour = static_cast<std::uint16_t>((p >> 11) & 31u);
  dt.day = static_cast<std::uint16_t>((p >> 16) & 31u);
  dt.month = static_cast<std::uint16_t>((p >> 21) & 15u);
  dt.year = static_cast<std::uint16_t>((p >> 25) + 1980u);
  return dt;
}

std::uint32_t CurrentDosDateTime() { return LocalDosDateTime(static_cast<std::int64_t>(std::time(nullptr))); }

std::uint32_t LocalDosDateTime(std::int64_t seconds) {
  const auto now = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&now, &local);
  CalendarDateTime dt;
  dt.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  dt.month = static_cast<std::uint16_t>(local.tm_mon + 1);
  dt.day = static_cast<std::uint16_t>(local.tm_mday);
  dt.hour = static_cast<std::uint16_t>(local.tm_hour);
  dt.minute = static_cast<std::uint16_t>(local.tm_min);
  // A leap second (60) would be packed as 30 and unpack as second 60; cut to 59, it unpacks as 58.
  dt.second = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  return PackDosDateTime(dt);
}

}  // namespace korvel
