// ORXPLTPI: the start-up list program. Starts transaction KLV1, which copies the server's
// definitions into the statistics area, and passes control to the server's own ORXOIS04. A
// START that fails costs only a console line: the server's start-up is never held up.
#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

int programMain(int, char**, char**) {
  frame::CommandBlock* cb = commandBlock();
  frame::CommandBlock* block = nullptr;
  cb->chAddressMode = '2';
  command(fn::kAddress, "     E          ", 2, nullptr, &block);

  frame::paddedCopy(cb->achResource, "KLV1", 4);
  uint32_t started = command(fn::kStart, "         T     R");
  if (started != frame::response::kOk)
    frame::writeOperator("ORXPLTPI KLV1 did not start, is it installed in the PCT?");
  frame::writeOperator("PLTPI processing complete");

  frame::paddedCopy(cb->achResource, "ORXOIS04", 8);
  if (command(fn::kXctl, "         P      ") == frame::response::kOk) frame::endProgram();
  if (command(fn::kReturn, "                ") == frame::response::kOk) frame::endProgram();
  return 1;
}
