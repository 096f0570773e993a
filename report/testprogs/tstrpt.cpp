// The report's test programs, each asking for a report by LINK to KLVPLTSD:
// TSTRPT as the monitoring display does, with the terminal input after the transaction id (its
// first word) as the reason (no terminating NUL), or without a commarea when there is nothing
// after the id; TSTPLTSD as the shutdown list does, with "Standard PLTSD processing".
#include <cstring>

#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

// LINKs to KLVPLTSD with `length` bytes of `reason` as the commarea, or without one when reason
// is null, and returns.
int linkReport(char* reason, uint16_t length) {
  frame::paddedCopy(commandBlock()->achResource, "KLVPLTSD", 8);
  commandBlock()->usDataLength = reason != nullptr ? length : 0;
  const char* options = reason != nullptr ? "C     L  P     R" : "      L  P     R";
  frame::setOptions(commandBlock(), options);
  frame::runLinkedProgram(reason);
  command(fn::kLink, options, 1, reason);
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 0;
}

int tstrpt() {
  char* data = nullptr;
  int16_t length = 0;
  command(fn::kReceive, "S               ", 3, &data, nullptr, &length);
  static char reason[256];
  size_t n = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  const char* blank = n > 0 ? static_cast<const char*>(std::memchr(data, ' ', n)) : nullptr;
  if (blank == nullptr) return linkReport(nullptr, 0);
  size_t from = static_cast<size_t>(blank - data) + 1;
  size_t taken = n - from < sizeof reason ? n - from : sizeof reason;
  std::memcpy(reason, data + from, taken);
  return linkReport(reason, static_cast<uint16_t>(taken));
}

int tstpltsd() {
  static char reason[] = "Standard PLTSD processing";
  return linkReport(reason, static_cast<uint16_t>(std::strlen(reason)));
}

}  // namespace

int programMain(int, char**, char**) {
  return std::strcmp(TESTPROG, "TSTPLTSD") == 0 ? tstpltsd() : tstrpt();
}
