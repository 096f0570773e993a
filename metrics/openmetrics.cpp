// Writing metric families in the OpenMetrics text format.
#include "metrics/openmetrics.h"

#include <prometheus/metric_family.h>

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;

bool endsWith(std::string_view s, std::string_view tail) {
  // The length is tested first because for a shorter s the subtraction would wrap and substr would
  // throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Works byte by byte: the bytes of a multi-byte UTF-8 character never equal an ASCII one, so such
// text passes unchanged.
void writeEscaped(std::ostream& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\')
      out << "\\\\";
    else if (c == '\n')
      out << "\\n";
    else if (c == '"')
      out << "\\\"";
    else
      out << c;
  }
}

// Without a format or precision, to_chars gives the shortest text that reads back as the same
// double (3.0 as "3", 0.1 as "0.1"), whatever the stream's locale or precision. It adds no
// terminating null, hence the write by length.
void writeNumber(std::ostream& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.write(buf, r.ptr - buf);
}

void writeSample(std::ostream& out, std::string_view name, std::string_view suffix,
                 const ClientMetric& m, double value) {
  out << name << suffix;
  if (!m.label.empty()) {
    out << '{';
    const char* sep = "";
    for (const ClientMetric::Label& l : m.label) {
      out << sep << l.name << "=\"";
      writeEscaped(out, l.value);
      out << '"';
      sep = ",";
    }
    out << '}';
  }
  out << ' ';
  writeNumber(out, value);
  out << '\n';
}

}  // namespace

void OpenMetricsSerializer::Serialize(
    std::ostream& out, const std::vector<prometheus::MetricFamily>& families) const {
  for (const prometheus::MetricFamily& f : families) {
    std::string_view name = f.name;
    const char* type = "gauge";
    if (f.type == MetricType::Counter) {
      type = "counter";
      // Only the view is shortened: "runs_total" gives TYPE, UNIT and HELP lines for "runs", and
      // writeSample puts "_total" back on the samples.
      if (endsWith(name, "_total")) name.remove_suffix(6);
    } else if (f.type == MetricType::Summary) {
      type = "summary";
    } else if (f.type != MetricType::Gauge) {
      type = "unknown";
    }
    out << "# TYPE " << name << ' ' << type << '\n';
    // Tested after "_total" is gone, so "wait_seconds_total" still gets its UNIT line, as
    // "wait_seconds".
    for (const char* unit : {"seconds", "bytes"}) {
      if (endsWith(name, std::string("_") + unit)) out << "# UNIT " << name << ' ' << unit << '\n';
    }
    out << "# HELP " << name << ' ';
    writeEscaped(out, f.help);
    out << '\n';
    for (const ClientMetric& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter: writeSample(out, name, "_total", m, m.counter.value); break;
        case MetricType::Summary:
          writeSample(out, name, "_count", m, static_cast<double>(m.summary.sample_count));
          writeSample(out, name, "_sum", m, m.summary.sample_sum);
          break;
        case MetricType::Gauge: writeSample(out, name, "", m, m.gauge.value); break;
        default: writeSample(out, name, "", m, m.untyped.value); break;
      }
    }
  }
  // Written once after the last family, and also when there are no families.
  out << "# EOF\n";
}

}  // namespace metrics
