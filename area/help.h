// The --help of the system's small programs.
#pragma once

#include <cstdio>
#include <cstring>

namespace area {

// True when the program was given --help (or -h) alone: its usage and what it does are then
// on standard output, and the program ends with exit code 0.
inline bool printedHelp(int argc, char** argv, const char* usage, const char* about) {
  if (argc != 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0))
    return false;
  std::fputs(usage, stdout);
  std::fputs(about, stdout);
  return true;
}

}  // namespace area
