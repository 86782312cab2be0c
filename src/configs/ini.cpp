#include <ini.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "configs/config.h"
#include "utils/paths.h"

namespace configs {

std::string IniFile::Get(const std::string& section, const std::string& key) const {
  auto s = sections.find(section);
  if (s == sections.end()) return "";
  auto k = s->second.find(key);
  return k == s->second.end() ? "" : k->second;
}

namespace {
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* ini = static_cast<IniFile*>(user);
  auto& sec = ini->sections[section ? section : ""];
  if (name) sec[name] = value ? value : "";
  return 1;
}
}  // namespace

std::optional<IniFile> LoadIni(const std::string& path, std::string* err) {
  IniFile ini;
  int rc = ini_parse(path.c_str(), OnEntry, &ini);
  if (rc == -1) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (rc == -2) {
    if (err) *err = "out of memory reading " + path;
    return std::nullopt;
  }
  if (rc > 0) {
    if (err) *err = path + ": syntax error on line " + std::to_string(rc);
    return std::nullopt;
  }
  return ini;
}

namespace {

// The settings are read at every use (every AMI event of a CRM feed, every CRM request), so
// that an edit takes effect at the next use. Parsing the file each time cost the event
// thread more than the rest of its work, and so did any system call per use (a stat() walks
// the path; on this appliance's kind of machine a system call costs a microsecond or more).
// So the parsed copy is kept while nothing has touched the file: a watcher thread blocks on
// an inotify watch of the file's directory, which the kernel feeds synchronously with every
// write, rename, creation or removal there, and counts the notifications for the file. A use
// that finds the count unchanged reuses the copy without a system call; a changed count
// means a fresh parse, even when a rewrite kept the file's size and times. A change is thus
// seen as soon as the watcher has woken (microseconds), not only at the next stat.
// Without a usable watch (no inotify, the file itself a symbolic link, a lost queue) every
// use compares the file's identity, size and times (nanoseconds) by stat(), as before; and
// whatever a watch could miss (a change through a hard link elsewhere) is caught by a stat()
// at least once a second.
struct SettingsCache {
  std::mutex mu;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::chrono::steady_clock::time_point checked{};
  std::uint64_t seen = 0;  // notifications counted when the copy was last validated
  bool trusted = false;    // the watch covers the file
  std::shared_ptr<const IniFile> ini;

  // The watch, shared with the watcher thread.
  std::atomic<std::uint64_t> notifications{0};
  std::mutex watch_mu;
  int fd = -1;
  int wd = -1;
  bool lost = true;   // no watch yet, or it went away: arm again before trusting it
  std::string path;   // the file watched for
  std::string name;   // its last component
  std::string dir;
};

bool SameStat(const SettingsCache& c, const struct stat& st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void Watch(SettingsCache* c) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(c->fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(c->watch_mu);
      c->lost = true;  // the watch is unusable from now on; uses fall back to stat()
      c->notifications.fetch_add(1);
      return;
    }
    std::lock_guard lock(c->watch_mu);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        c->notifications.fetch_add(1);
        c->lost = true;
      } else if (ev->wd == c->wd) {
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) c->lost = true;
        if (c->lost || ev->len == 0 || c->name == ev->name) c->notifications.fetch_add(1);
      }
    }
  }
}

// Makes sure the file's directory is watched; false when it cannot be.
bool ArmWatch(SettingsCache& c, const std::string& path) {
  std::lock_guard lock(c.watch_mu);
  if (c.fd < 0) {
    c.fd = ::inotify_init1(IN_CLOEXEC);
    if (c.fd < 0) return false;
    // Never joined: it blocks in read() for the life of the process, on a cache that is
    // never destroyed, so it cannot outlive what it uses.
    std::thread(Watch, &c).detach();
  }
  if (!c.lost && c.path == path) return true;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (c.wd >= 0 && dir != c.dir) ::inotify_rm_watch(c.fd, c.wd);
  c.wd = ::inotify_add_watch(c.fd, dir.c_str(),
                             IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
  c.path = path;
  c.dir = dir;
  c.name = slash == std::string::npos ? path : path.substr(slash + 1);
  c.lost = c.wd < 0;
  return !c.lost;
}

}  // namespace

std::shared_ptr<const IniFile> LoadIntegrationSettings(std::string* err) {
  static auto* cache = new SettingsCache;  // never destroyed: see Watch
  SettingsCache& c = *cache;
  const std::string path = utils::PbxPath(kIntegrationSettingsPath);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(c.mu);
  if (c.valid && c.trusted && c.path == path && c.notifications.load() == c.seen &&
      now - c.checked < std::chrono::seconds(1)) {
    return c.ini;
  }
  // Watch first, then count, then look: a change after the look is always counted.
  const bool watching = ArmWatch(c, path);
  const std::uint64_t count = c.notifications.load();
  const bool notified = count != c.seen;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    c.valid = false;
    if (err) *err = std::string("open ") + kIntegrationSettingsPath + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat lst;
  c.trusted = watching && ::lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode);
  c.checked = now;
  c.seen = count;
  if (!notified && SameStat(c, st)) return c.ini;
  std::string load_err;
  auto ini = LoadIni(path, &load_err);
  if (!ini) {
    c.valid = false;
    // Messages name the PBX's own path, not where the test or demo root put it.
    if (err) {
      *err = load_err;
      if (auto pos = err->find(path); pos != std::string::npos) err->replace(pos, path.size(), kIntegrationSettingsPath);
    }
    return nullptr;
  }
  c.valid = true;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  c.ctime = st.st_ctim;
  c.ini = std::make_shared<const IniFile>(std::move(*ini));
  return c.ini;
}

}  // namespace configs
