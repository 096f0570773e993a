// The HTTP server's bounds, with small limits: the headers' deadline, the bound per address
// and the eviction of the oldest connection, a request's head too large.
#include "metrics/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Out of descriptors, the server waits for some to close instead of trying again at once: it
// uses next to no processor time meanwhile, and answers again once descriptors are free.
TEST(HttpDescriptorsTest, OutOfDescriptorsTheServerWaitsAndRecovers) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  if (child == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    Server server;
    server.route("/x", [](const Request&, Response* r) { r->body = "x\n"; });
    std::string error;
    if (!server.start({"127.0.0.1:0"}, &error)) _exit(10);
    // Room for two connections and no more.
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    rlimit few{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(11);
    // Every free descriptor below it taken, then two given back.
    std::vector<int> fill;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
    for (int i = 0; i < 2 && !fill.empty(); ++i) {
      ::close(fill.back());
      fill.pop_back();
    }
    int port = server.ports().front();
    if (write(toParent[1], &port, sizeof port) != sizeof port) _exit(12);
    // The parent's connections are waiting now: a second of this process's time.
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(13);
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    getrusage(RUSAGE_SELF, &after);
    long us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
               before.ru_stime.tv_sec) *
                  1000000L +
              after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
              before.ru_stime.tv_usec;
    if (write(toParent[1], &us, sizeof us) != sizeof us) _exit(14);
    while (read(toChild[0], &go, 1) > 0) {
    }
    _exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  int port = 0;
  ASSERT_EQ(read(toParent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) clients.push_back(connectTo(port));
  std::this_thread::sleep_for(300ms);  // the server meets EMFILE at the ones past its room
  ASSERT_EQ(write(toChild[1], "m", 1), 1);
  long us = -1;
  ASSERT_EQ(read(toParent[0], &us, sizeof us), static_cast<ssize_t>(sizeof us));
  EXPECT_LT(us, 200000) << "processor time in a second out of descriptors (us)";
  for (int fd : clients)
    if (fd >= 0) ::close(fd);
  std::this_thread::sleep_for(300ms);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /x HTTP/1.0\r\n\r\n"));
  EXPECT_NE(readAll(fd).find("\r\n\r\nx\n"), std::string::npos);
  ::close(fd);
  ::close(toChild[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(toParent[0]);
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
