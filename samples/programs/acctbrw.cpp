// ACCTBRW (transaction BRWS): a page of 20 accounts from a given one on.
//   BRWS A000000100
// Browses ACCOUNT with STARTBR (at or after the key), 20 READNEXTs and ENDBR, sends one line
// per account and keeps the key where the next page starts in the temporary-storage
// scratchpad ACCTPAD. Application clock 2 times the browse.
#include <cstdio>
#include <cstring>
#include <string>

#include "clock/klvclock.h"
#include "samples/programs/bank.h"

namespace {
constexpr int kPage = 20;
}

int programMain(int, char**, char**) {
  int16_t n;
  const char* in = bank::receiveText(&n);
  static char key[bank::account::kNumberLength];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, in, n < static_cast<int16_t>(sizeof key) ? n : sizeof key);

  static char acct[bank::account::kLength];
  static char page[kPage * 40 + 1];
  size_t used = 0;
  int rows = 0;
  _KLVCLOCK('B', 2);
  bank::name(bank::kAccountFile, 8);
  if (frame::command(frame::fn::kStartbr, "   R     F G   R", 4, nullptr, nullptr, nullptr, key) ==
      frame::response::kOk) {
    for (; rows < kPage; ++rows) {
      static int16_t len;
      len = sizeof acct;
      bank::name(bank::kAccountFile, 8);
      if (frame::command(frame::fn::kReadnext, "IL R     F     R", 4, acct, &len, nullptr, key) !=
          frame::response::kOk)
        break;
      used += static_cast<size_t>(std::snprintf(page + used, sizeof page - used, "%.10s %.12s\n",
                                                acct, acct + bank::account::kBalance));
    }
    bank::name(bank::kAccountFile, 8);
    frame::command(frame::fn::kEndbr, "         F     R");
  }
  _KLVCLOCK('E', 2);
  bank::writeTs(bank::kBrowsePad, key, sizeof key);
  if (rows == 0) std::snprintf(page, sizeof page, "BRWS nothing from %.10s on", key);
  bank::sendText(page);
  bank::returnToServer();
  return 0;
}
