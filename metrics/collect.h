// The metric families of a region's statistics area, read afresh at every collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metrics/area_view.h"
#include "metrics/exposition.h"

namespace metrics {

// A stored name as a label value: trailing blanks trimmed; printable ASCII and well-formed
// UTF-8 kept as they are; every other byte (control bytes, bytes of broken UTF-8) and the
// backslash itself written as \xHH. Distinct names give distinct values, and any bytes give
// valid UTF-8 without line breaks. Cannot fail.
std::string labelValue(const void* bytes, size_t n);

// The label value of a list's tail, where counts go that found no record of their own, and of
// the histograms' overflow row. No stored name can read so: every name field is shorter.
inline constexpr char kOverflowLabel[] = "(overflow)";

// A name field of a record as a label value; the tail's is kOverflowLabel.
std::string nameLabel(const void* bytes, size_t n, bool overflow);

// Reads the statistics area of the region's running server at each collect(), without locks
// and without writing into it. Keeps, for the current run, the last value read of every
// counter, so that no counter goes backwards between two collections of one run: a field that
// wrapped at 2^32 goes on counting above it, and one that reads smaller for any other reason
// (a read that met a write half-done) keeps the value it had. A new run starts afresh.
class Collector {
 public:
  // The region directory; `space` the namespace to look in when its running server names
  // none in its lock file (empty: the current one).
  explicit Collector(std::string region, std::string space = "");

  // The exposition of the area in `format`, kelvor_up first. When the server does not run or
  // its area cannot be read, kelvor_up 0 alone. Not safe to call from two threads at once.
  std::string scrape(Format format);

  // Why the last scrape found kelvor_up 0 (no server runs; or its area is not where it was
  // looked for), or empty when it was 1.
  const std::string& problem() const { return problem_; }

 private:
  bool findArea();
  // The counter at `field` (a uint32 of the area) widened past its wraps.
  double counter(const uint32_t* field);

  // The families of each part of the area, appended to *out.
  void writeArea(Format format, std::string* out);
  void writeTransactions(Format format, std::string* out);
  void writeFiles(Format format, std::string* out);
  void writeQueues(Format format, std::string* out);
  void writeInterval(Format format, std::string* out);
  void writePrograms(Format format, std::string* out);
  void writeAbends(Format format, std::string* out);
  void writeProcesses(Format format, std::string* out);
  void writeHistograms(Format format, std::string* out);

  std::string region_;
  std::string space_;
  std::string problem_;
  AreaView view_;
  AreaView::Run run_;
  // Indexed by the field's segment (0 or 1) * 65536 + its offset.
  std::vector<uint32_t> last_;
  std::vector<uint32_t> wraps_;
  // This collection's response-time sums of the transaction records (milliseconds, widened), by
  // transaction id: the histograms' sums.
  std::map<std::string, double> responseMs_;
  size_t reserve_ = 0;  // the largest exposition so far
};

}  // namespace metrics
