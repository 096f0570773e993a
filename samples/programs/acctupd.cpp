// ACCTUPD (transaction UPDT): a payment into or out of an account.
//   UPDT A000000042 -1250   (an amount in cents)
// Reads the account, refuses a frozen one with the business abend AFRZ (nothing is changed),
// rewrites the new balance, logs the update to the transient-data queue ACLG (whose trigger
// starts the batch transaction ALOG) and takes a syncpoint. Application clock 1 times the
// update from the rewrite to the syncpoint.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/klvclock.h"
#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  int16_t n;
  const char* in = bank::receiveText(&n);
  static char text[64];
  std::memset(text, 0, sizeof text);
  std::memcpy(text, in, n < static_cast<int16_t>(sizeof text) - 1 ? n : sizeof text - 1);
  static char key[bank::account::kNumberLength];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, text, std::strlen(text) < sizeof key ? std::strlen(text) : sizeof key);
  long amount = std::strlen(text) > sizeof key ? std::strtol(text + sizeof key, nullptr, 10) : 0;

  static char acct[bank::account::kLength];
  if (bank::read(bank::kAccountFile, key, acct, sizeof acct) != frame::response::kOk) {
    bank::sendText("UPDT no such account");
    bank::returnToServer();
    return 0;
  }
  if (acct[bank::account::kStatus] == bank::account::kFrozen) bank::abend(bank::kFrozenAbend);

  _KLVCLOCK('B', 1);
  long balance = bank::cents(acct + bank::account::kBalance) + amount;
  bank::putCents(acct + bank::account::kBalance, balance);
  if (bank::rewrite(bank::kAccountFile, acct, sizeof acct) != frame::response::kOk)
    bank::abend("AREW");
  static char log[48];
  std::snprintf(log, sizeof log, "%.10s %+ld %+ld", acct, amount, balance);
  bank::writeTd(bank::kLogQueue, log, static_cast<uint16_t>(std::strlen(log)));
  bank::syncpoint();
  _KLVCLOCK('E', 1);

  static bank::FormatArea format;
  std::memcpy(format.achBalance, acct + bank::account::kBalance, sizeof format.achBalance);
  bank::link("ACCTFMT", &format, sizeof format);
  static char line[64];
  std::snprintf(line, sizeof line, "UPDT %.10s new balance %.16s", acct, format.achText);
  bank::sendText(line);
  bank::returnToServer();
  return 0;
}
