// ACCTOPN (transaction OPEN): opening an account, the checking half.
//   OPEN N000000007 C0000042 SAVINGS
// Checks that the customer exists, builds the new account record and passes control by XCTL
// to ACCTNEW with the record as commarea. An unknown customer ends the task with a message.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  int16_t n;
  const char* in = bank::receiveText(&n);
  static char text[64];
  std::memset(text, ' ', sizeof text);
  std::memcpy(text, in, n < static_cast<int16_t>(sizeof text) ? n : sizeof text);

  static char custKey[bank::customer::kNumberLength], cust[bank::customer::kLength];
  std::memcpy(custKey, text + 11, sizeof custKey);
  if (bank::read(bank::kCustomerFile, custKey, cust, sizeof cust) != frame::response::kOk) {
    bank::sendText("OPEN no such customer");
    bank::returnToServer();
    return 0;
  }

  static bank::OpenArea area;
  char* r = area.achRecord;
  std::memset(r, ' ', sizeof area.achRecord);
  std::memcpy(r + bank::account::kNumber, text, bank::account::kNumberLength);
  std::memcpy(r + bank::account::kCustomer, custKey, sizeof custKey);
  r[bank::account::kStatus] = bank::account::kOpen;
  bank::putCents(r + bank::account::kBalance, 0);
  char date[16];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  std::memcpy(r + bank::account::kOpened, date, bank::account::kOpenedLength);
  std::memcpy(r + bank::account::kKind, text + 20, bank::account::kKindLength);

  bank::name("ACCTNEW", 8);
  frame::commandBlock()->usDataLength = sizeof area;
  if (frame::command(frame::fn::kXctl, "C        P     R", 1, &area) == frame::response::kOk)
    frame::endProgram();
  bank::abend("AXCT");
}
