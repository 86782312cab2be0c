// The PBX's time zone, taken from TZNAME in section "ntp" of /etc/asterisk/ntp.conf, becomes
// the process's local zone before anything else runs, so that every local time the system
// writes (log lines, database rows, call records) is PBX local time.
#pragma once
#include <string>

namespace utils {
// The zone name, read once; "" when the file cannot be read or names none. Its lines go
// through the process-default logger (console only, no "appname"): an info line when the
// file does not exist (and *absent set), an error when it exists but cannot be read.
std::string GetLocationName(bool* absent = nullptr);

// Makes the named zone the local zone of the process (TZ and tzset): a name the zone
// database does not hold gives UTC, and so does a missing ntp.conf; a file that names no
// zone keeps the operating system's zone.
void LoadLocalZone();
// The same for a given name.
void SetLocalZone(const std::string& name);

// True when the zone database holds a zone of this name.
bool ZoneExists(const std::string& name);
}  // namespace utils
