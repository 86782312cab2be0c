/*
 * Reads a file to its end in chunks of up to 64 KiB, retrying reads that a signal interrupts.
 */
#include "utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

std::string ReadFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Built before close(), which may change errno; the bytes read so far stay in *out.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  return "";
}

}  // namespace utils
