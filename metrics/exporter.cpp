// The exporter: the routes of its HTTP server, each region's collector, and orvo metrics's
// serving until it is told to stop.
#include "metrics/exporter.h"

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "metrics/collect.h"
#include "metrics/dashboard.h"
#include "metrics/fleet.h"

namespace metrics {
namespace {

// Every byte but letters, digits and -._~ as %XX, for a query value.
std::string percentEncoded(const std::string& text) {
  std::string out;
  // The unsigned char matters: isalnum is undefined for a negative value, and a sign-extended byte
  // would print more than two digits. Byte 0xE9 gives %E9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating null. A space, 0x20, becomes
      // %20.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The handler does nothing but set this flag, which is all a signal handler may portably do with
// shared data; serve() polls it between waits.
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

// Fits element text and double-quoted attributes, the two places landing() puts it. A single quote
// passes unchanged, so the result must not go into a single-quoted attribute.
std::string htmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Every region's collector; the server's one thread calls them, one scrape at a time. What
// each last told of its kelvor_up is kept for serve()'s messages.
struct Exporter::State {
  struct Served {
    RegionSource source;
    Collector collector;
    // Empty at first, which equals neither "up" nor a problem, so the first scrape with report set
    // tells the region's state whichever it is.
    std::string told;  // the last problem reported; "up" once it read the area
    Dashboard dashboard;
  };
  std::vector<std::unique_ptr<Served>> regions;
  // Must stay declared after regions: members are destroyed in reverse order, so the server goes
  // while the collectors its handlers use still exist.
  http::Server server;
  bool report = false;  // tell kelvor_up's changes on standard error

  void metrics(const http::Request& q, http::Response* r);
  void landing(const http::Request& q, http::Response* r);
  // The dashboard's page, files and summary (metrics/dashboard.h) of the region named by the
  // query's region=NAME, else of the first region.
  void dashboard(const http::Request& q, http::Response* r);
};

void Exporter::State::metrics(const http::Request& q, http::Response* r) {
  std::string accept(q.header("Accept"));
  Format format = formatFor(accept.c_str());
  std::vector<std::string> texts;
  texts.reserve(regions.size());
  for (auto& s : regions) {
    {
      // Lives for just this one scrape; the block ends it before the next region's label is made.
      ConstantLabel region("region", s->source.name);
      texts.push_back(s->collector.scrape(format));
    }
    const std::string& problem = s->collector.problem();
    std::string now = problem.empty() ? "up" : problem;
    // A line is written on a change only. If told is "up" and the server goes away, one kelvor_up
    // 0 line appears and later scrapes with the same problem are silent; a different problem is
    // told again.
    if (report && now != s->told) {
      if (problem.empty())
        std::fprintf(stderr, "orvo: metrics: region %s (%s): kelvor_up 1\n", s->source.name.c_str(),
                     s->source.dir.c_str());
      else
        std::fprintf(stderr, "orvo: metrics: region %s (%s): kelvor_up 0: %s\n",
                     s->source.name.c_str(), s->source.dir.c_str(), problem.c_str());
    }
    s->told = now;
  }
  // A single region's text goes out as scraped, without the cost of a merge.
  if (texts.size() == 1) {
    r->body = std::move(texts.front());
  } else {
    // These are views into texts, which must stay alive and unchanged until the merge returns.
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    r->body = mergeExpositions(parts, format);
  }
  r->contentType = format == Format::kOpenMetrics ? kOpenMetricsType : kTextType;
  r->headers.emplace_back("Cache-Control", "no-store");
}

void Exporter::State::landing(const http::Request&, http::Response* r) {
  r->contentType = "text/html; charset=utf-8";
  std::string& b = r->body;
  b = "<!DOCTYPE html>\n<html><head><title>Kelvor exporter</title></head><body>\n"
      "<h1>Kelvor exporter</h1>\n<p>The statistics areas of ORVO regions, for Prometheus: "
      "<a href=\"/metrics\">/metrics</a></p>\n<ul>\n";
  // In the link the name is percent-encoded first, then escaped for HTML: a region A&B shows as
  // A&amp;B but links to region=A%26B.
  for (auto& s : regions)
    b += "<li>" + htmlEscaped(s->source.name) + ": " + htmlEscaped(s->source.dir) +
         " (<a href=\"/dashboard?region=" + htmlEscaped(percentEncoded(s->source.name)) +
         "\">dashboard</a>)</li>\n";
  b += "</ul>\n</body></html>\n";
}

void Exporter::State::dashboard(const http::Request& q, http::Response* r) {
  std::string name = q.queryValue("region");
  // front() relies on start() having refused an empty list of regions.
  const Served* served = regions.front().get();
  if (!name.empty()) {
    // Cleared so that an unknown name ends in a 404 and not in the first region's figures. At most
    // one region matches, as start() refuses equal names.
    served = nullptr;
    for (auto& s : regions)
      if (s->source.name == name) served = s.get();
  }
  // A region not found and a path its dashboard does not know both end up as an empty optional,
  // and share the 404 below.
  std::optional<HttpResponse> got =
      served != nullptr ? served->dashboard.get(std::string(q.path)) : std::nullopt;
  if (!got) {
    r->status = 404;
    r->body = served == nullptr ? "No region " + name + " is served here.\n" : "Not found.\n";
    return;
  }
  r->status = got->status;
  r->contentType = got->contentType;
  r->body = std::move(got->body);
  r->headers.emplace_back("Cache-Control", "no-store");
  r->headers.emplace_back("X-Content-Type-Options", "nosniff");
}

std::unique_ptr<Exporter> Exporter::start(const std::vector<RegionSource>& regions,
                                          const std::vector<std::string>& listen,
                                          std::string* error) {
  // When both lists are empty, the message is about the regions.
  if (regions.empty() || listen.empty()) {
    *error = regions.empty() ? "no region to serve" : "no address to listen at";
    return nullptr;
  }
  std::unique_ptr<Exporter> e(new Exporter);
  e->state_ = std::make_unique<State>();
  State& s = *e->state_;
  for (const RegionSource& r : regions) {
    // Each region is compared with those already added. Two of one name would give series with the
    // same labels, and region=NAME could not tell them apart.
    for (auto& other : s.regions) {
      if (other->source.name == r.name) {
        *error = "regions " + other->source.dir + " and " + r.dir + " are both named " + r.name +
                 ": name them (NAME=DIR)";
        return nullptr;
      }
    }
    // The values follow the order of Served's members, so a member added there needs its place
    // here.
    s.regions.push_back(std::unique_ptr<State::Served>(new State::Served{
        r, Collector(r.dir, r.space), "", Dashboard(r.dir, dashboardFiles(), nullptr, r.space)}));
  }
  // The endpoints, one line each.
  s.server.route("/", [&s](const http::Request& q, http::Response* r) { s.landing(q, r); });
  s.server.route("/metrics", [&s](const http::Request& q, http::Response* r) { s.metrics(q, r); });
  // One handler for three routes; Dashboard::get tells them apart by the request's path. The
  // captured State is on the heap, so the reference holds after e is returned.
  auto dashboard = [&s](const http::Request& q, http::Response* r) { s.dashboard(q, r); };
  s.server.route(kDashboardPath, dashboard);
  s.server.routePrefix(kDashboardFilesPrefix, dashboard);
  s.server.route(kSummaryPath, dashboard);
  // Comes after the routes and regions are complete, because the server's thread may use them from
  // here on.
  if (!s.server.start(listen, error)) return nullptr;
  return e;
}

Exporter::~Exporter() = default;  // the server's thread ends before the collectors go

const std::vector<int>& Exporter::ports() const { return state_->server.ports(); }

int serve(const std::vector<RegionSource>& regions, const std::vector<std::string>& listen) {
  // SIGINT and SIGTERM stay blocked but while this thread waits for them: the server's
  // thread inherits the mask.
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Keeps the earlier mask in old for sigsuspend, which swaps it in and waits in one step. A
  // signal arriving between the test of gStop and the wait stays pending and is not lost.
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  std::string error;
  std::unique_ptr<Exporter> e = Exporter::start(regions, listen, &error);
  if (e == nullptr) {
    std::fprintf(stderr, "orvo: %s\n", error.c_str());
    return 1;
  }
  e->state_->report = true;
  std::string names;
  for (const RegionSource& r : regions) names += (names.empty() ? "" : ", ") + r.name;
  for (size_t i = 0; i < listen.size(); ++i) {
    // Cuts at the last colon, so "[::1]:9731" gives "[::1]", with the brackets a URL needs.
    std::string host = listen[i].substr(0, listen[i].rfind(':'));
    // The port comes from the server and not from listen, where it may be 0. ports() runs parallel
    // to listen.
    std::printf("orvo: metrics of %s at http://%s:%d/metrics\n", names.c_str(), host.c_str(),
                e->ports()[i]);
    std::printf("orvo: dashboard at http://%s:%d/dashboard\n", host.c_str(), e->ports()[i]);
    sockaddr_storage address;
    socklen_t length;
    if (http::parseListen(listen[i], &address, &length) && !http::isLoopback(address))
      std::fprintf(stderr,
                   "orvo: warning: %s is not a loopback address: the statistics are served "
                   "there without encryption or authentication to anyone who can reach it (put a "
                   "TLS and authenticating reverse proxy in front, see the README)\n",
                   host.c_str());
  }
  // Standard output to a file or pipe is buffered in full, and nothing more is printed, so without
  // this a reader would not see the port while the exporter runs.
  std::fflush(stdout);
  while (gStop == 0) sigsuspend(&old);
  return 0;
}

}  // namespace metrics
