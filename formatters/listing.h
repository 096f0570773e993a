// The two trace listings: each turns trace records into the lines of klvstats.rpt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/trace_record.h"
#include "area/trace_text.h"
#include "formatters/nesting.h"
#include "formatters/output.h"

namespace formatters {

using area::TraceRecord;

// Event time of a record in hundredths of a second since midnight.
uint32_t eventTime(const TraceRecord& r);

class Listing {
 public:
  explicit Listing(Output* out) : out_(out) {}
  virtual ~Listing() = default;
  virtual void heading() = 0;
  virtual void record(const TraceRecord& r) = 0;
  virtual void closing() = 0;

 protected:
  // The time and process-id columns of a line.
  void columns(const TraceRecord& r);
  // A resource record's name and transaction id after `indent` blanks; the transaction id
  // becomes the process's.
  void resource(const TraceRecord& r, ProcessNesting* p, size_t indent);
  // Up to n characters of s, stopping at a NUL (as "%.*s").
  void putUpTo(const char* s, size_t n);

  Output* out_;
  ProcessTable processes_;
  area::TraceColumns shown_;
};

// klvdksin: the high level timing trace, with elapsed times, conditions and gap marks.
class TimingListing : public Listing {
 public:
  using Listing::Listing;
  void heading() override;
  void record(const TraceRecord& r) override;
  void closing() override;

 private:
  void entry(const TraceRecord& r, ProcessNesting* p, uint32_t time);
  void exit(const TraceRecord& r, ProcessNesting* p, uint32_t time);

  uint32_t previousTime_ = 0;
  bool lineOpen_ = false;
  int fill_ = 1;
};

// klvtrsin: the high level transaction trace, task starts and ends with their elapsed times.
class TransactionListing : public Listing {
 public:
  using Listing::Listing;
  void heading() override;
  void record(const TraceRecord& r) override;
  void closing() override;
};

inline constexpr const char kTimingClosing[] = "End of high level timing trace";
inline constexpr const char kTransactionClosing[] = "End of high level transaction trace";

// Feeds whole 16-byte records of data to the listing; returns the bytes used (a multiple of
// 16; a partial record at the end is left for the caller). Cannot fail.
size_t feedRecords(Listing* listing, const uint8_t* data, size_t len);

// The program: lists `inputName` into klvstats.rpt of the current directory. Messages for a
// file that cannot be opened (missing, a link, anything but a regular file) go to standard
// output. Returns the exit code: 0, or 1 when a file cannot be opened.
int runListing(const char* inputName, bool timing);

}  // namespace formatters
