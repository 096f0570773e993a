// The HTTP endpoint of a region's metrics, on civetweb (the HTTP server of prometheus-cpp's
// pull exposer): GET /metrics in the Prometheus text format, or in OpenMetrics when the
// Accept header asks for it.
#pragma once

#include <memory>
#include <string>

namespace metrics {

// Where orvo metrics listens unless told otherwise: the loopback only.
inline constexpr char kDefaultListen[] = "127.0.0.1:9731";

// Whether `listen` is one address and port: "A.B.C.D:PORT" or "[IPv6]:PORT", PORT 0 to 65535.
// Anything else is refused before it reaches the HTTP server, which would read a bare port
// as every interface, and commas or suffixes as more listeners or TLS.
bool validListen(const std::string& listen);

class Exporter {
 public:
  // Serves the metrics of the region directory at `listen` ("ADDRESS:PORT", "[ADDRESS]:PORT"
  // for IPv6; port 0 takes a free one) from threads of its own until destroyed. Null with
  // *error set when the address is not valid (validListen) or cannot be used. The region's area is
  // read at each scrape (Collector), so the exporter may start before the server and outlive it.
  static std::unique_ptr<Exporter> start(const std::string& region, const std::string& listen,
                                         std::string* error);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The port it listens on.
  int port() const { return port_; }

  struct State;

 private:
  Exporter() = default;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

// orvo metrics: serves until SIGINT or SIGTERM; prints the address it listens on. Returns 0,
// or 1 when it cannot listen.
int serve(const std::string& region, const std::string& listen);

}  // namespace metrics
