// The signal wait of the web command and the service runner.
#pragma once

namespace utils {
// Logs "Server Start Awaiting Signal", blocks until SIGINT or SIGTERM arrives, then logs
// "Exiting" and returns. A signal that arrives before the first wait keeps its default
// action (the process ends); once the wait is set up, later signals have no further effect.
void Exit();

// Blocks until SIGINT or SIGTERM has arrived (returns at once when one already has). Any
// number of threads may wait; one signal wakes them all.
void WaitForSignal();

// A required service (database, Redis, the HTTP listener) failed: ends the process with exit
// status 1 in every case, also when SIGINT is ignored. While a wait runs, it wakes the wait
// and StartFailed() tells the caller to end with status 1; before that, the process ends at
// once, unless a SIGINT handler other than the wait's is installed, which gets SIGINT.
void FailStart();
bool StartFailed();
}  // namespace utils
