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
static_assert(fits(kTitle, klvkc::KLV::TITLE));
constexpr char kOptReceiveMap[] = "I  M     M      ";
constexpr char kOptAssignResponse[] = "               R";
constexpr char kOptXctl[] = "         P      ";
constexpr char kOptXctlCommarea[] = "C     L  P      ";

// A menu row: the program it chooses and, for rows with an input field, the field (whose row
// is the menu row).
struct Choice {
  int row;
  const char* program;
  const klvkc::Field* field;  // null when the row has no input field
};

using Menu = klvkc::KLV;
constexpr Choice kChoices[] = {
    {5, "KLVKCDSP", nullptr},
    {6, "KLVXCDSP", nullptr},
    {7, "KLVRCDSP", nullptr},
    {8, "KLVBUDSP", nullptr},
    {9, "KLVPCDSP", nullptr},
    {10, "KLVFCDSP", nullptr},
    {11, "KLVGCDSP", nullptr},
    {12, "KLVBTDSP", nullptr},
    {13, "KLVTSDSP", nullptr},
    {14, "KLVTDDSP", nullptr},
    {15, "KLVICDSP", nullptr},
    {Menu::TRANTRC.row, "KLVOTDSP", &Menu::TRANTRC},
    {Menu::APPLTRC.row, "KLVOCDSP", &Menu::APPLTRC},
    {Menu::REASON.row, "KLVMCDSP", &Menu::REASON},
};

const Choice* choiceOfRow(int row) {
  for (const Choice& c : kChoices)
    if (c.row == row) return &c;
  return nullptr;
}

// The length of an input field's text: its width less the trailing pad characters and zero
// bytes; interior blanks and pads stay.
uint16_t textLength(const char* text, const klvkc::Field& field) {
  uint16_t width = field.length;
  while (width > 0 && (text[width - 1] == field.pad || text[width - 1] == '\0')) --width;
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
    const klvkc::Field* field = choice->field;
    uint16_t length = field == nullptr ? 0 : textLength(screen.at(field->offset), *field);
    if (length > 0) {
      b->usDataLength = length;
      return finish(
          frame::command(frame::fn::kXctl, kOptXctlCommarea, 1, screen.bytes() + field->offset));
    }
    return finish(frame::command(frame::fn::kXctl, kOptXctl));
  }
  sendMap(screen);
  return finish(returnTransid(kTranid));
}
