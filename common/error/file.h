#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>

#include "common/error/error.h"

namespace quillet {

// The whole content of `path`. A failure reads "open <path>: <cause>" or "read <path>: <cause>",
// the cause worded by `errno_text` (callers word system errors in their own style).
inline std::expected<std::string, Error> ReadWholeFile(const std::string& path,
                                                       std::string (*errno_text)(int)) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error("open " + path + ": " + errno_text(errno)));
  }
  std::string data;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error("read " + path + ": " + errno_text(err)));
    }
    if (n == 0) {
      break;
    }
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quillet
