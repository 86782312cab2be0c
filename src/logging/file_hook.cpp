/*
 * Sends each log entry to an output picked by its level. Fire takes the lock and hands over to
 * FireWriter or FireFile, which find the output and have FormatEntry make the line. These helpers
 * rely on the lock Fire holds; taking it again would deadlock. The NewHook overloads each fill one
 * kind of output and set a formatter.
 */
#include "logging/file_hook.h"

#include <cstdio>

namespace logging {

namespace {

// Changes the caller's own object, so a text formatter shared with the console would lose its
// colours there too. Other formatter types pass through untouched.
std::shared_ptr<Formatter> WithoutColors(std::shared_ptr<Formatter> formatter) {
  if (!formatter) {
    auto text = std::make_shared<TextFormatter>();
    text->disable_colors = true;
    return text;
  }
  if (auto* text = dynamic_cast<TextFormatter*>(formatter.get())) text->disable_colors = true;
  return formatter;
}

}  // namespace

void FileHook::SetFormatter(std::shared_ptr<Formatter> formatter) {
  std::lock_guard guard(lock_);
  formatter_ = WithoutColors(std::move(formatter));
}

void FileHook::SetDefaultPath(const std::string& path, RotationLimits limits) {
  std::lock_guard guard(lock_);
  default_path_ = path;
  default_limits_ = limits;
  has_default_path_ = true;
}

void FileHook::SetDefaultWriter(Writer writer) {
  std::lock_guard guard(lock_);
  default_writer_ = std::move(writer);
  has_default_writer_ = true;
}

// Since every level is reported, Fire also gets levels that have no output and must ignore them.
std::vector<Level> FileHook::Levels() const {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug, Level::Trace};
}

std::string FileHook::Fire(const Entry& entry) {
  std::lock_guard guard(lock_);
  // Writers win over files as a whole: with only an Error writer set, an Info entry is dropped
  // even if a default path exists.
  if (!writers_.empty() || has_default_writer_) return FireWriter(entry);
  if (!loggers_.empty() || has_default_path_) return FireFile(entry);
  return "";
}

bool FileHook::FormatEntry(const Entry& entry, std::string* out, std::string* err) {
  if (formatter_->Format(entry, out, err)) return true;
  // Not through the system logger: its hook is this one, and we hold the lock.
  std::fprintf(stderr, "failed to generate string for entry: %s\n", err->c_str());
  return false;
}

std::string FileHook::FireWriter(const Entry& entry) {
  auto it = writers_.find(entry.level);
  const Writer* writer = it != writers_.end() ? &it->second : has_default_writer_ ? &default_writer_ : nullptr;
  // An empty function would throw when called. One stored for a level silences that level rather
  // than falling back to the default.
  if (!writer || !*writer) return "";
  std::string line, err;
  if (!FormatEntry(entry, &line, &err)) return err;
  return (*writer)(line);
}

std::string FileHook::FireFile(const Entry& entry) {
  std::shared_ptr<RotatingFile> file;
  if (auto it = loggers_.find(entry.level); it != loggers_.end()) {
    file = it->second;
  } else if (has_default_path_) {
    // Made anew for each entry, so a changed default path or limit applies from the next one.
    file = std::make_shared<RotatingFile>(default_path_, default_limits_);
  }
  if (!file) return "";
  std::string line, err;
  // Formatting comes before the write, so an entry that cannot be formatted adds no line.
  if (!FormatEntry(entry, &line, &err)) return err;
  // A lost file line is not reported: the console line has been written all the same.
  (void)file->Write(line);
  file->Close();
  return "";
}

// Fields are set without the lock because nobody else has the hook yet. Limits stay at their
// defaults until SetDefaultPath changes them.
std::shared_ptr<FileHook> NewHook(const std::string& path, std::shared_ptr<Formatter> formatter) {
  auto hook = std::make_shared<FileHook>();
  hook->default_path_ = path;
  hook->has_default_path_ = true;
  hook->formatter_ = WithoutColors(std::move(formatter));
  return hook;
}

std::shared_ptr<FileHook> NewHook(Writer writer, std::shared_ptr<Formatter> formatter) {
  auto hook = std::make_shared<FileHook>();
  hook->default_writer_ = std::move(writer);
  hook->has_default_writer_ = true;
  hook->formatter_ = WithoutColors(std::move(formatter));
  return hook;
}

std::shared_ptr<FileHook> NewHook(WriterMap writers, std::shared_ptr<Formatter> formatter) {
  auto hook = std::make_shared<FileHook>();
  hook->writers_ = std::move(writers);
  hook->formatter_ = WithoutColors(std::move(formatter));
  return hook;
}

// Levels missing from the map are dropped unless a default path is set later.
std::shared_ptr<FileHook> NewHook(RotatingMap files, std::shared_ptr<Formatter> formatter) {
  auto hook = std::make_shared<FileHook>();
  hook->loggers_ = std::move(files);
  hook->formatter_ = WithoutColors(std::move(formatter));
  return hook;
}

}  // namespace logging
