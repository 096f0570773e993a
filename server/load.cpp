// orvo load: terminals on threads of their own, each one connection to the server, taking the
// next task from a shared counter until the run is over.
#include "server/load.h"

#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "frame/aid.h"
#include "server/client.h"
#include "server/terminal_line.h"
#include "terminal/mapset.h"
#include "terminal/screen.h"

namespace host::load {
namespace {

using Clock = std::chrono::steady_clock;

// What one transaction id's tasks came to.
struct Tally {
  long submitted = 0, ended = 0, abended = 0, notRun = 0;
  long unknown = 0;        // their worker or the server died as they committed
  std::vector<double> ms;  // response times
};

struct Shared {
  Shared(const Options& options, const std::vector<MixEntry>& entries) : o(options), mix(entries) {}
  const Options& o;
  const std::vector<MixEntry>& mix;
  int totalWeight = 0;
  std::atomic<long> next{0};      // tasks handed out
  std::atomic<long> done{0};      // tasks finished
  std::atomic<long> errors{0};    // tasks that could not run
  std::atomic<long> sequence{0};  // {seq}
  std::atomic<bool> stop{false};
  Clock::time_point start;
  std::mutex lock;
  std::map<std::string, Tally> tallies;
  std::string firstError;
};

// The input with its placeholders filled in.
std::string expand(const std::string& in, std::mt19937_64& random, Shared& s) {
  std::string out;
  for (size_t at = 0; at < in.size();) {
    size_t open = in.find('{', at);
    size_t close = open == std::string::npos ? open : in.find('}', open);
    if (close == std::string::npos) {
      out += in.substr(at);
      break;
    }
    out += in.substr(at, open - at);
    std::string spec = in.substr(open + 1, close - open - 1);
    long lo = 0, hi = 0, width = 0;
    char buf[32];
    if (std::sscanf(spec.c_str(), "seq:%ld", &width) == 1) {
      std::snprintf(buf, sizeof buf, "%0*ld", static_cast<int>(width), ++s.sequence);
      out += buf;
    } else if (std::sscanf(spec.c_str(), "%ld-%ld:%ld", &lo, &hi, &width) == 3 && hi >= lo) {
      long v = lo + static_cast<long>(random() % static_cast<uint64_t>(hi - lo + 1));
      std::snprintf(buf, sizeof buf, "%0*ld", static_cast<int>(width), v);
      out += buf;
    } else {
      out += in.substr(open, close - open + 1);
    }
    at = close + 1;
  }
  return out;
}

// Claims the tasks of one run of a transaction (n inputs). A run once begun is run to its end,
// so that a conversation is never left half done: the last run may take the count past
// --tasks by its inputs less one.
// Shows what a task sent on the terminal's screen (a map of an unknown mapset as nothing).
void show(terminal::Screen* screen, const ScreenOutput& sent) {
  const auto* data = reinterpret_cast<const uint8_t*>(sent.text.data());
  if (!sent.mapName.empty()) {
    const terminal::Mapset* set = terminal::findMapset(sent.mapset);
    const terminal::Map* map = set != nullptr ? set->map(sent.mapName) : nullptr;
    if (map != nullptr)
      screen->sendMap(*map, sent.mapset, data, sent.text.size(), sent.erase);
    else
      screen->erase();
  } else if (!sent.text.empty() || sent.erase) {
    screen->sendText(data, sent.text.size(), true);
  }
}

bool claim(Shared& s, long n) {
  if (s.stop) return false;
  if (s.o.tasks > 0) return s.next.fetch_add(n) < s.o.tasks;
  if (Clock::now() - s.start >= std::chrono::duration<double>(s.o.duration)) return false;
  ++s.next;
  return true;
}

void fail(Shared& s, const std::string& why) {
  ++s.errors;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.firstError.empty()) s.firstError = why;
}

// One terminal: picks a transaction by weight, runs its inputs one task each.
void runTerminal(Shared& s, int number) {
  auto c = std::make_unique<client::Connection>();
  std::string error;
  if (!c->open(s.o.region, &error)) {
    fail(s, error);
    s.stop = true;
    return;
  }
  std::mt19937_64 random(s.o.seed * 1000003u + static_cast<unsigned>(number));
  // The terminal's screen: an input typed on a map goes into its input fields, as a user's.
  terminal::Screen screen;
  for (;;) {
    int pick = static_cast<int>(random() % static_cast<uint64_t>(s.totalWeight));
    const MixEntry* e = &s.mix.front();
    for (const MixEntry& m : s.mix) {
      if (pick < m.weight) {
        e = &m;
        break;
      }
      pick -= m.weight;
    }
    if (!claim(s, static_cast<long>(e->inputs.size()))) break;
    for (size_t i = 0; i < e->inputs.size(); ++i) {
      std::string data = expand(e->inputs[i], random, s);
      char aid = frame::aid::kEnter;
      if (!data.empty() && data[0] == '@') {
        aid = frame::aid::fromName(data.substr(1));  // known: readMix checked it
        data.clear();
      }
      TerminalInput in;
      in.aid = aid;
      in.data = data;
      if (screen.map() != nullptr) {
        screen.typeText(data);
        in = serverInput(screen.input(aid), false);
      }
      client::Reply reply;
      Clock::time_point t0 = Clock::now();
      bool ok = c->input(in, &reply, &error);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      show(&screen, reply.screen);
      // A conversational task waits for the terminal's next input: that input is the same task's.
      if (ok && reply.inputWanted) {
        if (i + 1 < e->inputs.size()) continue;
        ok = false;
        error = e->tranid + " waits for more terminal input than its run in the workload has";
      }
      {
        std::lock_guard<std::mutex> g(s.lock);
        Tally& t = s.tallies[e->tranid];
        ++t.submitted;
        if (ok && reply.outcome == wire::kEndedNormally) ++t.ended;
        if (ok && reply.outcome == wire::kAbended) ++t.abended;
        if (ok && reply.outcome == wire::kOutcomeUnknown) ++t.unknown;
        if (ok && reply.outcome != wire::kNotRun) t.ms.push_back(ms);
        if (!ok || reply.outcome == wire::kNotRun) ++t.notRun;
      }
      ++s.done;
      if (!ok) {
        fail(s, error);
        s.stop = true;
        return;
      }
      if (reply.outcome == wire::kNotRun) fail(s, e->tranid + ": " + reply.message);
      // A conversation goes on only while the task asks for the terminal's next input.
      if (reply.outcome != wire::kEndedNormally || reply.nextTranid.empty()) break;
      if (i + 1 == e->inputs.size()) {
        // The run's inputs are done but the server still routes the terminal's next input to
        // the conversation: the next run starts on a fresh terminal.
        c = std::make_unique<client::Connection>();
        screen.erase();
        if (!c->open(s.o.region, &error)) {
          fail(s, error);
          s.stop = true;
          return;
        }
      }
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

double meanOf(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The summary table: a row per transaction id and one of all.
void printSummary(FILE* out, const std::map<std::string, Tally>& tallies) {
  std::fprintf(out, "\n%-6s %10s %10s %10s %10s %10s %10s\n", "Xactn", "submitted", "ended",
               "abended", "not run", "mean ms", "95% ms");
  auto row = [out](const std::string& id, const Tally& t) {
    std::fprintf(out, "%-6s %10ld %10ld %10ld %10ld %10.2f %10.2f\n", id.c_str(), t.submitted,
                 t.ended, t.abended, t.notRun, meanOf(t.ms), percentile(t.ms, 0.95));
  };
  Tally all;
  for (const auto& [id, t] : tallies) {
    row(id, t);
    all.submitted += t.submitted, all.ended += t.ended, all.abended += t.abended;
    all.notRun += t.notRun, all.unknown += t.unknown;
    all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
  }
  row("total", all);
  if (all.unknown > 0)
    std::fprintf(out, "%ld tasks of unknown outcome: their worker died as they committed\n",
                 all.unknown);
}

void progress(Shared& s, bool tty, bool last) {
  double secs = std::chrono::duration<double>(Clock::now() - s.start).count();
  long done = s.done;
  char target[32] = "";
  if (s.o.tasks > 0) std::snprintf(target, sizeof target, "/%ld", s.o.tasks);
  std::printf("%s%ld%s tasks  %.0f/s  %ld errors  %.1f s%s", tty ? "\r" : "", done, target,
              secs > 0 ? static_cast<double>(done) / secs : 0.0, static_cast<long>(s.errors), secs,
              tty && !last ? "   " : "\n");
  std::fflush(stdout);
}

}  // namespace

bool readMix(const Options& o, std::vector<MixEntry>* mix, std::string* error) {
  mix->clear();
  if (!o.workload.empty()) {
    toml::table root;
    try {
      root = toml::parse_file(o.workload);
    } catch (const toml::parse_error& e) {
      std::ostringstream m;
      m << o.workload << ":" << e.source().begin.line << ": " << e.description();
      *error = m.str();
      return false;
    }
    const toml::array* list = root["transaction"].as_array();
    if (list == nullptr) {
      *error = o.workload + ": no [[transaction]] tables";
      return false;
    }
    for (const toml::node& n : *list) {
      const toml::table* t = n.as_table();
      MixEntry e;
      if (t == nullptr || !(*t)["id"].value<std::string>()) {
        *error = o.workload + ": every [[transaction]] needs an id";
        return false;
      }
      e.tranid = *(*t)["id"].value<std::string>();
      e.weight = static_cast<int>((*t)["weight"].value_or(1));
      if (const toml::array* in = (*t)["input"].as_array())
        for (const toml::node& i : *in)
          if (auto v = i.value<std::string>()) e.inputs.push_back(*v);
      if (e.inputs.empty()) e.inputs.push_back(e.tranid);
      for (const std::string& in : e.inputs) {
        if (!in.empty() && in[0] == '@' && frame::aid::fromName(in.substr(1)) == 0) {
          *error = o.workload + ": transaction " + e.tranid + ": no key " + in.substr(1);
          return false;
        }
      }
      mix->push_back(e);
    }
  }
  if (!o.mix.empty()) {
    std::vector<MixEntry> chosen;
    std::stringstream parts(o.mix);
    std::string part;
    while (std::getline(parts, part, ',')) {
      size_t eq = part.find('=');
      MixEntry e;
      e.tranid = part.substr(0, eq);
      e.weight = eq == std::string::npos ? 1 : std::atoi(part.c_str() + eq + 1);
      if (e.tranid.empty() || e.tranid.size() > 4 || e.weight < 0) {
        *error = "--mix: \"" + part + "\" is not ID=WEIGHT";
        return false;
      }
      auto known = std::find_if(mix->begin(), mix->end(),
                                [&](const MixEntry& m) { return m.tranid == e.tranid; });
      e.inputs = known != mix->end() ? known->inputs : std::vector<std::string>{e.tranid};
      chosen.push_back(e);
    }
    *mix = chosen;
  }
  mix->erase(
      std::remove_if(mix->begin(), mix->end(), [](const MixEntry& m) { return m.weight <= 0; }),
      mix->end());
  if (mix->empty()) {
    *error = "no transactions to submit (give --workload or --mix)";
    return false;
  }
  return true;
}

int run(const Options& o) {
  std::vector<MixEntry> mix;
  std::string error;
  if (!readMix(o, &mix, &error)) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 2;
  }
  if (o.tasks <= 0 && o.duration <= 0) {
    std::fprintf(stderr, "orvo: give --tasks or --duration\n");
    return 2;
  }
  Shared s(o, mix);
  for (const MixEntry& m : mix) s.totalWeight += m.weight;
  s.start = Clock::now();
  std::vector<std::thread> terminals;
  for (int i = 0; i < o.terminals; ++i) terminals.emplace_back(runTerminal, std::ref(s), i);
  bool tty = isatty(STDOUT_FILENO) != 0;
  // The progress line: rewritten in place on a terminal, a plain line every 5 s otherwise.
  std::thread watcher([&] {
    auto last = Clock::now();
    while (!s.stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (s.stop || o.quiet) continue;
      if (tty || Clock::now() - last >= std::chrono::seconds(5)) {
        progress(s, tty, false);
        last = Clock::now();
      }
    }
  });
  for (std::thread& t : terminals) t.join();
  s.stop = true;
  watcher.join();
  if (!o.quiet) progress(s, tty, true);

  printSummary(stdout, s.tallies);
  if (!o.table.empty()) {
    FILE* f = std::fopen(o.table.c_str(), "w");
    if (f != nullptr) printSummary(f, s.tallies);
    if (f == nullptr || std::fclose(f) != 0)
      std::fprintf(stderr, "orvo: cannot write the summary to %s\n", o.table.c_str());
  }
  if (!s.firstError.empty()) {
    std::fprintf(stderr, "orvo: %ld tasks could not run; the first: %s\n",
                 static_cast<long>(s.errors), s.firstError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace host::load
