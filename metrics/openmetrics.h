// The OpenMetrics text format (application/openmetrics-text 1.0.0) of metric families.
#pragma once

#include <prometheus/serializer.h>

#include <iosfwd>
#include <vector>

namespace metrics {

inline constexpr char kOpenMetricsType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Writes counters, gauges and summaries (count and sum) in the OpenMetrics text format, with
// a UNIT line where the family's name ends in a unit (_seconds, _bytes), and # EOF. A counter
// family's name ends in _total, as in the Prometheus text format; OpenMetrics names the family
// without it. Label values and help texts are escaped as the format requires (backslash,
// double quote, line feed). Cannot fail.
class OpenMetricsSerializer : public prometheus::Serializer {
 public:
  using Serializer::Serialize;
  void Serialize(std::ostream& out,
                 const std::vector<prometheus::MetricFamily>& families) const override;
};

}  // namespace metrics
