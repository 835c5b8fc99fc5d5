#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/dates.h"
#include "support/strings.h"

namespace korvel {
namespace {

TEST(UpperCaseString, ChangesOnlyAsciiLetters) {
  // The brace and the backquote are the ASCII neighbours of z and a, so a range that is one too
  // wide shows here.
  EXPECT_EQ(UpperCaseString("abc-XYZ-09 z{`"), "ABC-XYZ-09 Z{`");
  const std::string high = "\xe4\xf6\xfc\x80\xff";
  EXPECT_EQ(UpperCaseString(high), high);
}

TEST(Strip, RemovesRunsAtEitherEnd) {
  EXPECT_EQ(StripBoth("xxaxx", 'x'), "a");
  EXPECT_EQ(StripBoth("xxxx", 'x'), "");
  EXPECT_EQ(StripLeading("xxaxx", 'x'), "axx");
  EXPECT_EQ(StripTrailing("xxaxx", 'x'), "xxa");
  EXPECT_EQ(StripBoth("", 'x'), "");
}

// A sign comes before the base prefix, as in "-$10" for -16, and "&17" is octal: 8 + 7 = 15. A
// trailing space is accepted but a trailing tab is not. Bad text and overflow both give 0, so a
// caller cannot tell them from a real zero.
TEST(StringToInt, Table) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {" 12 ", 12},  {"12a", 0},      {"", 0},        {"-7", -7},       {"+7", 7},
      {"$1F", 31},   {"0x10", 16},    {"0X1f", 31},   {"x10", 16},      {"X10", 16},
      {"%101", 5},   {"&17", 15},     {"-$10", -16},  {"\t 5", 5},      {"5\t", 0},
      {"-", 0},      {"$", 0},        {"0x", 0},      {"%102", 0},      {"&8", 0},
      {"0", 0},      {"007", 7},      {"1 2", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"$FFFFFFFFFFFFFFFF", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(DayNumbers, CivilDatesAndTextDates) {
  EXPECT_EQ(DateToJulianDay(1970, 1, 1), 2440588);
  EXPECT_EQ(DateToJulianDay(2000, 1, 1), 2451545);
  EXPECT_EQ(DateToJulianDay(2000, 2, 29), 2451604);
  // One 400-year cycle, 146,097 days, before 2000-03-01, which is day 2451605.
  EXPECT_EQ(DateToJulianDay(1600, 3, 1), 2305508);

  // Two-digit years from 20 on belong to the 1900s and lower ones to the 2000s: 20 is 1920, 19 is
  // 2019. The day is checked against 31 whatever the month, so "02/31/07" is valid.
  const struct {
    const char* text;
    std::int32_t day;
    bool valid;
  } cases[] = {
      {"12/31/99", 2451544, true},  {"01/01/00", 2451545, true}, {"01/01/20", 2422325, true},
      {"00/00/00", 0, false},       {"", 0, false},              {"13/01/99", 0, false},
      {"01/32/99", 0, false},       {"02/31/07", 0, true},       {"01/00/99", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDateString(c.text), c.valid) << c.text;
    // A day of 0 in the table means that the day number is not compared.
    if (c.day != 0) {
      EXPECT_EQ(DateStringToJulian(c.text), c.day) << c.text;
    }
  }
  EXPECT_EQ(DateStringToJulian("00/00/00"), 0);
  EXPECT_EQ(DateStringToJulian(""), 0);
  // Valid text dates agree with the civil computation of the four-digit year.
  EXPECT_EQ(DateStringToJulian("02/29/04"), DateToJulianDay(2004, 2, 29));
  EXPECT_EQ(DateStringToJulian("07/04/76"), DateToJulianDay(1976, 7, 4));
  EXPECT_EQ(DateStringToJulian("03/15/19"), DateToJulianDay(2019, 3, 15));
}

TEST(IsValidDateString, SingleCharacterIsNotAValidDate) {
  // "1" has month 1 but no day: day 0 is rejected.
  EXPECT_FALSE(IsValidDateString("1"));
}

TEST(UnixSeconds, FromCalendarAndPackedForms) {
  // Month 0 and day 0 of 1980 count back to 1979-11-30, which is 32 days or 2,764,800 seconds
  // before the next value.
  EXPECT_EQ(DosDateTimeToUnixSeconds(0), 312768000);
  EXPECT_EQ(DosDateTimeToUnixSeconds(0x00210000u), 315532800);
  EXPECT_EQ(DateTimeToUnixSeconds({1970, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(DateTimeToUnixSeconds({2019, 6, 15, 13, 45, 30}), 1560606330);
  // 2038-01-19 03:14:08 is one second past the signed range: it wraps.
  EXPECT_EQ(DateTimeToUnixSeconds({2038, 1, 19, 3, 14, 8}), INT32_MIN);
  // The largest packed value (2107-15-31 31:63:62) is converted without a range check.
  EXPECT_EQ(DosDateTimeToUnixSeconds(0xFFFFFFFFu),
            DateTimeToUnixSeconds({2107, 15, 31, 31, 63, 62}));
}

TEST(DosDateTime, PacksAndUnpacks) {
  // The date half is 39 << 9 | 6 << 5 | 15 = 0x4ECF and the time half 13 << 11 | 45 << 5 | 15 =
  // 0x6DAF. Seconds are stored halved, so 31 comes back as 30.
  EXPECT_EQ(PackDosDateTime({2019, 6, 15, 13, 45, 31}), 0x4ECF6DAFu);
  const CalendarDateTime dt = UnpackDosDateTime(0x4ECF6DAFu);
  EXPECT_EQ(dt.year, 2019);
  EXPECT_EQ(dt.month, 6);
  EXPECT_EQ(dt.day, 15);
  EXPECT_EQ(dt.hour, 13);
  EXPECT_EQ(dt.minute, 45);
  EXPECT_EQ(dt.second, 30);
  const CalendarDateTime zero = UnpackDosDateTime(0);
  EXPECT_EQ(zero.year, 1980);
  EXPECT_EQ(zero.month, 0);
  EXPECT_EQ(zero.day, 0);
  // Only the low 7 bits of the year offset survive.
  EXPECT_EQ(PackDosDateTime({2108, 1, 1, 0, 0, 0}), PackDosDateTime({1980, 1, 1, 0, 0, 0}));
}

// Sets the time zone while it lives.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* was = std::getenv("TZ"); was != nullptr) saved_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

std::uint32_t Packed(const std::tm& tm) {
  const auto field = [](int v) { return static_cast<std::uint16_t>(v); };
  return PackDosDateTime({field(tm.tm_year + 1900), field(tm.tm_mon + 1), field(tm.tm_mday), field(tm.tm_hour),
                          field(tm.tm_min), field(tm.tm_sec)});
}

// A new scan file is stamped with the local clock's date and time as DOS kept
// them: in a zone 13 hours from UTC the packed value is the local time's now
// (not UTC's, nor off by a month or a year), to the two seconds DOS counts.
TEST(DosDateTime, CurrentTimeIsTheLocalClocksNow) {
  const ScopedZone zone("KVL-13");
  const std::time_t before = std::time(nullptr);
  const std::uint32_t now = CurrentDosDateTime();
  const std::time_t after = std::time(nullptr);
  std::vector<std::uint32_t> local, utc;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    local.push_back(Packed(*localtime_r(&t, &tm)));
    utc.push_back(Packed(*gmtime_r(&t, &tm)));
  }
  EXPECT_NE(std::find(local.begin(), local.end(), now), local.end()) << "packed " << now;
  EXPECT_EQ(std::find(utc.begin(), utc.end(), now), utc.end()) << "the time is UTC's, not the local clock's";
}

}  // namespace
}  // namespace korvel
