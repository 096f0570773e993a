// ORXPLTSD: the shutdown list program. Runs the statistics report writer KLVPLTSD in line
// with the standard reason and passes control to the server's own ORXOISPT. A LINK that fails
// costs only a console line: the server's shutdown is never held up.
#include <cstring>

#include "frame/console.h"
#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

// The reason commarea, without a terminator; the report may write into it.
char gReason[] = "Standard PLTSD processing";
constexpr uint16_t kReasonLength = sizeof gReason - 1;
static_assert(kReasonLength == 25);

}  // namespace

int programMain(int, char**, char**) {
  frame::CommandBlock* cb = commandBlock();
  frame::paddedCopy(cb->achResource, "KLVPLTSD", 8);
  cb->usDataLength = kReasonLength;
  frame::setOptions(cb, "C     L  P     R");
  frame::runLinkedProgram(gReason);
  uint32_t linked = command(fn::kLink, "C     L  P     R", 1, gReason);
  if (linked != frame::response::kOk)
    frame::writeOperator("ORXPLTSD LINK to KLVPLTSD did not work, is the DLL installed?");
  frame::writeOperator("PLTSD processing complete");

  frame::paddedCopy(cb->achResource, "ORXOISPT", 8);
  if (command(fn::kXctl, "         P      ") == frame::response::kOk) frame::endProgram();
  if (command(fn::kReturn, "                ") == frame::response::kOk) frame::endProgram();
  return 1;
}
