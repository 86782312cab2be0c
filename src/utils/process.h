#pragma once

namespace utils {
// Records the number of processors the process may run on; the I/O thread pool and the
// worker pools size themselves from it. Called once at start, before the command line is
// parsed.
void SetParallelism();
// The recorded number of processors (at least 1; counted on first use when not yet set).
unsigned Parallelism();
}  // namespace utils
