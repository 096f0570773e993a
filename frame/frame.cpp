// The program frame: entry, start-up, command issue, conditions, in-line LINK and the
// non-local exit.
#include "frame/frame.h"

#include <csetjmp>
#include <cstring>

namespace frame {
namespace {

// Program-wide variables (this program's copy).
CommandBlock* gBlock = nullptr;
void* gCommarea = nullptr;
// Stands in for null arguments in command(), so the host gets a valid address; _ORXCSTRT zeroes it
// again for each run.
uint32_t gZeroWord = 0;
// Points into the stack frame of the running _ORXCSTRT, so it is good only until that call
// returns.
std::jmp_buf* gExitPoint = nullptr;

}  // namespace

CommandBlock* commandBlock() { return gBlock; }
void* commarea() { return gCommarea; }
void* zeroWord() { return &gZeroWord; }

int16_t issueCommand(CommandBlock* block, int16_t n, void* a1, void* a2, void* a3, void* a4,
                     void* a5) {
  void* const args[5] = {a1, a2, a3, a4, a5};
  int count = (n >= 0 && n <= 4) ? n : 5;
  for (int i = 0; i < count; ++i) block->args[i] = args[i];
  return block->hostEntry(block);
}

uint32_t command(uint16_t code, const char* options, int16_t n, void* a1, void* a2, void* a3,
                 void* a4, void* a5) {
  CommandBlock* b = gBlock;
  auto orZero = [](void* p) { return p != nullptr ? p : static_cast<void*>(&gZeroWord); };
  setOptions(b, options);
  b->usCommand = code;
  issueCommand(b, n, orZero(a1), orZero(a2), orZero(a3), orZero(a4), orZero(a5));
  // Read before handleCondition, whose own commands go through the same block and may overwrite
  // the response.
  uint32_t response = b->ulResponse;
  if (b->usActionRequest != 0) handleCondition();
  return response;
}

void handleCondition() {
  CommandBlock* b = gBlock;
  b->usCommand = b->usActionRequest;
  // Cleared first, so that a nonzero value after the abend or transfer command is a new request.
  b->usActionRequest = 0;
  switch (b->usCommand) {
    case action::kAbend:
      setOptions(b, "      X         ");
      b->usCommand = fn::kAbend;
      issueCommand(b, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (b->usActionRequest != 0) {
        handleCondition();
        return;
      }
      endProgram();
    case action::kTransfer:
      setOptions(b, "          P     ");
      b->usCommareaLength = 0;
      // The count of 0 below stores no slots, so this address is what the host finds in slot 1.
      b->args[0] = b;
      b->usCommand = fn::kXctl;
      issueCommand(b, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (b->usActionRequest != 0) b->usCommand = fn::kInitialise;
      endProgram();
    default: return;
  }
}

uint16_t runLinkedProgram(void* commarea) {
  CommandBlock* b = gBlock;
  b->args[0] = commarea;
  uint16_t r = 0;
  for (;;) {
    // Taken before the load, which overwrites slot 1 with the address of entry; p is also the
    // commarea the program gets.
    void* p = b->args[0];
    ProgramEntry entry = nullptr;
    b->usCommand = fn::kLoadProgram;
    issueCommand(b, 2, &entry, p, &gZeroWord, &gZeroWord, &gZeroWord);
    if (b->usActionRequest != 0) handleCondition();
    r = static_cast<uint16_t>(b->ulResponse & 0xFFFF);
    if (b->ulResponse != 0) break;
    if (b->args[0] != kNoLinkedProgram && entry != nullptr) {
      // A program that links to itself runs on these same variables: the inner _ORXCSTRT replaces
      // all three, and its exit buffer dies on return. Without the restore, a later endProgram
      // would jump into a frame that is gone.
      std::jmp_buf* saved = gExitPoint;
      entry(b, p);
      gExitPoint = saved;
      gBlock = b;
      gCommarea = commarea;
      // Kept before the pop puts its own code in usCommand.
      b->usLinkResult = b->usCommand;
      setOptions(b, "         P  XX  ");
      b->usCommand = fn::kPopPTab;
      r = static_cast<uint16_t>(issueCommand(b, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
      if (b->usCommand == fn::kInitialise && b->usActionRequest == 0) endProgram();
    }
    // An XCTL code left here makes the loop load again, from whatever slot 1 then holds; any other
    // code ends the LINK.
    if (b->usCommand != fn::kXctl) break;
  }
  b->usLinkResult = r;
  b->usAssignItem = b->usCommand;
  return b->usCommand;
}

void programInit() {
  CommandBlock* b = gBlock;
  b->chStartup = 'Y';
  b->usAssignItem = 0;
  b->usCommand = fn::kInitCProgCall;
  b->ulStartupValue = 0;
  issueCommand(b, 3, &gZeroWord, &gZeroWord, gCommarea, &gZeroWord, &gZeroWord);
  if (b->usActionRequest != 0) handleCondition();
}

void endProgram() { std::longjmp(*gExitPoint, 1); }

void paddedCopy(void* dest, const void* src, int16_t count) {
  if (count > 0) padCopy(dest, src, static_cast<size_t>(count));
}

void copyBytes(void* dest, const void* src, uint16_t count) { std::memmove(dest, src, count); }

}  // namespace frame

extern "C" __attribute__((visibility("default"))) int16_t _ORXCSTRT(frame::CommandBlock* block,
                                                                    void* commarea) {
  frame::gBlock = block;
  frame::gCommarea = commarea;
  std::jmp_buf exitBuffer;
  // Set before programInit, which may already end the program through handleCondition.
  frame::gExitPoint = &exitBuffer;
  if (setjmp(exitBuffer) != 0) return -1;
  frame::gZeroWord = 0;
  char tranid[5];
  std::memcpy(tranid, block->achTranid, 4);
  tranid[4] = '\0';
  char* argv[] = {tranid, nullptr};
  char* envp[] = {nullptr};
  frame::programInit();
  return static_cast<int16_t>(programMain(1, argv, envp));
}
