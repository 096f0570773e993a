// Building the metric families from the statistics area: one pass over the header and each
// list, every counter widened past its wraps and kept from going backwards.
#include "metrics/collect.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The label value of a list's tail, where counts go that found no record of their own. No
// stored name can read so: every name field is shorter.
constexpr char kOverflow[] = "(overflow)";

// Milliseconds as seconds. A division, not a product with 0.001: it gives the double nearest
// to the decimal value, which every format writes alike.
double seconds(double ms) { return ms / 1000.0; }

// Length of the well-formed UTF-8 sequence of two or more bytes at p (C1 controls excluded),
// or 0.
size_t utf8Length(const uint8_t* p, size_t n) {
  auto in = [](uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; };
  uint8_t c = p[0];
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(c, 0xC2, 0xDF)) len = 2, lo = c == 0xC2 ? 0xA0 : 0x80;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (in(c, 0xE1, 0xEF)) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (in(c, 0xF1, 0xF3)) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  if (len == 0 || len > n || !in(p[1], lo, hi)) return 0;
  for (size_t i = 2; i < len; ++i)
    if (!in(p[i], 0x80, 0xBF)) return 0;
  return len;
}

MetricFamily family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

void add(MetricFamily* f, Labels labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f->type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f->metric.push_back(std::move(m));
}

void moveInto(std::vector<MetricFamily>* out, std::initializer_list<MetricFamily*> families) {
  for (MetricFamily* f : families) out->push_back(std::move(*f));
}

// Calls visit(record, overflow) for every data record of the list and then for its tail
// when the tail has counted anything.
template <class Record, class Visit>
void walkWithOverflow(const area::Area& a, const area::ListDef& list, Visit visit) {
  area::walkList(a, list, [&](uint8_t* rec) {
    visit(*reinterpret_cast<const Record*>(rec), false);
    return true;
  });
  const uint8_t* tail = a.base + list.tail;
  for (size_t i = sizeof(area::ListLink); i < list.recordSize; ++i) {
    if (tail[i] != 0) {
      visit(*reinterpret_cast<const Record*>(tail), true);
      return;
    }
  }
}

// The labels of a key made of a name of 8 and a transaction id of 4.
Labels nameTranLabels(const char* nameLabel, const uint8_t* key, bool overflow) {
  return {{nameLabel, overflow ? kOverflow : labelValue(key, 8)},
          {"transaction", overflow ? kOverflow : labelValue(key + 8, 4)}};
}

Labels with(Labels labels, const char* name, std::string value) {
  labels.push_back({name, std::move(value)});
  return labels;
}

const char* const kFileRequests[area::kFileSlots] = {
    "read", "write", "rewrite", "delete", "unlock", "startbr", "resetbr", "endbr", "readnext",
    "readprev"};
const char* const kQueueRequests[area::kQueueSlots] = {"readq", "writeq", "deleteq"};

}  // namespace

std::string labelValue(const void* bytes, size_t n) {
  auto* b = static_cast<const uint8_t*>(bytes);
  while (n > 0 && b[n - 1] == ' ') --n;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint8_t c = b[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = c >= 0x80 ? utf8Length(b + i, n - i) : 0; len > 0) {
      out.append(reinterpret_cast<const char*>(b + i), len);
      i += len;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

Collector::Collector(std::string region)
    : region_(std::move(region)), last_(2 * area::kSegmentBytes), wraps_(2 * area::kSegmentBytes) {}

double Collector::counter(const uint32_t* field) {
  const area::Area& a = view_.area();
  auto* p = reinterpret_cast<const uint8_t*>(field);
  size_t at = p >= a.base && p < a.base + area::kSegmentBytes
                  ? static_cast<size_t>(p - a.base)
                  : area::kSegmentBytes + static_cast<size_t>(p - a.base2);
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  uint32_t last = last_[at];
  if (v >= last) {
    last_[at] = v;
  } else if (last - v > 0x80000000u) {  // wrapped past 2^32
    ++wraps_[at];
    last_[at] = v;
  }
  // Otherwise the read met a write half-done: the last value stands.
  return static_cast<double>((static_cast<uint64_t>(wraps_[at]) << 32) | last_[at]);
}

std::vector<MetricFamily> Collector::collect() {
  std::vector<MetricFamily> out;
  MetricFamily up = family(
      "kelvor_up", "1 when the region's server runs and its statistics area can be read, else 0",
      MetricType::Gauge);
  bool ready = serverRunning(region_) && view_.open();
  add(&up, {}, ready ? 1 : 0);
  out.push_back(std::move(up));
  if (!ready) return out;
  const area::Area& a = view_.area();
  if (!(view_.run() == run_)) {  // a new run: its counters start from nothing
    run_ = view_.run();
    std::fill(last_.begin(), last_.end(), 0);
    std::fill(wraps_.begin(), wraps_.end(), 0);
  }
  const area::StatsHeader* h = a.header();

  // The area itself.
  MetricFamily started = family("kelvor_area_start_time_seconds",
                                "Calendar time the statistics area was created (the start of "
                                "the run), seconds since 1970",
                                MetricType::Gauge);
  add(&started, {}, h->timeStarted);
  MetricFamily size = family("kelvor_area_size_bytes",
                             "Bytes the two segments of the area can hand out to records",
                             MetricType::Gauge);
  add(&size, {}, 2.0 * h->usAreaSize);
  MetricFamily used = family("kelvor_area_used_bytes",
                             "Bytes of the area taken (fixed part and records; the unusable end "
                             "of the first segment counts once the second is in use)",
                             MetricType::Gauge);
  area::Ref free = h->pFree;
  double usedBytes = area::refOffset(free);
  if (area::refSelector(free) == a.sel2) usedBytes += h->usAreaSize;
  add(&used, {}, usedBytes);
  MetricFamily maxActive = family("kelvor_tasks_active_max",
                                  "Most transactions that were active at once in this run",
                                  MetricType::Gauge);
  add(&maxActive, {}, h->sMaxActive);
  MetricFamily active =
      family("kelvor_tasks_active", "Transactions now between start and end", MetricType::Gauge);
  add(&active, {}, h->sActive);
  MetricFamily minute = family("kelvor_transactions_current_minute",
                               "Transactions started so far in the current minute of the clock",
                               MetricType::Gauge);
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  int16_t lastMinute = h->sLastMinute;
  bool thisMinute = lastMinute == local.tm_min && h->sLastHour == local.tm_hour;
  add(&minute, {}, thisMinute && lastMinute >= 0 && lastMinute < 60 && h->asMinute[lastMinute] > 0
                       ? h->asMinute[lastMinute]
                       : 0);
  MetricFamily global = family("kelvor_global_requests_total",
                               "Global requests served by the server's global process, by kind",
                               MetricType::Counter);
  const std::pair<const char*, const uint32_t*> globals[] = {
      {"extra_td", &h->cExtraTd},         {"eti", &h->cEti},
      {"terminal_attach", &h->cTermAttach}, {"terminal_detach", &h->cTermDetach},
      {"netbios", &h->cNetbios},          {"file_manager", &h->cFileMgr}};
  for (auto [kind, field] : globals) add(&global, {{"request", kind}}, counter(field));
  MetricFamily traceRecords = family("kelvor_trace_records_total",
                                     "Records written into the trace buffers, by trace",
                                     MetricType::Counter);
  add(&traceRecords, {{"trace", "timing"}}, counter(&h->cTimingRecords));
  add(&traceRecords, {{"trace", "transaction"}}, counter(&h->cTranRecords));
  MetricFamily traceOn =
      family("kelvor_trace_on", "1 while the trace is switched on, else 0", MetricType::Gauge);
  add(&traceOn, {{"trace", "timing"}}, (h->fbFlags & area::kFlagTimingTraceOff) == 0);
  add(&traceOn, {{"trace", "transaction"}}, (h->fbFlags & area::kFlagTranTraceOff) == 0);
  moveInto(&out, {&started, &size, &used, &maxActive, &active, &minute, &global, &traceRecords,
                  &traceOn});

  // Transactions.
  MetricFamily runs = family("kelvor_transactions_total", "Transactions started, by transaction id",
                             MetricType::Counter);
  MetricFamily abends = family("kelvor_transaction_abends_total",
                               "Transactions ended abnormally, by transaction id",
                               MetricType::Counter);
  MetricFamily response = family("kelvor_transaction_response_seconds",
                                 "Response time of the ended runs (sum) over the runs started "
                                 "(count), by transaction id",
                                 MetricType::Summary);
  MetricFamily shortest = family("kelvor_transaction_response_shortest_seconds",
                                 "Shortest response time of a run, by transaction id",
                                 MetricType::Gauge);
  MetricFamily longest = family("kelvor_transaction_response_longest_seconds",
                                "Longest response time of a run, by transaction id",
                                MetricType::Gauge);
  MetricFamily syncpoints = family("kelvor_syncpoints_total", "Syncpoints, by transaction id",
                                   MetricType::Counter);
  MetricFamily syncTime = family("kelvor_syncpoint_seconds_total",
                                 "Time spent in syncpoints, by transaction id",
                                 MetricType::Counter);
  MetricFamily syncOps = family("kelvor_syncpoint_file_manager_operations_total",
                                "Record-manager operations performed inside syncpoints, by "
                                "transaction id",
                                MetricType::Counter);
  walkWithOverflow<area::TranRecord>(a, area::kTranList, [&](const area::TranRecord& t,
                                                            bool overflow) {
    Labels labels{{"transaction", overflow ? kOverflow : labelValue(t.link.key, 4)}};
    double count = counter(&t.cRuns);
    add(&runs, labels, count);
    add(&abends, labels, counter(&t.cAbends));
    ClientMetric m;
    m.label = labels;
    m.summary.sample_count = static_cast<uint64_t>(count);
    m.summary.sample_sum = seconds(counter(&t.msTotal));
    response.metric.push_back(std::move(m));
    if (count > 0) {
      add(&shortest, labels, seconds(t.msMin));
      add(&longest, labels, seconds(t.msMax));
    }
    add(&syncpoints, labels, counter(&t.cSyncpoints));
    add(&syncTime, labels, seconds(counter(&t.msSyncpoint)));
    add(&syncOps, std::move(labels), counter(&t.cSyncFmOps));
  });
  moveInto(&out, {&runs, &abends, &response, &shortest, &longest, &syncpoints, &syncTime,
                  &syncOps});

  // File control.
  MetricFamily fileRequests = family("kelvor_file_requests_total",
                                     "File control commands, by file, transaction id and command",
                                     MetricType::Counter);
  MetricFamily fileOps = family("kelvor_file_manager_operations_total",
                                "Record-manager operations caused by file control commands, by "
                                "file, transaction id and command",
                                MetricType::Counter);
  walkWithOverflow<area::FileUseRecord>(
      a, area::kFileUseList, [&](const area::FileUseRecord& f, bool overflow) {
        Labels labels = nameTranLabels("file", f.link.key, overflow);
        for (int s = 0; s < area::kFileSlots; ++s) {
          add(&fileRequests, with(labels, "request", kFileRequests[s]), counter(&f.count[s]));
          add(&fileOps, with(labels, "request", kFileRequests[s]), counter(&f.fmOps[s]));
        }
      });
  moveInto(&out, {&fileRequests, &fileOps});

  // Temporary-storage and transient-data queues.
  struct QueueFamilies {
    const area::ListDef& list;
    MetricFamily requests, ops;
  } queues[] = {
      {area::kTsQueueList,
       family("kelvor_ts_queue_requests_total",
              "Temporary-storage queue commands, by queue, transaction id and command",
              MetricType::Counter),
       family("kelvor_ts_queue_file_manager_operations_total",
              "Record-manager operations caused by temporary-storage commands, by queue, "
              "transaction id and command",
              MetricType::Counter)},
      {area::kTdQueueList,
       family("kelvor_td_queue_requests_total",
              "Transient-data queue commands, by queue, transaction id and command",
              MetricType::Counter),
       family("kelvor_td_queue_file_manager_operations_total",
              "Record-manager operations caused by transient-data commands, by queue, "
              "transaction id and command",
              MetricType::Counter)}};
  for (QueueFamilies& q : queues) {
    walkWithOverflow<area::QueueRecord>(a, q.list, [&](const area::QueueRecord& r, bool overflow) {
      Labels labels = nameTranLabels("queue", r.link.key, overflow);
      for (int s = 0; s < area::kQueueSlots; ++s) {
        add(&q.requests, with(labels, "request", kQueueRequests[s]), counter(&r.count[s]));
        add(&q.ops, with(labels, "request", kQueueRequests[s]), counter(&r.fmOps[s]));
      }
    });
    moveInto(&out, {&q.requests, &q.ops});
  }

  // Interval control.
  MetricFamily interval = family("kelvor_interval_requests_total",
                                 "Interval control commands, by the transaction id they name "
                                 "(resource), the issuing transaction id and command",
                                 MetricType::Counter);
  walkWithOverflow<area::IntervalRecord>(
      a, area::kIntervalList, [&](const area::IntervalRecord& r, bool overflow) {
        Labels labels = nameTranLabels("resource", r.link.key, overflow);
        add(&interval, with(labels, "request", "start"), counter(&r.cStart));
        add(&interval, with(labels, "request", "retrieve"), counter(&r.cRetrieve));
        add(&interval, with(labels, "request", "cancel"), counter(&r.cCancel));
      });
  moveInto(&out, {&interval});

  // Program control.
  MetricFamily links = family("kelvor_program_links_total",
                              "LINK commands to the program, by program and transaction id",
                              MetricType::Counter);
  MetricFamily xctls = family("kelvor_program_transfers_total",
                              "XCTL commands to the program, by program and transaction id",
                              MetricType::Counter);
  MetricFamily loadRequests = family("kelvor_program_load_requests_total",
                                     "LOAD commands for the program, by program and transaction id",
                                     MetricType::Counter);
  MetricFamily loads = family("kelvor_program_loads_total",
                              "Counted loads of the program by the server, by program and "
                              "transaction id",
                              MetricType::Counter);
  MetricFamily loadTime = family("kelvor_program_load_seconds_total",
                                 "Time of the counted loads, by program and transaction id",
                                 MetricType::Counter);
  walkWithOverflow<area::ProgramUseRecord>(
      a, area::kProgramUseList, [&](const area::ProgramUseRecord& p, bool overflow) {
        Labels labels = nameTranLabels("program", p.link.key, overflow);
        add(&links, labels, counter(&p.cLink));
        add(&xctls, labels, counter(&p.cXctl));
        add(&loadRequests, labels, counter(&p.cLoad));
        add(&loads, labels, counter(&p.cLoads));
        add(&loadTime, std::move(labels), seconds(counter(&p.msLoad)));
      });
  moveInto(&out, {&links, &xctls, &loadRequests, &loads, &loadTime});

  // Abends, one record per program, transaction id and code.
  MetricFamily abendCodes = family("kelvor_abends_total",
                                   "Abends, by program, transaction id and abend code",
                                   MetricType::Counter);
  walkWithOverflow<area::AbendRecord>(
      a, area::kAbendList, [&](const area::AbendRecord& r, bool overflow) {
        if (!overflow && r.achCode[0] == 0) return;  // linked, code not yet stored
        Labels labels = nameTranLabels("program", r.link.key, overflow);
        add(&abendCodes, with(labels, "code", overflow ? kOverflow : labelValue(r.achCode, 4)),
            counter(&r.cAbends));
      });
  moveInto(&out, {&abendCodes});

  // Processes.
  MetricFamily procTrans = family("kelvor_process_transactions_total",
                                  "Transactions started in the process, by process id",
                                  MetricType::Counter);
  MetricFamily procTime = family("kelvor_process_transaction_seconds_total",
                                 "Elapsed time of the transactions ended in the process",
                                 MetricType::Counter);
  MetricFamily procBusy = family("kelvor_process_busy_seconds_total",
                                 "Time during which the process made the latest hook call",
                                 MetricType::Counter);
  MetricFamily procPriority = family("kelvor_process_priority",
                                     "Priority of the process at its latest hook call (class "
                                     "times 256 plus level)",
                                     MetricType::Gauge);
  MetricFamily procTrapped = family("kelvor_process_trapped",
                                    "1 when the process ended through a trap or hard error",
                                    MetricType::Gauge);
  walkWithOverflow<area::ProcessRecord>(
      a, area::kProcessList, [&](const area::ProcessRecord& p, bool overflow) {
        uint16_t pid;
        std::memcpy(&pid, p.link.key, sizeof pid);
        Labels labels{{"pid", overflow ? kOverflow : std::to_string(pid)}};
        add(&procTrans, labels, counter(&p.cTrans));
        add(&procTime, labels, seconds(counter(&p.msTrans)));
        add(&procBusy, labels, seconds(counter(&p.msBusy)));
        add(&procPriority, labels, p.usPriority);
        add(&procTrapped, std::move(labels), (p.fbProcess & area::kProcessTrapped) != 0);
      });
  moveInto(&out, {&procTrans, &procTime, &procBusy, &procPriority, &procTrapped});

  view_.close();
  return out;
}

}  // namespace metrics
