// Samples of the statistics area and histograms, the screens made of their differences, and
// the two ways of showing them: batch tables and the live view.
#include "top/top.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "metrics/collect.h"
#include "vexa/doscalls.h"

namespace top {

// Turns raw counters into screens of text. A Sampler reads the statistics area and histograms into
// a sample, subtracts the sample before it and yields a Screen of rates, percentiles and shares,
// which render() formats without reading the area again. Both batch() and live() keep one Sampler
// for their whole loop, because its stored last sample is what makes the second and later screens
// cover just an interval. This table ties each sort column to its key and its name, so the key
// line, the sort heading and the key handling in live() agree.
const ColumnKey kColumnKeys[9] = {
    {Column::kName, 'n', "name"}, {Column::kTasks, 't', "tasks/s"},   {Column::kP50, '1', "p50"},
    {Column::kP95, '2', "p95"},   {Column::kP99, '3', "p99"},         {Column::kMax, 'x', "max"},
    {Column::kWait, 'w', "wait"}, {Column::kAbends, 'a', "abends/s"}, {Column::kBusy, 'b', "busy"}};

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The response time a histogram's counts add up to, each count at the middle of its bucket.
double estimatedSumUs(const metrics::Counts& c) {
  // Example: 4 tasks in a bucket from 100 to 200 us add 4 * 150 = 600 us. The upper edge of a
  // bucket is the low edge of the next, so bucketLow is also asked for the index one past the last
  // bucket.
  double sum = 0;
  for (int i = 0; i < area::kHistogramBuckets; ++i)
    if (c.bucket[i] != 0)
      sum +=
          static_cast<double>(c.bucket[i]) *
          (static_cast<double>(area::bucketLow(i)) + static_cast<double>(area::bucketLow(i + 1))) /
          2;
  return sum;
}

// Whether a process of the area may still be alive (ids from 32768 are not Linux pids: they
// are kept).
bool mayBeAlive(uint16_t pid) { return pid >= 32768 || kill(pid, 0) == 0 || errno == EPERM; }

double value(const TranLine& t, Column c) {
  switch (c) {
    case Column::kTasks: return t.tasksPerSec;
    case Column::kP50: return t.p50Ms;
    case Column::kP95: return t.p95Ms;
    case Column::kP99: return t.p99Ms;
    case Column::kMax: return t.maxMs;
    case Column::kWait: return t.waitMs;
    case Column::kAbends: return t.abendsPerSec;
    case Column::kBusy: return t.busyShare;
    case Column::kName: break;
  }
  // Names have no numeric value; render() compares them as strings before it gets here.
  return 0;
}

// A transaction id as a column of five: the overflow row as "other" (no id has five
// characters), bytes a terminal would act on as '?'.
std::string printable(std::string s) {
  // The cast matters where char is signed: bytes from 0x80 would otherwise be negative.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return s;
}
std::string shownName(const std::string& tranid) {
  // The overflow label is compared whole, before the cut to four characters.
  return tranid == metrics::kOverflowLabel ? "other" : printable(tranid.substr(0, 4));
}

const char* columnName(Column c) {
  for (const ColumnKey& k : kColumnKeys)
    if (k.column == c) return k.name;
  return "";
}

}  // namespace

// Fills the sample with running totals and the screen with what needs no difference. The view is
// opened and closed within each call, and when it cannot be opened both arguments are left
// untouched.
bool Sampler::take(Sample* s, Screen* screen) {
  if (!view_.open()) return false;
  const area::Area& a = view_.area();
  s->valid = true;
  s->run = view_.run();
  s->seconds = steadySeconds();
  screen->active = a.header()->sActive;
  // Abend counts and histograms come from different places and are joined by the trimmed id. The
  // histogram rows decide which transactions appear; one without a matching record keeps 0 abends.
  std::map<std::string, uint32_t> abends;
  area::walkList(a, area::kTranList, [&](uint8_t* rec) {
    auto* t = reinterpret_cast<const area::TranRecord*>(rec);
    abends[metrics::trimmedId(t->link.key, 4)] = t->cAbends;
    return true;
  });
  for (metrics::HistogramRow& r : metrics::readHistograms(view_.histograms())) {
    TranSample& t = s->trans[r.tranid];
    t.response = r.response;
    t.wait = r.wait;
    t.usWaitSum = r.usWaitSum;
    if (auto it = abends.find(r.tranid); it != abends.end()) t.abends = it->second;
  }
  // Read once, so that the running tasks of all processes are measured up to the same moment.
  const uint32_t now = dos::msCount();
  area::walkList(a, area::kProcessList, [&](uint8_t* rec) {
    auto* p = reinterpret_cast<const area::ProcessRecord*>(rec);
    uint16_t pid;
    std::memcpy(&pid, p->link.key, sizeof pid);
    ProcSample& ps = s->procs[pid];
    ps.tasks = p->cTrans;
    ps.busyMs = p->msTrans;
    std::string tranid = metrics::trimmedId(p->achTranid, 4);
    if (!tranid.empty()) {
      // A running task's time so far is added to the process's total, so a long task shows as busy
      // before it ends.
      ps.busyMs += area::msBetween(p->msTranStart, now);
      // The clamp keeps the index below within 0 to 8 whatever depth the record holds.
      int depth = std::clamp<int>(p->sProgDepth, 1, 9);
      ps.running = tranid + " " + metrics::trimmedId(p->achProg[depth - 1], 8);
    }
    return true;
  });
  // Span for a whole-run screen, at least one second so that rates never divide by zero. next()
  // replaces it when there is an earlier sample of the same run.
  screen->spanSec = std::max(1.0, static_cast<double>(time(nullptr)) - a.header()->timeStarted);
  view_.close();
  return true;
}

Screen Sampler::next() {
  Screen screen;
  screen.at = time(nullptr);
  screen.server = ask_ ? ask_() : ServerCounts{};
  Sample cur;
  screen.up = take(&cur, &screen);
  if (!screen.up) {
    // Forgetting the old sample makes the next readable screen cover the whole run instead of a
    // span across the gap.
    last_ = Sample();
    return screen;
  }
  // Totals can be subtracted only within one run; after a change of run the old sample is no
  // baseline.
  const bool interval = last_.valid && last_.run == cur.run;
  screen.wholeRun = !interval;
  if (interval) screen.spanSec = std::max(1e-3, cur.seconds - last_.seconds);
  const double span = screen.spanSec;

  double allBusyUs = 0;
  for (auto& [tranid, t] : cur.trans) {
    TranLine line;
    line.tranid = tranid;
    metrics::Counts response = t.response, wait = t.wait;
    uint64_t waitSum = t.usWaitSum;
    uint32_t abends = t.abends;
    if (interval) {
      // A transaction absent from the previous sample keeps its full totals, as all of them are
      // new.
      if (auto it = last_.trans.find(tranid); it != last_.trans.end()) {
        response = t.response.since(it->second.response);
        wait = t.wait.since(it->second.wait);
        // These are unsigned, so a total lower than before would wrap to a huge number; it counts
        // as 0 instead.
        waitSum = t.usWaitSum > it->second.usWaitSum ? t.usWaitSum - it->second.usWaitSum : 0;
        abends = t.abends > it->second.abends ? t.abends - it->second.abends : 0;
      }
    }
    line.tasks = response.total;
    line.tasksPerSec = static_cast<double>(response.total) / span;
    line.p50Ms = metrics::quantileUs(response, 0.50) / 1000;
    line.p95Ms = metrics::quantileUs(response, 0.95) / 1000;
    line.p99Ms = metrics::quantileUs(response, 0.99) / 1000;
    line.maxMs = metrics::maxUs(response) / 1000;
    if (wait.total > 0)
      line.waitMs = static_cast<double>(waitSum) / static_cast<double>(wait.total) / 1000;
    line.abendsPerSec = abends / span;
    // Holds microseconds for now; the loop below turns it into a percentage once the sum over all
    // transactions is known. Sums of 300 and 100 become 75 and 25.
    line.busyShare = estimatedSumUs(response);
    allBusyUs += line.busyShare;
    screen.trans.push_back(line);
  }
  for (TranLine& t : screen.trans) t.busyShare = allBusyUs > 0 ? 100 * t.busyShare / allBusyUs : 0;

  for (auto& [pid, p] : cur.procs) {
    ProcLine line;
    line.pid = pid;
    line.running = p.running;
    double busy = p.busyMs;
    uint32_t tasks = p.tasks;
    if (interval) {
      auto it = last_.procs.find(pid);
      if (it != last_.procs.end()) {
        // Both samples include the time of a task then running, so a task that spans them adds
        // only its part between them: 400 ms before and 2400 ms now give 2000 ms.
        busy = std::max(0.0, p.busyMs - it->second.busyMs);
        tasks = p.tasks > it->second.tasks ? p.tasks - it->second.tasks : 0;
      }
    }
    line.tasks = tasks;
    // Example: 500 ms busy in a span of 2 s is 500 / 2000 * 100 = 25 percent.
    line.busyPct = std::min(100.0, busy / (span * 1000) * 100);
    // Processes without a task in the span and none running now are left out, and over the
    // whole run those that have ended.
    if (line.running.empty() && (tasks == 0 || (!interval && !mayBeAlive(pid)))) continue;
    screen.procs.push_back(line);
  }
  // Must come after both loops, which still read the previous sample and the current one.
  last_ = std::move(cur);
  return screen;
}

std::string threeDigits(double ms) {
  if (ms <= 0) return "0";
  // Decimals follow from the power of ten: 0.0234 has floor(log10) = -2 and gets 4, 2.51 gets 2,
  // 118 gets 0. The clamp keeps 1234 from asking for -1 and limits tiny values to 6.
  int decimals = std::clamp(2 - static_cast<int>(std::floor(std::log10(ms))), 0, 6);
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, ms);
  return b;
}

std::string render(const Screen& s, const View& v, const std::string& region, bool keys) {
  std::string out;
  char line[256];
  struct tm local;
  localtime_r(&s.at, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::snprintf(line, sizeof line, "Kelvor top  %s  %s\n", clock, region.c_str());
  out += line;
  if (!s.up) {
    out += "The region's statistics area cannot be read: is its server running?\n";
    return out;
  }
  if (s.wholeRun)
    std::snprintf(line, sizeof line, "Figures over the whole run (%.0f s), sorted by %s\n",
                  s.spanSec, columnName(v.sort));
  else
    std::snprintf(line, sizeof line, "Figures over the last %.1f s, sorted by %s\n", s.spanSec,
                  columnName(v.sort));
  out += line;
  std::string queued = s.server.known ? std::to_string(s.server.queued) : "-";
  std::string workers = s.server.known ? std::to_string(s.server.workers) : "-";
  std::snprintf(line, sizeof line, "Tasks: %d active, %s queued   Workers: %s%s\n", s.active,
                queued.c_str(), workers.c_str(), v.hideKelvor ? "   (KLV* hidden)" : "");
  out += line;
  if (keys) {
    out += "Sort:";
    for (const ColumnKey& k : kColumnKeys) {
      std::snprintf(line, sizeof line, " %c %s", k.key, k.name);
      out += line;
    }
    out += "   k KLV*   q quit\n";
  }
  out += "\n";
  std::snprintf(line, sizeof line, "%-5s %9s %9s %9s %9s %9s %9s %9s %7s\n", "Xactn", "Tasks/s",
                "p50 ms", "p95 ms", "p99 ms", "Max ms", "Wait ms", "Abends/s", "Busy %");
  out += line;
  // Filtering a copy leaves the Screen whole, so the live view can bring hidden rows back without
  // a new sample. Busy shares still count the hidden transactions.
  std::vector<TranLine> trans;
  for (const TranLine& t : s.trans)
    if (!v.hideKelvor || t.tranid.compare(0, 3, "KLV") != 0) trans.push_back(t);
  // Names sort upwards and figures downwards, with equal figures ordered by name so rows don't
  // jump between redraws.
  std::stable_sort(trans.begin(), trans.end(), [&](const TranLine& a, const TranLine& b) {
    if (v.sort == Column::kName) return a.tranid < b.tranid;
    double x = value(a, v.sort), y = value(b, v.sort);
    return x != y ? x > y : a.tranid < b.tranid;
  });
  for (const TranLine& t : trans) {
    // Without an ended task in the span a percentile has no meaning, so "-" is shown rather than
    // 0.
    auto ms = [&](double m) { return t.tasks > 0 ? threeDigits(m) : std::string("-"); };
    std::string wait = t.waitMs >= 0 ? threeDigits(t.waitMs) : "-";
    std::snprintf(line, sizeof line, "%-5s %9.1f %9s %9s %9s %9s %9s %9.1f %7.1f\n",
                  shownName(t.tranid).c_str(), t.tasksPerSec, ms(t.p50Ms).c_str(),
                  ms(t.p95Ms).c_str(), ms(t.p99Ms).c_str(), ms(t.maxMs).c_str(), wait.c_str(),
                  t.abendsPerSec, t.busyShare);
    out += line;
  }
  out += "\n";
  std::snprintf(line, sizeof line, "%7s %9s %7s  %s\n", "PID", "Tasks", "Busy %", "Running");
  out += line;
  for (const ProcLine& p : s.procs) {
    std::snprintf(line, sizeof line, "%7u %9llu %7.1f  %s\n", p.pid,
                  static_cast<unsigned long long>(p.tasks), p.busyPct,
                  p.running.empty() ? "-" : printable(p.running).c_str());
    out += line;
  }
  return out;
}

int batch(const std::string& region, const ServerAsk& ask, double intervalSec, int count) {
  Sampler sampler(ask);
  View view;
  for (int i = 0; i < count; ++i) {
    // Sleeps only between screens: the first is immediate and nothing waits after the last.
    if (i > 0) std::this_thread::sleep_for(std::chrono::duration<double>(intervalSec));
    Screen s = sampler.next();
    std::string text = render(s, view, region, false);
    if (i + 1 < count) text += "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed each time so that a reader on a pipe gets every screen as it is made.
    std::fflush(stdout);
    // The message about the unreadable area has been printed by now; batch mode gives up with exit
    // code 1, whereas the live view keeps trying.
    if (!s.up) return 1;
  }
  return 0;
}

namespace {

termios gSaved;
// Set by the signal handler and by the q key, so both leave through the same restoring code at the
// end of live().
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

}  // namespace

int live(const std::string& region, const ServerAsk& ask, double intervalSec) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "orvo top: the live view needs a terminal; use --once or --count\n");
    return 2;
  }
  tcgetattr(STDIN_FILENO, &gSaved);
  termios raw = gSaved;
  // Keys arrive without Enter and are not echoed. ISIG is left alone, so Ctrl-C still raises
  // SIGINT.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  // With both values 0 a read returns at once; the waiting is done in poll().
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::fputs("\x1b[?1049h\x1b[?25l", stdout);  // the alternate screen, no cursor

  Sampler sampler(ask);
  View view;
  Screen s = sampler.next();
  double due = steadySeconds() + intervalSec;
  while (!gStop) {
    std::string text = "\x1b[H\x1b[2J" + render(s, view, region, true);
    // Line feeds as the raw terminal wants them.
    std::string shown;
    for (char c : text) {
      if (c == '\n') shown += '\r';
      shown += c;
    }
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    bool redraw = false;
    // A key that changes the view leaves this loop to redraw the same sample, without moving the
    // due time. Only reaching that time takes a new one.
    while (!gStop && !redraw) {
      double left = due - steadySeconds();
      if (left <= 0) {
        s = sampler.next();
        due = steadySeconds() + intervalSec;
        break;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // The cast drops fractions, so 0.4 ms left would become a timeout of 0 and spin; adding 1
      // prevents that. A timeout or a signal goes back to check gStop and the time left.
      if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char c;
      if (read(STDIN_FILENO, &c, 1) != 1) continue;
      if (c == 'q' || c == 'Q') gStop = 1;
      if (c == 'k' || c == 'K') view.hideKelvor = !view.hideKelvor, redraw = true;
      for (const ColumnKey& k : kColumnKeys)
        if (c == k.key) view.sort = k.column, redraw = true;
    }
  }
  // Undoes the setup: cursor shown, normal screen back, then the saved terminal settings.
  std::fputs("\x1b[?25h\x1b[?1049l", stdout);
  std::fflush(stdout);
  tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  return 0;
}

}  // namespace top
