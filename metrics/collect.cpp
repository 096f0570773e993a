// Building the metric families from the statistics area: one pass over the header and each
// list, every counter widened past its wraps and kept from going backwards.
#include "metrics/collect.h"

#include "metrics/histogram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace metrics {
namespace {

// Milliseconds as seconds. A division, not a product with 0.001: it gives the double nearest
// to the decimal value, which every reader of the exposition then reads alike.
double seconds(double ms) { return ms / 1000.0; }

// Length of the well-formed UTF-8 sequence of two or more bytes at p (C1 controls excluded),
// or 0.
size_t utf8Length(const uint8_t* p, size_t n) {
  // The first byte gives the length and narrows the second byte's range, and that range is what
  // shuts out the bad forms: after E0 a second byte below A0 would be an overlong form, after ED
  // one above 9F a surrogate, after F4 one above 8F a value past U+10FFFF. After C2 the range
  // starts at A0, which leaves out U+0080 to U+009F. Needs n of at least 1, since p[0] is read
  // unasked.
  auto in = [](uint8_t c, uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; };
  uint8_t c = p[0];
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(c, 0xC2, 0xDF))
    len = 2, lo = c == 0xC2 ? 0xA0 : 0x80;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;
  else if (c == 0xED)
    len = 3, hi = 0x9F;
  else if (in(c, 0xE1, 0xEF))
    len = 3;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (in(c, 0xF1, 0xF3))
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;
  // The length test must stand before the read of p[1]: a lone C3 at the end of a name has len 2
  // and n 1 and returns here without reading past the field. First bytes 80 to C1 and F5 to FF
  // matched no branch and still have len 0.
  if (len == 0 || len > n || !in(p[1], lo, hi)) return 0;
  for (size_t i = 2; i < len; ++i)
    if (!in(p[i], 0x80, 0xBF)) return 0;
  return len;
}

// Families are filled side by side during one walk but written one after another, in the order
// given, because the exposition format wants all samples of a family together. Pointers are passed
// since an initializer list of Family objects would copy them.
void emit(Format format, std::string* out, std::initializer_list<const Family*> families) {
  for (const Family* f : families) f->appendTo(format, out);
}

// Indexed by the slot number of a file record's count and fmOps arrays, so the order here must
// follow the area's slot numbers. Too many names fail to compile; too few would leave null
// pointers at the end, which writeFiles would pass on as labels.
const char* const kFileRequests[area::kFileSlots] = {"read",     "write",   "rewrite", "delete",
                                                     "unlock",   "startbr", "resetbr", "endbr",
                                                     "readnext", "readprev"};
// The same rule for the slots of a queue record. Both kinds of queue share these names.
const char* const kQueueRequests[area::kQueueSlots] = {"readq", "writeq", "deleteq"};

}  // namespace

std::string labelValue(const void* bytes, size_t n) {
  // Only blanks at the end are dropped, before anything is escaped, so a NUL counts as part of the
  // name and a name of nothing but blanks becomes the empty string.
  auto* b = static_cast<const uint8_t*>(bytes);
  while (n > 0 && b[n - 1] == ' ') --n;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    uint8_t c = b[i];
    // The backslash is left out of the plain characters to keep names distinct: a stored line feed
    // becomes \x0A, while the four stored characters \x0A become \x5Cx0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = c >= 0x80 ? utf8Length(b + i, n - i) : 0; len > 0) {
      // A whole sequence is taken at once. When a sequence is broken, only its first byte is
      // escaped below and the scan goes on with the very next byte, so C3 followed by '(' gives
      // \xC3( and the parenthesis survives.
      out.append(reinterpret_cast<const char*>(b + i), len);
      i += len;
    } else {
      char hex[5];
      // Five bytes are exactly enough: backslash, x, two digits and the terminator. The value is
      // an unsigned byte, so it can't print as more than two digits.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

std::string nameLabel(const void* bytes, size_t n, bool overflow) {
  // The key bytes of a tail are not looked at, so whatever they hold, its row carries the one
  // fixed label.
  return overflow ? kOverflowLabel : labelValue(bytes, n);
}

// One slot for each byte of both segments, not for each counter, so a field's offset is its index
// with no table of fields to maintain. The vectors keep this size for good; a new run only refills
// them with zeros.
Collector::Collector(std::string region, std::string space)
    : region_(std::move(region)),
      space_(std::move(space)),
      last_(2 * area::kSegmentBytes),
      wraps_(2 * area::kSegmentBytes) {}

// The field must lie in one of the two segments mapped by view_, or the index computed here falls
// outside the vectors. The state is kept by offset and not by address because each scrape maps the
// segments afresh, perhaps elsewhere. Use this for totals alone: a gauge that rightly falls would
// be held at its old value.
double Collector::counter(const uint32_t* field) {
  const area::Area& a = view_.area();
  auto* p = reinterpret_cast<const uint8_t*>(field);
  // A field 100 bytes into the first segment has index 100, one 100 bytes into the second has
  // kSegmentBytes + 100.
  size_t at = p >= a.base && p < a.base + area::kSegmentBytes
                  ? static_cast<size_t>(p - a.base)
                  : area::kSegmentBytes + static_cast<size_t>(p - a.base2);
  uint32_t v;
  // One copy into a local, so that the comparison and the stored value agree even if a writer
  // changes the field meanwhile. It also asks nothing about the field's alignment.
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

// The steps depend on each other: the area is mapped first, the counters' memory is matched to the
// run next, then the parts are written, and the mapping is dropped last. When no area is found,
// run_, last_ and wraps_ are left as they are, so a run that becomes readable again goes on from
// its former values.
std::string Collector::scrape(Format format) {
  std::string out;
  out.reserve(reserve_);
  Family up("kelvor_up",
            "1 when the region's server runs and its statistics area can be read, else 0",
            MetricType::kGauge);
  bool ready = findArea();
  up.add({}, ready ? 1 : 0);
  up.appendTo(format, &out);
  // The early way out also goes through finish, so that an exposition with kelvor_up alone is
  // still complete in either format.
  if (!ready) {
    finish(format, &out);
    return out;
  }
  // This has to come before the first call of counter(). Without it a counter that ended the old
  // run at 9 and stands at 2 in the new one would look like a half-done write and stay at 9.
  if (!(view_.run() == run_)) {  // a new run: its counters start from nothing
    run_ = view_.run();
    std::fill(last_.begin(), last_.end(), 0);
    std::fill(wraps_.begin(), wraps_.end(), 0);
  }
  writeArea(format, &out);
  // Must run before writeHistograms, which takes its response-time sums from the responseMs_
  // filled here.
  writeTransactions(format, &out);
  writeFiles(format, &out);
  writeQueues(format, &out);
  writeInterval(format, &out);
  writePrograms(format, &out);
  writeAbends(format, &out);
  writeProcesses(format, &out);
  writeHistograms(format, &out);
  // The segments stay mapped only during a scrape, so nothing kept in the collector may point into
  // them. What outlives this line are copies: the values in last_, wraps_ and responseMs_.
  view_.close();
  finish(format, &out);
  // Sizes the next scrape's string up front. It starts at 0 and only grows, and a scrape that
  // found no area doesn't touch it.
  reserve_ = std::max(reserve_, out.size());
  return out;
}

// Maps the area of the region's running server, in the namespace its lock names (else in
// space_); false with problem_ set when there is none to read.
bool Collector::findArea() {
  // Cleared first, so that the reason of an earlier failure doesn't outlast a scrape that
  // succeeds.
  problem_.clear();
  return openServerArea(&view_, region_, space_, &problem_);
}

// The area as a whole: its run, size and use, concurrency, global requests and traces.
void Collector::writeArea(Format format, std::string* out) {
  // Gauges are read straight from the header, totals through counter(). The distinction matters:
  // the number of active tasks goes down in normal use, and counter() would refuse to follow it.
  const area::Area& a = view_.area();
  const area::StatsHeader* h = a.header();
  Family started("kelvor_area_start_time_seconds",
                 "Calendar time the statistics area was created (the start of "
                 "the run), seconds since 1970",
                 MetricType::kGauge);
  started.add({}, h->timeStarted);
  Family size("kelvor_area_size_bytes",
              "Bytes the two segments of the area can hand out to records", MetricType::kGauge);
  // The header holds the size of one segment, hence the doubling: 65535 gives 131070. The factor
  // is a double, so the product can't overflow an integer type.
  size.add({}, 2.0 * h->usAreaSize);
  Family used("kelvor_area_used_bytes",
              "Bytes of the area taken (fixed part and records; the unusable end "
              "of the first segment counts once the second is in use)",
              MetricType::kGauge);
  used.add({}, usedBytes(a));
  Family maxActive("kelvor_tasks_active_max",
                   "Most transactions that were active at once in this run", MetricType::kGauge);
  maxActive.add({}, h->sMaxActive);
  Family active("kelvor_tasks_active", "Transactions now between start and end",
                MetricType::kGauge);
  active.add({}, h->sActive);
  Family minute("kelvor_transactions_current_minute",
                "Transactions started so far in the current minute of the clock",
                MetricType::kGauge);
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  // Copied once, so that the range test and the index below use the same value while the server
  // may be moving it on.
  int16_t lastMinute = h->sLastMinute;
  // The minute's slot counts for the present only if the latest start fell in this very minute.
  // With the last start at 10:14 and a scrape at 10:15 the minutes differ and the gauge is 0; a
  // last start at 9:15 has the right minute but the wrong hour, and gives 0 too.
  bool thisMinute = lastMinute == local.tm_min && h->sLastHour == local.tm_hour;
  minute.add({}, thisMinute && lastMinute >= 0 && lastMinute < 60 && h->asMinute[lastMinute] > 0
                     ? h->asMinute[lastMinute]
                     : 0);
  Family global("kelvor_global_requests_total",
                "Global requests served by the server's global process, by kind",
                MetricType::kCounter);
  // Addresses rather than values, because counter() finds a field's memory by where the field lies
  // in the segment.
  const std::pair<const char*, const uint32_t*> globals[] = {{"extra_td", &h->cExtraTd},
                                                             {"eti", &h->cEti},
                                                             {"terminal_attach", &h->cTermAttach},
                                                             {"terminal_detach", &h->cTermDetach},
                                                             {"netbios", &h->cNetbios},
                                                             {"file_manager", &h->cFileMgr}};
  for (auto [kind, field] : globals) global.add(Labels{}.with("request", kind), counter(field));
  Family traceRecords("kelvor_trace_records_total",
                      "Records written into the trace buffers, by trace", MetricType::kCounter);
  traceRecords.add(Labels{}.with("trace", "timing"), counter(&h->cTimingRecords));
  traceRecords.add(Labels{}.with("trace", "transaction"), counter(&h->cTranRecords));
  Family traceOn("kelvor_trace_on", "1 while the trace is switched on, else 0", MetricType::kGauge);
  // The stored bit means off, so the test is turned round: a clear bit gives 1.
  traceOn.add(Labels{}.with("trace", "timing"), (h->fbFlags & area::kFlagTimingTraceOff) == 0);
  traceOn.add(Labels{}.with("trace", "transaction"), (h->fbFlags & area::kFlagTranTraceOff) == 0);
  emit(format, out,
       {&started, &size, &used, &maxActive, &active, &minute, &global, &traceRecords, &traceOn});
}

// Per transaction id: runs, abends, response times and syncpoints.
void Collector::writeTransactions(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family runs("kelvor_transactions_total", "Transactions started, by transaction id",
              MetricType::kCounter);
  Family abends("kelvor_transaction_abends_total",
                "Transactions ended abnormally, by transaction id", MetricType::kCounter);
  Family response("kelvor_transaction_response_seconds",
                  "Response time of the ended runs (sum) over the runs started "
                  "(count), by transaction id",
                  MetricType::kSummary);
  Family shortest("kelvor_transaction_response_shortest_seconds",
                  "Shortest response time of a run, by transaction id", MetricType::kGauge);
  Family longest("kelvor_transaction_response_longest_seconds",
                 "Longest response time of a run, by transaction id", MetricType::kGauge);
  Family syncpoints("kelvor_syncpoints_total", "Syncpoints, by transaction id",
                    MetricType::kCounter);
  Family syncTime("kelvor_syncpoint_seconds_total", "Time spent in syncpoints, by transaction id",
                  MetricType::kCounter);
  Family syncOps("kelvor_syncpoint_file_manager_operations_total",
                 "Record-manager operations performed inside syncpoints, by "
                 "transaction id",
                 MetricType::kCounter);
  // Emptied at each scrape so that sums of an earlier run can't be given to a histogram of this
  // one.
  responseMs_.clear();
  walkWithOverflow<area::TranRecord>(
      a, area::kTranList, [&](const area::TranRecord& t, bool overflow) {
        std::string tran = nameLabel(t.link.key, 4, overflow);
        Labels labels = Labels{}.with("transaction", tran);
        // Read once and used twice, so that the runs total and the summary's count agree within a
        // scrape. A second read could already see a later start.
        double count = counter(&t.cRuns);
        runs.add(labels, count);
        abends.add(labels, counter(&t.cAbends));
        double msTotal = counter(&t.msTotal);
        response.addSummary(labels, static_cast<uint64_t>(count), seconds(msTotal));
        // Keyed by the trimmed id and not by the label, because writeHistograms looks it up with
        // the id of a histogram row; the two forms have to stay equal. The tail is left out, as
        // its key is no transaction id.
        if (!overflow) responseMs_[trimmedId(t.link.key, 4)] = msTotal;
        // A record can be linked before its first run is counted. It then has no shortest or
        // longest time, and the two series are left out rather than shown as 0 seconds.
        if (count > 0) {
          shortest.add(labels, seconds(t.msMin));
          longest.add(labels, seconds(t.msMax));
        }
        syncpoints.add(labels, counter(&t.cSyncpoints));
        syncTime.add(labels, seconds(counter(&t.msSyncpoint)));
        syncOps.add(labels, counter(&t.cSyncFmOps));
      });
  emit(format, out,
       {&runs, &abends, &response, &shortest, &longest, &syncpoints, &syncTime, &syncOps});
}

// Per file, transaction id and command: file control and its record-manager operations.
void Collector::writeFiles(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family fileRequests("kelvor_file_requests_total",
                      "File control commands, by file, transaction id and command",
                      MetricType::kCounter);
  Family fileOps("kelvor_file_manager_operations_total",
                 "Record-manager operations caused by file control commands, by "
                 "file, transaction id and command",
                 MetricType::kCounter);
  walkWithOverflow<area::FileUseRecord>(
      a, area::kFileUseList, [&](const area::FileUseRecord& f, bool overflow) {
        // The key is two fields laid end to end, eight bytes of file name and four of transaction
        // id. The other records with a two-part key are split in the same way.
        std::string file = nameLabel(f.link.key, 8, overflow),
                    tran = nameLabel(f.link.key + 8, 4, overflow);
        Labels labels = Labels{}.with("file", file).with("transaction", tran);
        // Commands with a count of zero are written too, so each record gives one sample per slot
        // in both families, and a series is there before its first command. The request label is
        // added to a fresh set each time; labels itself keeps its two.
        for (int s = 0; s < area::kFileSlots; ++s) {
          fileRequests.add(labels.with("request", kFileRequests[s]), counter(&f.count[s]));
          fileOps.add(labels.with("request", kFileRequests[s]), counter(&f.fmOps[s]));
        }
      });
  emit(format, out, {&fileRequests, &fileOps});
}

// Per queue, transaction id and command: temporary-storage and transient-data queues.
void Collector::writeQueues(Format format, std::string* out) {
  const area::Area& a = view_.area();
  // Both kinds of queue have the same record layout and differ in list and family names alone, so
  // one loop serves them.
  struct QueueFamilies {
    const area::ListDef& list;
    Family requests, ops;
  } queues[] = {{area::kTsQueueList,
                 Family("kelvor_ts_queue_requests_total",
                        "Temporary-storage queue commands, by queue, transaction id and command",
                        MetricType::kCounter),
                 Family("kelvor_ts_queue_file_manager_operations_total",
                        "Record-manager operations caused by temporary-storage commands, by queue, "
                        "transaction id and command",
                        MetricType::kCounter)},
                {area::kTdQueueList,
                 Family("kelvor_td_queue_requests_total",
                        "Transient-data queue commands, by queue, transaction id and command",
                        MetricType::kCounter),
                 Family("kelvor_td_queue_file_manager_operations_total",
                        "Record-manager operations caused by transient-data commands, by queue, "
                        "transaction id and command",
                        MetricType::kCounter)}};
  // By reference, since the walk adds samples to the families held in the array. Each pair is
  // written out before the next list is walked.
  for (QueueFamilies& q : queues) {
    walkWithOverflow<area::QueueRecord>(a, q.list, [&](const area::QueueRecord& r, bool overflow) {
      std::string queue = nameLabel(r.link.key, 8, overflow),
                  tran = nameLabel(r.link.key + 8, 4, overflow);
      Labels labels = Labels{}.with("queue", queue).with("transaction", tran);
      for (int s = 0; s < area::kQueueSlots; ++s) {
        q.requests.add(labels.with("request", kQueueRequests[s]), counter(&r.count[s]));
        q.ops.add(labels.with("request", kQueueRequests[s]), counter(&r.fmOps[s]));
      }
    });
    emit(format, out, {&q.requests, &q.ops});
  }
}

// Per named and issuing transaction id: interval control.
void Collector::writeInterval(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family interval("kelvor_interval_requests_total",
                  "Interval control commands, by the transaction id they name "
                  "(resource), the issuing transaction id and command",
                  MetricType::kCounter);
  walkWithOverflow<area::IntervalRecord>(
      a, area::kIntervalList, [&](const area::IntervalRecord& r, bool overflow) {
        // The named transaction id sits in an eight-byte field, so a four-character id is followed
        // by blanks, which the label drops.
        std::string named = nameLabel(r.link.key, 8, overflow),
                    tran = nameLabel(r.link.key + 8, 4, overflow);
        Labels labels = Labels{}.with("resource", named).with("transaction", tran);
        interval.add(labels.with("request", "start"), counter(&r.cStart));
        interval.add(labels.with("request", "retrieve"), counter(&r.cRetrieve));
        interval.add(labels.with("request", "cancel"), counter(&r.cCancel));
      });
  emit(format, out, {&interval});
}

// Per program and transaction id: LINK, XCTL, LOAD and the server's loads.
void Collector::writePrograms(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family links("kelvor_program_links_total",
               "LINK commands to the program, by program and transaction id", MetricType::kCounter);
  Family xctls("kelvor_program_transfers_total",
               "XCTL commands to the program, by program and transaction id", MetricType::kCounter);
  Family loadRequests("kelvor_program_load_requests_total",
                      "LOAD commands for the program, by program and transaction id",
                      MetricType::kCounter);
  Family loads("kelvor_program_loads_total",
               "Counted loads of the program by the server, by program and "
               "transaction id",
               MetricType::kCounter);
  Family loadTime("kelvor_program_load_seconds_total",
                  "Time of the counted loads, by program and transaction id", MetricType::kCounter);
  walkWithOverflow<area::ProgramUseRecord>(
      a, area::kProgramUseList, [&](const area::ProgramUseRecord& p, bool overflow) {
        std::string program = nameLabel(p.link.key, 8, overflow),
                    tran = nameLabel(p.link.key + 8, 4, overflow);
        Labels labels = Labels{}.with("program", program).with("transaction", tran);
        links.add(labels, counter(&p.cLink));
        xctls.add(labels, counter(&p.cXctl));
        // Mind the two similar fields: cLoad counts LOAD commands, cLoads the loads the server
        // counted, and msLoad is the time of the latter.
        loadRequests.add(labels, counter(&p.cLoad));
        loads.add(labels, counter(&p.cLoads));
        loadTime.add(labels, seconds(counter(&p.msLoad)));
      });
  emit(format, out, {&links, &xctls, &loadRequests, &loads, &loadTime});
}

// Per program, transaction id and abend code (one record each).
void Collector::writeAbends(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family abendCodes("kelvor_abends_total", "Abends, by program, transaction id and abend code",
                    MetricType::kCounter);
  walkWithOverflow<area::AbendRecord>(
      a, area::kAbendList, [&](const area::AbendRecord& r, bool overflow) {
        // Showing such a record would create a series with a code of NUL bytes that is gone at the
        // next scrape. It is skipped before counter() is called and appears once its code is
        // there. The tail is exempt, since its code bytes may be zero while it has counts to show.
        if (!overflow && r.achCode[0] == 0) return;  // linked, code not yet stored
        std::string program = nameLabel(r.link.key, 8, overflow),
                    tran = nameLabel(r.link.key + 8, 4, overflow),
                    code = nameLabel(r.achCode, 4, overflow);
        abendCodes.add(
            Labels{}.with("program", program).with("transaction", tran).with("code", code),
            counter(&r.cAbends));
      });
  emit(format, out, {&abendCodes});
}

// Per process: its transactions, their time, its busy time, priority and end.
void Collector::writeProcesses(Format format, std::string* out) {
  const area::Area& a = view_.area();
  Family procTrans("kelvor_process_transactions_total",
                   "Transactions started in the process, by process id", MetricType::kCounter);
  Family procTime("kelvor_process_transaction_seconds_total",
                  "Elapsed time of the transactions ended in the process", MetricType::kCounter);
  Family procBusy("kelvor_process_busy_seconds_total",
                  "Time during which the process made the latest hook call", MetricType::kCounter);
  Family procPriority("kelvor_process_priority",
                      "Priority of the process at its latest hook call (class "
                      "times 256 plus level)",
                      MetricType::kGauge);
  Family procTrapped("kelvor_process_trapped",
                     "1 when the process ended through a trap or hard error", MetricType::kGauge);
  walkWithOverflow<area::ProcessRecord>(
      a, area::kProcessList, [&](const area::ProcessRecord& p, bool overflow) {
        uint16_t pid;
        // The key starts with the process id as a 16-bit number in the machine's byte order, not
        // as text. It is copied out because the key is a plain byte array. For the tail the number
        // is read as well but not used.
        std::memcpy(&pid, p.link.key, sizeof pid);
        std::string id = overflow ? kOverflowLabel : std::to_string(pid);
        Labels labels = Labels{}.with("pid", id);
        procTrans.add(labels, counter(&p.cTrans));
        procTime.add(labels, seconds(counter(&p.msTrans)));
        procBusy.add(labels, seconds(counter(&p.msBusy)));
        // Passed on as stored: 0x0210 is class 2 and level 16, shown as 528.
        procPriority.add(labels, p.usPriority);
        procTrapped.add(labels, (p.fbProcess & area::kProcessTrapped) != 0);
      });
  emit(format, out, {&procTrans, &procTime, &procBusy, &procPriority, &procTrapped});
}

}  // namespace metrics

namespace metrics {

// Per transaction id, from the histogram segment: response times and queue waits as
// histograms with the fixed boundaries. The response times' sum is the transaction record's
// (milliseconds), the queue waits' the segment's own.
void Collector::writeHistograms(Format format, std::string* out) {
  std::vector<HistogramRow> rows = readHistograms(view_.histograms());
  // Without rows neither family is written, not even its heading, so a run without histograms
  // shows no empty ones.
  if (rows.empty()) return;
  Family response("kelvor_transaction_response_time_seconds",
                  "Response time of the ended runs in buckets of microsecond resolution, by "
                  "transaction id",
                  MetricType::kHistogram);
  Family wait("kelvor_transaction_queue_wait_seconds",
              "Time from a task's arrival at the server to its start, by transaction id",
              MetricType::kHistogram);
  const std::vector<uint64_t>& boundsUs = exportBoundariesUs();
  std::vector<double> bounds;
  // Counting is done against the whole microseconds; only the exported bounds are turned into
  // seconds. Both vectors must keep the same order and length, as cumulative[i] belongs to
  // bounds[i].
  for (uint64_t b : boundsUs) bounds.push_back(static_cast<double>(b) / 1e6);
  std::vector<uint64_t> cumulative(bounds.size());
  for (const HistogramRow& r : rows) {
    std::string tran = r.overflow ? kOverflowLabel : labelValue(r.tranid.data(), r.tranid.size());
    Labels labels = Labels{}.with("transaction", tran);
    // The sum of the response times is the transaction record's, as writeTransactions read it.
    double msTotal = 0;
    // The overflow row, and a row whose id has no transaction record in this scrape, keep a sum of
    // 0. Otherwise the milliseconds read earlier are used, so 2500 becomes 2.5 seconds, the same
    // sum as in the summary family.
    if (auto it = responseMs_.find(r.tranid); !r.overflow && it != responseMs_.end())
      msTotal = it->second;
    // Each entry counts everything below its boundary, not just its own bucket, as the histogram
    // type requires. The same buffer is filled again for the queue waits, so the order of filling
    // and adding matters.
    for (size_t i = 0; i < boundsUs.size(); ++i)
      cumulative[i] = countBelow(r.response, boundsUs[i]);
    response.addHistogram(labels, bounds.data(), cumulative.data(), bounds.size(), r.response.total,
                          seconds(msTotal));
    for (size_t i = 0; i < boundsUs.size(); ++i) cumulative[i] = countBelow(r.wait, boundsUs[i]);
    wait.addHistogram(labels, bounds.data(), cumulative.data(), bounds.size(), r.wait.total,
                      static_cast<double>(r.usWaitSum) / 1e6);
  }
  emit(format, out, {&response, &wait});
}

}  // namespace metrics
