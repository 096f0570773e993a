// Transaction programs of the engine's tests, one library per program (TESTPROG selects it):
// TSTMAIN reads and browses a file, writes both kinds of queue, LINKs, STARTs, takes a
// syncpoint and passes control on; TSTLINK answers a LINK through its commarea; TSTXCTL reads
// the queue and abends; TSTSTRT retrieves its start data, tells the operator and starts the
// next of a chain; TSTTRAP
// traps; TSTBAD asks for what cannot be done.
#include <cstring>
#include <string>

#include "frame/frame.h"

namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

void name(const char* text, int width) {
  paddedCopy(commandBlock()->achResource, text, static_cast<int16_t>(width));
}

void abend(const char* code) {
  paddedCopy(commandBlock()->achAbendCode, code, 4);
  if (command(fn::kAbend, "      A         ") == 0) frame::endProgram();
}

void say(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

int16_t length;

int tstmain() {
  char record[40], key[8] = "C001";
  length = sizeof record;
  name("CUSTOMER", 8);
  if (command(fn::kRead, "IL R     F     R", 4, record, &length, nullptr, key) != 0) abend("READ");

  char from[8] = "C000";
  name("CUSTOMER", 8);
  if (command(fn::kStartbr, "   R     F G   R", 4, nullptr, nullptr, nullptr, from) != 0)
    abend("STBR");
  for (int i = 0; i < 3; ++i) {
    length = sizeof record;
    name("CUSTOMER", 8);
    if (command(fn::kReadnext, "IL R     F     R", 4, record, &length, nullptr, from) != 0)
      abend("RDNX");
  }
  name("CUSTOMER", 8);
  command(fn::kEndbr, "         F      ");

  char hello[] = "hello";
  commandBlock()->usDataLength = 5;
  name("TSQ1", 8);
  command(fn::kWriteqTsTd, "F1       Q     R", 1, hello);
  commandBlock()->usDataLength = 5;
  name("TDQ1", 4);
  command(fn::kWriteqTsTd, "F1    1  Q     R", 1, hello);

  static char commarea[5] = "ping";
  name("TSTLINK", 8);
  commandBlock()->usDataLength = 4;
  frame::setOptions(commandBlock(), "C     L  P     R");
  frame::runLinkedProgram(commarea);
  command(fn::kLink, "C     L  P     R", 1, commarea);
  if (std::memcmp(commarea, "pong", 4) != 0) abend("BADL");

  char later[] = "later";
  commandBlock()->usDataLength = 5;
  name("TSTS", 4);
  command(fn::kStart, "F1       T     R", 1, later);
  command(fn::kSyncpoint, "               R");

  name("TSTXCTL", 8);
  if (command(fn::kXctl, "         P      ") == 0) frame::endProgram();
  abend("XCTL");
  return 1;
}

int tstlink() {
  char* area = nullptr;
  command(fn::kAddress, "    C           ", 1, &area);
  if (area != nullptr) std::memcpy(area, "pong", 4);
  command(fn::kReturn, "                ");
  return 0;
}

int tstxctl() {
  char* data = nullptr;
  int16_t n = 0;
  name("TSQ1", 8);
  command(fn::kReadqTsTd, "SL       Q     R", 2, &data, &n);
  if (n != 5 || std::memcmp(data, "hello", 5) != 0) abend("BADQ");
  // Each queue is read from its own first item on.
  char other[] = "other";
  commandBlock()->usDataLength = 5;
  name("TSQ2", 8);
  command(fn::kWriteqTsTd, "F1       Q     R", 1, other);
  name("TSQ2", 8);
  if (command(fn::kReadqTsTd, "SL       Q     R", 2, &data, &n) != 0 ||
      std::memcmp(data, "other", 5) != 0)
    abend("BADQ");
  abend("TSTX");
  return 0;
}

int tststrt() {
  char* data = nullptr;
  int16_t n = 0;
  command(fn::kRetrieve, "SL             R", 2, &data, &n);
  std::string got(data != nullptr ? data : "", static_cast<size_t>(n));
  say(("TSTSTRT got " + got).c_str());
  // A chain of STARTs: "first" starts "later", which starts "again".
  static char next[8];
  if (got == "first" || got == "later") {
    std::strcpy(next, got == "first" ? "later" : "again");
    commandBlock()->usDataLength = 5;
    name("TSTS", 4);
    command(fn::kStart, "F1       T     R", 1, next);
  }
  command(fn::kReturn, "                ");
  return 0;
}

// Commands that cannot be done come back with their responses; the program goes on.
int tstbad() {
  char record[40], key[8] = "C001";
  length = sizeof record;
  name("NOFILE", 8);
  uint32_t read = command(fn::kRead, "IL R     F     R", 4, record, &length, nullptr, key);
  static char commarea[5] = "ping";
  name("NOPROG", 8);
  commandBlock()->usDataLength = 4;
  frame::runLinkedProgram(commarea);
  uint32_t link = command(fn::kLink, "C     L  P     R", 1, commarea);
  name("NOPROG", 8);
  uint32_t xctl = command(fn::kXctl, "         P     R");
  static char big[8];
  commandBlock()->usDataLength = 40000;
  uint32_t ret = command(fn::kReturn, "C     L        R", 1, big);
  std::string text = "TSTBAD " + std::to_string(read) + " " + std::to_string(link) + " " +
                     std::to_string(xctl) + " " + std::to_string(ret);
  say(text.c_str());
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}

// Traps for real: a store through a null pointer (left alone by the sanitizers, whose trap is
// not the one under test).
__attribute__((no_sanitize("undefined"))) int tsttrap() {
  say("TSTTRAP about to trap");
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}

}  // namespace

int programMain(int, char**, char**) {
  const std::string which = TESTPROG;
  if (which == "TSTMAIN") return tstmain();
  if (which == "TSTLINK") return tstlink();
  if (which == "TSTXCTL") return tstxctl();
  if (which == "TSTTRAP") return tsttrap();
  if (which == "TSTBAD") return tstbad();
  return tststrt();
}
