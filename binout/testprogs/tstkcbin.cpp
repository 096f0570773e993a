// A user program of KLVKCBIN's tests: its terminal input is the request character and the
// commarea length ("P 184"). It LINKs to KLVKCBIN with a commarea of that length, filled with
// 0xAA beforehand, and sends the commarea back to the terminal in hexadecimal (a terminal line
// is text). It plays the server's part of
// the task values at command block offsets 76 and 7A ("V76." and "V7A."), which KLVKCBIN copies.
#include <cstdlib>
#include <cstring>
#include <string>

#include "binout/klvkcbin.h"
#include "frame/frame.h"
#include "frame/protocol.h"

using frame::command;
using frame::commandBlock;
namespace fn = frame::fn;

namespace {

uint8_t gCommarea[16384];

}  // namespace

int programMain(int, char**, char**) {
  frame::CommandBlock* cb = commandBlock();
  char* input = nullptr;
  int16_t inputLength = 0;
  command(fn::kReceive, "S L            R", 3, &input, nullptr, &inputLength);
  std::string text(input != nullptr ? input : "", static_cast<size_t>(inputLength));
  long length = text.size() > 2 ? std::strtol(text.c_str() + 2, nullptr, 10) : 0;
  if (length < 0 || length > 16384) length = 0;

  std::memset(gCommarea, 0xAA, sizeof gCommarea);
  gCommarea[offsetof(klvkcbin::Header, chRequest)] = text.empty() ? ' ' : text[0];
  std::memcpy(cb->achTaskValue1, "V76.", 4);
  std::memcpy(cb->achTaskValue2, "V7A.", 4);
  frame::paddedCopy(cb->achResource, "KLVKCBIN", 8);
  cb->usDataLength = static_cast<uint16_t>(length);
  frame::setOptions(cb, "C     L  P     R");
  frame::runLinkedProgram(gCommarea);
  command(fn::kLink, "C     L  P     R", 1, gCommarea);

  static char hex[2 * sizeof gCommarea + 1];
  for (long i = 0; i < length; ++i) {
    hex[2 * i] = "0123456789ABCDEF"[gCommarea[i] >> 4];
    hex[2 * i + 1] = "0123456789ABCDEF"[gCommarea[i] & 0x0F];
  }
  cb->usDataLength = static_cast<uint16_t>(2 * length);
  command(fn::kSend, " F   EL        R", 2, nullptr, hex);
  if (command(fn::kReturn, "                ") == 0) frame::endProgram();
  return 1;
}
