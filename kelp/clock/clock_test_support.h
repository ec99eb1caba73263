#ifndef KELP_CLOCK_CLOCK_TEST_SUPPORT_H
#define KELP_CLOCK_CLOCK_TEST_SUPPORT_H

// Small helpers shared by the clock tests.

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <string>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "testkit/kelp_test.h"

namespace clocktest {

// Formatting and parsing are checked in the C locale and in UTC, set before the first
// reading of the time.
inline void use_c_locale_and_utc() {
  setlocale(LC_ALL, "C");
  setenv("TZ", "UTC", 1);
  tzset();
}

inline date_s make_date(int year, int month0, int day, int hour, int minute, int second) {
  date_s d;
  d.year = static_cast<short>(year);
  d.month = static_cast<unsigned char>(month0);
  d.day = static_cast<unsigned char>(day);
  d.hour = static_cast<unsigned char>(hour);
  d.minute = static_cast<unsigned char>(minute);
  d.second = static_cast<unsigned char>(second);
  return d;
}

inline bool same_date(const date_s& a, const date_s& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

inline std::string text_of(const date_s& d) {
  char s[80];
  snprintf(s, sizeof s, "%d-%02d-%02d %02d:%02d:%02d (month field %d)", d.year, d.month + 1, d.day,
           d.hour, d.minute, d.second, d.month);
  return s;
}

inline int days_in(int year, int month0) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month0 == 1 && leap ? 29 : days[month0];
}

// Pins the module's "now" to a UTC time.
inline void pin_now(int year, int month0, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const long long t = timegm(&tm);
  CLOCK__set_now(&t);
}

using testkit::Raised;
using testkit::raised;

}  // namespace clocktest

#endif
