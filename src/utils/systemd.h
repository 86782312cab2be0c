// Readiness and liveness for systemd (Type=notify). Without a notification socket (not
// started by systemd) every call does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace utils {

// Tells the service manager that the server is ready, with a one-line status.
void NotifyReady(const std::string& status);

// When the unit has a watchdog, starts a thread that sends WATCHDOG=1 at half the
// watchdog interval, each time only after `alive` has returned true: a process whose I/O
// loop no longer runs is then restarted by systemd instead of answering nothing. `alive`
// gets the time it may take (in microseconds) and must return within about that.
void StartWatchdog(std::function<bool(std::uint64_t budget_usec)> alive);

}  // namespace utils
