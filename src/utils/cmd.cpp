#include "utils/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "logging/logging.h"

extern char** environ;

namespace utils {

namespace {

// posix_spawn rather than fork: the process has many threads by the time requests run
// commands, and only async-signal-safe work may happen between fork and exec. The child
// gets default signal dispositions and an empty mask, whatever the server set for itself,
// so the PBX's scripts behave as they do from a terminal.
std::string Spawn(const std::vector<std::string>& args, int out_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  // The child gets standard input, output and error and nothing else. Sockets made by
  // Asio, the database and Redis clients are not all close-on-exec, and a helper a PBX
  // script leaves in the background would otherwise hold the API's listening port, the
  // database link or a log file past velmora's end. Closing in the child also covers a
  // descriptor another thread opens while this one spawns.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? "" : "exec: \"" + args[0] + "\": " + std::strerror(rc);
}

}  // namespace

CmdResult RunProgram(const std::vector<std::string>& argv) {
  CmdResult res;
  if (argv.empty()) {
    res.error = "exec: no program";
    return res;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  pid_t pid = 0;
  res.error = Spawn(argv, fds[1], &pid);
  ::close(fds[1]);
  if (!res.error.empty()) {
    ::close(fds[0]);
    return res;
  }
  // One pipe for both streams keeps the output in the order it was written. The command is
  // over when its process ends, not when the pipe closes: a helper it left running in the
  // background (a "nohup ... &" in a PBX script) keeps the pipe open for as long as it runs.
  char buf[4096];
  int status = 0;
  bool exited = false;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, exited ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // end of the pipe: every writer is gone
    }
    if (exited) break;  // what was written before the end has been read
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) exited = true;
  }
  ::close(fds[0]);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  return res;
}

CmdResult RunCmd(const std::string& command_line) {
  logging::NewLogger().Debug(command_line);
  CmdResult res = RunProgram({"bash", "-c", command_line});
  logging::NewLogger().Debug("command res:" + res.output + "\n");
  if (!res.error.empty()) logging::NewLogger().Error(res.error);
  return res;
}

}  // namespace utils
