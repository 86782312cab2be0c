/*
 * Reports readiness and liveness to the service manager; the watchdog thread is detached and loops
 * until the process ends.
 */
#include "utils/systemd.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "logging/logging.h"

namespace utils {

void NotifyReady(const std::string& status) {
  std::string text = "READY=1\nSTATUS=" + status;
  if (::sd_notify(0, text.c_str()) < 0) logging::NewLogger().Warning("systemd: could not report readiness");
}

void StartWatchdog(std::function<bool(std::uint64_t)> alive) {
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  std::thread([alive = std::move(alive), half = usec / 2] {
    for (;;) {
      // Taken before the probe, so its duration does not lengthen the round: with half = 15 s, a 4
      // s probe leaves 11 s of sleep.
      auto started = std::chrono::steady_clock::now();
      if (alive(half)) ::sd_notify(0, "WATCHDOG=1");
      std::this_thread::sleep_until(started + std::chrono::microseconds(half));
    }
  }).detach();
}

}  // namespace utils
