// The dashboard's summary: one pass over the header and the transaction, process, file-use and
// queue lists, then the JSON text.
#include "metrics/summary.h"

#include "metrics/area_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "metrics/collect.h"

namespace metrics {
namespace {

// The resources summed by name, the most requested first (ties by name), at most
// kTopResources.
std::vector<Summary::Resource> top(
    std::map<std::pair<std::string, std::string>, Summary::Resource>& byName) {
  std::vector<Summary::Resource> out;
  // The map hands the resources over in key order, which the stable sort keeps among equals: A
  // with 5 requests, B with 9 and C with 5 come out as B, A, C. The values are moved out, so the
  // map is not to be read afterwards.
  for (auto& [key, r] : byName) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.requests > y.requests; });
  // The test matters: resize on a shorter list would pad it with empty resources.
  if (out.size() > kTopResources) out.resize(kTopResources);
  return out;
}

void appendString(const std::string& s, std::string* out) {
  *out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;  // label values hold no control bytes
  }
  *out += '"';
}

void appendNumber(double v, std::string* out) {
  char buf[32];
  // Six significant digits, enough for shares and milliseconds but not for a time of day; see
  // "now" in appendSummary.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  *out += buf;
}

void appendUnsigned(uint64_t v, std::string* out) { *out += std::to_string(v); }

// "name":value pairs written in order with the commas between them.
class Object {
 public:
  explicit Object(std::string* out) : out_(out) { *out_ += '{'; }
  // The closing brace is written when the object leaves its scope, so a nested Object must be gone
  // before its parent writes another key.
  ~Object() { *out_ += '}'; }
  // Writes the comma, the name and the colon, and returns the text so that the caller appends
  // exactly one value. The name is not escaped, so it must hold no quote or backslash.
  std::string* key(const char* name) {
    if (!first_) *out_ += ',';
    first_ = false;
    *out_ += '"';
    *out_ += name;
    *out_ += "\":";
    return out_;
  }
  // The value's type picks the overload. A narrower integer fits several of them equally well and
  // would not compile, hence the uint64_t{...} and int64_t{...} at the calls. A plain char pointer
  // would choose bool, so pass text as std::string.
  void add(const char* name, uint64_t v) { appendUnsigned(v, key(name)); }
  void add(const char* name, int64_t v) { *key(name) += std::to_string(v); }
  void add(const char* name, double v) { appendNumber(v, key(name)); }
  void add(const char* name, bool v) { *key(name) += v ? "true" : "false"; }
  void add(const char* name, const std::string& v) { appendString(v, key(name)); }

 private:
  std::string* out_;
  bool first_ = true;
};

void appendPercentiles(const Percentiles& p, std::string* out) {
  // Written as null rather than as zeros, so a reader can tell no data from a measured 0. It
  // returns before the Object exists, which would write braces.
  if (!p.present) {
    *out += "null";
    return;
  }
  Object o(out);
  o.add("count", p.count);
  o.add("p50_ms", p.p50);
  o.add("p95_ms", p.p95);
  o.add("p99_ms", p.p99);
}

template <class T, class Write>
void appendArray(const std::vector<T>& items, Write write, std::string* out) {
  *out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) *out += ',';
    write(items[i], out);
  }
  *out += ']';
}

void appendResource(const Summary::Resource& r, std::string* out) {
  Object o(out);
  o.add("name", r.name);
  o.add("kind", r.kind);
  o.add("requests", r.requests);
  o.add("operations", r.operations);
}

}  // namespace

Summary notRunning(double now) {
  Summary s;
  s.now = now;
  return s;
}

// Copies the header's fields, then walks one list after another. `histograms` may be null: the
// percentiles are then left as constructed, and the summary says that there are none.
Summary summarize(const area::Area& a, double now, const HistogramSource* histograms) {
  Summary s;
  s.up = true;
  s.now = now;
  s.histograms = histograms != nullptr;
  const area::StatsHeader* h = a.header();
  s.started = h->timeStarted;
  // The header's field counts units of two bytes: 30000 there means 60000 bytes.
  s.areaBytes = 2u * h->usAreaSize;
  s.usedBytes = usedBytes(a);
  s.active = h->sActive;
  s.maxActive = h->sMaxActive;
  // The header's bits mean "off", so a clear bit reads as a trace that is on.
  s.timingTraceOn = (h->fbFlags & area::kFlagTimingTraceOff) == 0;
  s.tranTraceOn = (h->fbFlags & area::kFlagTranTraceOff) == 0;
  s.timingRecords = h->cTimingRecords;
  s.tranRecords = h->cTranRecords;

  walkWithOverflow<area::TranRecord>(
      a, area::kTranList, [&](const area::TranRecord& r, bool overflow) {
        Summary::Transaction t;
        t.id = nameLabel(r.link.key, 4, overflow);
        // Any id beginning with KLV counts, whatever its fourth character. The overflow record is
        // left out, as its key is not taken for an id.
        t.kelvor = !overflow && std::memcmp(r.link.key, "KLV", 3) == 0;
        t.runs = r.cRuns;
        t.abends = r.cAbends;
        t.responseMsTotal = r.msTotal;
        // Before the first run the record has no minimum or maximum to show, so the fields keep
        // their initial values.
        if (r.cRuns > 0) t.responseMsMin = r.msMin, t.responseMsMax = r.msMax;
        t.syncpoints = r.cSyncpoints;
        t.syncpointMs = r.msSyncpoint;
        if (histograms != nullptr && !overflow)
          histograms->percentiles(r.link.key, &t.response, &t.queueWait);
        s.transactions.push_back(std::move(t));
      });

  // In milliseconds, from times in seconds. It is 0 when the clock does not stand after the start,
  // which also keeps busyShare from dividing by zero.
  double elapsedMs = now > s.started ? 1000.0 * (now - s.started) : 0;
  walkWithOverflow<area::ProcessRecord>(
      a, area::kProcessList, [&](const area::ProcessRecord& r, bool overflow) {
        Summary::Process p;
        uint16_t pid;
        // The process id is the first two bytes of the key, in the machine's own byte order;
        // copying them avoids an unaligned read.
        std::memcpy(&pid, r.link.key, sizeof pid);
        p.pid = overflow ? kOverflowLabel : std::to_string(pid);
        if (r.achTranid[0] != 0) p.tranid = labelValue(r.achTranid, 4);  // none yet
        p.transactions = r.cTrans;
        p.transactionMs = r.msTrans;
        p.busyMs = r.msBusy;
        // With 60 s since the start, 15000 ms busy gives 0.25. Elapsed time counts from the
        // region's start, not the process's, so a process that began later shows a lower share.
        // The cap keeps it at 1 at most.
        p.busyShare = elapsedMs > 0 ? std::min(1.0, r.msBusy / elapsedMs) : 0;
        p.priority = r.usPriority;
        p.trapped = (r.fbProcess & area::kProcessTrapped) != 0;
        s.processes.push_back(std::move(p));
      });

  std::map<std::pair<std::string, std::string>, Summary::Resource> files, queues;
  walkWithOverflow<area::FileUseRecord>(a, area::kFileUseList,
                                        [&](const area::FileUseRecord& r, bool overflow) {
                                          std::string name = nameLabel(r.link.key, 8, overflow);
                                          // The entry is created at its first use, and records
                                          // with the same label add to it instead of making a
                                          // second one.
                                          Summary::Resource& f = files[{"file", name}];
                                          f.name = name;
                                          f.kind = "file";
                                          for (int i = 0; i < area::kFileSlots; ++i)
                                            f.requests += r.count[i], f.operations += r.fmOps[i];
                                        });
  // Both queue kinds share one map and so one ranking. The kind leads the key, so a ts and a td
  // queue of the same name stay apart, and at equal requests td comes before ts.
  for (auto [list, kind] : {std::pair{&area::kTsQueueList, "ts"}, {&area::kTdQueueList, "td"}}) {
    walkWithOverflow<area::QueueRecord>(a, *list, [&](const area::QueueRecord& r, bool overflow) {
      std::string name = nameLabel(r.link.key, 8, overflow);
      Summary::Resource& q = queues[{kind, name}];
      q.name = name;
      q.kind = kind;
      for (int i = 0; i < area::kQueueSlots; ++i)
        q.requests += r.count[i], q.operations += r.fmOps[i];
    });
  }
  // Done last, since top empties the entries it is given and cuts the list; the sums must be
  // complete by then.
  s.files = top(files);
  s.queues = top(queues);
  return s;
}

namespace {

void appendSummary(const Summary& s, std::string* out) {
  Object o(out);
  o.add("version", uint64_t{1});
  o.add("up", s.up);
  char now[32];
  // Fixed with three decimals, because appendNumber would turn 1700000000.123 into 1.7e+09.
  std::snprintf(now, sizeof now, "%.3f", s.now);
  *o.key("now") += now;
  // A region that is not up gets just the version, up and now. The return still runs o's
  // destructor, so the JSON is closed properly.
  if (!s.up) return;
  o.add("started", uint64_t{s.started});
  {
    // The block around it ends this object before "traces" is written into its parent.
    Object area(o.key("area"));
    area.add("size_bytes", uint64_t{s.areaBytes});
    area.add("used_bytes", uint64_t{s.usedBytes});
    area.add("active_tasks", int64_t{s.active});
    area.add("max_active_tasks", int64_t{s.maxActive});
  }
  {
    Object traces(o.key("traces"));
    {
      Object timing(traces.key("timing"));
      timing.add("on", s.timingTraceOn);
      timing.add("records", uint64_t{s.timingRecords});
    }
    // Timing's block has closed by now. This object needs none of its own: locals are destroyed in
    // reverse order, so its brace comes before that of traces.
    Object tran(traces.key("transaction"));
    tran.add("on", s.tranTraceOn);
    tran.add("records", uint64_t{s.tranRecords});
  }
  o.add("histograms", s.histograms);
  // The call to o.key in the last argument runs before appendArray's body, so the name stands
  // ahead of the bracket. Inside the lambda, `out` is its own parameter.
  appendArray(
      s.transactions,
      [](const Summary::Transaction& t, std::string* out) {
        Object j(out);
        j.add("id", t.id);
        j.add("kelvor", t.kelvor);
        j.add("runs", uint64_t{t.runs});
        j.add("abends", uint64_t{t.abends});
        j.add("response_ms_total", uint64_t{t.responseMsTotal});
        j.add("response_ms_min", uint64_t{t.responseMsMin});
        j.add("response_ms_max", uint64_t{t.responseMsMax});
        j.add("syncpoints", uint64_t{t.syncpoints});
        j.add("syncpoint_ms", uint64_t{t.syncpointMs});
        appendPercentiles(t.response, j.key("response"));
        appendPercentiles(t.queueWait, j.key("queue_wait"));
      },
      o.key("transactions"));
  appendArray(
      s.processes,
      [](const Summary::Process& p, std::string* out) {
        Object j(out);
        j.add("pid", p.pid);
        j.add("transaction", p.tranid);
        j.add("transactions", uint64_t{p.transactions});
        j.add("transaction_ms", uint64_t{p.transactionMs});
        j.add("busy_ms", uint64_t{p.busyMs});
        j.add("busy_share", p.busyShare);
        j.add("priority", uint64_t{p.priority});
        j.add("trapped", p.trapped);
      },
      o.key("processes"));
  appendArray(s.files, appendResource, o.key("files"));
  appendArray(s.queues, appendResource, o.key("queues"));
}

}  // namespace

std::string toJson(const Summary& s) {
  std::string out;
  // Only an estimate to spare reallocations; the string grows past it when needed.
  out.reserve(256 + 256 * s.transactions.size() + 160 * s.processes.size());
  // The outermost Object lives in that function, so its closing brace is already in the text when
  // it is returned here.
  appendSummary(s, &out);
  return out;
}

}  // namespace metrics
