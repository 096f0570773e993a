// The server's own list programs, which the system's start-up and shutdown list programs pass
// control to: ORXOIS04 ends the start-up list, ORXOISPT the shutdown list (LISTPROG selects).
#include <cstring>
#include <string>

#include "frame/frame.h"

int programMain(int, char**, char**) {
  const std::string which = LISTPROG;
  static char text[64];
  std::strcpy(text,
              which == "ORXOIS04" ? "ORVO start-up list complete" : "ORVO shutdown list complete");
  frame::commandBlock()->ulLength = static_cast<uint32_t>(std::strlen(text));
  frame::command(frame::fn::kWriteOperator, "T     T  O      ", 1, text);
  if (frame::command(frame::fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}
