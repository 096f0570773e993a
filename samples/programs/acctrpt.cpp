// ACCTRPT (transaction REPT): a statistics report on demand, as an operator of the bank asks
// for one. LINKs to Kelvor's report writer KLVPLTSD with the typed text as the reason:
//   REPT End of the morning batch
#include <cstdio>
#include <cstring>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  int16_t n;
  const char* in = bank::receiveText(&n);
  static char reason[80];
  if (n < 2) {  // the report wants a reason of two characters at least
    bank::sendText("REPT needs a reason: REPT TEXT");
    bank::returnToServer();
    return 0;
  }
  size_t length = static_cast<size_t>(n) < sizeof reason ? static_cast<size_t>(n) : sizeof reason;
  std::memcpy(reason, in, length);
  uint32_t rc = bank::link("KLVPLTSD", reason, static_cast<uint16_t>(length));
  bank::sendText(rc == frame::response::kOk ? "REPT report appended to klvstats.dat"
                                            : "REPT the report writer did not run");
  bank::returnToServer();
  return 0;
}
