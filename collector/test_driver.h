// Tests only: plays a server against the built orxdksin.so, loaded by name, with synthetic
// hook, resource and command blocks, and a clock the test sets.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "area/area.h"
#include "frame/exit_blocks.h"

namespace collector_testing {

// The clock that the kernel layer reads through VEXA_TIME_FILE: time of day and millisecond
// counter, set by the test. Create it before the first hook call of the process.
class TestClock {
 public:
  explicit TestClock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (ftruncate(fd, 16) != 0) std::abort();
    data_ = static_cast<uint8_t*>(mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    setenv("VEXA_TIME_FILE", path.c_str(), 1);
    set(10, 0, 0, 0);
  }
  // Local time of day (a day in 2026) and the millisecond counter.
  void set(int hour, int minute, int second, int hundredths) {
    int64_t localMs =
        1798761600000LL + ((hour * 60LL + minute) * 60 + second) * 1000 + hundredths * 10;
    std::memcpy(data_, &localMs, 8);
  }
  void setMs(uint32_t ms) { std::memcpy(data_ + 8, &ms, 4); }
  void advanceMs(uint32_t ms) {
    uint32_t now;
    std::memcpy(&now, data_ + 8, 4);
    setMs(now + ms);
  }

 private:
  uint8_t* data_ = nullptr;
};

// The server side of the calls.
class Server {
 public:
  Server() {
    lib_ = dlopen(KELVOR_LIB_DIR "/orxdksin.so", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::abort();
    }
    entry_ = reinterpret_cast<OrxdksinEntry>(dlsym(lib_, "ORXDKSIN"));
    if (entry_ == nullptr) std::abort();
    hook.commandBlock = &cb;
    hook.resourceBlock = &rb;
  }

  void call(int16_t type, uint16_t code) { entry_(type, static_cast<int16_t>(code), &hook); }
  void entry(uint16_t code) { call(frame::kCallEntry, code); }
  void exit(uint16_t code, uint32_t response = 0) {
    cb.ulResponse = response;
    call(frame::kCallExit, code);
  }
  void resource(uint16_t code, const char* name, const char* tran) {
    std::memset(rb.achName, ' ', 8);
    std::memcpy(rb.achName, name, strnlen(name, 8));
    std::memset(rb.achTranid, ' ', 4);
    std::memcpy(rb.achTranid, tran, strnlen(tran, 4));
    call(frame::kCallResource, code);
  }
  // Task start or end of a transaction id.
  void task(int16_t type, const char* tran) {
    std::memset(hook.value, ' ', 4);
    std::memcpy(hook.value, tran, strnlen(tran, 4));
    call(type, frame::fn::kTaskStartEnd);
  }
  // A whole command on a resource: entry, resource call, exit.
  void command(uint16_t code, const char* name, const char* tran) {
    entry(code);
    resource(code, name, tran);
    exit(code);
  }

  // The area as this process sees it (attached on first use).
  const area::Area& area() {
    if (area_.base == nullptr && area::attach(&area_) != 0) std::abort();
    return area_;
  }
  area::ProcessRecord* process(uint16_t pid) {
    uint8_t key[area::kKeyLen];
    area::makeProcessKey(key, pid);
    return area().as<area::ProcessRecord>(area::find(area(), area::kProcessList, key));
  }
  template <class T>
  T* record(const area::ListDef& list, const char* name, size_t width, const char* tran) {
    uint8_t key[area::kKeyLen];
    area::makeKey(key, name, width, tran);
    return area().as<T>(area::find(area(), list, key));
  }

  frame::HookBlock hook{};
  frame::CommandBlock cb{};
  frame::ResourceBlock rb{};

 private:
  void* lib_ = nullptr;
  OrxdksinEntry entry_ = nullptr;
  area::Area area_;
};

}  // namespace collector_testing

#include <gtest/gtest.h>

#include <functional>

#include "vexa/doscalls.h"
#include "vexa/testing.h"

namespace collector_testing {

// Each test gets its own namespace and directory; its scenario runs in a fresh child process
// (the collector keeps per-process state), whose assertions count for the test.
class CollectorTest : public ::testing::Test {
 protected:
  void inChild(const std::function<void(Server&, TestClock&)>& body) {
    int rc = testing_support::runChild([&] {
      if (chdir(dir.path().c_str()) != 0) return 99;
      TestClock clock(dir.file("clock"));
      Server server;
      body(server, clock);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0);
  }

  testing_support::ScopedNamespace ns{"coll"};
  testing_support::ScratchDir dir;
};

inline std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace collector_testing
