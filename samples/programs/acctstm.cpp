// ACCTSTM (transaction STMT, STARTed by ACCTNEW): the opening statement of a new account.
// RETRIEVEs the account number it was started with, reads the account and keeps the
// statement in the temporary-storage queue STMTPAD for the printing run. Application clock 3
// times the making of the statement.
#include <cstdio>
#include <cstring>

#include "clock/klvclock.h"
#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  char* data = nullptr;
  int16_t n = 0;
  if (frame::command(frame::fn::kRetrieve, "SL             R", 2, &data, &n) !=
          frame::response::kOk ||
      n != bank::account::kNumberLength)
    bank::abend("ASTD");
  static char key[bank::account::kNumberLength], acct[bank::account::kLength];
  std::memcpy(key, data, sizeof key);
  if (bank::read(bank::kAccountFile, key, acct, sizeof acct) != frame::response::kOk)
    bank::abend("ASTR");
  _KLVCLOCK('B', 3);
  static bank::FormatArea format;
  std::memcpy(format.achBalance, acct + bank::account::kBalance, sizeof format.achBalance);
  bank::link("ACCTFMT", &format, sizeof format);
  static char statement[80];
  std::snprintf(statement, sizeof statement, "%.10s opened %.10s for %.8s, balance %.16s", acct,
                acct + bank::account::kOpened, acct + bank::account::kCustomer, format.achText);
  _KLVCLOCK('E', 3);
  bank::writeTs(bank::kStatementPad, statement, static_cast<uint16_t>(std::strlen(statement)));
  bank::returnToServer();
  return 0;
}
