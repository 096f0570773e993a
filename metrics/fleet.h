// The exposition of several regions in one: each family's samples of every region together
// under one set of metadata lines, as both text formats require.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

// The expositions (each as Collector::scrape writes it in `format`, its samples labelled with
// their region through a ConstantLabel) merged: families in the order they first appear, each
// with the metadata of its first appearance and then its samples part by part; one "# EOF"
// at the end in OpenMetrics. Cannot fail.
std::string mergeExpositions(const std::vector<std::string_view>& parts, Format format);

}  // namespace metrics
