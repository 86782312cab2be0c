// AMI parsing on real traffic: the events of the Asterisk 22 recordings in
// tests/fixtures/ami-transcripts (responses and greetings left out), concatenated and
// repeated, fed in 64 KiB reads.
//   1. The parser alone on one core (the consumer of each batch only drops it).
//   2. The intake: a local socket that streams the same bytes after a real login, the
//      client's I/O thread and parser, the hand-off queue, and on the message thread two
//      consumers that read headers and touch nothing outside the process.
//   3. The npm "yana" client's parser on the same bytes, in the same run
//      (bench/node/yana_parse.js), and the ratio.
// Both parsers must agree on the event count and on a checksum of the parsed headers
// (FNV-1a over "name:value\n" of every header in arrival order); a mismatch fails the run.
//   ami_parse_bench [REPEAT] [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ami/client.h"
#include "ami/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::size_t kRead = 64 * 1024;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The event messages of every recording, in file order, each ended by an empty line.
std::string TranscriptEvents(std::size_t* events) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(VELMORA_SOURCE_DIR) / "tests/fixtures/ami-transcripts")) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".txt") && !name.ends_with(".sent.txt")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::string out;
  *events = 0;
  for (const auto& f : files) {
    std::string text = ReadFile(f);
    std::size_t pos = text.find("\r\n");  // after the greeting line
    pos = pos == std::string::npos ? text.size() : pos + 2;
    while (pos < text.size()) {
      std::size_t end = text.find("\r\n\r\n", pos);
      std::size_t stop = end == std::string::npos ? text.size() : end;
      if (text.compare(pos, 6, "Event:") == 0) {
        out.append(text, pos, stop - pos);
        out += "\r\n\r\n";
        ++*events;
      }
      pos = end == std::string::npos ? text.size() : end + 4;
    }
  }
  return out;
}

struct Checksum {
  std::uint32_t h = 2166136261u;
  void Add(std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  }
  void Add(const ami::Event& e) {
    for (const auto& [name, value] : e.Received()) {
      Add(name);
      Add(":");
      Add(value);
      Add("\n");
    }
  }
};

double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The parser alone: every 64 KiB read parsed, the batch then dropped (its events freed).
// Returns wall seconds; *cpu gets the thread's CPU seconds (what a shared machine's load
// does not inflate).
double ParseRound(const std::string& bytes, std::size_t* count, Checksum* sum, double* cpu = nullptr) {
  ami::Parser parser(false);
  std::vector<ami::Message> out;
  std::size_t n = 0;
  double c0 = ThreadCpu();
  auto t0 = Clock::now();
  for (std::size_t off = 0; off < bytes.size(); off += kRead) {
    parser.Feed(std::string_view(bytes).substr(off, kRead), out);
    n += out.size();
    if (sum) {
      for (const auto& m : out) sum->Add(m.headers);
    }
    out.clear();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (cpu) *cpu = ThreadCpu() - c0;
  *count = n;
  return s;
}

// A PBX stand-in on a local socket: greets, accepts the login, then writes the whole byte
// file once per round when asked.
class StreamingPbx {
 public:
  explicit StreamingPbx(const std::string& bytes) : bytes_(bytes) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamingPbx() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }
  void StreamOnce() {
    std::lock_guard l(mu_);
    ++rounds_;
    cv_.notify_all();
  }

 private:
  void WriteAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void Run() {
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return;
    WriteAll("Asterisk Call Manager/11.0.0\r\n");
    // The login action: answer it by its ActionID.
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t p = in.find("ActionID: ");
    std::string id = in.substr(p + 10, in.find("\r\n", p) - p - 10);
    WriteAll("Response: Success\r\nActionID: " + id + "\r\nMessage: Authentication accepted\r\n\r\n");
    int done = 0;
    for (;;) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || rounds_ > done; });
        if (stop_) return;
      }
      ++done;
      for (std::size_t off = 0; off < bytes_.size(); off += kRead) {
        WriteAll(std::string_view(bytes_).substr(off, kRead));
      }
    }
  }

  const std::string& bytes_;
  int listen_fd_ = -1, fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int rounds_ = 0;
  bool stop_ = false;
};

struct NodeResult {
  bool ran = false;
  std::size_t events = 0;
  std::uint32_t checksum = 0;
  double rate = 0;
  double cpu_rate = 0;
};

NodeResult RunYana(const std::string& file, int rounds) {
  NodeResult r;
  std::string dir = std::string(VELMORA_SOURCE_DIR) + "/bench/node";
  std::string cmd = "cd " + dir + " && node yana_parse.js " + file + " " + std::to_string(rounds) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  std::string text;
  while (std::fgets(line, sizeof line, p)) text += line;
  int rc = ::pclose(p);
  unsigned long long events = 0;
  unsigned checksum = 0;
  double best = 0, rate = 0, cpu_rate = 0;
  if (rc == 0 && std::sscanf(text.c_str(), "yana events %llu checksum %x best_s %lf events_per_s %lf events_per_cpu_s %lf",
                             &events, &checksum, &best, &rate, &cpu_rate) == 5) {
    r.ran = true;
    r.cpu_rate = cpu_rate;
    r.events = events;
    r.checksum = checksum;
    r.rate = rate;
  } else {
    std::printf("yana: did not run (%s)\n", text.c_str());
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::size_t per_copy = 0;
  std::string one = TranscriptEvents(&per_copy);
  std::string bytes;
  bytes.reserve(one.size() * static_cast<std::size_t>(repeat));
  for (int i = 0; i < repeat; ++i) bytes += one;
  const std::size_t expected = per_copy * static_cast<std::size_t>(repeat);
  std::printf("input: %zu events of %zu recordings' events x %d, %.1f MB, %zu-byte reads\n", expected, per_copy,
              repeat, bytes.size() / 1e6, kRead);

  // 1. Parser alone. A first, unmeasured pass checks the result.
  Checksum sum;
  std::size_t count = 0;
  ParseRound(bytes, &count, &sum);
  if (count != expected) {
    std::printf("FAIL: the parser made %zu events of %zu\n", count, expected);
    return 1;
  }
  double best = 1e9, best_cpu = 1e9;
  for (int r = 0; r < rounds; ++r) {
    std::size_t n = 0;
    double cpu = 0;
    best = std::min(best, ParseRound(bytes, &n, nullptr, &cpu));
    best_cpu = std::min(best_cpu, cpu);
    if (n != expected) return 1;
  }
  double parser_rate = expected / best, parser_cpu_rate = expected / best_cpu;
  std::printf("parser alone: %zu events, checksum %08x, best of %d rounds %.4f s: %.0f events/s, %.0f MB/s; "
              "%.0f events per CPU-second\n",
              expected, sum.h, rounds, best, parser_rate, bytes.size() / 1e6 / best, parser_cpu_rate);

  // 2. The intake through a socket, the client's threads and two header-reading consumers.
  {
    StreamingPbx pbx(bytes);
    ami::ClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    ami::Client client({"127.0.0.1", pbx.Port(), "bench", "bench"}, options);
    std::atomic<std::size_t> seen{0};
    std::size_t calls = 0;
    Checksum intake_sum;
    bool verify = true;
    std::mutex mu;
    std::condition_variable cv;
    // Consumer 1 dispatches on the event's name as the fan-out does; consumer 2 reads the
    // identifiers a call tracker reads, and counts (checksumming in the first round).
    client.OnEvent([&](ami::Event& e) {
      std::string_view name = e.Get("Event");
      if (name == "Newchannel" || name == "Hangup") ++calls;
    });
    client.OnEvent([&](ami::Event& e) {
      if (e.Get("Linkedid").size() + e.Get("Uniqueid").size() + e.Get("Channel").size() == 1) ++calls;
      if (verify) intake_sum.Add(e);
      if (seen.fetch_add(1) + 1 == expected) {
        std::lock_guard l(mu);
        cv.notify_all();
      }
    });
    client.Connect();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!client.LoggedIn() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!client.LoggedIn()) {
      std::printf("FAIL: the client did not log in to the local PBX\n");
      return 1;
    }
    double intake_best = 1e9, intake_cpu = 1e9;
    for (int r = 0; r <= rounds; ++r) {
      seen = 0;
      double c0 = ProcessCpu();
      auto t0 = Clock::now();
      pbx.StreamOnce();
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return seen.load() >= expected; })) {
        std::printf("FAIL: intake round %d saw %zu events of %zu\n", r, seen.load(), expected);
        return 1;
      }
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      double cpu = ProcessCpu() - c0;
      if (r == 0) {
        verify = false;
        if (intake_sum.h != sum.h) {
          std::printf("FAIL: intake checksum %08x, parser %08x\n", intake_sum.h, sum.h);
          return 1;
        }
      } else {
        intake_best = std::min(intake_best, s);
        intake_cpu = std::min(intake_cpu, cpu);
      }
    }
    std::printf("intake (socket -> client -> message thread -> 2 consumers): %zu events per round, checksum "
                "%08x, best of %d rounds %.4f s: %.0f events/s; %.0f events per CPU-second of the process (the "
                "local PBX's writes included)\n",
                expected, intake_sum.h, rounds, intake_best, expected / intake_best, expected / intake_cpu);
  }

  // 3. yana on the same bytes.
  std::string file = (fs::temp_directory_path() / ("ami-parse-" + std::to_string(::getpid()) + ".bin")).string();
  {
    std::ofstream f(file, std::ios::binary);
    f << bytes;
  }
  NodeResult y = RunYana(file, rounds);
  fs::remove(file);
  if (!y.ran) return 1;
  std::printf("yana: %zu events, checksum %08x, best of %d rounds: %.0f events/s; %.0f events per CPU-second\n",
              y.events, y.checksum, rounds, y.rate, y.cpu_rate);
  if (y.events != expected || y.checksum != sum.h) {
    std::printf("FAIL: yana and velmora disagree (events %zu vs %zu, checksum %08x vs %08x)\n", y.events, expected,
                y.checksum, sum.h);
    return 1;
  }
  std::printf("parser alone / yana: %.1fx by wall time, %.1fx by CPU time (same bytes, same count and checksum)\n",
              parser_rate / y.rate, parser_cpu_rate / y.cpu_rate);
  return 0;
}
