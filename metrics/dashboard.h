// What the exporter serves besides /metrics: the dashboard's page and files, and the JSON
// summary it polls. Independent of the HTTP server: a request's path in, a response out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/summary.h"

namespace metrics {

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

inline constexpr char kDashboardPath[] = "/dashboard";
inline constexpr char kDashboardFilesPrefix[] = "/dashboard/";
inline constexpr char kSummaryPath[] = "/api/v1/summary";

// The paths served, the query string already cut off:
//   /dashboard, /dashboard/           the page
//   /dashboard/NAME                   one of the page's files (a fixed list; nothing else of
//                                     the directory is reachable)
//   /api/v1/summary                   the summary of the region's area (summary.h) as JSON
class Dashboard {
 public:
  // Opens the histograms of the region's current run for one summary (maps them afresh, as
  // AreaView maps the area), or returns null when there are none. Called from several threads.
  using HistogramOpener = std::function<std::unique_ptr<HistogramSource>()>;

  // `files`: the directory of the page's files (dashboardFiles()). The area is looked for in
  // the namespace the region's running server names, else in `space` (empty: the current
  // one). The percentiles come from `histograms` when given, else from the run's histogram
  // segment when it has one.
  Dashboard(std::string region, std::string files, HistogramOpener histograms = nullptr,
            std::string space = "");

  // The response to GET `path`; nullopt when the path is not one of the dashboard's. A file
  // missing from the directory is a 404 that says how to build it. Safe to call from several
  // threads at once: each summary maps the area afresh.
  std::optional<HttpResponse> get(const std::string& path) const;

 private:
  std::string region_;
  std::string files_;
  HistogramOpener histograms_;
  std::string space_;
};

// The directory of the page's files: $ORVO_DASHBOARD when set, else the build's "dashboard"
// beside the directory of the running program (BUILD/bin/orvo -> BUILD/dashboard).
std::string dashboardFiles();

}  // namespace metrics
