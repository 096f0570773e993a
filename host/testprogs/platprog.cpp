// TSTPLAT, the program of the tests of the server's platform commands. Its commarea (or else
// its terminal line after the transaction id) names the case; it sends back one line of what
// it found:
//
//   LINKLEN       LINKs to itself with 2000 bytes, then with 1234 bytes to a run that passes
//                 control (XCTL) with 1500: each run entered tells the operator the commarea
//                 length the command block showed on entry ("commarea length N"); then "after
//                 N", its own length seen again after the LINKs
//   RETLEN        RETURN TRANSID PLAT with a commarea of 77 bytes "CALLEE...": the next task
//                 tells the operator its length
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"

namespace fn = frame::fn;
using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

char reply[200];
char area[2048];

void name(const char* text, int width) {
  paddedCopy(commandBlock()->achResource, text, static_cast<int16_t>(width));
}

void send(const char* text) {
  commandBlock()->usDataLength = static_cast<uint16_t>(std::strlen(text));
  command(fn::kSend, " F   EL        R", 2, nullptr, const_cast<char*>(text));
}

void say(const char* text) {
  commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  command(fn::kWriteOperator, "T     T  O      ", 1, const_cast<char*>(text));
}

void linkToSelf(char* commarea, uint16_t length) {
  name("TSTPLAT", 8);
  commandBlock()->usDataLength = length;
  frame::setOptions(commandBlock(), "C     L  P     R");
  frame::runLinkedProgram(commarea);
  command(fn::kLink, "C     L  P     R", 1, commarea);
}

void linkLengths() {
  static char first[2000], second[1234];
  std::memset(first, 0, sizeof first);
  std::memcpy(first, "CALLEE", 6);
  std::memset(second, 0, sizeof second);
  std::memcpy(second, "CALLXCTL", 8);
  linkToSelf(first, sizeof first);
  linkToSelf(second, sizeof second);
  std::snprintf(reply, sizeof reply, "after %u", commandBlock()->usCommareaLength);
  send(reply);
}

}  // namespace

int programMain(int, char**, char**) {
  // The length as the block shows it on entry, before any command.
  uint16_t entryLength = commandBlock()->usCommareaLength;
  char* line = static_cast<char*>(frame::commarea());
  int16_t n = static_cast<int16_t>(entryLength);
  if (line == nullptr || n == 0) {
    command(fn::kReceive, "S L            R", 3, &line, nullptr, &n);
    if (line != nullptr && n > 5) {
      line += 5;  // after "PLAT "
      n = static_cast<int16_t>(n - 5);
    } else {
      n = 0;
    }
  }
  char what[16] = {};
  if (line != nullptr && n > 0) std::memcpy(what, line, n < 15 ? n : 15);
  what[std::strcspn(what, " ")] = '\0';

  if (std::strcmp(what, "CALLEE") == 0) {
    std::snprintf(reply, sizeof reply, "commarea length %u", entryLength);
    say(reply);
    if (command(fn::kReturn, "                ") == 0) frame::endProgram();
    return 0;
  }
  if (std::strcmp(what, "CALLXCTL") == 0) {
    static char next[1500];
    std::memcpy(next, "CALLEE", 7);
    name("TSTPLAT", 8);
    commandBlock()->usDataLength = sizeof next;
    if (command(fn::kXctl, "C     L  P      ", 1, next) == 0) frame::endProgram();
    return 0;
  }
  if (std::strcmp(what, "LINKLEN") == 0) {
    linkLengths();
  } else if (std::strcmp(what, "RETLEN") == 0) {
    std::memset(area, 0, 77);
    std::memcpy(area, "CALLEE", 6);
    name("PLAT", 4);
    paddedCopy(commandBlock()->achNextTranid, "PLAT", 4);
    commandBlock()->usDataLength = 77;
    if (command(fn::kReturn, "C     L   T     ", 1, area) == 0) frame::endProgram();
    return 0;
  } else {
    std::snprintf(reply, sizeof reply, "unknown case [%s]", what);
    send(reply);
  }
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}
