// The exposition of several regions in one: every sample labelled with its region, and each
// family's samples of every region together under one set of metadata lines, as both text
// formats require.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

struct RegionExposition {
  std::string_view region;  // the label value, any UTF-8 (escaped when written)
  std::string_view text;    // an exposition in the format being merged (Collector::scrape)
};

// The expositions merged: families in the order they first appear, each with the metadata of
// its first appearance, then its samples region by region, each with `region="..."` as its
// first label; one "# EOF" at the end in OpenMetrics. Cannot fail.
std::string mergeRegions(const std::vector<RegionExposition>& parts, Format format);

}  // namespace metrics
