// Tests only: a region directory whose server seems to run, a plain HTTP GET on the loopback,
// and the samples of an exposition by series.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "area/area.h"
#include "engine/definitions.h"
#include "recmgr/recmgr.h"
#include "vexa/testing.h"

namespace metrics::testing {

#ifdef KELVOR_SOURCE_DIR
// Makes `dir` a region of the server's test programs (engine/testprogs/server_region.toml)
// with four customers, C001 to C004, in its customer file. False when any step failed.
inline bool makeTestProgramsRegion(const testing_support::ScratchDir& dir) {
  std::ifstream in(KELVOR_SOURCE_DIR "/engine/testprogs/server_region.toml");
  std::stringstream defs;
  defs << in.rdbuf();
  std::ofstream(dir.file("region.toml")) << defs.str();
  host::Definitions d;
  std::string error;
  bool ok = host::loadDefinitions(dir.file("region.toml"), &d, &error) &&
            host::writeDefinitionFile(dir.path(), d, &error);
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string data = dir.file("data/customer.dat");
  ok = ok && recmgr::btrcall(recmgr::kOpen, pos, nullptr, nullptr, data.data(), 0, -1) == 0;
  for (const char* k : {"C001", "C002", "C003", "C004"}) {
    char rec[41];
    std::snprintf(rec, sizeof rec, "%-4s customer %-26s", k, k);
    uint16_t len = 40;
    ok = ok && recmgr::btrcall(recmgr::kInsert, pos, rec, &len, nullptr, 0, -1) == 0;
  }
  recmgr::btrcall(recmgr::kClose, pos, nullptr, nullptr, data.data(), 0, -1);
  return ok;
}

// A region of the server's test programs; its server, once started, is stopped at the end (and
// killed when it would not stop).
class ServerRegion {
 public:
  ServerRegion() {
    ok_ = makeTestProgramsRegion(dir_);
    setenv("ORVO_PROGRAMS", KELVOR_TESTPROG_DIR, 1);
  }
  ~ServerRegion() {
    if (!started_) return;
    stop();
    std::ifstream lock(dir_.file("orvo.lock"));
    pid_t pid = 0;
    if (lock >> pid && pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  ServerRegion(const ServerRegion&) = delete;
  ServerRegion& operator=(const ServerRegion&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  std::string orvo(const std::string& args, int* rc = nullptr) {
    int status;
    std::string out =
        testing_support::runCommand(KELVOR_BIN_DIR "/orvo " + args + " 2>&1", &status);
    if (rc != nullptr) *rc = status;
    return out;
  }
  // Starts its server with 4 workers, in the namespace `space` when one is given.
  bool start(const std::string& space = "") {
    started_ = true;
    std::string env = space.empty() ? "" : "VEXA_NAMESPACE=" + space + " ";
    int rc;
    std::string out = testing_support::runCommand(
        env + KELVOR_BIN_DIR "/orvo start " + path() + " --workers 4 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    running_ = rc == 0;
    return running_;
  }
  void stop() {
    if (!running_) return;
    orvo("stop " + path() + " --timeout 5");
    running_ = false;
  }

 private:
  testing_support::ScratchDir dir_;
  bool ok_ = false;
  bool started_ = false;  // start was called
  bool running_ = false;  // and the server has not been stopped since
};
#endif

// The record of a 12-byte key made of `name` (8) and `tran` (4), bytes as they are.
template <class Record>
Record* insert(const area::Area& a, const area::ListDef& list, std::string name, std::string tran) {
  uint8_t key[area::kKeyLen];
  name.resize(8, ' ');
  tran.resize(4, ' ');
  std::memcpy(key, name.data(), 8);
  std::memcpy(key + 8, tran.data(), 4);
  return a.as<Record>(area::find_or_insert(a, list, key));
}

// The transaction record of `tranid` (4 characters), inserted when new.
inline area::TranRecord* insertTran(const area::Area& a, const std::string& tranid) {
  uint8_t key[area::kKeyLen];
  area::makeTranKey(key, tranid.data());
  return a.as<area::TranRecord>(area::find_or_insert(a, area::kTranList, key));
}

// A scratch region directory; running(true) holds its orvo.lock as a running server does.
class FakeRegion {
 public:
  ~FakeRegion() { running(false); }
  const std::string& path() const { return dir_.path(); }
  void running(bool on) {
    if (on && fd_ < 0) {
      fd_ = ::open(dir_.file("orvo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) std::abort();
    } else if (!on && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  testing_support::ScratchDir dir_;
  int fd_ = -1;
};

struct Response {
  int status = 0;
  std::string headers;
  std::string body;
};

// A whole file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A program run in the background (looked for in PATH when its name has no slash), output to a
// file; ended (SIGTERM, then SIGKILL after 10 s) when the object goes, also when the test
// fails. Extra descriptors: {child's fd, parent's fd} pairs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output,
        const std::vector<std::pair<int, int>>& fds = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    for (auto [child, parent] : fds) posix_spawn_file_actions_adddup2(&actions, parent, child);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // Waits up to `limit` for the program to end by itself; true when it did.
  bool wait(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         pid_ > 0 && std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid_ <= 0;
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Sends `request` as it stands to the loopback port (IPv6 when `v6`) and reads until the peer
// closes, within 10 s: the status, the headers (each line with its CRLF) and the body; status 0
// when it failed.
inline Response exchange(int port, const std::string& request, bool v6 = false) {
  Response r;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    a6->sin6_addr = in6addr_loopback;
    length = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a4;
  }
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos || std::sscanf(got.c_str(), "HTTP/%*s %d", &r.status) != 1) return r;
  r.headers = got.substr(0, end + 2);
  r.body = got.substr(end + 4);
  return r;
}

// GET path from 127.0.0.1:port with HTTP/1.0, within 10 seconds; status 0 when it failed.
inline Response httpGet(int port, const std::string& path, const std::string& accept = "") {
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!accept.empty()) request += "Accept: " + accept + "\r\n";
  return testing::exchange(port, request + "\r\n");
}

// A port of the loopback that was free a moment ago.
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The samples of a text exposition: "name{labels}" -> value, comments left out.
inline std::map<std::string, double> samplesOf(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

}  // namespace metrics::testing
