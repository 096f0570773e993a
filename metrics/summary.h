// The summary of a region's statistics area that the dashboard polls: the figures of the area
// gathered into one small JSON document (its shape is in docs/design.md, "The dashboard's
// summary").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "area/area.h"

namespace metrics {

// Percentiles of one distribution in milliseconds, with the count it was made of. Absent
// (present false) when no histogram source knows the distribution.
struct Percentiles {
  bool present = false;
  uint64_t count = 0;
  double p50 = 0, p95 = 0, p99 = 0;
};

// Where the per-transaction percentiles come from: a read-only view of the response-time and
// queue-wait histograms, beside the two segments. Called during summarize() only.
class HistogramSource {
 public:
  virtual ~HistogramSource() = default;
  // The percentiles of the transaction id (the 4 bytes as the area stores them) since the run
  // started. Leaves an argument as it is (absent) when there is no such histogram.
  virtual void percentiles(const uint8_t tranid[4], Percentiles* response,
                           Percentiles* queueWait) const = 0;
};

struct Summary {
  struct Transaction {
    std::string id;       // as a label value (labelValue); "(overflow)" for the list's tail
    bool kelvor = false;  // one of Kelvor's own (KLV...)
    uint32_t runs = 0, abends = 0;
    uint32_t responseMsTotal = 0, responseMsMin = 0, responseMsMax = 0;
    uint32_t syncpoints = 0, syncpointMs = 0;
    Percentiles response, queueWait;
  };
  struct Process {
    std::string pid;     // decimal, or "(overflow)"
    std::string tranid;  // of its latest transaction
    uint32_t transactions = 0, transactionMs = 0, busyMs = 0;
    double busyShare = 0;  // busyMs over the run's elapsed time, 0 to 1
    uint16_t priority = 0;
    bool trapped = false;
  };
  // A file or queue with its requests summed over transactions and commands.
  struct Resource {
    std::string name;
    std::string kind;  // "file", "ts" or "td"
    uint64_t requests = 0, operations = 0;
  };

  bool up = false;
  double now = 0;  // seconds since 1970, to the millisecond
  uint32_t started = 0;
  uint32_t areaBytes = 0, usedBytes = 0;
  int16_t active = 0, maxActive = 0;
  bool timingTraceOn = false, tranTraceOn = false;
  uint32_t timingRecords = 0, tranRecords = 0;
  bool histograms = false;                // a histogram source was given
  std::vector<Transaction> transactions;  // in the area's key order
  std::vector<Process> processes;         // in the area's key order
  std::vector<Resource> files;            // the most requested first, at most kTopResources
  std::vector<Resource> queues;           // temporary-storage and transient-data queues alike
};

inline constexpr size_t kTopResources = 10;

// The summary of the area at calendar time `now` (seconds since 1970), read without locks and
// without writing into it; `histograms` may be null. Counts are the area's 32-bit fields as they
// stand.
Summary summarize(const area::Area& a, double now, const HistogramSource* histograms);

// The summary of a region whose server does not run: up false, nothing else.
Summary notRunning(double now);

// The summary as a JSON object (UTF-8, no line breaks).
std::string toJson(const Summary& s);

}  // namespace metrics
