// orvo: the ORVO server for a region directory.
//
//   orvo define REGION FILE           check a definitions file and build REGION/ORXCTFTB from it
//   orvo exec REGION TRANID [DATA]    run one task without a server, then the transactions it
//                                     started, each in a process of its own
//   orvo start REGION [--workers N] [--foreground]
//                                     run the server for the region (see host/server.h)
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
//   orvo metrics REGION [--listen ADDRESS:PORT]
//                                     serve the statistics area at /metrics (metrics/exporter.h)
//   orvo top REGION [--once | --count N] [--interval S]
//                                     a live view of the transactions' response times, queue
//                                     waits and processes; plain tables with --once, --count
#include <langinfo.h>
#include <limits.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "host/client.h"
#include "host/definitions.h"
#include "host/engine.h"
#include "host/load.h"
#include "host/server.h"
#include "host/terminal/client.h"
#include "host/terminal/curses.h"
#include "host/terminal_line.h"
#include "metrics/area_view.h"
#include "metrics/exporter.h"
#include "top/top.h"

namespace {

// orvo submit's exit code when the task's worker or the server died as the task committed.
constexpr int kOutcomeUnknownExit = 5;

int define(const std::string& region, const std::string& file) {
  host::Definitions d;
  std::string error;
  if (!host::defineRegion(region, file, &error, &d)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "%zu system, %zu file, %zu program, %zu transaction and %zu queue definitions "
      "in %s/ORXCTFTB\n",
      d.systems.size(), d.files.size(), d.programs.size(), d.transactions.size(), d.tdQueues.size(),
      region.c_str());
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
  if (!c.input(line, &reply, &error, host::terminal::aid::kEnter, 0, waitStarted)) {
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
    if (!c.input(next, &reply, &error, host::terminal::aid::kEnter, 0, waitStarted)) {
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

// The exporter reads the area in the namespace the region's server uses.
// The queued jobs and the workers from the server's status text ("tasks     Q queued, ..."
// and "workers   W"); not known when it does not answer.
top::ServerCounts serverCounts(const std::string& region) {
  top::ServerCounts counts;
  host::client::Connection c;
  std::string error, text;
  if (!c.open(region, &error) || !c.status(&text, &error)) return counts;
  size_t tasks = text.find("\ntasks ");
  size_t workers = text.find("\nworkers ");
  if (tasks == std::string::npos || workers == std::string::npos) return counts;
  counts.known = std::sscanf(text.c_str() + tasks, "\ntasks %d queued", &counts.queued) == 1 &&
                 std::sscanf(text.c_str() + workers, "\nworkers %d", &counts.workers) == 1;
  return counts;
}

int topOf(const std::string& region, bool once, double interval, int count) {
  char real[PATH_MAX];
  if (realpath(region.c_str(), real) == nullptr) {
    std::fprintf(stderr, "orvo: %s: not a directory\n", region.c_str());
    return 1;
  }
  if (std::getenv("VEXA_NAMESPACE") == nullptr)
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

int metricsOf(const std::string& region, const std::string& listen) {
  char real[PATH_MAX];
  if (realpath(region.c_str(), real) == nullptr) {
    std::fprintf(stderr, "orvo: %s: not a directory\n", region.c_str());
    return 1;
  }
  if (std::getenv("VEXA_NAMESPACE") == nullptr)
    setenv("VEXA_NAMESPACE", host::server::regionNamespace(real).c_str(), 1);
  return metrics::serve(real, listen);
}

}  // namespace

int main(int argc, char** argv) {
  // The supervisor starts its workers as this program with a hidden first argument.
  if (argc == 4 && std::string(argv[1]) == "worker-process")
    return host::server::workerMain(std::atoi(argv[2]), std::atoi(argv[3]));

  CLI::App app{"orvo: the ORVO transaction server for a region directory"};
  app.require_subcommand(1);
  std::string region, file, tranid, data, line, listen = metrics::kDefaultListen;
  int workers = 4, timeout = host::server::kDefaultStopTimeout;
  bool foreground = false, waitStarted = false, script = false, noGraphics = false;

  CLI::App* def =
      app.add_subcommand("define", "check a definitions file and build REGION/ORXCTFTB");
  def->add_option("REGION", region, "the region directory")->required();
  def->add_option("FILE", file, "the definitions file (TOML)")->required();

  CLI::App* ex =
      app.add_subcommand("exec", "run one task and the tasks it STARTs, without a server");
  ex->add_option("REGION", region, "the region directory")->required();
  ex->add_option("TRANID", tranid, "the transaction id")->required();
  CLI::Option* dataOpt = ex->add_option("DATA", data, "terminal input for the task");

  CLI::App* st = app.add_subcommand("start", "run the server of a region");
  st->add_option("REGION", region, "the region directory")->required();
  st->add_option("--workers", workers, "worker processes (default 4)")->check(CLI::Range(1, 64));
  st->add_flag("--foreground", foreground, "stay in the foreground, console on standard output");

  CLI::App* sub = app.add_subcommand("submit", "run LINE as typed on a fresh terminal");
  sub->add_option("REGION", region, "the region directory")->required();
  sub->add_option("LINE", line, "transaction id (4 characters) and its data")->required();
  sub->add_flag("--wait-started", waitStarted, "also wait until the tasks it STARTed have ended");

  CLI::App* stat = app.add_subcommand("status", "show the server's processes and tasks");
  stat->add_option("REGION", region, "the region directory")->required();

  CLI::App* sp = app.add_subcommand("stop", "run the shutdown list and end the server");
  sp->add_option("REGION", region, "the region directory")->required();
  sp->add_option("--timeout", timeout, "seconds to wait for running tasks (default 30)")
      ->check(CLI::Range(0, 86400));

  host::load::Options load;
  CLI::App* ld = app.add_subcommand("load", "drive a mix of transactions through the server");
  ld->add_option("REGION", load.region, "the region directory")->required();
  ld->add_option("--workload", load.workload, "the transactions and their inputs (TOML)");
  ld->add_option("--mix", load.mix, "ID=WEIGHT,... the transactions to submit and how often");
  ld->add_option("--tasks", load.tasks, "stop after N tasks")->check(CLI::Range(1L, 100000000L));
  ld->add_option("--duration", load.duration, "or after S seconds")
      ->check(CLI::Range(0.1, 86400.0));
  ld->add_option("--terminals", load.terminals, "concurrent terminals (default 8)")
      ->check(CLI::Range(1, 256));
  ld->add_option("--seed", load.seed, "seed of the random choices (default 1)");
  ld->add_flag("--quiet", load.quiet, "no progress line");
  ld->add_option("--table", load.table, "also write the summary table to FILE");
  CLI::App* term = app.add_subcommand("terminal", "a 24 x 80 terminal of the running server");
  term->add_option("REGION", region, "the region directory")->required();
  term->add_flag("--script", script, "read a terminal script from standard input");
  term->add_flag("--no-graphics", noGraphics, "show no block characters (ASSIGN 45 says none)");

  CLI::App* met = app.add_subcommand("metrics", "serve the statistics area to Prometheus");
  met->add_option("REGION", region, "the region directory")->required();
  met->add_option("--listen", listen, "ADDRESS:PORT to serve /metrics at (default 127.0.0.1:9731)");

  bool once = false;
  double interval = 1.0;
  int count = 0;
  CLI::App* tp = app.add_subcommand("top", "a live view of the transactions and processes");
  tp->add_option("REGION", region, "the region directory")->required();
  tp->add_flag("--once", once, "print one screen (the run so far) as plain tables and end");
  tp->add_option("--interval", interval, "seconds between screens (default 1)")
      ->check(CLI::Range(0.1, 3600.0));
  tp->add_option("--count", count, "print N screens as plain tables and end")
      ->check(CLI::Range(1, 1000000));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  if (*def) return define(region, file);
  if (*ex) return exec(region, tranid, *dataOpt ? &data : nullptr);
  if (*st) return host::server::start({region, workers, foreground});
  if (*sub) return submit(region, line, waitStarted);
  if (*stat) return status(region);
  if (*sp) return stop(region, timeout);
  if (*ld) return host::load::run(load);
  if (*term) return terminal(region, script, !noGraphics);
  if (*met) return metricsOf(region, listen);
  if (*tp) return topOf(region, once, interval, count);
  return 2;
}
