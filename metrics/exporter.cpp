// The exporter: a civetweb handler of /metrics that scrapes the area at each request.
#include "metrics/exporter.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "metrics/collect.h"
#include "metrics/dashboard.h"

namespace metrics {
namespace {

// One scrape at a time: the collector keeps the counters' last values.
class MetricsHandler : public CivetHandler {
 public:
  explicit MetricsHandler(const std::string& region) : collector_(region) {}

  bool handleGet(CivetServer*, mg_connection* conn) override {
    Format format = formatFor(mg_get_header(conn, "Accept"));
    std::string body;
    {
      std::lock_guard<std::mutex> guard(lock_);
      body = collector_.scrape(format);
    }
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\n\r\n",
              format == Format::kOpenMetrics ? kOpenMetricsType : kTextType, body.size());
    mg_write(conn, body.data(), body.size());
    return true;
  }

 private:
  std::mutex lock_;
  Collector collector_;
};

// The dashboard's paths (metrics/dashboard.h), answered by Dashboard::get.
class DashboardHandler : public CivetHandler {
 public:
  explicit DashboardHandler(const std::string& region) : dashboard_(region, dashboardFiles()) {}

  bool handleGet(CivetServer*, mg_connection* conn) override {
    const char* path = mg_get_request_info(conn)->local_uri;
    std::optional<HttpResponse> r = dashboard_.get(path != nullptr ? path : "");
    if (!r) return false;  // civetweb answers 404
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n",
              r->status, r->status == 200 ? "OK" : "Not Found", r->contentType.c_str(),
              r->body.size());
    mg_write(conn, r->body.data(), r->body.size());
    return true;
  }

 private:
  Dashboard dashboard_;
};

volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

}  // namespace

bool validListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string address = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return false;
  unsigned char bytes[16];
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    return inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), bytes) == 1;
  return inet_pton(AF_INET, address.c_str(), bytes) == 1;
}

struct Exporter::State {
  explicit State(const std::string& region) : handler(region), dashboard(region) {}
  MetricsHandler handler;
  DashboardHandler dashboard;
  std::unique_ptr<CivetServer> server;
};

std::unique_ptr<Exporter> Exporter::start(const std::string& region, const std::string& listen,
                                          std::string* error) {
  if (!validListen(listen)) {
    *error = "--listen " + listen + ": give ADDRESS:PORT, as 127.0.0.1:9731 or [::1]:9731";
    return nullptr;
  }
  std::unique_ptr<Exporter> e(new Exporter);
  e->state_ = std::make_unique<State>(region);
  State& s = *e->state_;
  try {
    // Prometheus scrapes one request at a time; a second thread answers a check meanwhile. A
    // client that stalls is dropped after 10 s.
    s.server = std::make_unique<CivetServer>(std::vector<std::string>{
        "listening_ports", listen, "num_threads", "2", "request_timeout_ms", "10000"});
  } catch (const std::exception& x) {
    *error = "cannot listen at " + listen + ": " + x.what();
    return nullptr;
  }
  std::vector<int> ports = s.server->getListeningPorts();
  if (ports.empty()) {
    *error = "cannot listen at " + listen;
    return nullptr;
  }
  e->port_ = ports[0];
  s.server->addHandler("/metrics", s.handler);
  for (const char* path : {"/dashboard", "/api/v1/summary"})
    s.server->addHandler(path, s.dashboard);
  return e;
}

Exporter::~Exporter() {
  if (state_ != nullptr) state_->server.reset();  // waits for the requests under way
}

int serve(const std::string& region, const std::string& listen) {
  // SIGINT and SIGTERM stay blocked but while this thread waits for them: the server's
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
  std::printf("orvo: dashboard at http://%s:%d/dashboard\n", host.c_str(), e->port());
  std::fflush(stdout);
  while (gStop == 0) sigsuspend(&old);
  return 0;
}

}  // namespace metrics
