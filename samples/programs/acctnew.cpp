// ACCTNEW: opening an account, the writing half, reached from ACCTOPN by XCTL with the new
// record as commarea. WRITEs it to ACCOUNT and STARTs the statement transaction STMT with the
// account number as its data. An account number in use ends the task with a message.
#include <cstdio>
#include <cstring>

#include "samples/programs/bank.h"

int programMain(int, char**, char**) {
  bank::OpenArea* area = nullptr;
  frame::command(frame::fn::kAddress, "    C           ", 1, &area);
  if (area == nullptr || frame::commandBlock()->usCommareaLength < sizeof(bank::OpenArea))
    bank::abend("ANEW");
  static char record[bank::account::kLength], key[bank::account::kNumberLength];
  std::memcpy(record, area->achRecord, sizeof record);
  std::memcpy(key, record, sizeof key);
  uint32_t rc = bank::write(bank::kAccountFile, key, record, sizeof record);
  static char line[64];
  if (rc == frame::response::kDuprec) {
    std::snprintf(line, sizeof line, "OPEN %.10s is in use", key);
  } else if (rc != frame::response::kOk) {
    bank::abend("AWRT");
  } else {
    bank::name(bank::kStatementTranid, 4);
    frame::commandBlock()->usDataLength = sizeof key;
    frame::command(frame::fn::kStart, "F1       T     R", 1, key);
    std::snprintf(line, sizeof line, "OPEN %.10s opened", key);
  }
  bank::sendText(line);
  bank::returnToServer();
  return 0;
}
