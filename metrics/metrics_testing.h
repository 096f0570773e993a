// Tests only: a region directory whose server seems to run, a plain HTTP GET on the loopback,
// and the samples of an exposition by series.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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

// GET path from 127.0.0.1:port with HTTP/1.0, within 10 seconds; status 0 when it failed.
inline Response httpGet(int port, const std::string& path, const std::string& accept = "") {
  Response r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!accept.empty()) request += "Accept: " + accept + "\r\n";
  request += "\r\n";
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos || std::sscanf(got.c_str(), "HTTP/%*s %d", &r.status) != 1) return r;
  r.headers = got.substr(0, end);
  r.body = got.substr(end + 4);
  return r;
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
