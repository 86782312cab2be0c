// A CRM stand-in for the intake benchmark, in a process of its own: it keeps connections
// alive and, per mode, answers every request at once with "200 OK" and a two-byte body or
// reads requests and never answers. It records nothing and is driven by nothing; tests use
// the Python fake CRM (tests/fakes/fake_crm), which records and can be told what to answer.
//
// Why not that one here: a CRM is another machine in production, but on a 2-core bench
// machine the Python server's CPU per request (thread switches, the interpreter) came out
// of the same two cores as the intake thread, so the figures measured the fake more than
// the feeds. This one costs a few system calls per request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace bench {

class LeanCrm {
 public:
  enum class Mode { kAnswer, kNever };

  // Forks; call before the process starts threads.
  explicit LeanCrm(Mode mode) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("lean CRM listen");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      Serve(fd, mode);
      ::_exit(0);
    }
    ::close(fd);
  }
  ~LeanCrm() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LeanCrm(const LeanCrm&) = delete;
  LeanCrm& operator=(const LeanCrm&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return pid_; }

 private:
  // Length of the first complete request in `in`, or 0 while it is incomplete.
  static std::size_t RequestLength(const std::string& in) {
    std::size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    std::size_t body = 0;
    for (std::size_t p = in.find("\r\n"); p < head; p = in.find("\r\n", p + 2)) {
      static constexpr char kName[] = "content-length:";
      if (::strncasecmp(in.data() + p + 2, kName, sizeof kName - 1) == 0) {
        body = std::strtoul(in.c_str() + p + 2 + sizeof kName - 1, nullptr, 10);
      }
    }
    return in.size() >= head + 4 + body ? head + 4 + body : 0;
  }

  static void Serve(int listener, Mode mode) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
    int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, std::string> conns;
    epoll_event ready[128];
    char buf[65536];
    for (;;) {
      int n = ::epoll_wait(ep, ready, 128, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listener) {
          for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
            conns[c];
          }
          continue;
        }
        std::string& in = conns[fd];
        // One read per wake-up unless it filled the buffer: epoll is level-triggered, so
        // anything left makes the next wait return at once, and a read that would only say
        // "nothing more" costs a system call per request.
        ssize_t got;
        do {
          got = ::read(fd, buf, sizeof buf);
          if (got > 0) in.append(buf, static_cast<std::size_t>(got));
        } while (got == static_cast<ssize_t>(sizeof buf));
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          ::close(fd);
          conns.erase(fd);
          continue;
        }
        if (mode == Mode::kNever) {
          in.clear();
          continue;
        }
        std::string out;
        while (std::size_t len = RequestLength(in)) {
          in.erase(0, len);
          out.append(kAnswer, sizeof kAnswer - 1);
        }
        // Answers are tiny and the client reads them; a short write only happens to a
        // client that is gone, which the next read reports.
        if (!out.empty()) [[maybe_unused]] auto w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
