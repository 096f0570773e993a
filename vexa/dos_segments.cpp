// Named shared segments on POSIX shared memory, with "alive while any process holds it".
//
// Every holder keeps a shared flock on the segment's object. A segment whose object can be
// locked exclusively has no live holder (holders that died lost their locks with their
// descriptors), so it counts as absent and is removed. Creation, attach and the liveness test
// run under an exclusive flock on one lock object per namespace, so they never race. The lock
// object goes with the last segment a process releases; a process that waited on a removed
// one sees that the name no longer leads to it and takes the lock anew.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "vexa/doscalls.h"
#include "vexa/namespace.h"

namespace dos {
namespace {

struct Mapping {
  uint16_t selector = 0;
  int fd = -1;
  int holds = 0;
  uint8_t* address = nullptr;
  char posix[256] = {};
};

constexpr int kMaxMappings = 16;
Mapping gMappings[kMaxMappings];
std::mutex gMappingLock;

// Holds the namespace's creation lock for its lifetime.
class NamespaceLock {
 public:
  NamespaceLock() {
    std::snprintf(name_, sizeof name_, "/%s.SEGLOCK", vexaNamespace());
    for (;;) {
      fd_ = shm_open(name_, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0) return;
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (stillNamed()) return;
      ::close(fd_);  // removed while this process waited: take the lock of the name anew
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

  // Removes the lock object (held, so no other process is inside the lock).
  void remove() {
    if (fd_ >= 0) shm_unlink(name_);
  }

 private:
  bool stillNamed() const {
    struct stat held, named;
    std::string path = std::string("/dev/shm") + name_;
    return fstat(fd_, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
  }

  char name_[256] = {};
  int fd_ = -1;
};

bool anyHeld();

Mapping* findMapping(uint16_t selector) {
  for (Mapping& m : gMappings)
    if (m.holds > 0 && m.selector == selector) return &m;
  return nullptr;
}

// The mapping of a selector when it holds this very object (a forked child may hold one of
// another namespace under the same selector).
Mapping* findMapping(uint16_t selector, const char* posix, bool* clash) {
  Mapping* m = findMapping(selector);
  *clash = m != nullptr && std::strcmp(m->posix, posix) != 0;
  return *clash ? nullptr : m;
}

bool anyHeld() {
  for (const Mapping& m : gMappings)
    if (m.holds > 0) return true;
  return false;
}

Mapping* freeMapping() {
  for (Mapping& m : gMappings)
    if (m.holds == 0) return &m;
  return nullptr;
}

// Opens the object and tells whether a live process holds it. Returns the descriptor (with a
// shared lock taken when held) or -1 when absent (*rc kErrorFileNotFound) or not this user's
// to open (*rc kErrorAccessDenied); a stale object is removed.
int openHeld(const char* posix, int* rc = nullptr) {
  int fd = shm_open(posix, O_RDWR | O_CLOEXEC, 0600);
  if (rc != nullptr) *rc = fd < 0 && errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {  // nobody holds it
    shm_unlink(posix);
    ::close(fd);
    return -1;
  }
  // Only holders (shared locks) can be there: the exclusive test runs under the namespace lock.
  if (flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends this process's hold of a mapping and removes the object when no other process holds
// it. Runs under gMappingLock and the namespace lock.
void release(Mapping* m) {
  munmap(m->address, kSegmentSize);
  ::close(m->fd);
  int fd = shm_open(m->posix, O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(m->posix);
    ::close(fd);
  }
  *m = Mapping{};
}

// At a normal end of the process its holds end, and a segment nobody else holds is removed
// (after a crash the next creator removes it instead).
void releaseAllAtExit() {
  std::lock_guard<std::mutex> guard(gMappingLock);
  bool any = false;
  for (Mapping& m : gMappings) any = any || m.holds > 0;
  if (!any) return;
  NamespaceLock nsLock;
  for (Mapping& m : gMappings)
    if (m.holds > 0) release(&m);
  nsLock.remove();
}

int mapInto(Mapping* m, int fd, uint16_t selector, const char* posix) {
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int rc = fromErrno(errno);
    ::close(fd);
    return rc;
  }
  m->selector = selector;
  m->fd = fd;
  m->holds = 1;
  m->address = static_cast<uint8_t*>(p);
  std::snprintf(m->posix, sizeof m->posix, "%s", posix);
  static bool exitHandler = std::atexit(releaseAllAtExit) == 0;
  (void)exitHandler;
  return kNoError;
}

// A process forked from a holder inherits the descriptors and mappings, and so holds the
// segments too; the table stays valid in the child.

}  // namespace

bool posixName(const char* name, char* out, size_t cap) {
  return posixName(vexaNamespace(), name, out, cap);
}

bool posixName(const char* space, const char* name, char* out, size_t cap) {
  int n = std::snprintf(out, cap, "/%s", space);
  if (n < 0 || static_cast<size_t>(n) >= cap) return false;
  size_t i = static_cast<size_t>(n);
  for (const char* s = name; *s; ++s) {
    if (i + 1 >= cap) return false;
    out[i++] = (*s == '\\') ? '.' : *s;
  }
  out[i] = '\0';
  return true;
}

uint16_t selectorOf(const char* name) {
  uint32_t h = 2166136261u;  // FNV-1a over the name, folded to 16 bits
  for (const char* s = name; *s; ++s) {
    h ^= static_cast<uint8_t>(*s);
    h *= 16777619u;
  }
  uint16_t sel = static_cast<uint16_t>((h >> 16) ^ (h & 0xFFFF));
  return sel != 0 ? sel : 1;
}

int allocShrSeg(const char* name, uint32_t size, uint16_t* selector) {
  if (size != 0 && size != kSegmentSize) return kErrorInvalidParameter;
  char posix[256];
  if (!posixName(name, posix, sizeof posix)) return kErrorInvalidParameter;
  uint16_t sel = selectorOf(name);

  std::lock_guard<std::mutex> guard(gMappingLock);
  NamespaceLock nsLock;
  bool clash;
  if (findMapping(sel, posix, &clash) != nullptr) return kErrorAlreadyExists;
  if (clash) return kErrorAccessDenied;
  int absent;
  int held = openHeld(posix, &absent);
  if (held >= 0) {
    ::close(held);
    return kErrorAlreadyExists;
  }
  if (absent == kErrorAccessDenied) return kErrorAccessDenied;  // another user's segment
  Mapping* slot = freeMapping();
  if (slot == nullptr) return kErrorNotEnoughMemory;
  int fd = shm_open(posix, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fromErrno(errno);
  if (ftruncate(fd, kSegmentSize) != 0 || flock(fd, LOCK_SH) != 0) {
    int rc = fromErrno(errno);
    shm_unlink(posix);
    ::close(fd);
    return rc;
  }
  int rc = mapInto(slot, fd, sel, posix);
  if (rc != kNoError) {
    shm_unlink(posix);
    return rc;
  }
  *selector = sel;
  return kNoError;
}

int getShrSeg(const char* name, uint16_t* selector) {
  char posix[256];
  if (!posixName(name, posix, sizeof posix)) return kErrorInvalidParameter;
  uint16_t sel = selectorOf(name);

  std::lock_guard<std::mutex> guard(gMappingLock);
  bool clash;
  if (Mapping* m = findMapping(sel, posix, &clash); m != nullptr) {
    ++m->holds;
    *selector = sel;
    return kNoError;
  }
  if (clash) return kErrorAccessDenied;
  NamespaceLock nsLock;
  Mapping* slot = freeMapping();
  if (slot == nullptr) return kErrorNotEnoughMemory;
  int absent;
  int fd = openHeld(posix, &absent);
  if (fd < 0) {
    if (!anyHeld()) nsLock.remove();  // a look that found nothing leaves no lock object behind
    return absent;
  }
  int rc = mapInto(slot, fd, sel, posix);
  if (rc == kNoError) *selector = sel;
  return rc;
}

int freeSeg(uint16_t selector) {
  std::lock_guard<std::mutex> guard(gMappingLock);
  Mapping* m = findMapping(selector);
  if (m == nullptr) return kErrorInvalidHandle;
  if (--m->holds > 0) return kNoError;
  NamespaceLock nsLock;
  release(m);
  if (!anyHeld()) nsLock.remove();
  return kNoError;
}

uint8_t* segmentAddress(uint16_t selector) {
  std::lock_guard<std::mutex> guard(gMappingLock);
  Mapping* m = findMapping(selector);
  return m != nullptr ? m->address : nullptr;
}

}  // namespace dos
