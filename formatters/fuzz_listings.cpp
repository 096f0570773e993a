// Fuzz target: both listings over arbitrary trace bytes, whole records and a partial one.
#include <cstddef>
#include <cstdint>

#include "formatters/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    formatters::Output out(nullptr);
    formatters::TimingListing timing(&out);
    timing.heading();
    formatters::feedRecords(&timing, data, size);
    timing.closing();
  }
  {
    formatters::Output out(nullptr);
    formatters::TransactionListing tran(&out);
    tran.heading();
    formatters::feedRecords(&tran, data, size);
    tran.closing();
  }
  return 0;
}
