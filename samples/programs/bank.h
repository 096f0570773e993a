// The sample bank's record layouts and the commands its programs issue, each in one place.
//
// ACCOUNT records (100 bytes, key = the account number at 0):
//   0 account number "A" + 9 digits   10 customer number   18 status ('A' open, 'F' frozen)
//   19 balance in cents, sign and 11 digits   31 date opened YYYY-MM-DD   41 kind of account
// CUSTOMER records (80 bytes, key = the customer number at 0):
//   0 customer number "C" + 7 digits   8 name   38 city
// Every field is text, blank padded, so that `recmgr list` shows the files as they are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "frame/protocol.h"

namespace bank {

namespace account {
inline constexpr uint16_t kLength = 100;
inline constexpr int kNumber = 0, kNumberLength = 10;
inline constexpr int kCustomer = 10, kCustomerLength = 8;
inline constexpr int kStatus = 18;
inline constexpr int kBalance = 19, kBalanceLength = 12;
inline constexpr int kOpened = 31, kOpenedLength = 10;
inline constexpr int kKind = 41, kKindLength = 12;
inline constexpr char kOpen = 'A', kFrozen = 'F';
}  // namespace account

namespace customer {
inline constexpr uint16_t kLength = 80;
inline constexpr int kNumber = 0, kNumberLength = 8;
inline constexpr int kName = 8, kNameLength = 30;
inline constexpr int kCity = 38, kCityLength = 20;
}  // namespace customer

inline constexpr char kAccountFile[] = "ACCOUNT";
inline constexpr char kCustomerFile[] = "CUSTOMER";
inline constexpr char kLogQueue[] = "ACLG";         // transient data: one line per update
inline constexpr char kBrowsePad[] = "ACCTPAD";     // temporary storage: where browses ended
inline constexpr char kStatementPad[] = "STMTPAD";  // temporary storage: statements made
inline constexpr char kLogTotalPad[] = "LOGTOTAL";  // temporary storage: each batch run's sum
inline constexpr char kStatementTranid[] = "STMT";
inline constexpr char kFrozenAbend[] = "AFRZ";  // an update of a frozen account
// The other abend codes say that a program cannot work: AFMT and ANEW a commarea too short,
// AXCT an XCTL that failed, ASTD a START without its data, ASTR and AREW an account gone
// between two commands, AWRT a WRITE that failed otherwise than with DUPREC.

// The commarea of the shared formatting routine ACCTFMT: a balance in, its text out.
struct FormatArea {
  char achBalance[account::kBalanceLength];  // "+00000012345"
  char achText[16];                          // "123.45" right-aligned
};

// The commarea ACCTOPN passes to ACCTNEW by XCTL: the new account record.
struct OpenArea {
  char achRecord[account::kLength];
};

// The buffer of the screen program's map ACCTMAP (mapset ACCTSET): the input field first,
// then the output fields, all text.
struct AccountMap {      // 144 bytes, the map's fields at their offsets (samples/ACCTSET.toml)
  char achAccount[10];   // input: the account to show
  char achCustomer[30];  // the owner's name
  char achCity[20];
  char achBalance[16];
  char achStatus[8];
  char achMessage[60];
};
static_assert(sizeof(AccountMap) == 144);
inline constexpr char kMapName[] = "ACCTMAP";
inline constexpr char kMapset[] = "ACCTSET";
inline constexpr char kScreenTranid[] = "ACSC";

// ---- commands, in the shape every program issues them ----

inline void name(const char* text, int width) {
  frame::paddedCopy(frame::commandBlock()->achResource, text, static_cast<int16_t>(width));
}

// The terminal's input after the transaction id ("INQY A000000001" gives "A000000001").
inline const char* receiveText(int16_t* n) {
  char* data = nullptr;
  *n = 0;
  frame::command(frame::fn::kReceive, "S L            R", 3, &data, nullptr, n);
  if (data == nullptr) return "";
  if (*n >= 5) {
    *n = static_cast<int16_t>(*n - 5);
    return data + 5;
  }
  *n = 0;
  return "";
}

inline void sendText(const char* text) {
  frame::commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
  frame::command(frame::fn::kSend, " F   EL        R", 2, nullptr, const_cast<char*>(text));
}

inline void returnToServer() {
  if (frame::command(frame::fn::kReturn, "               R") == 0) frame::endProgram();
}

[[noreturn]] inline void abend(const char* code) {
  frame::paddedCopy(frame::commandBlock()->achAbendCode, code, 4);
  frame::command(frame::fn::kAbend, "      A         ");
  frame::endProgram();
}

// READ of a whole record; the response code.
inline uint32_t read(const char* file, void* key, void* record, uint16_t length) {
  static int16_t n;
  n = static_cast<int16_t>(length);
  name(file, 8);
  return frame::command(frame::fn::kRead, "IL R     F     R", 4, record, &n, nullptr, key);
}

inline uint32_t rewrite(const char* file, void* record, uint16_t length) {
  name(file, 8);
  frame::commandBlock()->usDataLength = length;
  return frame::command(frame::fn::kRewrite, "F  L     F     R", 1, record);
}

inline uint32_t write(const char* file, void* key, void* record, uint16_t length) {
  name(file, 8);
  frame::commandBlock()->usDataLength = length;
  return frame::command(frame::fn::kWrite, "F  LR    F     R", 4, record, nullptr, nullptr, key);
}

inline uint32_t writeTd(const char* queue, void* data, uint16_t length) {
  name(queue, 4);
  frame::commandBlock()->usDataLength = length;
  return frame::command(frame::fn::kWriteqTsTd, "F1    1  Q     R", 1, data);
}

inline uint32_t writeTs(const char* queue, void* data, uint16_t length) {
  name(queue, 8);
  frame::commandBlock()->usDataLength = length;
  return frame::command(frame::fn::kWriteqTsTd, "F1       Q     R", 1, data);
}

// A unit of work that cannot be committed abends the task (the server's ORCF): the program
// never goes on to tell of work that was not done.
inline void syncpoint() { frame::command(frame::fn::kSyncpoint, "                "); }

// LINK to a program with a commarea of length bytes; the LINK's response code.
inline uint32_t link(const char* program, void* commarea, uint16_t length) {
  name(program, 8);
  frame::commandBlock()->usDataLength = length;
  frame::setOptions(frame::commandBlock(), "C     L  P     R");
  frame::runLinkedProgram(commarea);
  return frame::command(frame::fn::kLink, "C     L  P     R", 1, commarea);
}

// A balance field as cents.
inline long cents(const char* field) {
  char text[account::kBalanceLength + 1];
  std::memcpy(text, field, account::kBalanceLength);
  text[account::kBalanceLength] = '\0';
  return std::strtol(text, nullptr, 10);
}

inline void putCents(char* field, long value) {
  char text[account::kBalanceLength + 1];
  std::snprintf(text, sizeof text, "%+012ld", value);
  std::memcpy(field, text, account::kBalanceLength);
}

}  // namespace bank
