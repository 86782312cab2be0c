// The PBX's three time texts (all zero-padded, 24-hour clock; conversions keep the digits).
#pragma once

#include <string>
#include <string_view>

namespace charpmslink {

// Current local time as 2024/03/05T14:07:09.
std::string NowPmsTime();
// Local time `seconds` from now (negative: ago), in the same form.
std::string PmsTimeFromNow(long seconds);
// True when the text is a PMS time (2024/03/05T07:30:00) of a real date and time.
bool IsPmsTime(std::string_view pms);
// True when the clocks of the local time zone show that time at all (a PMS time that a
// change to summer time skips does not exist).
bool ExistsLocally(std::string_view pms);
// 2024/03/05T07:30:00 -> 2024-03-05 07:30; unreadable -> 0001-01-01 00:00.
std::string PmsTimeToWakeTime(std::string_view pms);
// 2024-03-05 14:07:09 -> 2024/03/05T14:07:09; unreadable -> 0001/01/01T00:00:00.
std::string CallLogTimeToPms(std::string_view call_log);

// A whole decimal integer with optional sign; 0 for anything else.
long long AtoiOrZero(std::string_view text);

}  // namespace charpmslink
