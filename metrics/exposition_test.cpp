// The two formats' lines for one family of each type, and the choice of format.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include "metrics/exporter.h"
#include "metrics/http.h"

namespace metrics {
namespace {

std::string written(Format format) {
  // The help text ends in a quoted word and a backslash: the quotes come out differently in the
  // two formats, the backslash doubled in both.
  Family counter("kelvor_program_load_seconds_total", "Time of \"loads\"\\", MetricType::kCounter);
  // The value holds a literal backslash followed by x0A, not a line feed, so only its backslash
  // and its double quote are escaped.
  counter.add(Labels{}.with("program", "P\\x0A\"Q").with("transaction", "T1"), 1.5);
  Family gauge("kelvor_up", "1 when up", MetricType::kGauge);
  // With no labels and no ConstantLabel in force the sample has no braces.
  gauge.add({}, 1);
  Family summary("kelvor_transaction_response_seconds", "Response time", MetricType::kSummary);
  summary.addSummary(Labels{}.with("transaction", "ABCD"), 10, 0.25);
  std::string out;
  // Each family is written whole before the next, so the output follows this order.
  for (const Family* f : {&counter, &gauge, &summary}) f->appendTo(format, &out);
  finish(format, &out);
  return out;
}

TEST(ExpositionTest, TextFormat) {
  // Here HELP comes before TYPE, the metadata keeps the counter's _total, and there are no UNIT
  // lines and no end marker.
  EXPECT_EQ(written(Format::kText),
            "# HELP kelvor_program_load_seconds_total Time of \"loads\"\\\\\n"
            "# TYPE kelvor_program_load_seconds_total counter\n"
            "kelvor_program_load_seconds_total{program=\"P\\\\x0A\\\"Q\",transaction=\"T1\"} 1.5\n"
            "# HELP kelvor_up 1 when up\n"
            "# TYPE kelvor_up gauge\n"
            "kelvor_up 1\n"
            "# HELP kelvor_transaction_response_seconds Response time\n"
            "# TYPE kelvor_transaction_response_seconds summary\n"
            "kelvor_transaction_response_seconds_count{transaction=\"ABCD\"} 10\n"
            "kelvor_transaction_response_seconds_sum{transaction=\"ABCD\"} 0.25\n");
}

TEST(ExpositionTest, OpenMetricsFormat) {
  // The counter's metadata drops _total while its sample keeps it. kelvor_up ends in no known
  // unit, so it has no UNIT line, and the end marker comes once, after the last family.
  EXPECT_EQ(written(Format::kOpenMetrics),
            "# TYPE kelvor_program_load_seconds counter\n"
            "# UNIT kelvor_program_load_seconds seconds\n"
            "# HELP kelvor_program_load_seconds Time of \\\"loads\\\"\\\\\n"
            "kelvor_program_load_seconds_total{program=\"P\\\\x0A\\\"Q\",transaction=\"T1\"} 1.5\n"
            "# TYPE kelvor_up gauge\n"
            "# HELP kelvor_up 1 when up\n"
            "kelvor_up 1\n"
            "# TYPE kelvor_transaction_response_seconds summary\n"
            "# UNIT kelvor_transaction_response_seconds seconds\n"
            "# HELP kelvor_transaction_response_seconds Response time\n"
            "kelvor_transaction_response_seconds_count{transaction=\"ABCD\"} 10\n"
            "kelvor_transaction_response_seconds_sum{transaction=\"ABCD\"} 0.25\n"
            "# EOF\n");
}

TEST(ExpositionTest, AcceptHeaderChoosesTheFormat) {
  // The last case lists both formats with weights, as a scraper may send them, and naming
  // OpenMetrics at all decides it.
  const std::pair<const char*, Format> cases[] = {
      {nullptr, Format::kText},
      {"*/*", Format::kText},
      {"text/plain;version=0.0.4", Format::kText},
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
  };
  for (auto [accept, format] : cases)
    EXPECT_EQ(formatFor(accept), format) << (accept != nullptr ? accept : "(none)");
}

TEST(ExporterListenTest, OnlyOneAddressAndPort) {
  // Port 0 is accepted, while 65536 is one more than 16 bits can hold. An IPv6 address needs both
  // brackets, a host name is refused, and a missing address, a missing port, a sign, trailing
  // characters or a second address each make the string invalid.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9731", true},
      {"0.0.0.0:80", true},
      {"[::1]:9731", true},
      {"127.0.0.1:0", true},
      {"9731", false},
      {":9731", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:9731s", false},
      {"127.0.0.1:1,0.0.0.0:2", false},
      {"localhost:9731", false},
      {"[::1:9731", false},
      {"::1:9731", false},
      {"127.0.0.1:+80", false},
  };
  // The parsed address and length are discarded; these cases check only whether the string is
  // accepted.
  auto validListen = [](const std::string& listen) {
    sockaddr_storage address;
    socklen_t length;
    return http::parseListen(listen, &address, &length);
  };
  for (auto [listen, valid] : cases) EXPECT_EQ(validListen(listen), valid) << listen;
}

}  // namespace
}  // namespace metrics
