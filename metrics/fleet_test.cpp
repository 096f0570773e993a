// Merging the expositions of several regions: one block per family, every sample labelled.
#include "metrics/fleet.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

// An exposition of kelvor_up and one counter family, as a region's collector writes them.
std::string exposition(Format format, double up, const char* tran, double runs) {
  std::string out;
  Family u("kelvor_up", "up", MetricType::kGauge);
  u.add({}, up);
  u.appendTo(format, &out);
  if (tran != nullptr) {
    Family t("kelvor_transactions_total", "runs", MetricType::kCounter);
    t.add(Labels{}.with("transaction", tran), runs);
    t.appendTo(format, &out);
  }
  finish(format, &out);
  return out;
}

TEST(FleetTest, EachFamilyOnceWithTheSamplesOfEveryRegion) {
  std::string a = exposition(Format::kText, 1, "READ", 5);
  std::string b = exposition(Format::kText, 0, nullptr, 0);
  std::string c = exposition(Format::kText, 1, "NULL", 7);
  EXPECT_EQ(mergeRegions({{"R1", a}, {"R2", b}, {"a\"b\\", c}}, Format::kText),
            "# HELP kelvor_up up\n# TYPE kelvor_up gauge\n"
            "kelvor_up{region=\"R1\"} 1\nkelvor_up{region=\"R2\"} 0\n"
            "kelvor_up{region=\"a\\\"b\\\\\"} 1\n"
            "# HELP kelvor_transactions_total runs\n# TYPE kelvor_transactions_total counter\n"
            "kelvor_transactions_total{region=\"R1\",transaction=\"READ\"} 5\n"
            "kelvor_transactions_total{region=\"a\\\"b\\\\\",transaction=\"NULL\"} 7\n");
}

TEST(FleetTest, OpenMetricsEndsOnceWithItsMetadataFirst) {
  std::string a = exposition(Format::kOpenMetrics, 1, "READ", 5);
  std::string b = exposition(Format::kOpenMetrics, 1, "READ", 2);
  EXPECT_EQ(mergeRegions({{"R1", a}, {"R2", b}}, Format::kOpenMetrics),
            "# TYPE kelvor_up gauge\n# HELP kelvor_up up\n"
            "kelvor_up{region=\"R1\"} 1\nkelvor_up{region=\"R2\"} 1\n"
            "# TYPE kelvor_transactions counter\n# HELP kelvor_transactions runs\n"
            "kelvor_transactions_total{region=\"R1\",transaction=\"READ\"} 5\n"
            "kelvor_transactions_total{region=\"R2\",transaction=\"READ\"} 2\n# EOF\n");
  EXPECT_EQ(mergeRegions({}, Format::kOpenMetrics), "# EOF\n");
}

}  // namespace
}  // namespace metrics
