// The process's date and time formats and the date-time texts written and read with them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kv {

// Format strings use the class library's letters: d dd (day), ddd dddd (day name), m mm (month,
// or minutes right after an hour), mmm mmmm (month name), yy yyyy (year), h hh (hour), n nn
// (minutes), s ss (seconds), ampm and am/pm (12-hour clock with AM/PM), '/' and ':' for the
// separators, text in single or double quotes as it stands; any other character is copied.
struct TFormatSettings {
  std::string ShortDateFormat = "m/d/yyyy";
  std::string LongTimeFormat = "hh:nn:ss";
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
};

// The process-wide settings; the window changes them at start-up, on its own thread.
TFormatSettings& FormatSettings();

// Calendar fields (tm_year from 1900, tm_mon 0-11; tm_wday is derived) formatted with `format`.
std::string FormatDateTime(std::string_view format, const std::tm& t,
                           const TFormatSettings& fs = FormatSettings());

// The date in the short-date format, then a blank and the time in the long-time format; the
// date alone when the time is exactly midnight.
std::string DateTimeToStr(const std::tm& t, const TFormatSettings& fs = FormatSettings());

// Reads a text that DateTimeToStr wrote with the same settings (a date alone means midnight).
// False for any other text.
bool TryStrToDateTime(std::string_view text, std::tm& t,
                      const TFormatSettings& fs = FormatSettings());

}  // namespace kv
