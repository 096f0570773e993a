// ACCTLOG (transaction ALOG): the batch run of the update log. The transient-data queue ACLG
// starts it when its trigger level is reached; it reads the queue until it is empty (QZERO)
// and keeps the number of updates and the sum of their amounts in the temporary-storage queue
// LOGTOTAL.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  long total = 0, updates = 0;
  for (;; ++updates) {
    char* item = nullptr;
    int16_t n = 0;
    bank::name(bank::kLogQueue, 4);
    if (frame::command(frame::fn::kReadqTsTd, "SL    1  Q     R", 2, &item, &n) !=
        frame::response::kOk)
      break;
    char text[64] = {};  // "A000000042 -1250 +2389941": the account, the amount, the balance
    std::memcpy(text, item, n > 0 && n < 63 ? static_cast<size_t>(n) : 0);
    total += std::strtol(text + bank::account::kNumberLength, nullptr, 10);
  }
  static char line[48];
  std::snprintf(line, sizeof line, "%ld updates %+ld", updates, total);
  bank::writeTs(bank::kLogTotalPad, line, static_cast<uint16_t>(std::strlen(line)));
  bank::returnToServer();
  return 0;
}
