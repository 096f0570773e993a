// The HTTP server's loop: accepting with eviction, reading a request's headers against their
// deadline, parsing them strictly, routing, and writing answers without waiting on a client.
#include "metrics/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

namespace metrics::http {
namespace {

using Clock = std::chrono::steady_clock;

// The order of the first connection; the event ids below it are the wake's and listeners'.
constexpr uint64_t kFirstConnection = 1u << 20;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a comma-separated header value names the token.
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// The outcome of parsing one request's head.
struct Parsed {
  int status = 0;  // 0: a well-formed request; else the error to answer with
  Request request;
  bool keepAlive = false;
};

// Parses the head (request line and headers, CRLF-terminated lines, the blank line excluded).
Parsed parseHead(std::string_view head) {
  Parsed p;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    p.status = 400;
    return p;
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  bool visible = !target.empty() && std::all_of(target.begin(), target.end(),
                                                [](char c) { return c > 0x20 && c < 0x7F; });
  if (!isToken(method) || !visible || target[0] != '/') {
    p.status = 400;
    return p;
  }
  bool http11 = version == "HTTP/1.1";
  if (!http11 && version != "HTTP/1.0") {
    p.status = version.size() == 8 && version.substr(0, 5) == "HTTP/" ? 505 : 400;
    return p;
  }
  Request& r = p.request;
  r.method = method;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  int hosts = 0;
  bool body = false, close = !http11;
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    // No folded lines, no blank before the colon, a token for a name.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
        r.headers.size() >= 100) {
      p.status = 400;
      return p;
    }
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || static_cast<unsigned char>(c) >= 0x20; }) ||
        value.find('\x7F') != std::string_view::npos) {
      p.status = 400;
      return p;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(name, value);
    if (equalsNoCase(name, "Host")) ++hosts;
    if (equalsNoCase(name, "Transfer-Encoding") ||
        (equalsNoCase(name, "Content-Length") && value != "0"))
      body = true;
    if (equalsNoCase(name, "Connection") && listHas(value, "close")) close = true;
  }
  if (hosts > 1 || (http11 && hosts == 0)) {
    p.status = 400;
    return p;
  }
  // A request with a body is answered and its connection closed: the body is never read.
  p.keepAlive = !close && !body;
  return p;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (equalsNoCase(n, name)) return v;
  return {};
}

std::string Request::queryValue(std::string_view key) const {
  std::string_view query = this->query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key || eq == std::string_view::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < pair.size(); ++i) {
      char c = pair[i];
      if (c == '+') {
        value += ' ';
      } else if (c == '%' && i + 2 < pair.size() &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
        value += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += c;
      }
    }
    return value;
  }
  return "";
}

bool parseListen(const std::string& listen, sockaddr_storage* address, socklen_t* length) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return false;
  auto portNumber = htons(static_cast<uint16_t>(std::stoi(port)));
  *address = sockaddr_storage{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = portNumber;
    *length = sizeof *a6;
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) == 1;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(address);
  a4->sin_family = AF_INET;
  a4->sin_port = portNumber;
  *length = sizeof *a4;
  return inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// One client connection. Reading: `in` gathers the next request's head; writing: `out` from
// `sent` on is still to go.
struct Connection {
  int fd = -1;
  std::string peer;    // the client's address bytes
  uint64_t order = 0;  // accepted as the order-th connection
  bool writing = false, closeAfter = false;
  bool ended = false;  // the client has sent all it will
  std::string in, out;
  size_t sent = 0;
  Clock::time_point deadline;
};

struct Server::Loop {
  Loop(Server* s) : server(s) {}
  ~Loop() {
    if (thread.joinable()) {
      uint64_t one = 1;
      if (write(wake, &one, sizeof one) < 0) {
      }
      thread.join();
    }
    for (Connection& c : connections) ::close(c.fd);
    for (int fd : listeners) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (epoll >= 0) ::close(epoll);
  }

  void run();
  void accept(int listener);
  // Takes the listeners out of the epoll set until kAcceptPause has passed, and puts them back.
  void pauseAccepting();
  void resumeAccepting();
  void readFrom(Connection& c);
  // Answers every whole request in c.in, one at a time, as long as the answers are taken.
  void answer(Connection& c);
  void respond(Connection& c, const Response& r, bool head, bool keepAlive);
  void flush(Connection& c);
  void drop(std::list<Connection>::iterator c);
  void evictFor(const std::string& peer);
  size_t pending() const;

  Server* server;
  int epoll = -1, wake = -1;
  std::vector<int> listeners;
  std::list<Connection> connections;
  uint64_t accepted = 0;
  bool acceptPaused = false;
  Clock::time_point acceptResumes;
  std::thread thread;
};

Server::Server(Limits limits) : limits_(limits) {}
Server::~Server() = default;

void Server::route(std::string path, Handler get) { routes_.emplace_back(std::move(path), get); }
void Server::routePrefix(std::string prefix, Handler get) {
  prefixes_.emplace_back(std::move(prefix), get);
}

bool Server::start(const std::vector<std::string>& listen, std::string* error) {
  auto loop = std::make_unique<Loop>(this);
  loop->epoll = epoll_create1(EPOLL_CLOEXEC);
  loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->epoll < 0 || loop->wake < 0) {
    *error = std::string("cannot serve: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the wake
  epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &ev);
  for (const std::string& l : listen) {
    sockaddr_storage address;
    socklen_t length;
    if (!parseListen(l, &address, &length)) {
      *error = "--listen " + l + ": give ADDRESS:PORT, as 127.0.0.1:9731 or [::1]:9731";
      return false;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd >= 0) {
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      *error = "cannot listen at " + l + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    loop->listeners.push_back(fd);
    ports_.push_back(ntohs(address.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                               : reinterpret_cast<sockaddr_in&>(address).sin_port));
  }
  // Events name what they are for: 0 the wake, 1 + i listener i, a connection its order
  // (never reused, so that an event of a connection already gone finds no other).
  loop->resumeAccepting();
  loop->accepted = kFirstConnection;
  loop_ = std::move(loop);
  loop_->thread = std::thread([l = loop_.get()] { l->run(); });
  return true;
}

void Server::Loop::run() {
  epoll_event events[64];
  for (;;) {
    // Wake at the nearest deadline.
    Clock::time_point now = Clock::now(), next = now + std::chrono::seconds(60);
    for (Connection& c : connections) next = std::min(next, c.deadline);
    if (acceptPaused) next = std::min(next, acceptResumes);
    int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
    int n = epoll_wait(epoll, events, 64, std::max(wait, 0));
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) return;  // the wake: stop
      if (id < kFirstConnection) {
        if (id - 1 < listeners.size()) accept(listeners[id - 1]);
        continue;
      }
      auto c = std::find_if(connections.begin(), connections.end(),
                            [&](const Connection& x) { return x.order == id; });
      if (c == connections.end()) continue;  // dropped by an earlier event of this batch
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        drop(c);
        continue;
      }
      if (c->writing) {
        flush(*c);
        if (c->fd >= 0 && !c->writing) answer(*c);  // a request sent behind the last one
      } else {
        readFrom(*c);
      }
      if (c->fd < 0) drop(c);
    }
    now = Clock::now();
    if (acceptPaused && now >= acceptResumes) resumeAccepting();
    for (auto c = connections.begin(); c != connections.end();) {
      auto here = c++;
      if (here->deadline > now) continue;
      // Headers begun and not finished in time are told so; anything else is just closed.
      if (!here->writing && !here->in.empty()) {
        const char text[] =
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (send(here->fd, text, sizeof text - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        }
      }
      drop(here);
    }
  }
}

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void Server::Loop::pauseAccepting() {
  if (acceptPaused) return;
  for (int fd : listeners) epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  acceptPaused = true;
  acceptResumes = Clock::now() + kAcceptPause;
}

void Server::Loop::resumeAccepting() {
  for (size_t i = 0; i < listeners.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 1 + i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listeners[i], &ev);
  }
  acceptPaused = false;
}

void Server::Loop::accept(int listener) {
  for (;;) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors (or of memory for one), the waiting connections stay in the listen
      // queue: the listeners are left alone for a while instead of being tried again at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        pauseAccepting();
      return;  // EAGAIN: none left
    }
    Connection c;
    c.fd = fd;
    if (peer.ss_family == AF_INET6)
      c.peer.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr),
                    16);
    else
      c.peer.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr),
                    4);
    evictFor(c.peer);
    c.order = ++accepted;
    c.deadline = Clock::now() + server->limits_.headerDeadline;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connections.push_back(std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = connections.back().order;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }
}

// Makes room for one more connection of `peer`: past the bound of its address, the oldest of
// that address goes; past the bound of all, the oldest of the address that has the most. A
// connection being answered goes only when no other of that address is left.
void Server::Loop::evictFor(const std::string& peer) {
  auto oldestOf = [&](const std::string& address) {
    auto best = connections.end();
    for (auto c = connections.begin(); c != connections.end(); ++c) {
      if (c->peer != address) continue;
      if (best == connections.end() || (best->writing && !c->writing) ||
          (best->writing == c->writing && c->order < best->order))
        best = c;
    }
    return best;
  };
  size_t mine = std::count_if(connections.begin(), connections.end(),
                              [&](const Connection& c) { return c.peer == peer; });
  if (mine >= server->limits_.maxPerAddress) {
    drop(oldestOf(peer));
    return;
  }
  if (connections.size() < server->limits_.maxConnections) return;
  std::string busiest;
  size_t most = 0;
  for (const Connection& c : connections) {
    size_t n = std::count_if(connections.begin(), connections.end(),
                             [&](const Connection& x) { return x.peer == c.peer; });
    if (n > most) most = n, busiest = c.peer;
  }
  drop(oldestOf(busiest));
}

void Server::Loop::drop(std::list<Connection>::iterator c) {
  if (c == connections.end()) return;
  if (c->fd >= 0) ::close(c->fd);  // also takes it out of the epoll set
  connections.erase(c);
}

size_t Server::Loop::pending() const {
  size_t n = 0;
  for (const Connection& c : connections) n += c.out.size() - c.sent;
  return n;
}

void Server::Loop::readFrom(Connection& c) {
  const Limits& limits = server->limits_;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {  // the connection failed
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    if (n == 0) {  // the client sent all it will: what it sent is still answered
      c.ended = true;
      break;
    }
    if (c.in.empty()) c.deadline = Clock::now() + limits.headerDeadline;
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.size() > limits.maxHeaderBytes + 4) break;
  }
  answer(c);
  if (c.fd >= 0 && c.ended && !c.writing) {
    ::close(c.fd);
    c.fd = -1;
  }
}

void Server::Loop::answer(Connection& c) {
  const Limits& limits = server->limits_;
  while (c.fd >= 0 && !c.writing && !c.in.empty()) {
    size_t end = c.in.find("\r\n\r\n");
    // A line feed without its carriage return, or a NUL, can never make a valid head.
    size_t scan = std::min(end == std::string::npos ? c.in.size() : end + 4, c.in.size());
    bool bad = false;
    for (size_t i = 0; i < scan && !bad; ++i)
      bad = c.in[i] == '\0' || (c.in[i] == '\n' && (i == 0 || c.in[i - 1] != '\r'));
    if (bad) {
      respond(c, Response{400, "text/plain; charset=utf-8", "Bad Request\n", {}}, false, false);
      return;
    }
    if (end == std::string::npos || end + 4 > limits.maxHeaderBytes) {
      if (c.in.size() > limits.maxHeaderBytes)
        respond(c, Response{431, "text/plain; charset=utf-8", "Request header too large\n", {}},
                false, false);
      return;  // more to come
    }
    Parsed p = parseHead(std::string_view(c.in).substr(0, end));
    Response r;
    bool head = false;
    if (p.status != 0) {
      r.status = p.status;
      r.body = std::string(reasonOf(p.status)) + "\n";
      p.keepAlive = false;
    } else {
      const Request& q = p.request;
      const Handler* handler = nullptr;
      for (auto& [path, h] : server->routes_)
        if (q.path == path) handler = &h;
      for (auto& [prefix, h] : server->prefixes_)
        if (handler == nullptr && q.path.substr(0, prefix.size()) == prefix) handler = &h;
      head = q.method == "HEAD";
      if (handler == nullptr) {
        r.status = 404;
        r.body = "Not Found\n";
      } else if (q.method != "GET" && !head) {
        r.status = 405;
        r.body = "Method Not Allowed\n";
        r.headers.emplace_back("Allow", "GET, HEAD");
      } else {
        (*handler)(q, &r);
      }
    }
    c.in.erase(0, end + 4);
    respond(c, r, head, p.keepAlive);
  }
}

void Server::Loop::respond(Connection& c, const Response& r, bool head, bool keepAlive) {
  std::string& out = c.out;
  out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
  out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  c.sent = 0;
  c.writing = true;
  c.closeAfter = !keepAlive || c.ended;
  c.deadline = Clock::now() + server->limits_.writeDeadline;
  // Answers not yet taken are bounded in all: the oldest other ones go first.
  while (pending() > server->limits_.maxPendingBytes) {
    auto oldest = connections.end();
    for (auto x = connections.begin(); x != connections.end(); ++x)
      if (&*x != &c && x->writing && (oldest == connections.end() || x->order < oldest->order))
        oldest = x;
    if (oldest == connections.end()) break;
    drop(oldest);
  }
  flush(c);
}

void Server::Loop::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = c.order;
      epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
      return;
    }
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  std::string().swap(c.out);
  c.sent = 0;
  c.writing = false;
  if (c.closeAfter) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c.order;
  epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
  c.deadline =
      Clock::now() + (c.in.empty() ? server->limits_.idleTimeout : server->limits_.headerDeadline);
}

}  // namespace metrics::http
