// The namespace and the mapping of errno values to kernel return codes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vexa/doscalls.h"
#include "vexa/namespace.h"

namespace dos {

const char* vexaNamespace() {
  // Read at every use (attach time only), so that a test or a forked helper can switch it.
  thread_local char name[128];
  const char* env = std::getenv("VEXA_NAMESPACE");
  if (env != nullptr && *env != '\0')
    std::snprintf(name, sizeof name, "%s", env);
  else
    std::snprintf(name, sizeof name, "kelvor-%u", static_cast<unsigned>(getuid()));
  for (char* p = name; *p; ++p)
    if (*p == '/') *p = '.';
  return name;
}

int fromErrno(int err) {
  switch (err) {
    case 0: return kNoError;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC: return kErrorDiskFull;
    case EEXIST: return kErrorAlreadyExists;
    case ECHILD: return kErrorNoChildProcess;
    case ENAMETOOLONG: return kErrorBufferOverflow;
    default: return kErrorGenFailure;
  }
}

}  // namespace dos
