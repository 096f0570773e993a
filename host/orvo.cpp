// orvo: the ORVO server for a region directory.
//
//   orvo define REGION FILE         check a definitions file and build REGION/ORXCTFTB from it
//   orvo exec REGION TRANID [DATA]  run one task (DATA as terminal input), then the
//                                   transactions it started, each in a process of its own
#include <cstdio>
#include <string>

#include "host/definitions.h"
#include "host/engine.h"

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
  std::printf(
      "%zu system, %zu file, %zu program, %zu transaction and %zu queue definitions "
      "in %s/ORXCTFTB\n",
      d.systems.size(), d.files.size(), d.programs.size(), d.transactions.size(), d.tdQueues.size(),
      argv[2]);
  return 0;
}

int exec(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: orvo exec REGION TRANID [DATA]\n");
    return 2;
  }
  host::Region region;
  std::string error;
  if (!region.open(argv[2], &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  host::TaskRequest req;
  req.tranid = argv[3];
  if (argc == 5) {
    req.code = host::StartCode::kTerminalData;
    req.data = argv[4];
  }
  // Each task in a process of its own: a program that traps takes only its own task down.
  host::TaskResult r = region.runIsolated(req);
  if (!r.sent.empty()) std::printf("%s\n", r.sent.c_str());
  region.runStarted(true);
  if (!r.ran) return 1;
  return r.abended || r.signal != 0 ? 3 : 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: orvo define REGION DEFINITIONS-FILE\n"
               "       orvo exec REGION TRANID [DATA]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "define") return define(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "exec") return exec(argc, argv);
  usage();
  return 2;
}
