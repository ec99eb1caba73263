// Date texts and packed pairs from outside: the free-form, XML and packed-pair parsers on the
// input as text (split at the first '|' into a date and a time part), and the first eight
// bytes as a packed pair for the unpackers. Every answer must be one of the documented ones.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelp/clock/clock.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

bool neutral(const date_s& d) { return d.year == 0 && d.month == 0 && d.day == 1; }

bool time_in_range(const date_s& d) { return d.hour < 24 && d.minute < 60 && d.second < 60; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();  // stops at the first NUL, as a C caller's text would
  const std::string whole(s);
  const size_t bar = whole.find('|');
  const std::string first = whole.substr(0, bar);
  const std::string second = bar == std::string::npos ? std::string() : whole.substr(bar + 1);

  date_s d = null_date;
  int r = CLOCK_string_to_date(s, &d);
  require(r >= 0 && r <= 2);
  if (r == 0) require(CLOCK_valid_date(&d));

  r = CLOCK_xml_dateTime_to_date(s, nullptr, nullptr, &d);
  require(r >= 0 && r <= 2);
  if (r == 0) require(CLOCK_valid_date(&d));
  r = CLOCK_xml_dateTime_to_date(nullptr, first.c_str(),
                                 bar == std::string::npos ? nullptr : second.c_str(), &d);
  require(r >= 0 && r <= 2);
  if (r == 0) require(CLOCK_valid_date(&d));

  int pair[2] = {0, 0};
  if (CLOCK_string_to_zr_comp(first.c_str(), second.c_str(), pair)) {
    CLOCK_zr_comp_to_date(&d, pair[0], pair[1]);
    require((CLOCK_valid_date(&d) || neutral(d)) && time_in_range(d));
  }

  int packed[2] = {0, 0};
  if (size > 0) memcpy(packed, data, size < sizeof packed ? size : sizeof packed);
  CLOCK_zr_comp_to_date(&d, packed[0], packed[1]);
  require((CLOCK_valid_date(&d) || neutral(d)) && time_in_range(d));

  int hour, minute, month, day, year;
  clkmv(&packed[0], &packed[1], &hour, &minute, &month, &day, &year);
  require(hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && month >= 1 && month <= 12 &&
          day >= 1 && day <= 31 && year > -100 && year < 100);
  return 0;
}
