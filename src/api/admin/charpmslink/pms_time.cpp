/*
 * Converts between the PBX's time texts and checks them against the calendar. One layout-driven
 * parser turns text into separate numbers, and the conversions print those numbers again with no
 * time-zone arithmetic. Only the current-time functions and the daylight-saving check consult the
 * local zone. Unreadable input gives a fixed early date, false or 0 rather than an error.
 */
#include "api/admin/charpmslink/pms_time.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace charpmslink {

namespace {

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads `text` against a layout where 'Y','M','D','h','m','s' stand for one digit of the
// field and every other byte must match itself; ranges are checked like a calendar does.
bool ParseLayout(std::string_view text, std::string_view layout, Stamp* out) {
  // Equal lengths let one index walk both texts, and they refuse missing zero padding:
  // "2024/3/05T07:30:00" is one byte short.
  if (text.size() != layout.size()) return false;
  Stamp s;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    char l = layout[i], c = text[i];
    int* field = nullptr;
    switch (l) {
      case 'Y': field = &s.year; break;
      case 'M': field = &s.month; break;
      case 'D': field = &s.day; break;
      case 'h': field = &s.hour; break;
      case 'm': field = &s.minute; break;
      case 's': field = &s.second; break;
      default:
        if (c != l) return false;
        // Moves on to the next character of the layout; a separator has no field, so the digit
        // step below would write through a null pointer.
        continue;
    }
    if (c < '0' || c > '9') return false;
    *field = *field * 10 + (c - '0');
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be in range before it indexes kDays.
  if (s.month < 1 || s.month > 12 || s.day < 1) return false;
  // February has 29 days in 2024 and 2000, but 28 in 1900, which divides by 100 and not by 400.
  int days = kDays[s.month - 1] + (s.month == 2 && LeapYear(s.year) ? 1 : 0);
  if (s.day > days || s.hour > 23 || s.minute > 59 || s.second > 59) return false;
  *out = s;
  return true;
}

constexpr std::string_view kPmsLayout = "YYYY/MM/DDThh:mm:ss";
constexpr std::string_view kCallLogLayout = "YYYY-MM-DD hh:mm:ss";

}  // namespace

std::string NowPmsTime() { return PmsTimeFromNow(0); }

std::string PmsTimeFromNow(long seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%dT%H:%M:%S", &tm);
  return buf;
}

bool IsPmsTime(std::string_view pms) {
  Stamp s;
  return ParseLayout(pms, kPmsLayout, &s);
}

bool ExistsLocally(std::string_view pms) {
  Stamp s;
  if (!ParseLayout(pms, kPmsLayout, &s)) return false;
  std::tm tm{};
  tm.tm_year = s.year - 1900, tm.tm_mon = s.month - 1, tm.tm_mday = s.day;
  tm.tm_hour = s.hour, tm.tm_min = s.minute, tm.tm_sec = s.second;
  // A negative value makes mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  // A time in the gap is moved by the C library to one that exists: it reads back otherwise.
  std::tm back{};
  ::localtime_r(&t, &back);
  // If clocks jump from 02:00 to 03:00, a request for 02:30 reads back with another hour.
  return back.tm_year == s.year - 1900 && back.tm_mon == s.month - 1 && back.tm_mday == s.day &&
         back.tm_hour == s.hour && back.tm_min == s.minute;
}

std::string PmsTimeToWakeTime(std::string_view pms) {
  Stamp s;
  if (!ParseLayout(pms, kPmsLayout, &s)) return "0001-01-01 00:00";
  // Seconds are cut off, not rounded: 07:30:59 becomes 07:30.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", s.year, s.month, s.day, s.hour, s.minute);
}

std::string CallLogTimeToPms(std::string_view call_log) {
  Stamp s;
  if (!ParseLayout(call_log, kCallLogLayout, &s)) return "0001/01/01T00:00:00";
  return fmt::format("{:04d}/{:02d}/{:02d}T{:02d}:{:02d}:{:02d}", s.year, s.month, s.day, s.hour, s.minute,
                     s.second);
}

long long AtoiOrZero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer catches trailing text such as "12a"; the error code catches values too large
  // for long long.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace charpmslink
