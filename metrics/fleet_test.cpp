// Labelling and merging the expositions of several regions: one block per family, every
// sample labelled with its region.
#include "metrics/fleet.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

// An exposition of kelvor_up and one counter family as a region's collector writes them,
// under the region's constant label.
std::string exposition(Format format, const char* region, double up, const char* tran,
                       double runs) {
  // The label holds only while this object lives, so it must exist before the appendTo calls
  // below; once the function returns, samples are written without a region again.
  ConstantLabel label("region", region);
  std::string out;
  Family u("kelvor_up", "up", MetricType::kGauge);
  u.add({}, up);
  u.appendTo(format, &out);
  // A null `tran` leaves the whole counter family out, giving the merge a region that lacks a
  // family the others have.
  if (tran != nullptr) {
    Family t("kelvor_transactions_total", "runs", MetricType::kCounter);
    t.add(Labels{}.with("transaction", tran), runs);
    // Adds the `_count` (2) and `_sum` (0.5) samples, which belong to the counter's family and
    // must stay in its block when merged.
    t.addSummary(Labels{}.with("transaction", tran), 2, 0.5);
    t.appendTo(format, &out);
  }
  finish(format, &out);
  return out;
}

TEST(FleetTest, EachFamilyOnceWithTheSamplesOfEveryRegion) {
  std::string a = exposition(Format::kText, "R1", 1, "READ", 5);
  std::string b = exposition(Format::kText, "R2", 0, nullptr, 0);
  // The quote, backslash and line feed are escaped when the sample is written; the merge must
  // carry them through without escaping them again or splitting the line.
  std::string c = exposition(Format::kText, "a\"b\\\n", 1, "NULL", 7);
  // Within a family the samples follow the order of the inputs, and R2, which has no transactions,
  // adds nothing to the second block.
  EXPECT_EQ(mergeExpositions({a, b, c}, Format::kText),
            "# HELP kelvor_up up\n# TYPE kelvor_up gauge\n"
            "kelvor_up{region=\"R1\"} 1\nkelvor_up{region=\"R2\"} 0\n"
            "kelvor_up{region=\"a\\\"b\\\\\\n\"} 1\n"
            "# HELP kelvor_transactions_total runs\n# TYPE kelvor_transactions_total counter\n"
            "kelvor_transactions_total{region=\"R1\",transaction=\"READ\"} 5\n"
            "kelvor_transactions_total_count{region=\"R1\",transaction=\"READ\"} 2\n"
            "kelvor_transactions_total_sum{region=\"R1\",transaction=\"READ\"} 0.5\n"
            "kelvor_transactions_total{region=\"a\\\"b\\\\\\n\",transaction=\"NULL\"} 7\n"
            "kelvor_transactions_total_count{region=\"a\\\"b\\\\\\n\",transaction=\"NULL\"} 2\n"
            "kelvor_transactions_total_sum{region=\"a\\\"b\\\\\\n\",transaction=\"NULL\"} 0.5\n");
  // Without the label in force, samples are written as before.
  std::string plain;
  Family u("kelvor_up", "up", MetricType::kGauge);
  u.add({}, 1);
  u.appendTo(Format::kText, &plain);
  EXPECT_EQ(plain, "# HELP kelvor_up up\n# TYPE kelvor_up gauge\nkelvor_up 1\n");
}

TEST(FleetTest, OpenMetricsEndsOnceWithItsMetadataFirst) {
  // Both regions report READ, with 5 and 2 runs: the samples stay apart by region and are not
  // added up.
  std::string a = exposition(Format::kOpenMetrics, "R1", 1, "READ", 5);
  std::string b = exposition(Format::kOpenMetrics, "R2", 1, "READ", 2);
  std::string merged = mergeExpositions({a, b}, Format::kOpenMetrics);
  // OpenMetrics names the counter family without `_total`, though its samples keep the suffix, and
  // here TYPE comes before HELP.
  const std::string head =
      "# TYPE kelvor_up gauge\n# HELP kelvor_up up\n"
      "kelvor_up{region=\"R1\"} 1\nkelvor_up{region=\"R2\"} 1\n"
      "# TYPE kelvor_transactions counter\n";
  EXPECT_EQ(merged.substr(0, head.size()), head);
  // The searched text spans the seam between the regions: R1's last sample is followed directly by
  // R2's first, with no metadata repeated.
  EXPECT_NE(merged.find("kelvor_transactions_total_sum{region=\"R1\",transaction=\"READ\"} 0.5\n"
                        "kelvor_transactions_total{region=\"R2\",transaction=\"READ\"} 2\n"),
            std::string::npos)
      << merged;
  EXPECT_EQ(merged.substr(merged.size() - 6), "# EOF\n");
  // find gives the first match, so a marker left over from the end of the first input would fail
  // here.
  EXPECT_EQ(merged.find("# EOF"), merged.size() - 6);
  // With no inputs the result is still a complete, empty exposition.
  EXPECT_EQ(mergeExpositions({}, Format::kOpenMetrics), "# EOF\n");
}

}  // namespace
}  // namespace metrics
