// The HTTP server's bounds, with small limits: the headers' deadline, the bound per address
// and the eviction of the oldest connection, a request's head too large.
#include "metrics/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace metrics::http {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// All the server sends until it closes, or "(open)" when it has not closed within 5 s.
std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  return n == 0 ? got : "(open)";
}

bool sendAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/x", [](const Request& q, Response* r) {
      r->body = "x of " + std::string(q.header("host")) + "\n";
    });
    server.routePrefix("/static/", [](const Request& q, Response* r) {
      r->body = std::string(q.path.substr(8)) + "\n";
    });
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1:0"}, &error)) << error;
    port = server.ports().front();
  }
  static Limits small() {
    Limits l;
    l.maxPerAddress = 3;
    l.maxHeaderBytes = 256;
    l.headerDeadline = 300ms;
    return l;
  }
  Server server{small()};
  int port = 0;
};

TEST_F(HttpTest, HeadersNotDoneInTimeAreTimedOut) {
  int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.1\r\nHo"));
  auto t0 = std::chrono::steady_clock::now();
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A connection that sends nothing is closed without a word.
  fd = connectTo(port);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
}

TEST_F(HttpTest, ANewConnectionTakesThePlaceOfTheOldestOfItsAddress) {
  int fds[4];
  for (int& fd : fds) ASSERT_GE(fd = connectTo(port), 0);
  // The fourth of one address closed the first; the others are still served.
  EXPECT_EQ(readAll(fds[0]), "");
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(sendAll(fds[i], "GET /x HTTP/1.1\r\nHost: h" + std::to_string(i) +
                                    "\r\nConnection: close\r\n\r\n"));
    std::string got = readAll(fds[i]);
    EXPECT_NE(got.find("x of h" + std::to_string(i) + "\n"), std::string::npos) << got;
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(HttpTest, RoutesKeepAliveAndTooLargeHeads) {
  int fd = connectTo(port);
  // Two requests on one connection, one after the other's answer, then a prefix route.
  ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("x of a"), std::string::npos);
  ASSERT_TRUE(sendAll(fd, "GET /static/app.js HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got = readAll(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\napp.js\n"), std::string::npos) << got;
  ::close(fd);
  fd = connectTo(port);
  ASSERT_TRUE(
      sendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\nX: " + std::string(300, 'y') + "\r\n\r\n"));
  got = readAll(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got;
  ::close(fd);
}

TEST(HttpListenTest, AddressesAreOneAddressAndPort) {
  std::string error;
  Server s;
  EXPECT_FALSE(s.start({"127.0.0.1:0", "localhost:0"}, &error));
  EXPECT_NE(error.find("--listen localhost:0: give ADDRESS:PORT"), std::string::npos) << error;
  sockaddr_storage a;
  socklen_t n;
  for (auto [listen, loopback] : {std::pair{"127.0.0.1:1", true}, std::pair{"127.9.9.9:1", true},
                                  std::pair{"[::1]:1", true}, std::pair{"0.0.0.0:1", false},
                                  std::pair{"[::]:1", false}, std::pair{"10.0.0.1:1", false}}) {
    ASSERT_TRUE(parseListen(listen, &a, &n)) << listen;
    EXPECT_EQ(isLoopback(a), loopback) << listen;
  }
}

}  // namespace
}  // namespace metrics::http
