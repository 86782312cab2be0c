// A log file that never grows past its size limit: before a write would pass the limit
// the file is renamed to "name-YYYY-MM-DDTHH-MM-SS.mmm.ext" (UTC rotation time) and a new
// empty file takes its place; the oldest rotated files beyond the backup count, and those
// older than the age limit, are removed. New files get mode 0640 and the group of their
// directory, whatever the umask; new directories 0750.
//
// Not synchronised: the file hook serialises every use under its one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging {

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit RotatingFile(std::string path, RotationLimits limits = {}, Clock clock = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the bytes whole; returns the error text, empty on success. An entry longer than
  // the size limit is refused.
  std::string Write(std::string_view bytes);
  // Closes the file; the next write opens it again.
  void Close();

  const std::string& path() const { return path_; }

  // The name a file rotated at `t` gets.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  std::string OpenExistingOrNew(std::size_t write_len);
  std::string OpenNew();
  std::string Rotate();
  void Prune();

  std::string path_;
  RotationLimits limits_;
  Clock clock_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_prune_{};
};

}  // namespace logging
