#pragma once
#include <string>
#include <vector>

namespace utils {
struct CmdResult {
  std::string output;  // standard output and error together, in the order written
  std::string error;   // empty on success; "exit status N" for a non-zero status
};
// Runs one command line through "bash -c", waits for it and logs a failure at error level.
// The line is run unchanged: callers quote every value with ShellQuote.
CmdResult RunCmd(const std::string& command_line);

// Runs a program (found on PATH) with exactly these arguments, no shell in between, and
// waits for it. Logs nothing.
CmdResult RunProgram(const std::vector<std::string>& argv);
}  // namespace utils
