// Tests only: an orxdksin.so that passes every call on to the built collector and moves the
// test clock (VEXA_TIME_FILE) on at two commands, so that a program's stretches between them
// take known times: 100 ms at the entry of WRITE OPERATOR, 50 ms at the entry of ABEND.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/exit_blocks.h"
#include "frame/protocol.h"

namespace {

OrxdksinEntry collector() {
  static OrxdksinEntry entry = [] {
    void* lib = dlopen(KELVOR_LIB_DIR "/orxdksin.so", RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<OrxdksinEntry>(dlsym(lib, "ORXDKSIN")) : nullptr;
  }();
  return entry;
}

// The millisecond counter of the test clock: bytes 8-11 of the file.
uint32_t* counter() {
  static uint32_t* at = [] {
    const char* path = std::getenv("VEXA_TIME_FILE");
    int fd = path != nullptr ? ::open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) return static_cast<uint32_t*>(nullptr);
    void* p = mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p != MAP_FAILED ? reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(p) + 8) : nullptr;
  }();
  return at;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ORXDKSIN(int16_t type, int16_t usMinor,
                                                                const void* hookBlock) {
  if (type == frame::kCallEntry && counter() != nullptr) {
    if (usMinor == frame::fn::kWriteOperator) *counter() += 100;
    if (usMinor == frame::fn::kAbend) *counter() += 50;
  }
  if (OrxdksinEntry entry = collector()) entry(type, usMinor, hookBlock);
}
