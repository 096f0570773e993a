// KLVBR14: the null transaction. For each way the server starts a task it does the least that
// the start brings with it: terminal input is sent back, a transient-data trigger's item is put
// back on its queue, START data is passed on to a new START of itself; then it returns. No
// response is tested on the way; only the last command decides how the program ends.
#include <cstring>

#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

void assign(uint16_t item, void* into) {
  frame::CommandBlock* cb = commandBlock();
  cb->chAddressMode = '2';
  cb->usAssignItem = item;
  command(fn::kAssign, "               R", 1, into);
}

}  // namespace

int programMain(int, char**, char**) {
  frame::CommandBlock* cb = commandBlock();
  frame::CommandBlock* block = nullptr;
  cb->chAddressMode = '2';
  command(fn::kAddress, "     E         R", 2, nullptr, &block);

  char startCode[2] = {' ', ' '};
  assign(frame::assign::kStartCode, startCode);

  // What a failing RECEIVE, READQ or RETRIEVE leaves: no data.
  char* data = nullptr;
  int16_t length = 0;
  auto is = [&](const char* code) { return std::memcmp(startCode, code, 2) == 0; };

  if (is("TD")) {
    command(fn::kReceive, "S L            R", 3, &data, nullptr, &length);
    cb->usDataLength = static_cast<uint16_t>(length);
    command(fn::kSend, " F   EL        R", 2, nullptr, data);
  } else if (is("D ") || is("U ")) {
    // Nothing comes with these starts.
  } else if (is("DS")) {
    command(fn::kSyncpoint, "               R");
  } else if (is("QD")) {
    char queue[4] = {' ', ' ', ' ', ' '};
    assign(frame::assign::kQueueName, queue);
    frame::copyBytes(cb->achResource, queue, 4);
    command(fn::kReadqTsTd, "SL    1  Q     R", 2, &data, &length);
    frame::copyBytes(cb->achResource, queue, 4);
    cb->usDataLength = static_cast<uint16_t>(length);
    command(fn::kWriteqTsTd, "F1    1  Q     R", 1, data);
  } else if (is("S ")) {
    frame::copyBytes(cb->achResource, cb->achTranid, 4);
    command(fn::kStart, "         T     R");
  } else if (is("SD")) {
    command(fn::kRetrieve, "SL             R", 2, &data, &length);
    frame::copyBytes(cb->achResource, cb->achTranid, 4);
    cb->usDataLength = static_cast<uint16_t>(length);
    command(fn::kStart, "F1       T     R", 1, data);
  } else {
    frame::paddedCopy(cb->achAbendCode, "KLVE", 4);
    if (command(fn::kAbend, "      A        R") == frame::response::kOk) frame::endProgram();
    return 1;
  }

  if (command(fn::kReturn, "               R") == frame::response::kOk) frame::endProgram();
  return 1;
}
