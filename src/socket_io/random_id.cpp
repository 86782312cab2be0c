/*
 * Encodes 15 random bytes, three at a time, as four characters of six bits each, so nothing is
 * left over to pad.
 */
#include "socket_io/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace socket_io {

std::string GenerateId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint8_t bytes[15];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // resumes at got.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Predictable ids would let one client take over another's session.
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(20);
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    // Bytes 0, 0, 1 give n = 1 and the characters "AAAB".
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    id.push_back(kAlphabet[(n >> 18) & 63]);
    id.push_back(kAlphabet[(n >> 12) & 63]);
    id.push_back(kAlphabet[(n >> 6) & 63]);
    id.push_back(kAlphabet[n & 63]);
  }
  return id;
}

}  // namespace socket_io
