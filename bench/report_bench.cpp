// The statistics report written from an area whose two segments are full of records (every
// list populated), beside writing the same number of bytes with one fwrite.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area/area.h"
#include "report/report.h"
#include "vexa/doscalls.h"

namespace {

// A namespace of this run's own with both segments created and filled, and a scratch
// directory for the report file.
struct FullArea {
  FullArea() {
    ns = "kelvor-bench-" + std::to_string(getpid());
    // The process id in the namespace keeps two runs apart. It is set before the segments are
    // allocated, and the destructor builds the shared object names from the same string.
    setenv("VEXA_NAMESPACE", ns.c_str(), 1);
    setenv("TZ", "UTC", 1);
    dos::allocShrSeg(area::kStatsAreaName, 0, &a.sel);
    dos::allocShrSeg(area::kStatsArea2Name, 0, &a.sel2);
    a.base = dos::segmentAddress(a.sel);
    a.base2 = dos::segmentAddress(a.sel2);
    area::initialise(a, 1000000000);
    area::publish(a);
    std::memcpy(a.header()->achSysid, "LOCL", 4);
    a.header()->fbFlags |=
        area::kFlagClockUsed | area::kFlagTerminalSeen | area::kFlagConversationSeen;
    fill();
    char tmpl[] = "/tmp/kelvor-rptbench-XXXXXX";
    dir = mkdtemp(tmpl);
    reportPath = dir + "/klvstats.dat";
    copyPath = dir + "/copy.dat";
  }
  // Runs at program exit, since full() holds the object in a static. The area is detached before
  // its shared objects are unlinked, and both files go before rmdir, which removes only an empty
  // directory.
  ~FullArea() {
    area::detach(&a);
    for (const char* object : {".SEGLOCK", ".PIDMAP"}) shm_unlink(("/" + ns + object).c_str());
    std::remove(reportPath.c_str());
    std::remove(copyPath.c_str());
    rmdir(dir.c_str());
  }

  // Records for every list in turn, each counted in its record and its head, until both
  // segments are full.
  void fill() {
    int n = 0;
    // A pass tries every list once and goes on if at least one record was given, so a list that
    // finds no room does not stop the others. The loop ends after a pass in which every attempt
    // returned 0.
    for (bool room = true; room; ++n) {
      char name[9], tran[5];
      std::snprintf(name, sizeof name, "RES%05d", n % 100000);
      std::snprintf(tran, sizeof tran, "T%03d", n % 1000);
      uint8_t key[area::kKeyLen];
      room = false;
      auto insert = [&](const area::ListDef& list, const char* k8, size_t width, const char* t) {
        area::makeKey(key, k8, width, t);
        area::Ref r = area::find_or_insert(a, list, key);
        room = room || r != 0;
        records += r != 0;
        return r;
      };
      // Word i of the record becomes n + i + 1, and the same value is added to the list head at
      // the same offset, so the head holds the sum of its records. With n = 2 and 3 words the
      // record gets 3, 4 and 5. A Ref of 0 leaves the head alone too.
      auto count = [&](area::Ref r, const area::ListDef& list, size_t first, size_t words) {
        if (r == 0) return;
        auto* rec = reinterpret_cast<uint32_t*>(a.at(r) + first);
        auto* head = reinterpret_cast<uint32_t*>(a.base + list.head + first);
        for (size_t i = 0; i < words; ++i) {
          rec[i] = static_cast<uint32_t>(n + i + 1);
          head[i] += rec[i];
        }
      };
      area::Ref def = insert(area::kFileDefList, name, 8, nullptr);
      if (auto* f = def ? a.as<area::FileDefRecord>(def) : nullptr) {
        f->sFileFlags = static_cast<int16_t>(n);
        f->sPageSize = 4096;
        std::snprintf(f->achLocation, sizeof f->achLocation, "data/%s.dat", name);
        // Records 0, 3, 6 and so on get another system id than the LOCL set in the header, so the
        // report meets both kinds.
        std::memcpy(f->achSysid, n % 3 ? "LOCL" : "SYSB", 4);
      }
      // The last two arguments are a byte offset and a number of 32-bit words: 16 and 20 cover
      // bytes 16 to 95 of the record.
      count(insert(area::kFileUseList, name, 8, tran), area::kFileUseList, 16, 20);
      char tranName[5];
      std::snprintf(tranName, sizeof tranName, "%04d", n % 10000);
      area::Ref t = insert(area::kTranList, tranName, 4, nullptr);
      if (auto* tr = t ? a.as<area::TranRecord>(t) : nullptr) {
        tr->cRuns = static_cast<uint32_t>(n + 1);
        tr->msTotal = tr->cRuns * 120;
        tr->msMin = 50;
        tr->msMax = 400;
        // The figures agree with each other: the mean is 120, between the minimum 50 and the
        // maximum 400, and the mean square 20000 exceeds 120 squared (14400), so a deviation
        // worked out from them is real, about 75.
        tr->dSumSquares = tr->cRuns * 20000.0;
        tr->cClockStarts[n % 4] = 2;
        tr->msClockTotal[n % 4] = 300;
        a.fixedAs<area::TranRecord>(area::kTranList.head)->cRuns += tr->cRuns;
        // The block comes from allocate, not from a list: it neither counts as a record nor keeps
        // the loop going, and pComm is set only when there was room.
        if (area::Ref c = area::allocate(a, sizeof(area::CommBlock))) tr->pComm = c;
      }
      count(insert(area::kIntervalList, name, 8, tran), area::kIntervalList, 16, 3);
      count(insert(area::kTsQueueList, name, 8, tran), area::kTsQueueList, 16, 6);
      count(insert(area::kTdQueueList, name, 8, tran), area::kTdQueueList, 16, 6);
      count(insert(area::kProgramUseList, name, 8, tran), area::kProgramUseList, 16, 4);
      area::Ref pd = insert(area::kProgramDefList, name, 8, nullptr);
      if (pd != 0) std::memcpy(a.as<area::ProgramDefRecord>(pd)->achSysid, "LOCL", 4);
      area::Ref ab = insert(area::kAbendList, name, 8, tran);
      if (auto* r = ab ? a.as<area::AbendRecord>(ab) : nullptr) {
        std::memcpy(r->achCode, "ASRA", 4);
        r->cAbends = 1;
        a.fixedAs<area::AbendRecord>(area::kAbendList.head)->cAbends += 1;
      }
      // This key is built from a number rather than a name, so the insert lambda does not fit and
      // its bookkeeping of room and records is repeated here.
      area::makeProcessKey(key, static_cast<uint16_t>(1000 + n));
      if (area::Ref p = area::find_or_insert(a, area::kProcessList, key)) {
        room = true;
        ++records;
        auto* pr = a.as<area::ProcessRecord>(p);
        pr->cTrans = static_cast<uint32_t>(n);
        pr->usPriority = 0x0210;
        pr->msTrans = 5000;
        pr->msBusy = 2000;
      }
    }
  }

  // Both files are appended to, as the program appends its reports; they are emptied between
  // rounds, outside the time measured, so that they stay small.
  static FILE* openToAppend(const std::string& path) { return std::fopen(path.c_str(), "a"); }
  // A failed truncate is passed over: copy.dat, for one, does not exist until the first writeCopy.
  void empty() {
    if (truncate(reportPath.c_str(), 0) != 0 || truncate(copyPath.c_str(), 0) != 0) {
    }
  }

  // One report into the report file, as the program writes it; returns its size.
  long writeReport() {
    report::Run run;
    run.area = a;
    run.reason = "Standard PLTSD processing";
    FILE* file = openToAppend(reportPath);
    report::Stream stream(file);
    run.out = &stream;
    report::Inputs in;
    in.release = "V130                    ";
    dos::getInfoSegs(&in.info, nullptr);
    // Overrides the time just fetched: 3725 seconds, or 1 h 2 min 5 s, after the start given to
    // initialise, so the span reported does not depend on when the bench runs.
    in.info.timeSeconds = 1000000000 + 3725;
    in.selfPid = 999;
    in.model = 23;
    in.submodel = 49;
    report::writeReport(run, in);
    // Must come before ftell, which knows only the bytes already handed to the FILE.
    stream.flush();
    long size = std::ftell(file);  // the file was empty
    std::fclose(file);
    return size;
  }

  // The same number of bytes with one fwrite.
  void writeCopy(const std::vector<char>& bytes) {
    // Opening and closing are part of the time here as in writeReport, so the comparison differs
    // only in how the bytes are produced and written.
    FILE* f = openToAppend(copyPath);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  std::string ns, dir, reportPath, copyPath;
  area::Area a;
  // Successful inserts over all lists, processes included.
  int records = 0;
};

FullArea& full() {
  static FullArea f;
  return f;
}

// Writes one report to learn its length, once; the content is filler, as only the number of bytes
// matters to the copy.
std::vector<char>& reportBytes() {
  static std::vector<char> bytes = [] {
    long size = full().writeReport();
    return std::vector<char>(static_cast<size_t>(size), 'x');
  }();
  return bytes;
}

void BM_ReportOfFullArea(benchmark::State& state) {
  long size = 0;
  for (auto _ : state) {
    size = full().writeReport();
    state.PauseTiming();
    full().empty();
    state.ResumeTiming();
  }
  // Takes the size of the last report for every iteration.
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["report_bytes"] = static_cast<double>(size);
  state.counters["area_records"] = full().records;
}
BENCHMARK(BM_ReportOfFullArea)->Unit(benchmark::kMicrosecond);

void BM_OneFwriteOfTheSameBytes(benchmark::State& state) {
  const std::vector<char>& bytes = reportBytes();
  for (auto _ : state) {
    full().writeCopy(bytes);
    state.PauseTiming();
    full().empty();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(bytes.size()));
}
BENCHMARK(BM_OneFwriteOfTheSameBytes)->Unit(benchmark::kMicrosecond);

// Both in one comparison: the medians of many rounds, a report and a copy in turn, so that a
// change in the machine's load falls on both alike.
void printRatio() {
  using Clock = std::chrono::steady_clock;
  // Fetched before the first round, so that the area is built and filled before any clock starts.
  const std::vector<char>& bytes = reportBytes();
  auto time = [](auto fn) {
    full().empty();
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  std::vector<double> report, copy;
  for (int i = 0; i < 401; ++i) {
    report.push_back(time([] { full().writeReport(); }));
    copy.push_back(time([&] { full().writeCopy(bytes); }));
  }
  // Sorts in place, which loses the order of the rounds. With 401 values the median is element
  // 200, with 200 on either side.
  auto median = [](std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
  };
  double r = median(report), c = median(copy);
  std::printf(
      "report of a full area (%d records, %zu bytes): %.1f us; one fwrite of as many "
      "bytes: %.1f us; ratio %.2f\n",
      full().records, bytes.size(), r, c, r / c);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the registered benchmarks and whatever filter the command line gave them.
  printRatio();
  benchmark::Shutdown();
  return 0;
}
