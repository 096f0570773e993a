// Tests only: a fixture with a statistics area of the test's own and helpers that run a
// display program once through the fake host.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "area/area.h"
#include "area/area_testing.h"
#include "displays/testing/fake_host.h"
#include "vexa/testing.h"

namespace displays_testing {

// How a run starts.
struct Start {
  char aid = '\x7D';
  bool byXctl = false;
  std::optional<std::string> commarea{};
  std::string input{};
  uint16_t cursor = 0;
};

// The page start as the two-byte commarea a table display RETURNs.
inline std::string pageCommarea(int16_t pageStart) {
  return std::string(reinterpret_cast<const char*>(&pageStart), 2);
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    made.emplace(static_cast<uint32_t>(std::time(nullptr)) - 100);
    std::memcpy(a().header()->achApplid, "KELVOR01", 8);
    std::memcpy(a().header()->achSysid, "LOCL", 4);
    a().header()->sMaxActive = 7;
  }

  area::Area& a() { return made->a; }

  // Removes the area: the displays then find no segments.
  void dropArea() { made.reset(); }

  template <class Record>
  Record* add(const area::ListDef& list, const char* name, size_t width, const char* tran) {
    uint8_t key[area::kKeyLen];
    area::makeKey(key, name, width, tran);
    return a().as<Record>(area::find_or_insert(a(), list, key));
  }
  area::TranRecord* tran(const char* id) {
    return add<area::TranRecord>(area::kTranList, id, 4, nullptr);
  }

  // Runs the program once; `configure` may set up the host further.
  FakeHost run(const std::string& program, const char* tranid, const Start& start = {},
               const std::function<void(FakeHost&)>& configure = {}) {
    FakeHost host;
    host.aid = start.aid;
    host.byXctl = start.byXctl;
    host.commarea = start.commarea;
    host.terminalInput = start.input;
    host.cursor = start.cursor;
    if (configure) configure(host);
    host.run(program, tranid);
    return host;
  }

  // A table display's page after a key, starting from `pageStart`; the page start it returned
  // lands in *next.
  FakeHost page(const std::string& program, const char* tranid, char aid, int16_t pageStart,
                int16_t* next = nullptr) {
    Start s;
    s.aid = aid;
    s.commarea = pageCommarea(pageStart);
    FakeHost h = run(program, tranid, s);
    if (next != nullptr && h.returned && h.returned->commarea.size() == 2)
      std::memcpy(next, h.returned->commarea.data(), 2);
    return h;
  }

  testing_support::ScopedNamespace ns{"dsp"};
  std::optional<testing_support::TestArea> made;
};

}  // namespace displays_testing
