// The HTTP endpoint of the metrics of one or more regions of a host (metrics/http.h): GET and
// HEAD of /metrics in the Prometheus text format, or in OpenMetrics when the Accept header asks
// for it, every series labelled with its region; a landing page at /.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/http.h"

namespace metrics {

// Where orvo metrics listens unless told otherwise: the loopback only.
inline constexpr char kDefaultListen[] = "127.0.0.1:9731";

// One region served: its `region` label value, its directory, and the namespace to look in
// when its running server names none (empty: the current one).
struct RegionSource {
  std::string name;
  std::string dir;
  std::string space;
};

class Exporter {
 public:
  // Serves the metrics of the regions at every address of `listen` ("ADDRESS:PORT",
  // "[ADDRESS]:PORT" for IPv6; port 0 takes a free one) from a thread of its own until
  // destroyed. Null with *error set when there is no region, two have one name, or an address
  // is not valid or cannot be listened at. Each region's area is read at each scrape
  // (Collector), so the exporter may start before the servers and outlive them.
  static std::unique_ptr<Exporter> start(const std::vector<RegionSource>& regions,
                                         const std::vector<std::string>& listen,
                                         std::string* error);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The port of the first address, and of each.
  int port() const { return ports().front(); }
  const std::vector<int>& ports() const;

  struct State;

 private:
  friend int serve(const std::vector<RegionSource>&, const std::vector<std::string>&);
  Exporter() = default;
  std::unique_ptr<State> state_;
};

// orvo metrics: serves until SIGINT or SIGTERM; prints the addresses it listens on, warns of
// one that is not a loopback address, and tells on standard error when a region's kelvor_up
// changes and why it is 0. Returns 0, or 1 when it cannot listen.
int serve(const std::vector<RegionSource>& regions, const std::vector<std::string>& listen);

}  // namespace metrics
