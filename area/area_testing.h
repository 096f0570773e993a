// Tests only: a statistics area made as the collector makes it at the start of a run.
#pragma once

#include <cstdlib>

#include "area/area.h"
#include "vexa/doscalls.h"

namespace testing_support {

// Creates both segments in the current namespace and initialises them; holds them until
// destroyed.
class TestArea {
 public:
  explicit TestArea(uint32_t timeStarted = 0) {
    if (dos::allocShrSeg(area::kStatsAreaName, 0, &a.sel) != 0 ||
        dos::allocShrSeg(area::kStatsArea2Name, 0, &a.sel2) != 0)
      std::abort();
    a.base = dos::segmentAddress(a.sel);
    a.base2 = dos::segmentAddress(a.sel2);
    area::initialise(a, timeStarted);
    area::publish(a);
  }
  ~TestArea() { area::detach(&a); }
  TestArea(const TestArea&) = delete;
  TestArea& operator=(const TestArea&) = delete;

  area::Area a;
};

}  // namespace testing_support
