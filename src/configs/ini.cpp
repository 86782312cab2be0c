// The INI reader of the PBX's settings files: "[section]" lines, "name = value" (or
// "name: value") lines, whole-line comments starting with ';' or '#', and an inline comment
// starting with ';' after a blank. Names and values are trimmed and case-sensitive; a later
// key of the same name replaces the earlier one. Lines may be of any length, and an indented
// "name = value" line is a key like any other: there are no continuation lines, so a hand
// edit that indents a key cannot lose it into the value above. A line the format does not
// allow is skipped and named by its line number; the rest is still read.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "configs/config.h"
#include "logging/logging.h"
#include "utils/file.h"
#include "utils/paths.h"

namespace configs {

const std::string& IniFile::Get(std::string_view section, std::string_view key) const {
  static const std::string kEmpty;
  auto s = sections.find(section);
  if (s == sections.end()) return kEmpty;
  auto k = s->second.find(key);
  return k == s->second.end() ? kEmpty : k->second;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The text before an inline comment: a ';' at the start or after a blank.
std::string_view BeforeComment(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ';' && (i == 0 || IsBlank(s[i - 1]))) return s.substr(0, i);
  }
  return s;
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile ini;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string_view body = BeforeComment(line);
      auto close = body.find(']');
      if (close == std::string_view::npos) {
        ini.errors.push_back("syntax error on line " + std::to_string(number) + ": section without ']'");
        continue;
      }
      section = std::string(body.substr(1, close - 1));
      ini.sections[section];
      continue;
    }
    std::string_view entry = BeforeComment(line);
    auto delim = entry.find_first_of("=:");
    if (delim == std::string_view::npos) {
      ini.errors.push_back("syntax error on line " + std::to_string(number) + ": no '=' after the key");
      continue;
    }
    std::string_view name = Trim(entry.substr(0, delim));
    if (name.empty()) {
      ini.errors.push_back("syntax error on line " + std::to_string(number) + ": no key before '='");
      continue;
    }
    ini.sections[section][std::string(name)] = std::string(Trim(entry.substr(delim + 1)));
  }
  return ini;
}

std::optional<IniFile> LoadIni(const std::string& path, std::string* err) {
  std::string text;
  if (auto e = utils::ReadFile(path, &text); !e.empty()) {
    if (err) *err = e;
    return std::nullopt;
  }
  return ParseIni(text);
}

namespace {

// The settings are read at every use (every AMI event of a CRM feed, every CRM request), so
// that an edit takes effect at the next use. Parsing the file each time cost the event
// thread more than the rest of its work, and so did a stat() of it each time (a path walk).
// So the parsed copy is kept while nothing has touched the file: the kernel queues an
// inotify notification on the file's directory synchronously with every write, rename,
// creation or removal there, so a non-blocking read of that queue at each use sees every
// change made before the use began. A notification forces a fresh parse, even when a
// rewrite kept the file's size and times. Without a usable watch (no inotify, the file
// itself a symbolic link, a lost queue) every use compares the file's identity, size and
// times (nanoseconds) by stat(); and whatever a watch could miss (a change made through a
// hard link elsewhere) is caught by a stat() at least once a second.
struct SettingsCache {
  std::mutex mu;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::chrono::steady_clock::time_point checked{};
  std::shared_ptr<const IniFile> ini;
  // The watch.
  std::string path;  // the file the watch is for
  std::string name;  // its last path component
  int fd = -1;
  int wd = -1;
  bool trusted = false;  // the watch covers the file (not a symbolic link)
};

bool SameStat(const SettingsCache& c, const struct stat& st) {
  return c.valid && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
         c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

void DropWatch(SettingsCache& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.wd = -1;
  c.trusted = false;
}

// Watches the file's directory; false when that is not possible.
bool ArmWatch(SettingsCache& c, const std::string& path) {
  if (c.fd >= 0 && c.path == path) return true;
  DropWatch(c);
  c.path = path;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  c.name = slash == std::string::npos ? path : path.substr(slash + 1);
  c.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (c.fd < 0) return false;
  c.wd = ::inotify_add_watch(c.fd, dir.c_str(),
                             IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
  if (c.wd < 0) {
    DropWatch(c);
    return false;
  }
  return true;
}

// Reads every queued notification; true when one may concern the file.
bool Touched(SettingsCache& c) {
  bool touched = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        DropWatch(c);
        return true;
      }
      return touched;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The directory itself went away or notifications were lost: start over.
        DropWatch(c);
        return true;
      }
      if (ev->len == 0 || c.name == ev->name) touched = true;
    }
  }
}

}  // namespace

namespace {

// The batch of this thread, if one is open.
struct Batch {
  bool open = false;
  bool have = false;
  std::shared_ptr<const IniFile> ini;
  std::string err;
};
thread_local Batch t_batch;

std::shared_ptr<const IniFile> LoadNow(std::string* err);

}  // namespace

IntegrationSettingsBatch::IntegrationSettingsBatch() {
  t_batch = Batch{};
  t_batch.open = true;
}
IntegrationSettingsBatch::~IntegrationSettingsBatch() { t_batch = Batch{}; }

std::shared_ptr<const IniFile> LoadIntegrationSettings(std::string* err) {
  Batch& b = t_batch;
  if (!b.open) return LoadNow(err);
  // The PBX root does not move within a batch: the first call's look answers the rest.
  if (!b.have) {
    b.err.clear();
    b.ini = LoadNow(&b.err);
    b.have = true;
  }
  if (!b.ini && err) *err = b.err;
  return b.ini;
}

namespace {

std::shared_ptr<const IniFile> LoadNow(std::string* err) {
  static SettingsCache cache;
  SettingsCache& c = cache;
  const std::string path = utils::PbxPath(kIntegrationSettingsPath);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(c.mu);
  bool notified = false;
  if (c.valid && c.trusted && c.path == path) {
    notified = Touched(c);
    if (!notified && now - c.checked < std::chrono::seconds(1)) return c.ini;
  }
  // Watch first, then look: a change after the look is then always queued for the next use.
  bool watching = ArmWatch(c, path);
  if (watching && Touched(c)) notified = true;
  watching = watching && c.fd >= 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    c.valid = false;
    if (err) *err = std::string("open ") + kIntegrationSettingsPath + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat lst;
  c.trusted = watching && ::lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode);
  c.checked = now;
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
  // Logged once per change of the file, not at every use; the keys that could be read serve.
  for (const auto& e : ini->errors) logging::NewLogger().Error(std::string(kIntegrationSettingsPath) + ": " + e);
  c.valid = true;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  c.ctime = st.st_ctim;
  c.ini = std::make_shared<const IniFile>(std::move(*ini));
  return c.ini;
}

}  // namespace

}  // namespace configs
