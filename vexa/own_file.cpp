// Opening the system's own files without following links or waiting on special files.
#include "vexa/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace area {

int openOwnFile(const char* path, int flags) {
  int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the open descriptor, not the path, so a name replaced meanwhile cannot swap the file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  // F_SETFL replaces the status flags, so the current ones are read first to keep O_APPEND.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FILE* openOwnStream(const char* path, const char* mode) {
  bool append = std::strchr(mode, 'a') != nullptr;
  int fd = openOwnFile(path, append ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, append ? "a" : "r");
  // A failed fdopen leaves the descriptor open.
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace area
