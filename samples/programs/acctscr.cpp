// ACCTSCR (transaction ACSC): the account screen, pseudo-conversational on the map ACCTMAP of
// the mapset ACCTSET. The first run sends the empty map and RETURNs with TRANSID ACSC and a
// commarea; each ENTER after that receives the map, looks the typed account up and sends it
// back filled in, again with RETURN TRANSID; PF3 or CLEAR ends the conversation.
#include <cstdio>
#include <cstring>

#include "frame/aid.h"
#include "samples/programs/bank.h"

namespace {

bank::AccountMap map;
char commarea[4] = "ACS";

void text(char* field, size_t width, const char* from, size_t n) {
  std::memset(field, ' ', width);
  std::memcpy(field, from, n < width ? n : width);
}

void message(const char* m) { text(map.achMessage, sizeof map.achMessage, m, std::strlen(m)); }

void sendMap() {
  bank::name(bank::kMapName, 8);
  frame::paddedCopy(frame::commandBlock()->achMapset, bank::kMapset, 8);
  frame::commandBlock()->usDataLength = sizeof map;
  frame::command(frame::fn::kSend, " F M EL  M     R", 2, nullptr, &map);
}

void again() {
  std::memcpy(frame::commandBlock()->achNextTranid, bank::kScreenTranid, 4);
  frame::commandBlock()->usDataLength = sizeof commarea;
  if (frame::command(frame::fn::kReturn, "C     L   T     ", 1, commarea) == 0) frame::endProgram();
}

void lookUp() {
  static char key[bank::account::kNumberLength], acct[bank::account::kLength];
  static char cust[bank::customer::kLength], custKey[bank::customer::kNumberLength];
  std::memcpy(key, map.achAccount, sizeof key);
  std::memset(&map, ' ', sizeof map);
  std::memcpy(map.achAccount, key, sizeof key);
  if (bank::read(bank::kAccountFile, key, acct, sizeof acct) != frame::response::kOk) {
    message("No such account");
    return;
  }
  std::memcpy(custKey, acct + bank::account::kCustomer, sizeof custKey);
  if (bank::read(bank::kCustomerFile, custKey, cust, sizeof cust) == frame::response::kOk) {
    text(map.achCustomer, sizeof map.achCustomer, cust + bank::customer::kName,
         bank::customer::kNameLength);
    text(map.achCity, sizeof map.achCity, cust + bank::customer::kCity,
         bank::customer::kCityLength);
  }
  static bank::FormatArea format;
  std::memcpy(format.achBalance, acct + bank::account::kBalance, sizeof format.achBalance);
  bank::link("ACCTFMT", &format, sizeof format);
  text(map.achBalance, sizeof map.achBalance, format.achText, sizeof format.achText);
  const char* status = acct[bank::account::kStatus] == bank::account::kFrozen ? "FROZEN" : "OPEN";
  text(map.achStatus, sizeof map.achStatus, status, std::strlen(status));
  message("Type another account number, or PF3 to end");
}

}  // namespace

int programMain(int, char**, char**) {
  char* carried = nullptr;  // the commarea of the previous screen; its length tells the first
  frame::command(frame::fn::kAddress, "    C           ", 1, &carried);
  bool first = carried == nullptr || frame::commandBlock()->usCommareaLength == 0;
  char aid = frame::commandBlock()->chAid;
  if (!first && (aid == frame::aid::kPf3 || aid == frame::aid::kClear)) {
    bank::sendText("ACSC ended");
    bank::returnToServer();
    return 0;
  }
  if (first) {
    std::memset(&map, ' ', sizeof map);
    message("Type an account number and press ENTER");
  } else {
    std::memset(&map, ' ', sizeof map);
    bank::name(bank::kMapName, 8);
    frame::paddedCopy(frame::commandBlock()->achMapset, bank::kMapset, 8);
    frame::command(frame::fn::kReceive, "I  M     M     R", 1, &map);
    lookUp();
  }
  sendMap();
  again();
  return 0;
}
