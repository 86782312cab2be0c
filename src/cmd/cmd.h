#pragma once
namespace cmd {
// Parses the command line and runs the one command it names; returns the exit status.
int Main(int argc, char** argv, const char* version);
}  // namespace cmd
