// FileHook: writes each entry, formatted for files, to the writer or rotating file chosen
// by its level. One lock is held for every change and every write, so lines of different
// entries never interleave, also when several levels share a file. A rotating file is
// opened, written and closed per entry: no file stays open between entries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/rotating_file.h"
#include "logging/text_formatter.h"

namespace logging {

// A plain output; returns the error text, empty on success.
using Writer = std::function<std::string(std::string_view)>;
using WriterMap = std::map<Level, Writer>;
using RotatingMap = std::map<Level, std::shared_ptr<RotatingFile>>;

class FileHook {
 public:
  void SetFormatter(std::shared_ptr<Formatter> formatter);
  void SetDefaultPath(const std::string& path, RotationLimits limits = {});
  void SetDefaultWriter(Writer writer);

  // All seven levels, whatever maps were given.
  std::vector<Level> Levels() const;

  // Formats and writes one entry; returns the error text, empty on success.
  std::string Fire(const Entry& entry);

 private:
  friend std::shared_ptr<FileHook> NewHook(const std::string&, std::shared_ptr<Formatter>);
  friend std::shared_ptr<FileHook> NewHook(Writer, std::shared_ptr<Formatter>);
  friend std::shared_ptr<FileHook> NewHook(WriterMap, std::shared_ptr<Formatter>);
  friend std::shared_ptr<FileHook> NewHook(RotatingMap, std::shared_ptr<Formatter>);

  std::string FireWriter(const Entry& entry);
  std::string FireFile(const Entry& entry);
  bool FormatEntry(const Entry& entry, std::string* out, std::string* err);

  RotatingMap loggers_;
  WriterMap writers_;
  std::mutex lock_;
  std::shared_ptr<Formatter> formatter_;
  std::string default_path_;
  bool has_default_path_ = false;
  RotationLimits default_limits_;
  Writer default_writer_;
  bool has_default_writer_ = false;
};

// A hook whose output is a default path, a default writer, a map from level to writer or
// a map from level to rotating file. A null formatter means a text formatter without
// colours; a text formatter's colours are switched off.
std::shared_ptr<FileHook> NewHook(const std::string& path, std::shared_ptr<Formatter> formatter);
std::shared_ptr<FileHook> NewHook(Writer writer, std::shared_ptr<Formatter> formatter);
std::shared_ptr<FileHook> NewHook(WriterMap writers, std::shared_ptr<Formatter> formatter);
std::shared_ptr<FileHook> NewHook(RotatingMap files, std::shared_ptr<Formatter> formatter);

// Attaches the hook to the system logger for every level it reports.
void AddHook(std::shared_ptr<FileHook> hook);

}  // namespace logging
