// orvo: the ORVO server for a region directory.
//
//   orvo define REGION FILE           check a definitions file and build REGION/ORXCTFTB from it
//   orvo exec REGION TRANID [DATA]    run one task without a server, then the transactions it
//                                     started, each in a process of its own
//   orvo start REGION [--workers N] [--foreground]
//                                     run the server for the region (see server/server.h)
//   orvo submit REGION LINE [--wait-started]
//                                     run LINE as typed on a fresh terminal of the server (a
//                                     conversational task gets the next lines of stdin)
//   orvo status REGION                the server's processes, namespace and tasks
//   orvo stop REGION [--timeout S]    run the shutdown list and end the server
//   orvo load REGION [--workload FILE] [--mix ID=W,...] (--tasks N | --duration S)
//                    [--terminals T] [--seed N] [--quiet] [--table FILE]
//                                     drive a mix of transactions from T terminals (load.h)
//   orvo terminal REGION [--script] [--no-graphics]
//                                     a 24 x 80 terminal of the server: interactive (ncurses),
//                                     or driven by a script on standard input
//   orvo metrics [NAME=]REGION... [--regions-from DIR] [--listen ADDRESS:PORT]...
//                                     serve the statistics areas at /metrics (metrics/exporter.h)
//   orvo top REGION [--once | --count N] [--interval S]
//                                     a live view of the transactions' response times, queue
//                                     waits and processes; plain tables with --once, --count
#include <langinfo.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "area/nearest.h"
#include "engine/definitions.h"
#include "engine/engine.h"
#include "frame/aid.h"
#include "frame/orxctftb.h"
#include "metrics/area_view.h"
#include "metrics/exporter.h"
#include "server/client.h"
#include "server/load.h"
#include "server/server.h"
#include "server/terminal_line.h"
#include "terminal/client.h"
#include "terminal/curses.h"
#include "top/top.h"

namespace {

// orvo submit's exit code when the task's worker or the server died as the task committed.
constexpr int kOutcomeUnknownExit = 5;

int define(const std::string& region, const std::string& file) {
  host::Definitions d;
  std::string error;
  if (!host::defineRegion(region, file, &error, &d)) {
    // Every mistake of the file, one a line.
    for (size_t from = 0, end; from < error.size(); from = end + 1) {
      end = std::min(error.find('\n', from), error.size());
      std::fprintf(stderr, "orvo: %.*s\n", static_cast<int>(end - from), error.data() + from);
    }
    return 1;
  }
  std::printf("%s definitions in %s/ORXCTFTB\n", host::definitionCounts(d).c_str(), region.c_str());
  return 0;
}

int exec(const std::string& dir, const std::string& tranid, const std::string* data) {
  host::Region region;
  std::string error;
  if (!region.open(dir, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  host::TaskRequest req;
  req.tranid = tranid;
  if (data != nullptr) {
    req.code = host::StartCode::kTerminalData;
    req.input.data = *data;
  }
  // Each task in a process of its own: a program that traps takes only its own task down.
  host::TaskResult r = region.runIsolated(req);
  if (!r.screen.text.empty()) std::printf("%s\n", r.screen.text.c_str());
  region.runStarted(true);
  if (!r.ran) return 1;
  return r.abended || r.signal != 0 || r.exitCode >= 0 ? 3 : 0;
}

int submit(const std::string& region, const std::string& line, bool waitStarted) {
  // The line begins with the transaction id, as typed on an empty screen.
  if (line.empty() || line[0] == ' ') {
    std::fprintf(stderr,
                 "orvo: the line %s: it begins with the transaction id (up to 4 characters), as "
                 "in \"INQY A000000042\"\n",
                 line.empty() ? "is empty" : "begins with a blank");
    return 2;
  }
  host::client::Connection c;
  std::string error;
  if (!c.open(region, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  // What a task sent: its text, or which map it sent.
  auto show = [](const host::ScreenOutput& screen) {
    if (!screen.mapName.empty())
      std::printf("map %s of mapset %s, %zu bytes\n", screen.mapName.c_str(), screen.mapset.c_str(),
                  screen.text.size());
    else if (!screen.text.empty())
      std::printf("%s\n", screen.text.c_str());
    std::fflush(stdout);
  };
  host::client::Reply reply;
  if (!c.input(line, &reply, &error, frame::aid::kEnter, 0, waitStarted)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  // A conversational task waits for more input: the next lines of standard input.
  while (reply.inputWanted) {
    show(reply.screen);
    std::string next;
    if (!std::getline(std::cin, next)) {
      std::fprintf(stderr, "orvo: the task waits for more terminal input and there is none\n");
      return 1;
    }
    if (!c.input(next, &reply, &error, frame::aid::kEnter, 0, waitStarted)) {
      std::fprintf(stderr, "orvo: %s\n", error.c_str());
      return 1;
    }
  }
  show(reply.screen);
  if (waitStarted && reply.outcome != host::wire::kNotRun && !c.waitStarted(&error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  switch (reply.outcome) {
    case host::wire::kEndedNormally: return 0;
    case host::wire::kAbended:
      std::fprintf(stderr, "orvo: %s\n", reply.message.c_str());
      std::printf("abend %s\n", reply.abendCode.c_str());
      return 3;
    case host::wire::kOutcomeUnknown:
      std::fprintf(stderr, "orvo: %s\n", reply.message.c_str());
      return kOutcomeUnknownExit;
    default: std::fprintf(stderr, "orvo: %s\n", reply.message.c_str()); return 1;
  }
}

int status(const std::string& region) {
  host::client::Connection c;
  std::string error, text;
  if (!c.open(region, &error) || !c.status(&text, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

int stop(const std::string& region, int timeout) {
  host::client::Connection c;
  std::string error, text;
  bool clean = false;
  if (!c.open(region, &error) || !c.stop(timeout, &clean, &text, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  std::printf("orvo: %s\n", text.c_str());
  return clean ? 0 : 3;
}

int terminal(const std::string& region, bool script, bool graphics) {
  auto line = std::make_unique<host::ServerLine>();
  std::string error;
  if (!line->open(region, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  // Block characters are shown, and ASSIGN item 45 says so, where the display takes UTF-8.
  std::setlocale(LC_ALL, "");
  bool utf8 = std::string(nl_langinfo(CODESET)) == "UTF-8";
  host::ServerLine* server = line.get();
  host::terminal::Terminal t(std::move(line), graphics && utf8);
  t.hello();
  int rc = script ? host::terminal::runScript(&t, std::cin, std::cout, std::cerr, graphics && utf8)
                  : host::terminal::runInteractive(&t, graphics && utf8);
  if (rc == 3) std::fprintf(stderr, "orvo: %s\n", server->error().c_str());
  t.detach();
  return rc;
}

// The queued jobs and the workers, as the server's status gives them; not known when it does
// not answer.
top::ServerCounts serverCounts(const std::string& region) {
  top::ServerCounts counts;
  host::client::Connection c;
  std::string error;
  host::msg::StatusText status;
  if (!c.open(region, &error) || !c.status(&status, &error)) return counts;
  counts.known = true;
  counts.queued = static_cast<int>(status.queued);
  counts.workers = static_cast<int>(status.workers);
  return counts;
}

int topOf(const std::string& region, bool once, double interval, int count) {
  char real[PATH_MAX];
  if (realpath(region.c_str(), real) == nullptr) {
    std::fprintf(stderr, "orvo: %s: not a directory\n", region.c_str());
    return 1;
  }
  // The area is looked for where the region's running server says it is, else where the
  // server would put it.
  std::string space = metrics::serverNamespace(real);
  if (!space.empty())
    setenv("VEXA_NAMESPACE", space.c_str(), 1);
  else if (std::getenv("VEXA_NAMESPACE") == nullptr)
    setenv("VEXA_NAMESPACE", host::server::regionNamespace(real).c_str(), 1);
  if (!metrics::serverRunning(real)) {
    std::fprintf(stderr, "orvo: no server is running for %s\n", region.c_str());
    return 1;
  }
  std::string path = real;
  auto ask = [path] { return serverCounts(path); };
  if (once || count > 0) return top::batch(region, ask, interval, once ? 1 : count);
  return top::live(region, ask, interval);
}

// The regions of orvo metrics: each NAME=DIR or DIR (named by its applid, else by the
// directory's last name), then every subdirectory of --regions-from that holds a region. Each
// is looked for in the namespace its running server names, else in the one it would take.
int metricsOf(const std::vector<std::string>& args, const std::string& regionsFrom,
              const std::vector<std::string>& listen) {
  std::vector<std::pair<std::string, std::string>> given;  // name (or empty), directory
  for (const std::string& a : args) {
    size_t eq = a.find('=');
    struct stat st;
    bool named = eq != std::string::npos && eq > 0 && stat(a.c_str(), &st) != 0;
    given.emplace_back(named ? a.substr(0, eq) : "", named ? a.substr(eq + 1) : a);
  }
  if (!regionsFrom.empty()) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(regionsFrom, ec))
      if (entry.is_directory() &&
          std::filesystem::exists(entry.path() / frame::orxctftb::kFileName))
        found.push_back(entry.path().string());
    if (ec) {
      std::fprintf(stderr, "orvo: --regions-from %s: %s\n", regionsFrom.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::sort(found.begin(), found.end());
    for (const std::string& f : found) given.emplace_back("", f);
  }
  if (given.empty()) {
    std::fprintf(stderr, "orvo: give a region directory (or --regions-from DIR)\n");
    return 2;
  }
  std::vector<metrics::RegionSource> regions;
  const char* space = std::getenv("VEXA_NAMESPACE");
  for (auto& [name, dir] : given) {
    char real[PATH_MAX];
    struct stat st;
    if (realpath(dir.c_str(), real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "orvo: %s: not a directory\n", dir.c_str());
      return 1;
    }
    metrics::RegionSource r{
        name, real,
        space != nullptr && *space != '\0' ? space : host::server::regionNamespace(real)};
    if (r.name.empty()) {
      host::Definitions d;
      std::string error;
      if (host::readDefinitionFile(real, &d, &error)) r.name = d.system().applid;
      if (r.name.empty()) r.name = std::filesystem::path(real).filename().string();
    }
    regions.push_back(r);
  }
  return metrics::serve(regions, listen);
}

// The subcommands' options, and which subcommand was given.
struct Args {
  std::string region, file, tranid, data, line, regionsFrom;
  std::vector<std::string> metricRegions, listen;
  int workers = 4, timeout = host::server::kDefaultStopTimeout;
  bool foreground = false, waitStarted = false, script = false, noGraphics = false;
  host::load::Options load;
  bool once = false;
  double interval = 1.0;
  int count = 0;
  CLI::App *def, *ex, *st, *sub, *stat, *sp, *ld, *term, *met, *tp;
  CLI::Option* dataOpt;
};

// define, exec, start, submit, status and stop.
void addServerCommands(CLI::App& app, Args& a) {
  a.def = app.add_subcommand("define", "check a definitions file and build REGION/ORXCTFTB");
  a.def->add_option("REGION", a.region, "the region directory")->required();
  a.def->add_option("FILE", a.file, "the definitions file (TOML)")->required();

  a.ex = app.add_subcommand("exec", "run one task and the tasks it STARTs, without a server");
  a.ex->add_option("REGION", a.region, "the region directory")->required();
  a.ex->add_option("TRANID", a.tranid, "the transaction id")->required();
  a.dataOpt = a.ex->add_option("DATA", a.data, "terminal input for the task");

  a.st = app.add_subcommand("start", "run the server of a region");
  a.st->add_option("REGION", a.region, "the region directory")->required();
  a.st->add_option("--workers", a.workers, "worker processes (default 4)")
      ->check(CLI::Range(1, 64));
  a.st->add_flag("--foreground", a.foreground,
                 "stay in the foreground, console on standard output");

  a.sub = app.add_subcommand("submit", "run LINE as typed on a fresh terminal");
  a.sub->add_option("REGION", a.region, "the region directory")->required();
  a.sub->add_option("LINE", a.line, "transaction id (4 characters) and its data")->required();
  a.sub->add_flag("--wait-started", a.waitStarted,
                  "also wait until the tasks it STARTed have ended");

  a.stat = app.add_subcommand("status", "show the server's processes and tasks");
  a.stat->add_option("REGION", a.region, "the region directory")->required();

  a.sp = app.add_subcommand("stop", "run the shutdown list and end the server");
  a.sp->add_option("REGION", a.region, "the region directory")->required();
  a.sp->add_option("--timeout", a.timeout, "seconds to wait for running tasks (default 30)")
      ->check(CLI::Range(0, 86400));
}

// load and terminal.
void addDriverCommands(CLI::App& app, Args& a) {
  host::load::Options& load = a.load;
  a.ld = app.add_subcommand("load", "drive a mix of transactions through the server");
  a.ld->add_option("REGION", load.region, "the region directory")->required();
  a.ld->add_option("--workload", load.workload, "the transactions and their inputs (TOML)");
  a.ld->add_option("--mix", load.mix, "ID=WEIGHT,... the transactions to submit and how often");
  a.ld->add_option("--tasks", load.tasks, "stop after N tasks")->check(CLI::Range(1L, 100000000L));
  a.ld->add_option("--duration", load.duration, "or after S seconds")
      ->check(CLI::Range(0.1, 86400.0));
  a.ld->add_option("--terminals", load.terminals, "concurrent terminals (default 8)")
      ->check(CLI::Range(1, 256));
  a.ld->add_option("--seed", load.seed, "seed of the random choices (default 1)");
  a.ld->add_flag("--quiet", load.quiet, "no progress line");
  a.ld->add_option("--table", load.table, "also write the summary table to FILE");

  a.term = app.add_subcommand("terminal", "a 24 x 80 terminal of the running server");
  a.term->add_option("REGION", a.region, "the region directory")->required();
  a.term->add_flag("--script", a.script, "read a terminal script from standard input");
  a.term->add_flag("--no-graphics", a.noGraphics, "show no block characters (ASSIGN 45 says none)");
}

// metrics and top.
void addWatchCommands(CLI::App& app, Args& a) {
  a.met = app.add_subcommand("metrics", "serve the statistics areas to Prometheus");
  a.met->add_option("REGION", a.metricRegions,
                    "[NAME=]DIR, each a region directory (labelled NAME, else its applid)");
  a.met->add_option("--regions-from", a.regionsFrom, "also every region directory in DIR");
  a.met->add_option("--listen", a.listen,
                    "ADDRESS:PORT to serve /metrics at, as 127.0.0.1:9731 (the default) or "
                    "[::1]:9731; may be given more than once");

  a.tp = app.add_subcommand("top", "a live view of the transactions and processes");
  a.tp->add_option("REGION", a.region, "the region directory")->required();
  a.tp->add_flag("--once", a.once, "print one screen (the run so far) as plain tables and end");
  a.tp->add_option("--interval", a.interval, "seconds between screens (default 1)")
      ->check(CLI::Range(0.1, 3600.0));
  a.tp->add_option("--count", a.count, "print N screens as plain tables and end")
      ->check(CLI::Range(1, 1000000));
}

// An unknown subcommand is named, with the nearest one (CLI11 would only say that one is
// required). True when it was.
bool toldUnknownSubcommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  std::vector<std::string> names;
  for (const CLI::App* s : app.get_subcommands({})) names.push_back(s->get_name());
  std::string word = argv[1];
  if (std::find(names.begin(), names.end(), word) != names.end()) return false;
  std::fprintf(stderr,
               "orvo: there is no subcommand \"%s\"; the nearest is \"%s\"\n"
               "Run with --help for them all.\n",
               word.c_str(), host::nearestName(word, names).c_str());
  return true;
}

int dispatch(const Args& a) {
  if (*a.def) return define(a.region, a.file);
  if (*a.ex) return exec(a.region, a.tranid, *a.dataOpt ? &a.data : nullptr);
  if (*a.st) return host::server::start({a.region, a.workers, a.foreground});
  if (*a.sub) return submit(a.region, a.line, a.waitStarted);
  if (*a.stat) return status(a.region);
  if (*a.sp) return stop(a.region, a.timeout);
  if (*a.ld) return host::load::run(a.load);
  if (*a.term) return terminal(a.region, a.script, !a.noGraphics);
  if (*a.met)
    return metricsOf(
        a.metricRegions, a.regionsFrom,
        a.listen.empty() ? std::vector<std::string>{metrics::kDefaultListen} : a.listen);
  if (*a.tp) return topOf(a.region, a.once, a.interval, a.count);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The supervisor starts its workers as this program with a hidden first argument.
  if (argc == 4 && std::string(argv[1]) == "worker-process")
    return host::server::workerMain(std::atoi(argv[2]), std::atoi(argv[3]));

  CLI::App app{"orvo: the ORVO transaction server for a region directory"};
  app.require_subcommand(1);
  Args args;
  addServerCommands(app, args);
  addDriverCommands(app, args);
  addWatchCommands(app, args);
  if (toldUnknownSubcommand(app, argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return dispatch(args);
}
