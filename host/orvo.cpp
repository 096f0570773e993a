// orvo: the ORVO server for a region directory.
//
//   orvo define REGION FILE         check a definitions file and build REGION/ORXCTFTB from it
//   orvo exec REGION TRANID [DATA]  run one task (DATA as terminal input), then the
//                                   transactions it started, each in a process of its own
//   orvo terminal REGION [--script] [--no-graphics]
//                                   a 24 x 80 terminal on the region: interactive (ncurses),
//                                   or driven by a script on standard input
#include <langinfo.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "host/definitions.h"
#include "host/engine.h"
#include "host/terminal/client.h"
#include "host/terminal/curses.h"
#include "host/terminal_session.h"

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

int terminal(int argc, char** argv) {
  std::string region;
  bool script = false, graphics = true;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--script")
      script = true;
    else if (a == "--no-graphics")
      graphics = false;
    else if (region.empty() && !a.empty() && a[0] != '-')
      region = a;
    else
      region.clear(), i = argc;
  }
  if (region.empty()) {
    std::fprintf(stderr, "usage: orvo terminal REGION [--script] [--no-graphics]\n");
    return 2;
  }
  std::setlocale(LC_ALL, "");
  bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  pid_t session = -1;
  std::string error;
  int fd = host::startSession(region, &session, &error);
  if (fd < 0) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  // Block characters are shown (and ASSIGN item 45 says so) where the display takes UTF-8.
  int rc;
  {
    host::terminal::Terminal t(std::make_unique<host::terminal::SocketLine>(fd), graphics && utf8);
    t.hello();
    if (script)
      rc = host::terminal::runScript(&t, std::cin, std::cout, std::cerr, utf8 && graphics);
    else
      rc = host::terminal::runInteractive(&t, utf8 && graphics);
    t.detach();
  }
  int status;
  while (waitpid(session, &status, 0) < 0 && errno == EINTR) {
  }
  return rc;
}

void usage() {
  std::fprintf(stderr,
               "usage: orvo define REGION DEFINITIONS-FILE\n"
               "       orvo exec REGION TRANID [DATA]\n"
               "       orvo terminal REGION [--script] [--no-graphics]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "define") return define(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "exec") return exec(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "terminal") return terminal(argc, argv);
  usage();
  return 2;
}
