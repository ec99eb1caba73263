// Calendar dates: the current time, conversions between dates, seconds and packed pairs,
// formatting and parsing, and processor times.
//
// Calendar arithmetic is done on 64-bit day counts in the proleptic Gregorian calendar, so it
// is exact for every year a date_s can hold; the int results keep their 32-bit meaning.

#include "kelp/clock/clock.h"

#include <sys/resource.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

extern "C" ZR_EXPORT const date_s null_date = {0, 0, 0, 0, 0, 0};

namespace {

// Records name the source by its place in the tree, not by the build's path.
constexpr const char* source = "kelp/clock/clock";

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr int64_t seconds_per_day = 86400;
// Day numbers that unpack: 97-04-06 to 32746-12-31. Below, the year estimate of the packed
// form stops being correctable; above, the year no longer fits a date_s after windowing.
constexpr int64_t first_day_number = -684000;
constexpr int64_t last_day_number = 11241070;
constexpr int max_time_of_day = 14399;

bool now_pinned = false;
long long pinned_now = 0;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_length(int64_t y, int month0) {
  return month0 == 1 && is_leap(y) ? 29 : days_in_month[month0];
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a Gregorian date (month 1..12), for any year.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

date_s neutral_date() {
  date_s d = null_date;
  d.day = 1;
  return d;
}

// Seconds since 1970 of a date whose fields are in range, any year.
int64_t seconds_of(const date_s& d) {
  return days_from_civil(d.year, d.month + 1, d.day) * seconds_per_day + d.hour * 3600 +
         d.minute * 60 + d.second;
}

// False when the year does not fit a date_s.
bool date_of_seconds(int64_t t, date_s* out) {
  int64_t y;
  int m, d;
  const int64_t days = floor_div(t, seconds_per_day);
  const int64_t rest = t - days * seconds_per_day;
  civil_from_days(days, &y, &m, &d);
  if (y < SHRT_MIN || y > SHRT_MAX) return false;
  out->year = static_cast<short>(y);
  out->month = static_cast<unsigned char>(m - 1);
  out->day = static_cast<unsigned char>(d);
  out->hour = static_cast<unsigned char>(rest / 3600);
  out->minute = static_cast<unsigned char>(rest % 3600 / 60);
  out->second = static_cast<unsigned char>(rest % 60);
  return true;
}

// Every field within its range; the year may be anything.
bool fields_in_range(const date_s& d) {
  return d.month < 12 && d.day >= 1 && d.day <= month_length(d.year, d.month) && d.hour < 24 &&
         d.minute < 60 && d.second < 60;
}

bool local_time_of(long long t, struct tm* out) {
  const time_t tt = static_cast<time_t>(t);
  tzset();  // a changed TZ takes effect, as with localtime()
  return localtime_r(&tt, out) != nullptr;
}

int current_local_year() {
  struct tm lt;
  if (!local_time_of(CLOCK__now(), &lt)) return 1970;
  return lt.tm_year + 1900;
}

date_s date_of_tm(const struct tm& tm) {
  date_s d;
  d.year = static_cast<short>(tm.tm_year + 1900);
  d.month = static_cast<unsigned char>(tm.tm_mon);
  d.day = static_cast<unsigned char>(tm.tm_mday);
  d.hour = static_cast<unsigned char>(tm.tm_hour);
  d.minute = static_cast<unsigned char>(tm.tm_min);
  d.second = static_cast<unsigned char>(tm.tm_sec > 59 ? 59 : tm.tm_sec);  // leap second
  return d;
}

date_s local_now() {
  struct tm lt;
  if (!local_time_of(CLOCK__now(), &lt)) return neutral_date();
  return date_of_tm(lt);
}

void assert_field(bool ok, const char* text) {
  if (!ok && MACH__checking_level > 0) ERROR_assertion_failed(source, __LINE__, "%s", text);
}

// The packed pair of the fields (month 0-based). The year is windowed here, so callers hand
// over the year as written.
void pack(int year, int month, int day, int hour, int minute, int second, unsigned* day_number,
          unsigned* time_of_day) {
  assert_field(hour < 24, "date->hour < 24");
  assert_field(minute < 60, "date->minute < 60");
  assert_field(second < 60, "date->second < 60");
  assert_field(year >= 0, "date->year >= 0");
  assert_field(month >= 0 && month < 12, "date->month < 12");
  assert_field(day > 0 && day < 32, "date->day > 0 && date->day < 32");
  if (year < 0)
    year = current_local_year();
  else if (year < 100)
    year = CLOCK__window_year(year);
  if (month < 0 || month >= 12) month = 0;
  if (day < 1 || day > 31) day = 1;
  int n = days_before_month[month] + 365 * year + year / 4 - year / 100 + year / 400 + day - 719525;
  if (is_leap(year) && month < 2) --n;
  if (day_number != nullptr) *day_number = static_cast<unsigned>(n);
  if (time_of_day != nullptr)
    *time_of_day = static_cast<unsigned>((hour * 60 + minute) * 10 + second / 6);
}

// The date of a day number, or false outside the unpacking range.
bool unpack_day(int64_t n, date_s* out) {
  if (n < first_day_number || n > last_day_number) return false;
  int64_t y;
  int m, d;
  civil_from_days(n - 3, &y, &m, &d);
  out->year = static_cast<short>(y);
  out->month = static_cast<unsigned char>(m - 1);
  out->day = static_cast<unsigned char>(d);
  return true;
}

void unpack_time(int t, date_s* out) {
  if (t < 0 || t > max_time_of_day) t = 0;
  out->hour = static_cast<unsigned char>(t / 600);
  out->minute = static_cast<unsigned char>(t % 600 / 10);
  out->second = static_cast<unsigned char>(t % 10 * 6);
}

// strftime by the date and time codes into buf; an empty text when it does not fit.
void format_into(const date_s* date, int time_code, int date_code, char* buf, size_t size) {
  buf[0] = '\0';
  if (date == nullptr) return;
  std::string format;
  if (time_code == 12 || date_code == 12) {
    format = "%Y-%m-%dT%H:%M:%S";
  } else if (time_code == 1 && date_code == 1) {
    format = "%c";
  } else {
    const char* month = date->month < 12 ? month_names[date->month] : "???";
    std::string date_part;
    switch (date_code) {
      case 0:
        break;
      case 5:
        date_part = "%m/%d/%y";
        break;
      case 6:
        date_part = std::string("%d-") + month + "-%y";
        break;
      case 7:
        date_part = "%m/%d/%Y";
        break;
      case 8:
        date_part = std::string("%d-") + month + "-%Y";
        break;
      case 9:
        date_part = "%Y/%m/%d";
        break;
      case 10:
        date_part = "%m--%d--%y";
        break;
      case 11:
        date_part = "%m--%d--%Y";
        break;
      case 13:
        date_part = "%Y-%m-%d";
        break;
      default:
        date_part = "%x";
        break;
    }
    std::string time_part;
    switch (time_code) {
      case 0:
        break;
      case 2:
        time_part = "%H:%M";
        break;
      case 3:
        time_part = "%I:%M %p";
        break;
      case 4:
      case 14:
        time_part = "%H:%M:%S";
        break;
      default:
        time_part = "%X";
        break;
    }
    format = date_part;
    if (!date_part.empty() && !time_part.empty()) format += ' ';
    format += time_part;
  }
  if (format.empty()) return;

  struct tm tm = {};
  tm.tm_sec = date->second;
  tm.tm_min = date->minute;
  tm.tm_hour = date->hour;
  tm.tm_mday = date->day;
  tm.tm_mon = date->month;
  tm.tm_year = date->year - 1900;
  tm.tm_isdst = -1;
  // mktime only supplies the weekday and the day of the year; the fields print as given.
  struct tm normalised = tm;
  const time_t t = mktime(&normalised);
  struct tm local;
  if (t != static_cast<time_t>(-1) && localtime_r(&t, &local) != nullptr) {
    tm.tm_wday = local.tm_wday;
    tm.tm_yday = local.tm_yday;
  }
  if (strftime(buf, size, format.c_str(), &tm) == 0) buf[0] = '\0';
}

// A small sscanf over the directives the date forms use: "%d" and "%Nd" read an unsigned run
// of digits after white space (a sign is a separator in dates, never part of a number),
// "%3s" up to three characters that are not white space, "%c" one character, a blank any
// white space, anything else itself. Unlike sscanf a number too long for an int does not
// overflow: it is kept as a value above INT_MAX, which no range check accepts.
struct Conversion {
  long long number = 0;
  char text[4] = {};
};

int scan(const char* s, const char* format, Conversion* out) {
  int count = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f == ' ') {
      while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
      continue;
    }
    if (*f != '%') {
      if (*s != *f) return count;
      ++s;
      continue;
    }
    ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    Conversion& c = out[count];
    if (*f == 'd') {
      while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
      int digits = 0;
      long long v = 0;
      while (*s >= '0' && *s <= '9' && (width == 0 || digits < width)) {
        if (v <= INT_MAX) v = v * 10 + (*s - '0');
        ++s;
        ++digits;
      }
      if (digits == 0) return count;
      c.number = v;
    } else if (*f == 's') {
      while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
      // The text field holds three characters whatever width a format asks for.
      const int limit = (width > 0 && width < 3) ? width : 3;
      int n = 0;
      while (*s != '\0' && !isspace(static_cast<unsigned char>(*s)) && n < limit)
        c.text[n++] = *s++;
      if (n == 0) return count;
      c.text[n] = '\0';
    } else {  // 'c'
      if (*s == '\0') return count;
      c.text[0] = *s++;
      c.text[1] = '\0';
    }
    ++count;
  }
  return count;
}

bool same_ascii_i(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// The parsed fields (month 1..12) as a date: 1 with the neutral date when a field is out of
// range, else 0 or 1 by validity. window: a year 0..99 means one near now.
int finish_parse(long long year, long long month, long long day, long long hour, long long minute,
                 long long second, bool window, date_s* out) {
  if (window && year >= 0 && year < 100) year = CLOCK__window_year(static_cast<int>(year));
  if (year < 0 || year > SHRT_MAX || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    *out = neutral_date();
    return 1;
  }
  out->year = static_cast<short>(year);
  out->month = static_cast<unsigned char>(month - 1);
  out->day = static_cast<unsigned char>(day);
  out->hour = static_cast<unsigned char>(hour);
  out->minute = static_cast<unsigned char>(minute);
  out->second = static_cast<unsigned char>(second);
  return CLOCK_valid_date(out) ? 0 : 1;
}

void skip_blanks(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

// One or two digits.
bool short_number(const char*& p, int* value) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  int v = *p++ - '0';
  if (isdigit(static_cast<unsigned char>(*p))) v = v * 10 + (*p++ - '0');
  *value = v;
  return true;
}

// The packed day of "m/d/y" or "d-m-y" (m a number or a three-letter name).
bool parse_packed_date(const char* text, unsigned* day_number) {
  static const char* const names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const char* p = text;
  int first, month, day;
  if (!short_number(p, &first)) return false;
  if (*p == '/') {
    month = first;
    ++p;
    if (!short_number(p, &day) || *p != '/') return false;
  } else if (*p == '-') {
    day = first;
    ++p;
    if (isdigit(static_cast<unsigned char>(*p))) {
      if (!short_number(p, &month)) return false;
    } else {
      char name[4] = {};
      for (int i = 0; i < 3; ++i) {
        if (!isalpha(static_cast<unsigned char>(*p))) return false;
        name[i] = *p++;
      }
      month = 0;
      for (int i = 0; i < 12 && month == 0; ++i)
        if (same_ascii_i(name, names[i])) month = i + 1;
      if (month == 0) return false;
    }
    if (*p != '-') return false;
  } else {
    return false;
  }
  ++p;
  long long year = 0;
  int digits = 0;
  for (; *p != '\0' && *p != ' ' && *p != '\t'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    year = year * 10 + (*p - '0');
    if (year > INT_MAX) return false;
    ++digits;
  }
  if (digits == 0 || day < 1 || day > 31 || month < 1 || month > 12) return false;
  if (year < 100) year = CLOCK__window_year(static_cast<int>(year));
  if (year > SHRT_MAX) return false;
  pack(static_cast<int>(year), month - 1, day, 0, 0, 0, day_number, nullptr);
  return true;
}

// The packed time of "h:mm" with an optional AM/PM word.
bool parse_packed_time(const char* text, unsigned* time_of_day) {
  const char* p = text;
  int hour, minute;
  if (!short_number(p, &hour) || *p != ':') return false;
  ++p;
  if (!short_number(p, &minute)) return false;
  skip_blanks(p);
  char half = 0;
  if (*p != '\0') {
    half = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    if (half != 'A' && half != 'P') return false;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    skip_blanks(p);
    if (*p != '\0') return false;
  }
  if (half != 0) {
    if (hour < 1 || hour > 12) return false;
    if (half == 'P' && hour < 12) hour += 12;
    if (half == 'A' && hour == 12) hour = 0;
  } else if (hour > 23) {
    return false;
  }
  if (minute > 59) return false;
  *time_of_day = static_cast<unsigned>((hour * 60 + minute) * 10);
  return true;
}

}  // namespace

// ---- module-private --------------------------------------------------------------------

void CLOCK__set_now(const long long* seconds_since_1970) {
  now_pinned = seconds_since_1970 != nullptr;
  pinned_now = now_pinned ? *seconds_since_1970 : 0;
}

long long CLOCK__now(void) {
  if (now_pinned) return pinned_now;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

int CLOCK__window_year(int two_digit_year) {
  const int low = current_local_year() - 49;
  const int offset = ((two_digit_year - low) % 100 + 100) % 100;
  return low + offset;
}

double CLOCK__cpu_seconds(long long seconds, long long microseconds) {
  const long long ms = seconds * 1000 + microseconds / 1000;
  return static_cast<double>(ms) / 1000.0;
}

// ---- current time ------------------------------------------------------------------------

int CLOCK_gmt(void) { return static_cast<int>(CLOCK__now()); }

void CLOCK_gmt_decoded_time(date_s* date) {
  if (date == nullptr) return;
  const time_t t = static_cast<time_t>(CLOCK__now());
  struct tm tm;
  if (gmtime_r(&t, &tm) != nullptr)
    *date = date_of_tm(tm);
  else
    *date = local_now();
}

void CLOCK_local_decoded_time(date_s* date) {
  if (date != nullptr) *date = local_now();
}

void CLOCK_ask_zr_comp_time(unsigned* date, unsigned* time) {
  const date_s now = local_now();
  pack(now.year, now.month, now.day, now.hour, now.minute, now.second, date, time);
}

int CLOCK_local_offset(void) {
  // Both readings must describe the same second, or a tick between them skews the result.
  long long before, after;
  struct tm lt = {};
  do {
    before = CLOCK__now();
    if (!local_time_of(before, &lt)) return 0;
    after = CLOCK__now();
  } while (before != after);
  const long long local_as_utc = static_cast<long long>(timegm(&lt));
  return static_cast<int>((local_as_utc - before) / 60);
}

void CLOCK_add_time(int* t, int n) {
  if (t != nullptr) *t = static_cast<int>(static_cast<unsigned>(*t) + static_cast<unsigned>(n));
}

void CLOCK_sub_time(int* t, int n) {
  if (t != nullptr) *t = static_cast<int>(static_cast<unsigned>(*t) - static_cast<unsigned>(n));
}

// ---- conversions ------------------------------------------------------------------------

date_s CLOCK_time_to_date(int t) {
  date_s d = neutral_date();
  if (t >= 0) date_of_seconds(t, &d);
  return d;
}

int CLOCK_date_to_time(const date_s* date) {
  if (date == nullptr || !CLOCK_valid_date(date)) return 0;
  const int64_t t = seconds_of(*date);
  if (t < INT_MIN || t > INT_MAX) return 0;
  return static_cast<int>(t);
}

void CLOCK_date_to_zr_comp(const date_s* date, unsigned* day_number, unsigned* time_of_day) {
  if (date == nullptr) return;
  pack(date->year, date->month, date->day, date->hour, date->minute, date->second, day_number,
       time_of_day);
}

void CLOCK_zr_comp_to_date(date_s* date, int day_number, int time_of_day) {
  if (date == nullptr) return;
  if (!unpack_day(day_number, date)) *date = neutral_date();
  unpack_time(time_of_day, date);
}

void CLOCK_date_add_seconds(date_s* date, int seconds) {
  if (date == nullptr || seconds == 0 || !fields_in_range(*date)) return;
  date_s moved;
  if (date_of_seconds(seconds_of(*date) + seconds, &moved)) *date = moved;
}

// ---- checks -----------------------------------------------------------------------------

bool CLOCK_valid_date(const date_s* date) {
  return date != nullptr && date->year != 0 && fields_in_range(*date);
}

int CLOCK_compare_dates(const date_s* a, const date_s* b) {
  if (a == nullptr) a = &null_date;
  if (b == nullptr) b = &null_date;
  const int fa[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
  const int fb[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
  for (int i = 0; i < 6; ++i)
    if (fa[i] != fb[i]) return fa[i] > fb[i] ? 1 : -1;
  return 0;
}

// ---- formatting -------------------------------------------------------------------------

int CLOCK_get_date_string(const date_s* date, bool numeric, char* out) {
  // "%04d" keeps to four characters only for -999..9999; a longer year would overrun the
  // caller's 21 bytes.
  if (!CLOCK_valid_date(date) || date->year < -999 || date->year > 9999 || out == nullptr) return 1;
  // The fields are checked, so the text is at most 20 characters; the wide scratch buffer
  // only keeps the compiler's length analysis quiet.
  char text[64];
  if (numeric)
    snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", date->year, date->month + 1,
             date->day, date->hour, date->minute, date->second);
  else
    snprintf(text, sizeof text, "%2d-%.3s-%04d %02d:%02d:%02d", date->day, month_names[date->month],
             date->year, date->hour, date->minute, date->second);
  const size_t n = strnlen(text, CLOCK_DATE_STRING_SIZE - 1);
  memcpy(out, text, n);
  out[n] = '\0';
  return 0;
}

char* CLOCK_format_date_time(const date_s* date, int time_code, int date_code) {
  char* text = static_cast<char*>(SM_alloc(100));
  if (text != nullptr) format_into(date, time_code, date_code, text, 100);
  return text;
}

void CLOCK_zr_comp_to_string(const int pair[2], int style, char** date_text, char** time_text) {
  static const int date_codes[9] = {5, 5, 6, 6, 7, 7, 8, 8, 1};
  static const int time_codes[9] = {2, 3, 2, 3, 2, 3, 2, 3, 1};
  if (style < 1 || style > 9) style = 9;
  unsigned now_day = 0, now_time = 0;
  if (pair == nullptr || pair[0] == -1 || pair[1] == -1)
    CLOCK_ask_zr_comp_time(&now_day, &now_time);
  const int day = pair == nullptr || pair[0] == -1 ? static_cast<int>(now_day) : pair[0];
  const int time = pair == nullptr || pair[1] == -1 ? static_cast<int>(now_time) : pair[1];
  date_s date;
  CLOCK_zr_comp_to_date(&date, day, time);
  if (date_text != nullptr) *date_text = CLOCK_format_date_time(&date, 0, date_codes[style - 1]);
  if (time_text != nullptr) *time_text = CLOCK_format_date_time(&date, time_codes[style - 1], 0);
}

// ---- parsing ----------------------------------------------------------------------------

int CLOCK_string_to_date(const char* text, date_s* date) {
  if (text == nullptr || date == nullptr) return 2;
  const size_t length = strlen(text);
  Conversion v[9];

  int n = scan(text, "%d/%d/%d %d:%d:%d%c", v);
  if (n >= 2) {
    if ((n == 3 && length <= 11) || n == 5 || n == 6)
      return finish_parse(v[0].number, v[1].number, v[2].number, n >= 5 ? v[3].number : 0,
                          n >= 5 ? v[4].number : 0, n == 6 ? v[5].number : 0, true, date);
    return 2;
  }

  // The month name is text, so this form has matched two numbers once the year is read.
  n = scan(text, "%d-%3s-%d %d:%d:%d%c", v);
  if (n >= 3) {
    if (!((n == 3 && length <= 12) || n == 5 || n == 6 || n == 7)) return 2;
    int month = 0;
    for (int i = 0; i < 12 && month == 0; ++i)
      if (same_ascii_i(v[1].text, month_names[i])) month = i + 1;
    if (month == 0) return 2;
    return finish_parse(v[2].number, month, v[0].number, n >= 5 ? v[3].number : 0,
                        n >= 5 ? v[4].number : 0, n >= 6 ? v[5].number : 0, true, date);
  }

  // The four numeric forms differ only in their separators; the one that reads the most
  // numbers is the one the text is written in.
  static const char* const forms[4] = {"%d %d %d %d %d %d", "%d-%d-%d %d %d %d",
                                       "%d-%d-%d %d:%d:%d", "%d %d %d %d:%d:%d"};
  Conversion best[9];
  n = 0;
  for (const char* form : forms) {
    Conversion w[9];
    const int m = scan(text, form, w);
    if (m > n) {
      n = m;
      for (int i = 0; i < 9; ++i) best[i] = w[i];
    }
  }
  if (n < 3 || n > 6 || length >= 20) return 2;
  return finish_parse(best[0].number, best[1].number, best[2].number, n >= 4 ? best[3].number : 0,
                      n >= 5 ? best[4].number : 0, n >= 6 ? best[5].number : 0, true, date);
}

int CLOCK_xml_dateTime_to_date(const char* date_time, const char* date, const char* time,
                               date_s* result) {
  if (result == nullptr) return 2;
  std::string text;
  if (date_time != nullptr)
    text = date_time;
  else if (date != nullptr && time != nullptr)
    text = std::string(date) + "T" + time;
  else if (date != nullptr)
    text = date;
  else if (time != nullptr)
    text = time;
  else
    return 2;
  const char* s = text.c_str();
  const size_t length = text.size();
  Conversion v[9];

  int n = scan(s, "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", v);
  if (n == 9 && length == 25) {
    const char sign = v[6].text[0];
    if (v[7].number > 14 || v[8].number > 59 || (sign != '+' && sign != '-')) return 2;
    date_s local;
    if (finish_parse(v[0].number, v[1].number, v[2].number, v[3].number, v[4].number, v[5].number,
                     false, &local) != 0) {
      *result = local;
      return 1;
    }
    // East of UTC the local clock is ahead: subtract the offset. The shift is done on 64-bit
    // seconds rather than through CLOCK_date_to_time, whose int seconds end in 2038 and would
    // lose later dates (and the years before 1902) that a date_s holds.
    const int64_t offset = v[7].number * 3600 + v[8].number * 60;
    date_s utc;
    if (!date_of_seconds(seconds_of(local) + (sign == '+' ? -offset : offset), &utc)) {
      *result = neutral_date();
      return 1;
    }
    *result = utc;
    return CLOCK_valid_date(&utc) ? 0 : 1;
  }

  n = scan(s, "%4d-%2d-%2dT%2d:%2d:%2d%c", v);
  if ((n == 6 && length == 19) || (n == 7 && length == 20 && v[6].text[0] == 'Z'))
    return finish_parse(v[0].number, v[1].number, v[2].number, v[3].number, v[4].number,
                        v[5].number, false, result);

  n = scan(s, "%4d-%2d-%2d", v);
  if (n == 3 && length == 10)
    return finish_parse(v[0].number, v[1].number, v[2].number, 0, 0, 0, false, result);

  // A time without a date parses, but names no date.
  n = scan(s, "%2d:%2d:%2d%c%2d:%2d", v);
  if (n == 6 && length == 14) return 1;
  n = scan(s, "%2d:%2d:%2d%c", v);
  if ((n == 3 && length == 8) || (n == 4 && length == 9 && v[3].text[0] == 'Z')) return 1;
  return 2;
}

bool CLOCK_string_to_zr_comp(const char* date_text, const char* time_text, int pair[2]) {
  if (pair == nullptr) return false;
  unsigned now_day = 0, now_time = 0;
  CLOCK_ask_zr_comp_time(&now_day, &now_time);
  const char* d = date_text != nullptr ? date_text : "";
  const char* t = time_text != nullptr ? time_text : "";
  skip_blanks(d);
  skip_blanks(t);
  unsigned day = now_day, time = now_time;
  if (*d != '\0' && !parse_packed_date(d, &day)) return false;
  if (*t != '\0' && !parse_packed_time(t, &time)) return false;
  pair[0] = static_cast<int>(day);
  pair[1] = static_cast<int>(time);
  return true;
}

// ---- processor time ---------------------------------------------------------------------

void CLOCK_cpu_times(double* user, double* system) {
  double u, s;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    u = CLOCK__cpu_seconds(ru.ru_utime.tv_sec, ru.ru_utime.tv_usec);
    s = CLOCK__cpu_seconds(ru.ru_stime.tv_sec, ru.ru_stime.tv_usec);
  } else {
    const clock_t c = clock();
    u = c == static_cast<clock_t>(-1) ? 0.0 : static_cast<double>(c) / CLOCKS_PER_SEC;
    s = 0.0;
  }
  if (user != nullptr) *user = u;
  if (system != nullptr) *system = s;
}

double CLOCK_cpu(void) {
  double u, s;
  CLOCK_cpu_times(&u, &s);
  return u + s;
}

double CLOCK_cpu_user(void) {
  double u;
  CLOCK_cpu_times(&u, nullptr);
  return u;
}

// ---- legacy -----------------------------------------------------------------------------

void clkrd(unsigned* date, unsigned* time) { CLOCK_ask_zr_comp_time(date, time); }

void clkrc(unsigned pair[2]) {
  if (pair != nullptr) CLOCK_ask_zr_comp_time(&pair[0], &pair[1]);
}

void clkvm(const unsigned char* hour, const unsigned char* minute, const unsigned char* month,
           const unsigned char* day, const unsigned short* year, unsigned* date, unsigned* time) {
  if (hour == nullptr || minute == nullptr || month == nullptr || day == nullptr || year == nullptr)
    return;
  pack(*year, *month - 1, *day, *hour, *minute, 0, date, time);
}

void clkmv(const int* date, const int* time, int* hour, int* minute, int* month, int* day,
           int* year) {
  if (date == nullptr || time == nullptr) return;
  date_s d;
  CLOCK_zr_comp_to_date(&d, *date, *time);
  if (hour != nullptr) *hour = d.hour;
  if (minute != nullptr) *minute = d.minute;
  if (month != nullptr) *month = d.month + 1;
  if (day != nullptr) *day = d.day;
  if (year != nullptr) *year = d.year % 100;
}

void clkds(const int* date, char* out) {
  if (date == nullptr || out == nullptr) return;
  date_s d;
  CLOCK_zr_comp_to_date(&d, *date, 0);
  char text[100];
  format_into(&d, 0, 10, text, sizeof text);
  const size_t length = strlen(text);
  if (length != 10 && MACH__checking_level > 0)
    ERROR_internal(source, __LINE__, "Assertion failed %lu ==%s==\n",
                   static_cast<unsigned long>(length), text);
  // Exactly ten characters, whatever the text.
  memset(out, ' ', 10);
  memcpy(out, text, length < 10 ? length : 10);
}
