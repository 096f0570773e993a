// Transaction programs of the small programs' tests (TESTPROG selects): TSTTDW writes its
// terminal input to the transient-data queue BR14, or reads the queue; TSTRSN stands in for the
// report writer and tells the operator what commarea it was given.
#include <cstring>
#include <string>

#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

// Input "?" reads the queue's oldest item instead and sends it ("(empty)" when there is none).
int tsttdw() {
  char* data = nullptr;
  int16_t length = 0;
  command(fn::kReceive, "S L            R", 3, &data, nullptr, &length);
  frame::paddedCopy(commandBlock()->achResource, "BR14", 4);
  if (length == 1 && data[0] == '?') {
    static char empty[] = "(empty)";
    if (command(fn::kReadqTsTd, "SL    1  Q     R", 2, &data, &length) != frame::response::kOk) {
      data = empty;
      length = sizeof empty - 1;
    }
    commandBlock()->usDataLength = static_cast<uint16_t>(length);
    command(fn::kSend, " F   EL        R", 2, nullptr, data);
  } else {
    commandBlock()->usDataLength = static_cast<uint16_t>(length);
    command(fn::kWriteqTsTd, "F1    1  Q     R", 1, data);
  }
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}

int tstrsn() {
  char* area = nullptr;
  command(fn::kAddress, "    C           ", 1, &area);
  uint16_t n = commandBlock()->usCommareaLength;
  static std::string text;
  text =
      "TSTRSN got " + std::to_string(n) + " bytes: " + std::string(area != nullptr ? area : "", n);
  frame::writeOperator(text.c_str());
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}

}  // namespace

int programMain(int, char**, char**) {
  const std::string which = TESTPROG;
  if (which == "TSTTDW") return tsttdw();
  return tstrsn();
}
