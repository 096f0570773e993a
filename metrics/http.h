// A small HTTP/1.1 server for GET and HEAD of a few paths: one thread, an epoll loop over
// non-blocking sockets, strict request parsing, and bounds on what any client can hold.
//
// Debian's civetweb is built without IPv6 and answers from a fixed pool of threads that idle
// connections can take; this loop never waits on a client. A request's headers must arrive
// whole within a short deadline; connections are bounded in all and per client address, and a
// new connection always gets in, in the place of the oldest one of its own address (or, at the
// total bound, of the busiest address) that is not being answered.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics::http {

// A request as parsed; the views are valid during the handler's call only.
struct Request {
  std::string_view method;  // "GET" or "HEAD" when a handler sees it
  std::string_view path;    // the target up to any '?', byte for byte as sent
  std::string_view query;   // after the '?', or empty
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // The value of the first header of that name (any case), or empty.
  std::string_view header(std::string_view name) const;
  // The value of `key` in the query ("a=1&region=R"), %XX and '+' decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines
};

// Answers a GET of its path; a HEAD gets the same answer without the body. Runs on the
// server's thread, one request at a time, and must not block.
using Handler = std::function<void(const Request&, Response*)>;

struct Limits {
  size_t maxConnections = 128;
  size_t maxPerAddress = 16;
  size_t maxHeaderBytes = 8192;                    // the request line and headers
  size_t maxPendingBytes = 64 << 20;               // responses written but not yet taken, in all
  std::chrono::milliseconds headerDeadline{5000};  // from the request's first byte
  std::chrono::milliseconds idleTimeout{120000};   // between requests of a connection
  std::chrono::milliseconds writeDeadline{10000};  // for a response to be taken
};

// "A.B.C.D:PORT" or "[IPv6]:PORT", PORT 0 to 65535, as a socket address. False for anything
// else (a bare port, a name, a suffix).
bool parseListen(const std::string& listen, sockaddr_storage* address, socklen_t* length);

// Whether the address is a loopback one (127.0.0.0/8 or ::1).
bool isLoopback(const sockaddr_storage& address);

class Server {
 public:
  explicit Server(Limits limits = Limits{});
  ~Server();  // stops the loop and closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of GET and HEAD of exactly `path`; other methods on it are 405 with Allow.
  // Set before start.
  void route(std::string path, Handler get);
  // The handler of every path that begins with `prefix` and has no exact route (static files
  // under a directory, say). Set before start.
  void routePrefix(std::string prefix, Handler get);

  // Listens at every address of `listen` (parseListen; port 0 takes a free one) and serves
  // from a thread of its own. False with *error set when an address is not valid or cannot be
  // listened at; then nothing listens.
  bool start(const std::vector<std::string>& listen, std::string* error);

  // The ports listened at, in the order of `listen`.
  const std::vector<int>& ports() const { return ports_; }

  struct Loop;

 private:
  Limits limits_;
  std::vector<std::pair<std::string, Handler>> routes_, prefixes_;
  std::vector<int> ports_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace metrics::http
