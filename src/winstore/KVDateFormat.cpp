/*
 * Writes dates and times as text by format strings and reads such text back. Both directions first
 * split the format into the same list of tokens; writing then appends one piece of text per token,
 * while reading consumes the input token by token into a set of fields. Reading checks the ranges
 * only after the whole text has been consumed, and the caller's time is set only when everything
 * fits. Separators, names and the default formats come from the settings object passed in.
 */
#include "KVDateFormat.h"

#include <cctype>
#include <vector>

#include "KV.Common.Strings.h"

namespace kv {

namespace {

// In the numeric kinds a 1 means written without padding and a 2 means padded to two digits.
// Reading ignores that difference except for years, whose two kinds take different numbers of
// digits.
enum class Tok {
  Literal,
  DateSep,
  TimeSep,
  Day1,
  Day2,
  DayShort,
  DayLong,
  Month1,
  Month2,
  MonShort,
  MonLong,
  Year2,
  Year4,
  Hour1,
  Hour2,
  Min1,
  Min2,
  Sec1,
  Sec2,
  AmPm,
  AmPmSlash
};

struct Token {
  Tok kind;
  std::string text;  // for literals
};

// Length of the run of one letter starting at i, ignoring case, so "ddDD" counts 4. i must lie
// inside the format; the result is then at least 1, which keeps Tokenize moving forward.
size_t RunOf(std::string_view f, size_t i) {
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
  size_t n = 0;
  while (i + n < f.size() && std::tolower(static_cast<unsigned char>(f[i + n])) == c) ++n;
  return n;
}

// i may equal the length of s but must not exceed it, since the unsigned subtraction would wrap
// around.
bool StartsNoCase(std::string_view s, size_t i, std::string_view what) {
  return s.size() - i >= what.size() && CompareTextNoCase(s.substr(i, what.size()), what) == 0;
}

// The letter m is ambiguous: one or two of them mean minutes when the last field letter was an
// hour, otherwise the month. "hh:mm" gives hour and minutes, "dd/mm" day and month. Separators and
// literals leave the flag alone, which is why the colon in "hh:mm" does not break the link.
std::vector<Token> Tokenize(std::string_view f) {
  std::vector<Token> out;
  bool afterHour = false;
  auto add = [&](Tok k) { out.push_back({k, {}}); };
  // Neighbouring literal characters are joined into one token, so reading compares them as one
  // piece.
  auto literal = [&](std::string_view s) {
    if (!out.empty() && out.back().kind == Tok::Literal)
      out.back().text += s;
    else
      out.push_back({Tok::Literal, std::string(s)});
  };
  size_t i = 0;
  while (i < f.size()) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(f[i])));
    size_t n = 1;
    switch (c) {
      case 'd':
        n = RunOf(f, i);
        add(n == 1 ? Tok::Day1 : n == 2 ? Tok::Day2 : n == 3 ? Tok::DayShort : Tok::DayLong);
        afterHour = false;
        break;
      case 'm':
        n = RunOf(f, i);
        if (afterHour && n <= 2) {
          add(n == 1 ? Tok::Min1 : Tok::Min2);
        } else {
          add(n == 1 ? Tok::Month1 : n == 2 ? Tok::Month2 : n == 3 ? Tok::MonShort : Tok::MonLong);
        }
        afterHour = false;
        break;
      case 'y':
        n = RunOf(f, i);
        add(n <= 2 ? Tok::Year2 : Tok::Year4);
        afterHour = false;
        break;
      case 'h':
        n = RunOf(f, i);
        add(n == 1 ? Tok::Hour1 : Tok::Hour2);
        afterHour = true;
        break;
      case 'n':
        n = RunOf(f, i);
        add(n == 1 ? Tok::Min1 : Tok::Min2);
        afterHour = false;
        break;
      case 's':
        n = RunOf(f, i);
        add(n == 1 ? Tok::Sec1 : Tok::Sec2);
        afterHour = false;
        break;
      case 'a':
        if (StartsNoCase(f, i, "am/pm")) {
          add(Tok::AmPmSlash);
          n = 5;
        } else if (StartsNoCase(f, i, "ampm")) {
          add(Tok::AmPm);
          n = 4;
        } else {
          literal(f.substr(i, 1));
        }
        break;
      case '/':
        add(Tok::DateSep);
        break;
      case ':':
        add(Tok::TimeSep);
        break;
      case '\'':
      case '"': {
        // Text between quotes is copied as it stands; without a closing quote it runs to the end
        // of the format. For 'at' at position 0 the closing quote is at 3, so the literal is "at"
        // and n is 3 + 1 = 4.
        const size_t close = f.find(f[i], i + 1);
        const size_t end = close == std::string_view::npos ? f.size() : close;
        literal(f.substr(i + 1, end - i - 1));
        n = end - i + (close == std::string_view::npos ? 0 : 1);
        break;
      }
      default:
        literal(f.substr(i, 1));
    }
    i += n;
  }
  return out;
}

// The whole list is searched because the marker usually follows the hour it affects.
bool TwelveHour(const std::vector<Token>& toks) {
  for (const auto& t : toks)
    if (t.kind == Tok::AmPm || t.kind == Tok::AmPmSlash) return true;
  return false;
}

std::string Num(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

bool IsLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// m must be 1 to 12, as it indexes the table.
int DaysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : d[m - 1];
}

// Day of the week (0 = Sunday) of a proleptic Gregorian date.
int WeekDay(int y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. For 2024-01-01: y 2023, era 5, yoe 23, doy 306, doe 8706, days 19723.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = static_cast<long>(era) * 146097 + doe - 719468;  // since 1970-01-01 (Thursday)
  // Day 0 was a Thursday, hence 4; the other 7 keeps the sum positive for dates before 1970. 19723
  // leaves remainder 4, and (4 + 11) % 7 is 1, a Monday.
  return static_cast<int>(((days % 7) + 11) % 7);
}

// The weekday is worked out from the date, so the caller need not fill in tm_wday. The month must
// be in range, since tm_mon indexes the name lists directly.
void Append(std::string& out, const std::vector<Token>& toks, const std::tm& t,
            const TFormatSettings& fs) {
  const bool twelve = TwelveHour(toks);
  const int year = t.tm_year + 1900, mon = t.tm_mon + 1;
  const int wday = WeekDay(year, mon, t.tm_mday);
  int hour = t.tm_hour;
  // On the twelve-hour clock 0 and 12 both show as 12, and 13 shows as 1.
  if (twelve) hour = hour % 12 == 0 ? 12 : hour % 12;
  for (const auto& k : toks) {
    switch (k.kind) {
      case Tok::Literal:
        out += k.text;
        break;
      case Tok::DateSep:
        out += fs.DateSeparator;
        break;
      case Tok::TimeSep:
        out += fs.TimeSeparator;
        break;
      case Tok::Day1:
        out += Num(t.tm_mday, 1);
        break;
      case Tok::Day2:
        out += Num(t.tm_mday, 2);
        break;
      case Tok::DayShort:
        out += fs.ShortDayNames[wday];
        break;
      case Tok::DayLong:
        out += fs.LongDayNames[wday];
        break;
      case Tok::Month1:
        out += Num(mon, 1);
        break;
      case Tok::Month2:
        out += Num(mon, 2);
        break;
      case Tok::MonShort:
        out += fs.ShortMonthNames[t.tm_mon];
        break;
      case Tok::MonLong:
        out += fs.LongMonthNames[t.tm_mon];
        break;
      case Tok::Year2:
        out += Num(year % 100, 2);
        break;
      case Tok::Year4:
        out += Num(year, 4);
        break;
      case Tok::Hour1:
        out += Num(hour, 1);
        break;
      case Tok::Hour2:
        out += Num(hour, 2);
        break;
      case Tok::Min1:
        out += Num(t.tm_min, 1);
        break;
      case Tok::Min2:
        out += Num(t.tm_min, 2);
        break;
      case Tok::Sec1:
        out += Num(t.tm_sec, 1);
        break;
      case Tok::Sec2:
        out += Num(t.tm_sec, 2);
        break;
      case Tok::AmPm:
        // Uses the original hour, because the reduced one no longer tells morning from afternoon.
        out += t.tm_hour < 12 ? "AM" : "PM";
        break;
      case Tok::AmPmSlash:
        out += t.tm_hour < 12 ? "am" : "pm";
        break;
    }
  }
}

// Reads the fields of `toks` from `s` at `p`; `fields` gets year, month, day, hour, minute,
// second, and whether PM was read (-1 when no AM/PM).
struct Fields {
  // A date part that the format does not supply stays -1 and fails the range check later. The time
  // parts start at 0, so a date alone reads as midnight.
  int year = -1, mon = -1, day = -1, hour = 0, min = 0, sec = 0, pm = -1;
};

// Takes as many digits as it can up to maxDigits, which lets "1231" split into 12 and 31 without a
// separator. With too few digits p stays where it was.
bool ReadDigits(std::string_view s, size_t& p, size_t minDigits, size_t maxDigits, int& v) {
  size_t n = 0;
  v = 0;
  while (p + n < s.size() && n < maxDigits && std::isdigit(static_cast<unsigned char>(s[p + n]))) {
    v = v * 10 + (s[p + n] - '0');
    ++n;
  }
  if (n < minDigits) return false;
  p += n;
  return true;
}

// Index of the longest name of the list that `s` holds at `p`; -1 when none.
int ReadName(std::string_view s, size_t& p, const std::string* names, int count) {
  int best = -1;
  size_t bestLen = 0;
  for (int i = 0; i < count; ++i) {
    const std::string& n = names[i];
    // The longest match wins, so a name that is the beginning of another does not hide it; among
    // equally long matches the first is kept. Empty names are skipped, as they would match
    // anywhere.
    if (!n.empty() && n.size() > bestLen && StartsNoCase(s, p, n)) {
      best = i;
      bestLen = n.size();
    }
  }
  p += bestLen;
  return best;
}

// On failure p and f may already hold part of the input, so the caller must discard them.
bool Read(std::string_view s, size_t& p, const std::vector<Token>& toks, const TFormatSettings& fs,
          Fields& f) {
  for (const auto& k : toks) {
    int v = 0;
    switch (k.kind) {
      case Tok::Literal:
        if (s.substr(p, k.text.size()) != k.text) return false;
        p += k.text.size();
        break;
      case Tok::DateSep:
      case Tok::TimeSep: {
        const char sep = k.kind == Tok::DateSep ? fs.DateSeparator : fs.TimeSeparator;
        if (p >= s.size() || s[p] != sep) return false;
        ++p;
        break;
      }
      case Tok::Day1:
      case Tok::Day2:
        if (!ReadDigits(s, p, 1, 2, f.day)) return false;
        break;
      case Tok::DayShort:
        // The name only has to be a known weekday; it is not compared with the date.
        if (ReadName(s, p, fs.ShortDayNames, 7) < 0) return false;
        break;
      case Tok::DayLong:
        if (ReadName(s, p, fs.LongDayNames, 7) < 0) return false;
        break;
      case Tok::Month1:
      case Tok::Month2:
        if (!ReadDigits(s, p, 1, 2, f.mon)) return false;
        break;
      case Tok::MonShort:
      case Tok::MonLong:
        v = ReadName(s, p, k.kind == Tok::MonShort ? fs.ShortMonthNames : fs.LongMonthNames, 12);
        if (v < 0) return false;
        f.mon = v + 1;
        break;
      case Tok::Year2:
        if (!ReadDigits(s, p, 2, 2, v)) return false;
        // Two-digit years below 50 belong to the 2000s: 49 gives 2049 and 50 gives 1950.
        f.year = v < 50 ? 2000 + v : 1900 + v;
        break;
      case Tok::Year4:
        if (!ReadDigits(s, p, 4, 5, f.year)) return false;
        break;
      case Tok::Hour1:
      case Tok::Hour2:
        if (!ReadDigits(s, p, 1, 2, f.hour)) return false;
        break;
      case Tok::Min1:
      case Tok::Min2:
        if (!ReadDigits(s, p, 1, 2, f.min)) return false;
        break;
      case Tok::Sec1:
      case Tok::Sec2:
        if (!ReadDigits(s, p, 1, 2, f.sec)) return false;
        break;
      case Tok::AmPm:
      case Tok::AmPmSlash:
        // Either marker style accepts both cases, so "PM" is read under a format that writes "pm".
        if (StartsNoCase(s, p, "am")) {
          f.pm = 0;
        } else if (StartsNoCase(s, p, "pm")) {
          f.pm = 1;
        } else {
          return false;
        }
        p += 2;
        break;
    }
  }
  return true;
}

}  // namespace

// One object for the whole process, created on first use. It is returned by reference, so a change
// made through it reaches every later user of these settings.
TFormatSettings& FormatSettings() {
  static TFormatSettings settings;
  return settings;
}

std::string FormatDateTime(std::string_view format, const std::tm& t, const TFormatSettings& fs) {
  std::string out;
  Append(out, Tokenize(format), t, fs);
  return out;
}

std::string DateTimeToStr(const std::tm& t, const TFormatSettings& fs) {
  std::string out = FormatDateTime(fs.ShortDateFormat, t, fs);
  // Exactly midnight is written as the date alone, which TryStrToDateTime reads back as midnight.
  if (t.tm_hour != 0 || t.tm_min != 0 || t.tm_sec != 0) {
    out += ' ';
    out += FormatDateTime(fs.LongTimeFormat, t, fs);
  }
  return out;
}

// Accepts the short date, optionally followed by one blank and the long time, with nothing left
// over. t is changed only on success.
bool TryStrToDateTime(std::string_view text, std::tm& t, const TFormatSettings& fs) {
  Fields f;
  size_t p = 0;
  if (!Read(text, p, Tokenize(fs.ShortDateFormat), fs, f)) return false;
  if (p < text.size()) {
    if (text[p] != ' ') return false;
    ++p;
    if (!Read(text, p, Tokenize(fs.LongTimeFormat), fs, f) || p != text.size()) return false;
  }
  // The month is checked before DaysInMonth uses it as an index, so the order of these tests
  // matters.
  if (f.year < 1 || f.mon < 1 || f.mon > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.mon))
    return false;
  if (f.pm >= 0) {
    if (f.hour < 1 || f.hour > 12) return false;
    // 12 am becomes 0, 12 pm stays 12 and 3 pm becomes 15. Hours outside 1 to 12 were refused just
    // above.
    f.hour = f.hour % 12 + (f.pm ? 12 : 0);
  }
  // Needed because the fields accept any two digits, such as hour 99.
  if (f.hour > 23 || f.min > 59 || f.sec > 59) return false;
  std::tm r{};
  r.tm_year = f.year - 1900;
  r.tm_mon = f.mon - 1;
  r.tm_mday = f.day;
  r.tm_hour = f.hour;
  r.tm_min = f.min;
  r.tm_sec = f.sec;
  r.tm_wday = WeekDay(f.year, f.mon, f.day);
  t = r;
  return true;
}

}  // namespace kv
