// The command processor: COMSPEC with "/c", or the system's own start of the named program.
#include "displays/frame/command_processor.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "vexa/doscalls.h"

extern char** environ;

namespace displays {
namespace {

// The line as an argument block: program name, NUL, the arguments, NUL, NUL.
void runDefault(const char* line) {
  while (*line == ' ') ++line;
  const char* nameEnd = std::strchr(line, ' ');
  size_t nameLen = nameEnd != nullptr ? static_cast<size_t>(nameEnd - line) : std::strlen(line);
  if (nameLen == 0) return;
  const char* rest = nameEnd != nullptr ? nameEnd + 1 : "";
  char block[512];
  size_t restLen = std::strlen(rest);
  if (nameLen + restLen + 3 > sizeof block) return;
  std::memcpy(block, line, nameLen);
  block[nameLen] = '\0';
  std::memcpy(block + nameLen + 1, rest, restLen);
  block[nameLen + 1 + restLen] = '\0';
  block[nameLen + 2 + restLen] = '\0';
  char failName[128];
  dos::ResultCodes codes{};
  dos::execPgm(failName, sizeof failName, dos::kExecSync, block, nullptr, &codes, block);
}

}  // namespace

void runCommandLine(const char* line) {
  const char* processor = nullptr;
  if (dos::scanEnv("COMSPEC", &processor) != dos::kNoError || processor == nullptr ||
      *processor == '\0') {
    runDefault(line);
    return;
  }
  char option[] = "/c";
  char* argv[] = {const_cast<char*>(processor), option, const_cast<char*>(line), nullptr};
  pid_t child;
  if (posix_spawn(&child, processor, nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace displays
