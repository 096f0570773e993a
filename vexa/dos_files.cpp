// File services on POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexa/doscalls.h"

namespace dos {

// Wraps POSIX descriptor calls so that each returns a kernel return code, with errno mapped by
// fromErrno and results passed through pointers. The handle is the descriptor itself and nothing
// else is kept here, so the caller owns it from a successful open until close. Reads, writes and
// chgFilePtr share the descriptor's file position, while writeAt takes its own and leaves that one
// alone.
int open(const char* path, FileHandle* handle, uint16_t* action, uint32_t size, uint16_t attrs,
         uint16_t openFlag, uint16_t openMode) {
  (void)attrs;
  // The low nibble rules an existing file (0 fail, 1 open, 2 truncate), the next a missing one (0
  // fail, 1 create): 0x12 truncates or creates.
  int ifExists = openFlag & 0x0F;
  int ifNew = (openFlag >> 4) & 0x0F;
  int flags = O_CLOEXEC;
  switch (openMode & 0x07) {
    case kAccessRead: flags |= O_RDONLY; break;
    case kAccessWrite: flags |= O_WRONLY; break;
    case kAccessReadWrite: flags |= O_RDWR; break;
    default: return kErrorInvalidParameter;
  }
  if (ifExists > 2 || ifNew > 1 || (ifExists == 0 && ifNew == 0)) return kErrorInvalidParameter;

  // The layer never opens through a final symbolic link, nor anything but a regular file.
  struct stat st;
  bool exists = lstat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return kErrorAccessDenied;
  if (exists && ifExists == 0) return kErrorOpenFailed;
  if (!exists && ifNew == 0) return kErrorOpenFailed;
  // With O_EXCL, a file that appears after the lstat makes the open fail instead of being reported
  // as created.
  if (!exists) flags |= O_CREAT | O_EXCL;
  if (exists && ifExists == 2) flags |= O_TRUNC;
  int fd = ::open(path, flags | O_NOFOLLOW, 0644);
  if (fd < 0) return fromErrno(errno);
  // An existing file opened without truncation keeps its length, whatever the size argument.
  if ((!exists || ifExists == 2) && size > 0 && ftruncate(fd, size) != 0) {
    int rc = fromErrno(errno);
    ::close(fd);
    return rc;
  }
  *handle = fd;
  if (action != nullptr) *action = !exists ? 2 : (ifExists == 2 ? 3 : 1);
  return kNoError;
}

// Only an interrupted call is repeated: *got may be below len, and is 0 at end of file.
int read(FileHandle h, void* buf, uint32_t len, uint32_t* got) {
  ssize_t n;
  do {
    n = ::read(h, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fromErrno(errno);
  *got = static_cast<uint32_t>(n);
  return kNoError;
}

int write(FileHandle h, const void* buf, uint32_t len, uint32_t* written) {
  const char* p = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < len) {
    // A short write continues where it stopped: if 60 of 100 bytes were taken, the next call
    // offers 40 from p + 60.
    ssize_t n = ::write(h, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return fromErrno(errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return kNoError;
}

int writeAt(FileHandle h, uint64_t position, const void* buf, uint32_t len, uint32_t* written) {
  const char* p = static_cast<const char*>(buf);
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(h, p + done, len - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *written = done;
      return fromErrno(errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return kNoError;
}

int chgFilePtr(FileHandle h, int64_t distance, int method, uint64_t* newPos) {
  // -1 marks an unknown method, since the SEEK_ constants used are not negative.
  int whence = method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : method == 2 ? SEEK_END : -1;
  if (whence < 0) return kErrorInvalidParameter;
  off_t pos = lseek(h, static_cast<off_t>(distance), whence);
  if (pos < 0) return fromErrno(errno);
  if (newPos != nullptr) *newPos = static_cast<uint64_t>(pos);
  return kNoError;
}

int close(FileHandle h) { return ::close(h) == 0 ? kNoError : fromErrno(errno); }

int deleteFile(const char* path) { return ::unlink(path) == 0 ? kNoError : fromErrno(errno); }

}  // namespace dos
