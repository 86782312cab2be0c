// Starts tests/fakes/fake_ami/fake_ami.py and drives it over its control port (one JSON
// object per line, one JSON reply each). See tests/fakes/fake_ami/README.md.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#ifndef VELMORA_SOURCE_DIR
#error "VELMORA_SOURCE_DIR must name the repository"
#endif

namespace testing_fake {

// Header order is part of an AMI message (the first header tells an event from a
// response), so commands are built as ordered JSON.
using Json = nlohmann::ordered_json;

// Runs a Python AMI server as a child process for the life of the object and steers it over a
// loopback TCP socket. The constructor reads one JSON line holding both ports from the child's
// stdout, then connects to the control port. The command helpers all go through Cmd, which writes
// one line and blocks for one reply line. The socket and the read buffer carry no lock, so calls
// must not overlap between threads.
class FakeAmi {
 public:
  explicit FakeAmi(const std::string& user = "admin", const std::string& secret = "secret") {
    // With exec, Python replaces the shell that popen starts, so pclose waits for the server
    // itself.
    std::string cmd = std::string("exec python3 ") + VELMORA_SOURCE_DIR +
                      "/tests/fakes/fake_ami/fake_ami.py --user '" + user + "' --secret '" + secret + "'";
    proc_ = ::popen(cmd.c_str(), "r");
    if (!proc_) throw std::runtime_error("cannot start fake AMI");
    char line[256] = {0};
    // Blocks until the child has printed its ports, which also serves as the start-up handshake.
    if (!std::fgets(line, sizeof line, proc_)) throw std::runtime_error("fake AMI printed no ports");
    auto ports = nlohmann::json::parse(line);
    ami_port_ = ports["ami_port"].get<int>();
    int control_port = ports["control_port"].get<int>();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot reach fake AMI control port");
    }
  }
  ~FakeAmi() {
    // Cmd throws if the child is already gone, and nothing may escape a destructor. The quit goes
    // out before pclose, which waits for the child to exit.
    try {
      Cmd({{"cmd", "quit"}});
    } catch (const std::exception&) {
    }
    ::close(fd_);
    ::pclose(proc_);
  }
  FakeAmi(const FakeAmi&) = delete;
  FakeAmi& operator=(const FakeAmi&) = delete;

  int Port() const { return ami_port_; }
  std::string PortText() const { return std::to_string(ami_port_); }

  nlohmann::json Cmd(const Json& c) {
    std::string out = c.dump() + "\n";
    // A write may take only part of the line, so the rest is sent from off.
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fd_, out.data() + off, out.size() - off);
      if (n <= 0) throw std::runtime_error("fake AMI control write failed");
      off += static_cast<std::size_t>(n);
    }
    std::string reply;
    for (;;) {
      // The buffer is searched before reading, because an earlier read may have brought in bytes
      // past its own newline.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        break;
      }
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("fake AMI control channel closed");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return nlohmann::json::parse(reply);
  }

  // Runs a command and reports whether it answered ok.
  bool Ok(const Json& c) { return Cmd(c).value("ok", false); }

  // The timeout travels inside the command; the read in Cmd has no limit of its own.
  bool Wait(const std::string& what, int count, double timeout_s = 10, const std::string& action = "") {
    Json c{{"cmd", "wait"}, {"what", what}, {"count", count}, {"timeout", timeout_s}};
    if (!action.empty()) c["action"] = action;
    return Ok(c);
  }

  bool Event(const Json& headers) { return Ok({{"cmd", "event"}, {"headers", headers}}); }

  nlohmann::json Stats() { return Cmd({{"cmd", "stats"}}); }

 private:
  FILE* proc_ = nullptr;
  int fd_ = -1;
  int ami_port_ = 0;
  std::string buf_;
};

}  // namespace testing_fake
