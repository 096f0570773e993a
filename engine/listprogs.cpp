// The server's own list programs, which the system's start-up and shutdown list programs pass
// control to: ORXOIS04 ends the start-up list, ORXOISPT the shutdown list (LISTPROG selects).
#include <string>

#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"

int programMain(int, char**, char**) {
  const std::string which = LISTPROG;
  frame::writeOperator(which == "ORXOIS04" ? "ORVO start-up list complete"
                                           : "ORVO shutdown list complete");
  if (frame::command(frame::fn::kReturn, "                ") == frame::response::kOk)
    frame::endProgram();
  return 1;
}
