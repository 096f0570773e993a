// The dashboard's files read at each request from a fixed list, and the summary of the area.
#include "metrics/dashboard.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "metrics/area_view.h"
#include "metrics/histogram.h"

namespace metrics {
namespace {

// Answers a GET path with the JSON summary, one of a fixed set of page files, a 404 or nothing. A
// summary maps the region's area afresh, takes percentiles from the given opener or else from the
// run's segment, and hands both to summarize(). A file is read from disk at the request, so a
// rebuilt page shows without a restart. dashboardFiles() finds the directory that a caller can
// pass to the constructor.
struct File {
  const char* path;  // as requested
  const char* name;  // in the directory
  const char* type;
};
// Paths are compared whole, so the page needs an entry both with and without the closing slash.
constexpr File kFiles[] = {
    {"/dashboard", "index.html", "text/html; charset=utf-8"},
    {"/dashboard/", "index.html", "text/html; charset=utf-8"},
    {"/dashboard/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
    {"/dashboard/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
    {"/dashboard/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"/dashboard/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
};

// The percentiles of the run's histogram segment, its rows copied once for one summary.
class SegmentHistograms : public HistogramSource {
 public:
  explicit SegmentHistograms(const area::HistogramSegment* segment)
      : rows_(readHistograms(segment)) {}

  // With no matching row both outputs stay as the caller set them. Overflow rows are passed over
  // even if their id matches.
  void percentiles(const uint8_t tranid[4], Percentiles* response,
                   Percentiles* queueWait) const override {
    const std::string id = trimmedId(tranid, 4);
    for (const HistogramRow& row : rows_) {
      if (row.overflow || row.tranid != id) continue;
      *response = of(row.response);
      *queueWait = of(row.wait);
      return;
    }
  }

 private:
  static Percentiles of(const Counts& c) {
    Percentiles p;
    p.present = true;
    p.count = c.total;
    // Microseconds to milliseconds; the divisor is a double to keep the fraction: 1500 gives 1.5.
    p.p50 = quantileUs(c, 0.50) / 1000.0;
    p.p95 = quantileUs(c, 0.95) / 1000.0;
    p.p99 = quantileUs(c, 0.99) / 1000.0;
    return p;
  }
  std::vector<HistogramRow> rows_;
};

}  // namespace

Dashboard::Dashboard(std::string region, std::string files, HistogramOpener histograms,
                     std::string space)
    : region_(std::move(region)),
      files_(std::move(files)),
      histograms_(std::move(histograms)),
      space_(std::move(space)) {}

std::optional<HttpResponse> Dashboard::get(const std::string& path) const {
  if (path == kSummaryPath) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double now = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
    AreaView view;
    // A stopped server is still a 200: the JSON itself carries the state.
    if (!openServerArea(&view, region_, space_))
      return HttpResponse{200, "application/json", toJson(notRunning(now))};
    std::unique_ptr<HistogramSource> histograms;
    // A given opener decides alone: if it returns null, the segment is not tried instead.
    if (histograms_)
      histograms = histograms_();
    else if (view.histograms() != nullptr)
      histograms = std::make_unique<SegmentHistograms>(view.histograms());
    Summary s = summarize(view.area(), now, histograms.get());
    return HttpResponse{200, "application/json", toJson(s)};
  }
  for (const File& f : kFiles) {
    if (path != f.path) continue;
    std::ifstream in(files_ + "/" + f.name, std::ios::binary);
    if (!in)
      return HttpResponse{404, "text/plain; charset=utf-8",
                          std::string("The dashboard's ") + f.name + " is not in " + files_ +
                              ": build the project with node and npm installed.\n"};
    return HttpResponse{
        200, f.type,
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }
  // Reached when no entry of the list matched. Other paths, such as /dashboardx, give nullopt and
  // are left to the caller.
  if (path.rfind(kDashboardFilesPrefix, 0) == 0)
    return HttpResponse{404, "text/plain; charset=utf-8", "No such file of the dashboard.\n"};
  return std::nullopt;
}

std::string dashboardFiles() {
  if (const char* dir = std::getenv("ORVO_DASHBOARD"); dir != nullptr && *dir != 0) return dir;
  char exe[4096];
  // readlink writes no closing NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "dashboard";
  std::string path(exe, static_cast<size_t>(n));
  // Two cuts at the last slash: /opt/k/bin/orvo gives /opt/k/bin, then /opt/k and so
  // /opt/k/dashboard.
  std::string bin = path.substr(0, path.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/dashboard";
}

}  // namespace metrics
