// The exporter: a Collectable over the area for prometheus-cpp's Exposer, and the OpenMetrics
// answer given from the exposer's request hook.
#include "metrics/exporter.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "metrics/collect.h"
#include "metrics/openmetrics.h"

namespace metrics {
namespace {

// The area as a prometheus-cpp Collectable: the exposer's threads may scrape at once, and one
// collection runs at a time.
class AreaCollectable : public prometheus::Collectable {
 public:
  explicit AreaCollectable(const std::string& region) : collector_(region) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return collector_.collect();
  }

 private:
  mutable std::mutex lock_;
  mutable Collector collector_;
};

// Exporters by the port they listen on, for the request hook (which gets only a connection).
std::mutex gByPortLock;
std::map<int, std::shared_ptr<AreaCollectable>> gByPort;

bool wantsOpenMetrics(const char* accept) {
  return accept != nullptr && std::strstr(accept, "application/openmetrics-text") != nullptr;
}

// Runs before the exposer's own handlers: answers GET /metrics itself when OpenMetrics is
// asked for (the exposer writes only the Prometheus text format), else leaves the request to
// the exposer.
int beginRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (info->local_uri == nullptr || std::strcmp(info->local_uri, "/metrics") != 0 ||
      std::strcmp(info->request_method, "GET") != 0 ||
      !wantsOpenMetrics(mg_get_header(conn, "Accept")))
    return 0;
  std::shared_ptr<AreaCollectable> source;
  {
    std::lock_guard<std::mutex> guard(gByPortLock);
    auto it = gByPort.find(info->server_port);
    if (it == gByPort.end()) return 0;
    source = it->second;
  }
  std::ostringstream body;
  OpenMetricsSerializer().Serialize(body, source->Collect());
  std::string text = body.str();
  mg_printf(conn,
            "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            kOpenMetricsType, text.size());
  mg_write(conn, text.data(), text.size());
  return 200;
}

volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

}  // namespace

struct Exporter::State {
  std::shared_ptr<AreaCollectable> collectable;
  CivetCallbacks callbacks;
  std::unique_ptr<prometheus::Exposer> exposer;
};

std::unique_ptr<Exporter> Exporter::start(const std::string& region, const std::string& listen,
                                          std::string* error) {
  std::unique_ptr<Exporter> e(new Exporter);
  e->state_ = std::make_unique<State>();
  State& s = *e->state_;
  s.collectable = std::make_shared<AreaCollectable>(region);
  s.callbacks.begin_request = beginRequest;
  try {
    // One scrape at a time is all Prometheus makes; a second thread answers a check meanwhile.
    s.exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", listen, "num_threads", "2"}, &s.callbacks);
  } catch (const std::exception& x) {
    *error = "cannot listen at " + listen + ": " + x.what();
    return nullptr;
  }
  std::vector<int> ports = s.exposer->GetListeningPorts();
  if (ports.empty()) {
    *error = "cannot listen at " + listen;
    return nullptr;
  }
  e->port_ = ports[0];
  {
    std::lock_guard<std::mutex> guard(gByPortLock);
    gByPort[e->port_] = s.collectable;
  }
  s.exposer->RegisterCollectable(s.collectable);
  return e;
}

Exporter::~Exporter() {
  if (state_ == nullptr) return;
  state_->exposer.reset();  // no request runs after this
  std::lock_guard<std::mutex> guard(gByPortLock);
  auto it = gByPort.find(port_);
  if (it != gByPort.end() && it->second == state_->collectable) gByPort.erase(it);
}

int serve(const std::string& region, const std::string& listen) {
  // The signals stay blocked but while waiting for them, in this thread only: the exposer's
  // threads inherit the mask.
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  std::string error;
  std::unique_ptr<Exporter> e = Exporter::start(region, listen, &error);
  if (e == nullptr) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  std::printf("orvo: metrics of %s at http://%s:%d/metrics\n", region.c_str(), host.c_str(),
              e->port());
  std::fflush(stdout);
  while (gStop == 0) sigsuspend(&old);
  return 0;
}

}  // namespace metrics
