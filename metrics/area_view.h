// A read-only view of a region's statistics area: both segments mapped without holding them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "area/area.h"
#include "area/histograms.h"

namespace metrics {

// The two segments of a namespace mapped read-only. The view takes
// no lock, holds no share of the segments (so it never keeps a finished run alive, and a new
// run is created afresh while it looks) and has no process record: the area cannot tell it is
// being read. Any write through area() faults.
class AreaView {
 public:
  AreaView() = default;
  ~AreaView() { close(); }
  AreaView(const AreaView&) = delete;
  AreaView& operator=(const AreaView&) = delete;

  // Maps both segments of the namespace `space` (empty: the current one, VEXA_NAMESPACE)
  // afresh. False (nothing mapped) when either is absent, is not this user's, is not a whole
  // segment, or the area's creator has not yet published it.
  bool open(const std::string& space = "");
  void close();

  // Valid after a successful open until close.
  const area::Area& area() const { return area_; }
  // The run's histogram segment, mapped read-only the same way; null when it is absent or not
  // set up (a run without histograms).
  const area::HistogramSegment* histograms() const { return histograms_; }
  // What tells two runs apart: the objects' inode numbers and the start time.
  struct Run {
    ino_t first = 0;
    ino_t second = 0;
    uint32_t timeStarted = 0;
    bool operator==(const Run&) const = default;
  };
  Run run() const { return run_; }

 private:
  area::Area area_;
  const area::HistogramSegment* histograms_ = nullptr;
  Run run_;
};

// Whether the server of the region directory runs: some process holds the exclusive lock of
// REGION/orvo.lock. Read from /proc/locks, so that asking takes no lock (taking one, even for
// a moment, could turn a starting server away). False when the lock file is absent.
bool serverRunning(const std::string& region);

// The namespace the region's server named in REGION/orvo.lock (its second line), or empty
// when the file names none or not a valid one (letters, digits, '.', '_' and '-', up to 100).
// Meaningful while serverRunning(region).
std::string serverNamespace(const std::string& region);

// Bytes of the area taken: the fixed part and the records, the unusable end of the first
// segment counted once the second is in use.
uint32_t usedBytes(const area::Area& a);

// Maps into `view` the area of the region's running server: in the namespace its lock names,
// else in `space` (empty: the current one). False with *problem (when given) saying why
// there is none to read: no server runs, or its area is not where it was looked for.
bool openServerArea(AreaView* view, const std::string& region, const std::string& space,
                    std::string* problem = nullptr);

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

}  // namespace metrics
