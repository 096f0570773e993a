// `orvo top`: a live view of a region's statistics area and histograms in the terminal, and its
// plain tables for scripts. Read-only on the area, like the exporter: no hold, no record.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "metrics/area_view.h"
#include "metrics/histogram.h"

namespace top {

// What the server says of itself (orvo status): its queued jobs and its workers.
struct ServerCounts {
  bool known = false;
  int queued = 0;
  int workers = 0;
};
using ServerAsk = std::function<ServerCounts()>;

// One transaction id's line: figures over the screen's span.
struct TranLine {
  std::string tranid;
  uint64_t tasks = 0;  // ended in the span
  double tasksPerSec = 0;
  double p50Ms = 0, p95Ms = 0, p99Ms = 0, maxMs = 0;
  double waitMs = -1;  // mean queue wait; -1 when no task of the span has one
  double abendsPerSec = 0;
  double busyShare = 0;  // percent of the response time of all transactions in the span
};

// One server process's line.
struct ProcLine {
  uint16_t pid = 0;
  uint64_t tasks = 0;
  double busyPct = 0;   // of the span, in its tasks
  std::string running;  // the transaction and program it runs now; empty when idle
};

// The columns a screen can be sorted by, and their keys.
enum class Column { kName, kTasks, kP50, kP95, kP99, kMax, kWait, kAbends, kBusy };
struct ColumnKey {
  Column column;
  char key;
  const char* name;
};
extern const ColumnKey kColumnKeys[9];

struct Screen {
  bool up = false;       // the area could be read
  bool wholeRun = true;  // the figures cover the run so far (the first screen), else the span
  double spanSec = 0;
  time_t at = 0;
  int active = 0;
  ServerCounts server;
  std::vector<TranLine> trans;
  std::vector<ProcLine> procs;
};

// Takes samples of the area of the current namespace and makes screens of the difference
// between the last two (the first of a run: of everything since the run began).
class Sampler {
 public:
  explicit Sampler(ServerAsk ask) : ask_(std::move(ask)) {}
  // A new sample and the screen from the previous one to it. Cannot fail: a screen of an area
  // that cannot be read has up false.
  Screen next();

 private:
  struct TranSample {
    metrics::Counts response, wait;
    uint64_t usWaitSum = 0;
    uint32_t abends = 0;
  };
  struct ProcSample {
    uint32_t tasks = 0;
    double busyMs = 0;
    std::string running;
  };
  struct Sample {
    bool valid = false;
    metrics::AreaView::Run run;
    double seconds = 0;  // steady clock
    std::map<std::string, TranSample> trans;
    std::map<uint16_t, ProcSample> procs;
  };
  bool take(Sample* s, Screen* screen);

  ServerAsk ask_;
  metrics::AreaView view_;
  Sample last_;
};

struct View {
  Column sort = Column::kBusy;
  bool hideKelvor = false;  // KLV* transactions left out
};

// The screen as plain text: a header, the transaction table and the process table, each
// column at a fixed width. `keys` adds the line of keys the live view reads.
std::string render(const Screen& s, const View& v, const std::string& region, bool keys);

// A time in milliseconds to three significant digits ("0.0234", "2.51", "118").
std::string threeDigits(double ms);

// Batch mode: `count` screens `intervalSec` apart on standard output (the first of the run so
// far). Returns the exit code.
int batch(const std::string& region, const ServerAsk& ask, double intervalSec, int count);

// The live view on the terminal until q: redrawn every `intervalSec`, keys sort and filter.
int live(const std::string& region, const ServerAsk& ask, double intervalSec);

}  // namespace top
