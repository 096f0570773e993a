// orvo load: terminals on threads of their own, each one connection to the server, taking the
// next task from a shared counter until the run is over.
#include "server/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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
  uint64_t totalWeight = 0;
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

// A placeholder of an input: {LO-HI:W} or {seq:W}, W from 0 to 20.
struct Placeholder {
  bool sequence = false;
  int64_t lo = 0, hi = 0;
  int width = 0;
};

// Reads a signed decimal from *at; false unless it is one, within 64 bits.
bool readNumber(const char** at, const char* end, int64_t* v) {
  auto r = std::from_chars(*at, end, *v);
  if (r.ec != std::errc()) return false;
  *at = r.ptr;
  return true;
}

bool parsePlaceholder(const std::string& spec, Placeholder* p) {
  const char* at = spec.data();
  const char* end = at + spec.size();
  if (spec.rfind("seq:", 0) == 0) {
    p->sequence = true;
    at += 4;
  } else {
    if (!readNumber(&at, end, &p->lo) || at == end || *at++ != '-' ||
        !readNumber(&at, end, &p->hi) || at == end || *at++ != ':' || p->hi < p->lo)
      return false;
  }
  int64_t width;
  if (!readNumber(&at, end, &width) || at != end || width < 0 || width > 20) return false;
  p->width = static_cast<int>(width);
  return true;
}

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
    Placeholder p;
    char buf[32];
    if (!parsePlaceholder(spec, &p)) {
      out += in.substr(open, close - open + 1);
    } else if (p.sequence) {
      std::snprintf(buf, sizeof buf, "%0*ld", p.width, ++s.sequence);
      out += buf;
    } else {
      // The span in unsigned arithmetic: the whole 64-bit range is a span of 2^64.
      uint64_t span = static_cast<uint64_t>(p.hi) - static_cast<uint64_t>(p.lo);
      uint64_t offset = span == UINT64_MAX ? random() : random() % (span + 1);
      auto v = static_cast<int64_t>(static_cast<uint64_t>(p.lo) + offset);
      std::snprintf(buf, sizeof buf, "%0*lld", p.width, static_cast<long long>(v));
      out += buf;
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
    uint64_t pick = random() % s.totalWeight;
    const MixEntry* e = &s.mix.front();
    for (const MixEntry& m : s.mix) {
      if (pick < static_cast<uint64_t>(m.weight)) {
        e = &m;
        break;
      }
      pick -= static_cast<uint64_t>(m.weight);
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

// The workload file's text: a regular file only (a FIFO would hang the read, a directory reads
// as nothing), opened without waiting and at most 16 MB.
bool readWorkload(const std::string& path, std::string* text, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = path + ": cannot be opened: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *error = path + ": not a regular file";
  if (ok && st.st_size > (16 << 20)) {
    *error = path + ": larger than 16 MB";
    ok = false;
  }
  char buf[65536];
  for (ssize_t n = 0; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot be read: " + std::strerror(errno);
      ok = false;
    } else {
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// The [[transaction]] tables of the workload file: id, weight and inputs.
bool readWorkloadMix(const std::string& workload, std::vector<MixEntry>* mix, std::string* error) {
  std::string text;
  if (!readWorkload(workload, &text, error)) return false;
  toml::table root;
  try {
    root = toml::parse(text, workload);
  } catch (const toml::parse_error& e) {
    std::ostringstream m;
    m << workload << ":" << e.source().begin.line << ": " << e.description();
    *error = m.str();
    return false;
  }
  const toml::array* list = root["transaction"].as_array();
  if (list == nullptr) {
    *error = workload + ": no [[transaction]] tables";
    return false;
  }
  for (const toml::node& n : *list) {
    const toml::table* t = n.as_table();
    MixEntry e;
    if (t == nullptr || !(*t)["id"].value<std::string>()) {
      *error = workload + ": every [[transaction]] needs an id";
      return false;
    }
    e.tranid = *(*t)["id"].value<std::string>();
    e.weight = (*t)["weight"].value_or(int64_t{1});
    if (e.weight < 0 || e.weight > kMaxWeight) {
      *error = workload + ": transaction " + e.tranid + ": weight " + std::to_string(e.weight) +
               " is not from 0 to " + std::to_string(kMaxWeight);
      return false;
    }
    if (const toml::array* in = (*t)["input"].as_array())
      for (const toml::node& i : *in)
        if (auto v = i.value<std::string>()) e.inputs.push_back(*v);
    if (e.inputs.empty()) e.inputs.push_back(e.tranid);
    for (const std::string& in : e.inputs) {
      if (!in.empty() && in[0] == '@' && frame::aid::fromName(in.substr(1)) == 0) {
        *error = workload + ": transaction " + e.tranid + ": no key " + in.substr(1);
        return false;
      }
    }
    mix->push_back(e);
  }
  return true;
}

// --mix ID=WEIGHT,...: the mix in place of the workload's, each id with the workload's inputs
// when it has them, else its id alone.
bool chooseMix(const std::string& given, std::vector<MixEntry>* mix, std::string* error) {
  std::vector<MixEntry> chosen;
  std::stringstream parts(given);
  std::string part;
  while (std::getline(parts, part, ',')) {
    size_t eq = part.find('=');
    MixEntry e;
    e.tranid = part.substr(0, eq);
    bool weighed = true;
    if (eq != std::string::npos) {
      const char* w = part.c_str() + eq + 1;
      const char* end = part.c_str() + part.size();
      auto r = std::from_chars(w, end, e.weight);
      weighed =
          w != end && *w != '-' && r.ec == std::errc() && r.ptr == end && e.weight <= kMaxWeight;
    }
    if (e.tranid.empty() || e.tranid.size() > 4 || !weighed) {
      *error = "--mix: \"" + part + "\" is not ID=WEIGHT";
      return false;
    }
    auto known = std::find_if(mix->begin(), mix->end(),
                              [&](const MixEntry& m) { return m.tranid == e.tranid; });
    e.inputs = known != mix->end() ? known->inputs : std::vector<std::string>{e.tranid};
    chosen.push_back(e);
  }
  *mix = chosen;
  return true;
}

}  // namespace

bool readMix(const Options& o, std::vector<MixEntry>* mix, std::string* error) {
  mix->clear();
  if (!o.workload.empty() && !readWorkloadMix(o.workload, mix, error)) return false;
  if (!o.mix.empty() && !chooseMix(o.mix, mix, error)) return false;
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
  // The table's file is opened before the run, so that a run is never lost for want of it.
  FILE* table = nullptr;
  if (!o.table.empty() && (table = std::fopen(o.table.c_str(), "we")) == nullptr) {
    std::fprintf(stderr, "orvo: --table %s: cannot be written: %s\n", o.table.c_str(),
                 std::strerror(errno));
    return 2;
  }
  Shared s(o, mix);
  for (const MixEntry& m : mix) s.totalWeight += static_cast<uint64_t>(m.weight);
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
  bool written = true;
  if (table != nullptr) {
    printSummary(table, s.tallies);
    written = std::ferror(table) == 0;
    written = std::fclose(table) == 0 && written;
    if (!written) std::fprintf(stderr, "orvo: cannot write the summary to %s\n", o.table.c_str());
  }
  if (!s.firstError.empty()) {
    std::fprintf(stderr, "orvo: %ld tasks could not run; the first: %s\n",
                 static_cast<long>(s.errors), s.firstError.c_str());
    return 1;
  }
  return written ? 0 : 1;
}

}  // namespace host::load
