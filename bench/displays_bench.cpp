// Time per screen of every display against a full statistics area (both segments used up by
// records of all lists), through the program entry with an in-memory host. The file manager
// display is measured on a key that runs no klvbtren, the monitoring output display with a
// report program that returns at once, the log browse with one page of a short log.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "area/area.h"
#include "area/area_testing.h"
#include "displays/mapset/klvkc.h"
#include "displays/testing/fake_host.h"
#include "vexa/testing.h"

namespace {

using displays_testing::FakeHost;

int16_t noReport(frame::CommandBlock*, void*) { return 0; }

// A namespace and an area of the benchmark's own, filled until no record is left.
struct FullArea {
  FullArea() {
    char dirTemplate[] = "/tmp/kelvor-bench-XXXXXX";
    dir = mkdtemp(dirTemplate);
    if (chdir(dir.c_str()) != 0) std::abort();
    ns = "kelvor-bench-dsp-" + std::to_string(getpid());
    setenv("VEXA_NAMESPACE", ns.c_str(), 1);
    made = new testing_support::TestArea(static_cast<uint32_t>(time(nullptr)) - 3600);
    area::Area& a = made->a;
    std::memcpy(a.header()->achSysid, "LOCL", 4);
    const area::ListDef lists[] = {
        area::kTranList,       area::kFileUseList,    area::kFileDefList,
        area::kProgramUseList, area::kProgramDefList, area::kTsQueueList,
        area::kTdQueueList,    area::kIntervalList,   area::kProcessList};
    for (uint32_t n = 0;; ++n) {
      bool any = false;
      for (const area::ListDef& l : lists) {
        uint8_t key[area::kKeyLen];
        char name[16];
        std::snprintf(name, sizeof name, "R%07u", n);
        area::makeKey(key, name, 8, "TRAN");
        area::Ref r = area::find_or_insert(a, l, key);
        if (r == 0) continue;
        any = true;
        auto* rec = a.at(r);
        // Something to show in every row.
        for (uint16_t off = 16; off + 4 <= 40; off += 4) std::memcpy(rec + off, &n, 4);
        if (&l == &lists[0]) {
          auto* t = reinterpret_cast<area::TranRecord*>(rec);
          t->cRuns = n + 1;
          t->cClockStarts[0] = t->cClockStarts[2] = 1;
          a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns += n + 1;
        }
      }
      if (!any) break;
      ++records;
    }
    for (int i = 0; i < 60; ++i) a.header()->asMinute[i] = static_cast<int16_t>(i * 2);
    a.header()->sLastMinute = 59;
    FILE* f = std::fopen("ORVOMSG.LOG", "wb");
    for (int i = 0; i < 10; ++i) std::fprintf(f, "%-160d\n", i);
    std::fclose(f);
    setenv("ORVOWRK", dir.c_str(), 1);
  }
  ~FullArea() {
    delete made;
    testing_support::ScopedNamespace::removeObjects(ns);
    std::string lock = "/" + ns + ".SEGLOCK";
    shm_unlink(lock.c_str());
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }

  std::string dir, ns;
  testing_support::TestArea* made = nullptr;
  uint32_t records = 0;
};

FullArea* gArea = nullptr;

struct Screen {
  const char* program;
  const char* tranid;
  char aid;
  bool byXctl;
  int16_t pageStart;  // commarea of the run; -1 none
  const char* input;
};

void BM_Screen(benchmark::State& state, Screen s) {
  FakeHost host;
  host.aid = s.aid;
  host.byXctl = s.byXctl;
  if (s.pageStart >= 0) host.commarea = std::string(reinterpret_cast<const char*>(&s.pageStart), 2);
  host.terminalInput = s.input;
  host.programs["KLVPLTSD"] = noReport;
  host.aids = {'3'};
  host.screens = {""};
  for (auto _ : state) {
    host.sent.clear();
    host.commands.clear();
    host.options.clear();
    host.console.clear();
    host.links.clear();
    host.run(s.program, s.tranid);
    benchmark::DoNotOptimize(host.sent.data());
  }
  state.counters["recordsPerList"] = gArea->records;
}

// The anchor of a table screen: its formatting alone, as many lines as a page shows (a heading
// and 16 rows of figures, and the three lines around them) written with snprintf into a buffer
// of the map's size.
constexpr size_t kMapLength = klvkc::KLVKCM::kLength;
constexpr int kAnchorLines = 20;

void BM_FormattingAnchor(benchmark::State& state) {
  char map[kMapLength];
  unsigned long long n = 12345;
  for (auto _ : state) {
    size_t at = 0;
    for (int line = 0; line < kAnchorLines && at < sizeof map; ++line) {
      int w = std::snprintf(map + at, sizeof map - at, "%-8s %4s %10llu %8.2f %8.2f %8.2f %6llu%%",
                            "PROGRAM1", "T001", n + line, 1.25 * line, 0.5 * line, 2.75, n % 100);
      at += w > 0 ? static_cast<size_t>(w) : 0;
    }
    benchmark::DoNotOptimize(map);
    ++n;
  }
}

// Shows the runs as usual and keeps each one's time per screen for the goals.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  FullArea full;
  gArea = &full;
  const Screen screens[] = {
      {"KLVMMDSP", "KLV ", '\x7D', false, -1, ""},
      {"KLVKCDSP", "KLVK", '8', false, 0, ""},
      {"KLVKCDSP", "KLVK", '\x7D', false, 1000, ""},  // a page deep in the list
      {"KLVPCDSP", "KLVP", '8', false, 0, ""},
      {"KLVFCDSP", "KLVF", '8', false, 0, ""},
      {"KLVGCDSP", "KLVG", '8', false, 0, ""},
      {"KLVTSDSP", "KLVQ", '8', false, 0, ""},
      {"KLVTDDSP", "KLVD", '8', false, 0, ""},
      {"KLVICDSP", "KLVI", '8', false, 0, ""},
      {"KLVBUDSP", "KLVE", '8', false, 0, ""},
      {"KLVXCDSP", "KLVX", '8', false, 0, ""},
      {"KLVRCDSP", "KLVR", '\x7D', false, -1, ""},
      {"KLVOCDSP", "KLVO", '\x7D', false, -1, "KLVO"},
      {"KLVOTDSP", "KLVY", '\x7D', false, -1, "KLVY"},
      {"KLVMCDSP", "KLVM", '\x7D', false, -1, "KLVM reason"},
      {"KLVLGDSP", "KLVL", '\x7D', false, -1, ""},
      {"KLVBTDSP", "KLVB", '8', false, 30000, ""},  // already at end: no klvbtren
  };
  for (const Screen& s : screens) {
    std::string name = std::string(s.program) + "/" + (s.aid == '8' ? "PF8" : "ENTER") +
                       (s.pageStart > 0 ? "@" + std::to_string(s.pageStart) : "");
    benchmark::RegisterBenchmark(name.c_str(), BM_Screen, s);
  }
  benchmark::RegisterBenchmark("FormattingAnchor", BM_FormattingAnchor);
  benchmark::Initialize(&argc, argv);
  Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();
  double anchor = collect.ns["FormattingAnchor"];
  double table = collect.ns["KLVKCDSP/PF8"];
  double menu = collect.ns["KLVMMDSP/ENTER"];
  if (anchor > 0 && table > 0)
    std::printf(
        "\nGoals:\n  a table screen (KLVKCDSP PF8): %.0f ns = %.2f x its formatting "
        "anchor (%.0f ns, %d snprintf lines)  [<= 3 x]\n  the menu (KLVMMDSP ENTER): "
        "%.0f ns  [well under 5000 ns]\n",
        table, table / anchor, anchor, kAnchorLines, menu);
  return 0;
}
