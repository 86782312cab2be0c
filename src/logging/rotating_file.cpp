#include "logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace logging {

namespace {

constexpr mode_t kFileMode = 0640;

struct PathParts {
  std::string dir;     // "." when the path has no directory
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log", or empty
};

// For example "/var/log/app.log" gives "/var/log", "app-" and ".log". A slash at index 0 is
// handled apart because the substring before it would be empty.
PathParts Split(const std::string& path) {
  PathParts p;
  auto slash = path.rfind('/');
  p.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) dot = base.size();
  p.prefix = base.substr(0, dot) + "-";
  p.ext = base.substr(dot);
  return p;
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
std::string Errno(const char* op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

std::string MakeDirs(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0750) == 0) {
      ::chmod(partial.c_str(), 0750);  // whatever the umask took away
    } else if (errno != EEXIST) {
      return Errno("mkdir", partial);
    }
  }
  return "";
}

// The rotation time encoded in a rotated file's name; false when the name is not one.
bool ParseBackupTime(std::string_view name, const PathParts& parts, std::chrono::system_clock::time_point* t) {
  // 23 is the length of a stamp such as "2024-03-05T14-07-09.123".
  if (name.size() != parts.prefix.size() + 23 + parts.ext.size()) return false;
  if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) return false;
  std::string stamp(name.substr(parts.prefix.size(), 23));
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  // The widths are only upper limits, so the final %c catches leftover characters: a full match
  // gives seven conversions, and an eighth means trailing text.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm returns -1 both on failure and for the last second of 1969; errno tells them apart only
  // if it is cleared first.
  errno = 0;
  std::time_t secs = ::timegm(&tm);
  // A stamp the platform's time_t cannot hold (after 2038 with the 32-bit time_t of armhf)
  // is no rotation of ours; read as -1 it would be the oldest file and be deleted first.
  if (secs == static_cast<std::time_t>(-1) && errno == EOVERFLOW) return false;
  *t = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationLimits limits, Clock clock)
    : path_(std::move(path)), limits_(limits), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() { Close(); }

// May be called repeatedly, because fd_ is reset to -1 and a closed file is skipped.
void RotatingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  auto parts = Split(path_);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  // The format adds the slash itself, so the root directory becomes empty to avoid a double slash.
  std::string dir = parts.dir == "/" ? "" : parts.dir;
  return fmt::format("{}/{}{}.{:03}{}", dir, parts.prefix, stamp, ms, parts.ext);
}

std::string RotatingFile::Write(std::string_view bytes) {
  if (bytes.size() > limits_.max_size) {
    return fmt::format("write length {} exceeds maximum file size {}", bytes.size(), limits_.max_size);
  }
  std::string err;
  if (fd_ < 0) {
    err = OpenExistingOrNew(bytes.size());
  } else if (size_ + bytes.size() > limits_.max_size) {
    err = Rotate();
  }
  if (!err.empty()) return err;
  std::size_t done = 0;
  // write may take only part of the data, so the loop resumes at done; an interrupted call is
  // simply retried.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno("write", path_);
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return "";
}

std::string RotatingFile::OpenExistingOrNew(std::size_t write_len) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Errno("stat", path_);
  }
  if (static_cast<std::uint64_t>(st.st_size) + write_len >= limits_.max_size) return Rotate();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside by OpenNew instead of
  // blocking logging.
  if (fd_ < 0) return OpenNew();
  size_ = static_cast<std::uint64_t>(st.st_size);
  // Age limits matter even when a file never fills; once a minute is often enough.
  if (clock_() - last_prune_ > std::chrono::minutes(1)) Prune();
  return "";
}

std::string RotatingFile::OpenNew() {
  auto parts = Split(path_);
  if (auto err = MakeDirs(parts.dir); !err.empty()) return err;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    std::string backup = BackupName(clock_());
    if (::rename(path_.c_str(), backup.c_str()) != 0) return Errno("rename", path_);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd_ < 0) return Errno("open", path_);
  size_ = 0;
  // The logs hold guest names, numbers and errors: readable by the owner and the group of
  // the log directory (Debian's adm, or what the operator gave the directory), whatever the
  // umask, never by every user. A rotated file keeps its mode and group with its new name.
  ::fchmod(fd_, kFileMode);
  struct stat dir;
  if (::stat(parts.dir.c_str(), &dir) == 0 && ::fstat(fd_, &st) == 0 && st.st_gid != dir.st_gid) {
    // Not permitted (a user outside that group): the file keeps the process's group.
    if (::fchown(fd_, static_cast<uid_t>(-1), dir.st_gid) != 0) errno = 0;
  }
  return "";
}

// Closing first leaves fd_ at -1 if OpenNew fails, so the next Write starts over through
// OpenExistingOrNew. Pruning comes last so that the file just renamed is counted too.
std::string RotatingFile::Rotate() {
  Close();
  auto err = OpenNew();
  Prune();
  return err;
}

void RotatingFile::Prune() {
  auto now = clock_();
  last_prune_ = now;
  auto parts = Split(path_);
  DIR* d = ::opendir(parts.dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> backups;
  while (dirent* ent = ::readdir(d)) {
    std::chrono::system_clock::time_point t;
    // The live file carries no stamp, so it never enters the list of files to delete.
    if (ParseBackupTime(ent->d_name, parts, &t)) backups.emplace_back(t, ent->d_name);
  }
  ::closedir(d);
  // Newest first, so an index equals the number of newer backups: with max_backups at 3, entries
  // from index 3 on are removed.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto oldest_kept = now - std::chrono::hours(24) * limits_.max_age_days;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    // A limit of zero turns that check off; either check alone is enough to delete a file.
    bool too_many = limits_.max_backups > 0 && i >= static_cast<std::size_t>(limits_.max_backups);
    bool too_old = limits_.max_age_days > 0 && backups[i].first < oldest_kept;
    if (too_many || too_old) ::unlink((parts.dir + "/" + backups[i].second).c_str());
  }
}

}  // namespace logging
