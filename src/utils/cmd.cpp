#include "utils/cmd.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logging.h"

namespace utils {

CmdResult RunCmd(const std::string& command_line) {
  CmdResult res;
  logging::NewLogger().Debug(command_line);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = std::string("pipe: ") + std::strerror(errno);
    logging::NewLogger().Error(res.error);
    return res;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    res.error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    logging::NewLogger().Error(res.error);
    return res;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execlp("bash", "bash", "-c", command_line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  logging::NewLogger().Debug("command res:" + res.output + "\n");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.error = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  if (!res.error.empty()) logging::NewLogger().Error(res.error);
  return res;
}

}  // namespace utils
