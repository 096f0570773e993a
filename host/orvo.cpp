// orvo: the ORVO server for a region directory.
//
//   orvo define REGION FILE      check a definitions file and build REGION/ORXCTFTB from it
#include <cstdio>
#include <string>

#include "host/definitions.h"

namespace {

int define(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvo define REGION DEFINITIONS-FILE\n");
    return 2;
  }
  host::Definitions d;
  std::string error;
  if (!host::loadDefinitions(argv[3], &d, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  if (!host::writeDefinitionFile(argv[2], d, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  std::printf("%zu system, %zu file, %zu program, %zu transaction and %zu queue definitions "
              "in %s/ORXCTFTB\n",
              d.systems.size(), d.files.size(), d.programs.size(), d.transactions.size(),
              d.tdQueues.size(), argv[2]);
  return 0;
}

void usage() {
  std::fprintf(stderr, "usage: orvo define REGION DEFINITIONS-FILE\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "define") return define(argc, argv);
  usage();
  return 2;
}
