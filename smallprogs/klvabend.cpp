// KLVABEND: a sample of the application clocks. Drives the clock library through each of its
// mistakes, leaves clocks 1 and 3 running and abends, so that the clock lines in klvstats.err,
// the clock counters and the handling of clocks left running at the end of a task can be
// seen. It calls the library as any user program does, through its one export.
#include "clock/klvclock.h"
#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

void klvclock(char action, uint16_t number) { _KLVCLOCK(static_cast<uint8_t>(action), number); }

}  // namespace

int programMain(int, char**, char**) {
  klvclock('B', 1);
  klvclock('B', 2);
  klvclock('B', 3);

  klvclock('E', 4);  // not started
  klvclock('X', 2);  // no such action
  klvclock('B', 7);  // no such clock

  frame::writeOperator("KLVCLOCK sample, ABEND coming up.");

  klvclock('E', 2);
  klvclock('B', 3);  // still running: reported, the first start is kept

  frame::CommandBlock* cb = commandBlock();
  frame::paddedCopy(cb->achAbendCode, "KLVX", 4);
  if (command(fn::kAbend, "      A         ") == frame::response::kOk) frame::endProgram();
  if (command(fn::kReturn, "                ") == frame::response::kOk) frame::endProgram();
  return 1;
}
