// Robot Framework time stamps in plain C++ (see robot_time.hpp).
#include "robot_time.hpp"

#include <cstdio>

namespace robot_time {

namespace {

// Reads exactly n ASCII digits starting at pos into out. It fails, leaving out untouched, if the
// range runs past the end or holds any other character; for example, "0a" fails at 'a'.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 to index kDays; parse_strict tests the month range before it gets here.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts January and February as the last months of the year before, so a leap day falls at the
  // end of that year. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// 86,400,000,000 microseconds.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, so a negative quotient with a remainder is lowered by
  // one: floor_div(-1, kMicrosPerDay) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t Stamp::micros() const {
  // Subtracting the day number of 0001-01-01 makes that date zero, as micros() promises.
  const int64_t days = days_from_civil(year, month, day) - days_from_civil(1, 1, 1);
  return days * kMicrosPerDay + ((hour * 60LL + minute) * 60LL + second) * 1000000LL + microsecond;
}

std::optional<Stamp> parse_strict(std::string_view s) {
  // YYYYMMDD HH:MM:SS.f..f
  if (s.size() < 19 || s.size() > 24) return std::nullopt;
  Stamp t;
  if (!digits(s, 0, 4, t.year) || !digits(s, 4, 2, t.month) || !digits(s, 6, 2, t.day))
    return std::nullopt;
  if (s[8] != ' ' || s[11] != ':' || s[14] != ':' || s[17] != '.') return std::nullopt;
  if (!digits(s, 9, 2, t.hour) || !digits(s, 12, 2, t.minute) || !digits(s, 15, 2, t.second))
    return std::nullopt;
  // A length of 19..24 leaves 1 to 6 fraction digits. For "20240305 14:07:09.12", fraction is 2,
  // so value 12 is scaled to 120000.
  const size_t fraction = s.size() - 18;
  int value = 0;
  if (!digits(s, 18, fraction, value)) return std::nullopt;
  for (size_t i = fraction; i < 6; ++i) value *= 10;  // "12" is 120000 microseconds
  t.microsecond = value;
  // The month is tested before days_in_month is called, so its table lookup stays in range. The
  // day check rejects dates such as 20230229.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  return t;
}

std::string datetime_text(const Stamp& t) {
  // Written digit by digit: this runs twice for every section of a large run.
  char buf[26];
  auto put = [&buf](size_t at, int value, size_t width) {
    // Fills width digits from the right, padding with zeros: month 3 at width 2 gives "03".
    for (size_t i = width; i-- > 0; value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, t.year, 4);
  buf[4] = '-';
  put(5, t.month, 2);
  buf[7] = '-';
  put(8, t.day, 2);
  buf[10] = ' ';
  put(11, t.hour, 2);
  buf[13] = ':';
  put(14, t.minute, 2);
  buf[16] = ':';
  put(17, t.second, 2);
  // Without microseconds the text stops after the seconds, as str(datetime) does.
  if (!t.microsecond) return std::string(buf, 19);
  buf[19] = '.';
  put(20, t.microsecond, 6);
  return std::string(buf, 26);
}

std::string duration_text(int64_t micros) {
  const int64_t days = floor_div(micros, kMicrosPerDay);
  // Flooring keeps the clock part non-negative: -500000 gives days -1 and rest 86399500000, which
  // prints as "-1 day, 23:59:59.500000".
  const int64_t rest = micros - days * kMicrosPerDay;  // 0 <= rest < one day
  const int64_t seconds = rest / 1000000;
  const int64_t us = rest % 1000000;
  char buf[80];
  int n = 0;
  // "day" is singular for 1 and -1 and plural otherwise.
  if (days)
    n = std::snprintf(buf, sizeof buf, "%lld day%s, ", static_cast<long long>(days),
                      days == 1 || days == -1 ? "" : "s");
  n += std::snprintf(
      buf + n, sizeof buf - n, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  if (us) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(us));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace robot_time
