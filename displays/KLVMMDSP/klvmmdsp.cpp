// KLVMMDSP, the main menu: lists the displays; the cursor's row on a key press chooses one,
// which gets control by XCTL. The trace-control and monitoring-output rows have an input
// field whose text goes along as the chosen program's commarea.
#include <cstring>

#include "displays/frame/display.h"
#include "frame/protocol.h"

namespace {

using namespace displays;

constexpr char kTranid[] = "KLV ";
constexpr char kTitle[] = "      Application Selection";
constexpr char kOptReceiveMap[] = "I  M     M      ";
constexpr char kOptAssignResponse[] = "               R";
constexpr char kOptXctl[] = "         P      ";
constexpr char kOptXctlCommarea[] = "C     L  P      ";
// The input fields' pad character.
constexpr char kPad = '_';

// A menu row: the program it chooses and, for rows with an input field, the field.
struct Choice {
  int row;
  const char* program;
  uint16_t fieldOffset;  // 0 when the row has no input field
  uint16_t fieldWidth;
};

constexpr Choice kChoices[] = {
    {5, "KLVKCDSP", 0, 0},    {6, "KLVXCDSP", 0, 0},     {7, "KLVRCDSP", 0, 0},
    {8, "KLVBUDSP", 0, 0},    {9, "KLVPCDSP", 0, 0},     {10, "KLVFCDSP", 0, 0},
    {11, "KLVGCDSP", 0, 0},   {12, "KLVBTDSP", 0, 0},    {13, "KLVTSDSP", 0, 0},
    {14, "KLVTDDSP", 0, 0},   {15, "KLVICDSP", 0, 0},    {16, "KLVOTDSP", 539, 3},
    {17, "KLVOCDSP", 578, 3}, {18, "KLVMCDSP", 614, 44},
};

const Choice* choiceOfRow(int row) {
  for (const Choice& c : kChoices)
    if (c.row == row) return &c;
  return nullptr;
}

// The length of an input field's text: its width less the trailing pad characters and zero
// bytes; interior blanks and pads stay.
uint16_t textLength(const char* field, uint16_t width) {
  while (width > 0 && (field[width - 1] == kPad || field[width - 1] == '\0')) --width;
  return width;
}

// The cursor's screen row after RECEIVE MAP, or -1 when the screen width is not known.
int cursorRow() {
  frame::CommandBlock* b = frame::commandBlock();
  int16_t width = 0;
  b->chAddressMode = '2';
  b->usAssignItem = frame::assign::kScreenWidth;
  uint32_t response = frame::command(frame::fn::kAssign, kOptAssignResponse, 1, &width);
  if (response != 0 || width <= 0) return -1;
  return b->usCursor / width;
}

void receiveMap(Screen* screen) {
  frame::CommandBlock* b = frame::commandBlock();
  frame::paddedCopy(b->achResource, screen->map().name, 8);
  frame::paddedCopy(b->achMapset, kMapset, 8);
  frame::command(frame::fn::kReceive, kOptReceiveMap, 1, screen->bytes());
}

}  // namespace

int programMain(int, char**, char**) {
  Screen screen(kMapKLV);
  int row = -1;
  if (!enteredByXctl()) {
    char key = aid();
    if (key == frame::aid::kPf3 || key == frame::aid::kClear) endConversation();
    receiveMap(&screen);
    row = cursorRow();
  }
  screen.title(kTitle);
  Segments segments;
  bool attached = attachSegments(&segments, &screen);
  if (attached) {
    writeApplid(&screen, segments.area);
    writeHeader(&screen, segments.area);
  }
  releaseSegments(&segments);

  const Choice* choice = attached ? choiceOfRow(row) : nullptr;
  if (choice != nullptr) {
    frame::CommandBlock* b = frame::commandBlock();
    frame::paddedCopy(b->achResource, choice->program, 8);
    uint16_t length = choice->fieldWidth == 0
                          ? 0
                          : textLength(screen.at(choice->fieldOffset), choice->fieldWidth);
    if (length > 0) {
      b->usDataLength = length;
      return finish(frame::command(frame::fn::kXctl, kOptXctlCommarea, 1,
                                   screen.bytes() + choice->fieldOffset));
    }
    return finish(frame::command(frame::fn::kXctl, kOptXctl));
  }
  sendMap(screen);
  return finish(returnTransid(kTranid));
}
