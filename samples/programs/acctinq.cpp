// ACCTINQ (transaction INQY): the balance of one account. Reads the account and its owner,
// has the shared routine ACCTFMT format the balance and sends one line:
//   INQY A000000042 -> "A000000042 Ada Byron         London    1234.56 A"
#include <cstdio>
#include <cstring>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  int16_t n;
  const char* in = bank::receiveText(&n);
  static char key[bank::account::kNumberLength];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, in, n < static_cast<int16_t>(sizeof key) ? n : sizeof key);

  static char acct[bank::account::kLength], cust[bank::customer::kLength];
  if (bank::read(bank::kAccountFile, key, acct, sizeof acct) != frame::response::kOk) {
    bank::sendText("INQY no such account");
    bank::returnToServer();
    return 0;
  }
  static char custKey[bank::customer::kNumberLength];
  std::memcpy(custKey, acct + bank::account::kCustomer, sizeof custKey);
  if (bank::read(bank::kCustomerFile, custKey, cust, sizeof cust) != frame::response::kOk)
    std::memset(cust, '?', sizeof cust);

  static bank::FormatArea format;
  std::memcpy(format.achBalance, acct + bank::account::kBalance, sizeof format.achBalance);
  bank::link("ACCTFMT", &format, sizeof format);

  static char line[120];
  std::snprintf(line, sizeof line, "%.10s %.20s %.10s %.16s %c", acct, cust + bank::customer::kName,
                cust + bank::customer::kCity, format.achText, acct[bank::account::kStatus]);
  bank::sendText(line);
  bank::returnToServer();
  return 0;
}
