// TSTRPT: asks for a report on demand, as the monitoring display does: LINKs to KLVPLTSD with
// the terminal input as the reason (no terminating NUL), or without a commarea when the input
// is "-".
#include <cstring>

#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

int programMain(int, char**, char**) {
  char* data = nullptr;
  int16_t length = 0;
  command(fn::kReceive, "S               ", 3, &data, nullptr, &length);
  static char reason[256];
  bool none = length == 1 && data[0] == '-';
  if (length < 0 || length > static_cast<int16_t>(sizeof reason)) length = sizeof reason;
  if (data != nullptr) std::memcpy(reason, data, static_cast<size_t>(length));

  frame::paddedCopy(commandBlock()->achResource, "KLVPLTSD", 8);
  commandBlock()->usDataLength = none ? 0 : static_cast<uint16_t>(length);
  const char* options = none ? "      L  P     R" : "C     L  P     R";
  frame::setOptions(commandBlock(), options);
  frame::runLinkedProgram(none ? nullptr : reason);
  command(fn::kLink, options, 1, none ? nullptr : reason);
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}
