// Writing metric families in the two text formats Prometheus scrapes: its own text format
// (text/plain; version=0.0.4) and OpenMetrics (application/openmetrics-text; version=1.0.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

enum class Format { kText, kOpenMetrics };

inline constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kOpenMetricsType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The format an Accept header asks for: OpenMetrics when it names it, else the text format.
Format formatFor(const char* accept);

enum class MetricType { kCounter, kGauge, kSummary, kHistogram };

struct Label {
  std::string_view name;
  std::string_view value;  // any UTF-8; backslash and double quote are escaped when written
};

// Up to four labels, copied cheaply.
struct Labels {
  Label label[4];
  int n = 0;
  Labels with(std::string_view name, std::string_view value) const {
    Labels l = *this;
    if (l.n < 4) l.label[l.n++] = Label{name, value};
    return l;
  }
};

// One metric family being written: its samples in the order added. The name is the name of
// the samples: a counter's ends in _total (OpenMetrics names the family without it), and a
// name ending in _seconds or _bytes (before _total) gives OpenMetrics its UNIT line. Cannot
// fail.
class Family {
 public:
  Family(const char* name, const char* help, MetricType type);

  void add(const Labels& labels, double value);
  // A summary's count and sum (no quantiles).
  void addSummary(const Labels& labels, uint64_t count, double sum);
  // A histogram's cumulative buckets (upper bounds in seconds, ascending, and the count at or
  // below each), its +Inf bucket (the count), the count and the sum. `labels` leaves room for
  // the le label.
  void addHistogram(const Labels& labels, const double* bounds, const uint64_t* cumulative,
                    size_t n, uint64_t count, double sum);

  // Appends the family's metadata lines and samples in `format`.
  void appendTo(Format format, std::string* out) const;

 private:
  void sample(std::string_view suffix, const Labels& labels, double value);

  std::string_view name_;
  std::string_view help_;
  MetricType type_;
  std::string samples_;
};

// While one lives, every sample written on this thread has its label first (the region of the
// collector being scraped). One at a time per thread. Cannot fail.
class ConstantLabel {
 public:
  ConstantLabel(std::string_view name, std::string_view value);
  ~ConstantLabel();
  ConstantLabel(const ConstantLabel&) = delete;
  ConstantLabel& operator=(const ConstantLabel&) = delete;
};

// Ends an exposition (OpenMetrics's "# EOF"; nothing in the text format).
void finish(Format format, std::string* out);

}  // namespace metrics
