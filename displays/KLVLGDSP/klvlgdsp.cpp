// KLVLGDSP, the message log browse: pages through the server's message log ORVOMSG.LOG, found
// through ORVOWRK, 18 records of 161 bytes a screen, 79 characters of each at a time.
//
// Unlike the other displays it is conversational: one run holds the log open and loops over
// SEND MAP and RECEIVE MAP until PF3 (or a move or read the system refuses), then erases the
// screen with "KLVLGDSP ended" and ends.
#include <cstring>

#include "displays/frame/display.h"
#include "frame/protocol.h"
#include "vexa/doscalls.h"

namespace {

using namespace displays;

constexpr char kTitle[] = "    Message Log Browse";
static_assert(fits(kTitle, klvkc::LOGDM63::TITLE));
constexpr char kEnded[] = "KLVLGDSP ended";
constexpr char kLogName[] = "ORVOMSG.LOG";
constexpr char kLogDirectories[] = "ORVOWRK";

constexpr char kOptAddressEib[] = "     E          ";
constexpr char kOptGetmain[] = "S     L  I      ";
constexpr char kOptFreemain[] = "1               ";
constexpr char kOptAssign[] = "                ";
constexpr char kOptReceiveMap[] = "I  M     M      ";
constexpr char kOptSendText[] = " F   EL W       ";
constexpr char kOptReturn[] = "                ";

// A screen shows a record on each line RECORD0 to RECORD17 of the map, as much of it as the
// line is wide.
constexpr klvkc::RepeatedField kRecordLines = klvkc::LOGDM63::RECORD;
constexpr int kRecordLength = 161;
constexpr int kLines = kRecordLines.count;
constexpr uint32_t kPageBytes = kRecordLength * kLines;  // 2898
constexpr int kShownWidth = kRecordLines.first.length;
// The horizontal offsets into each record that PF10 and PF11 move between.
constexpr int kShiftMiddle = 29, kShiftRight = 80;
static_assert(kShiftRight + kShownWidth <= kRecordLength);

// Search path control: the second argument names an environment variable, and directories
// that cannot be searched are passed over.
constexpr int kSearchEnvironment = 0x02 | 0x04;
// Open only an existing file, read-only, sharing reading and writing with others.
constexpr uint16_t kOpenExisting = 0x0001;
constexpr uint16_t kOpenReadShared = 0x0140;

constexpr int kFromStart = 0, kFromCurrent = 1, kFromEnd = 2;

frame::CommandBlock* block() { return frame::commandBlock(); }

void* getmain(uint16_t length) {
  void* p = nullptr;
  block()->usDataLength = length;
  block()->achResource[0] = 0;  // initial value
  frame::command(frame::fn::kGetmain, kOptGetmain, 1, &p);
  return p;
}

void freemain(void* p) {
  if (p != nullptr) frame::command(frame::fn::kFreemain, kOptFreemain, 1, &p);
}

// Opens the log found through ORVOWRK. False when it is not there or cannot be opened.
bool openLog(dos::FileHandle* handle) {
  uint32_t maxPath = 0;
  if (dos::qSysInfo(0, &maxPath) != dos::kNoError || maxPath == 0 || maxPath > 0xFFFF) return false;
  char* path = static_cast<char*>(getmain(static_cast<uint16_t>(maxPath)));
  if (path == nullptr) return false;
  bool open = false;
  if (dos::searchPath(kSearchEnvironment, kLogDirectories, kLogName, path, maxPath) ==
      dos::kNoError) {
    uint16_t action;
    open = dos::open(path, handle, &action, 0, 0, kOpenExisting, kOpenReadShared) == dos::kNoError;
  }
  freemain(path);
  return open;
}

// Where the next page is read from, and how much the last read gave.
struct Position {
  int64_t distance = 0;
  int method = kFromStart;
  uint32_t lastRead = 0;
  int offset = 0;  // horizontal offset into each record: 0, kShiftMiddle or kShiftRight
};

// Reads and sends one page. False when the system refuses the move or the read.
bool showPage(Screen* screen, dos::FileHandle log, uint8_t* page, Position* pos) {
  if (dos::chgFilePtr(log, pos->distance, pos->method, nullptr) != dos::kNoError) return false;
  std::memset(page, 0, kPageBytes);
  uint32_t got = 0;
  if (dos::read(log, page, kPageBytes, &got) != dos::kNoError) return false;
  pos->lastRead = got;
  screen->clear();
  for (int i = 0; i < kLines; ++i) {
    screen->putBytes(kRecordLines[i].offset, page + pos->offset + kRecordLength * i, kShownWidth);
    if (got <= static_cast<uint32_t>(kRecordLength * (i + 1))) break;
  }
  screen->title(kTitle);
  block()->chAddressMode = '2';
  block()->usAssignItem = frame::assign::kApplid;
  frame::command(frame::fn::kAssign, kOptAssign, 1, screen->bytes() + screen->map().applid);
  Segments segments;
  if (attachPrimary(&segments)) {
    writeHeader(screen, segments.area);
  } else {
    screen->message(kMsgLostPrimary);
  }
  releaseSegments(&segments);
  sendMap(*screen);
  return true;
}

void receiveMap(Screen* screen) {
  frame::paddedCopy(block()->achResource, screen->map().name, 8);
  frame::paddedCopy(block()->achMapset, kMapset, 8);
  frame::command(frame::fn::kReceive, kOptReceiveMap, 1, screen->bytes());
}

// Sets the position for the key; false for PF3, which ends the browse.
bool actOnKey(char key, Position* pos) {
  const int64_t back = -static_cast<int64_t>(pos->lastRead);
  switch (key) {
    case frame::aid::kPf3: return false;
    case frame::aid::kPf4: *pos = {0, kFromStart, pos->lastRead, pos->offset}; return true;
    case frame::aid::kPf5:
      *pos = {-static_cast<int64_t>(kPageBytes), kFromEnd, pos->lastRead, pos->offset};
      return true;
    case frame::aid::kPf7:
      *pos = {back - kPageBytes, kFromCurrent, pos->lastRead, pos->offset};
      return true;
    case frame::aid::kPf8: *pos = {0, kFromCurrent, pos->lastRead, pos->offset}; return true;
    case frame::aid::kPf10:
      *pos = {back, kFromCurrent, pos->lastRead, pos->offset == 0 ? kShiftMiddle : kShiftRight};
      return true;
    case frame::aid::kPf11:
      *pos = {back, kFromCurrent, pos->lastRead, pos->offset == kShiftRight ? kShiftMiddle : 0};
      return true;
    default: *pos = {back, kFromCurrent, pos->lastRead, pos->offset}; return true;
  }
}

void browse(dos::FileHandle log, frame::CommandBlock* eib) {
  auto* page = static_cast<uint8_t*>(getmain(kPageBytes));
  if (page == nullptr) return;
  Screen screen(kMapLOGDM63);
  Position pos;
  while (showPage(&screen, log, page, &pos)) {
    receiveMap(&screen);
    if (!actOnKey(eib->chAid, &pos)) break;
  }
  freemain(page);
}

}  // namespace

int programMain(int, char**, char**) {
  frame::CommandBlock* eib = nullptr;
  block()->chAddressMode = '2';
  frame::command(frame::fn::kAddress, kOptAddressEib, 2, nullptr, &eib);
  if (eib == nullptr) eib = block();
  dos::FileHandle log;
  if (openLog(&log)) {
    browse(log, eib);
    dos::close(log);
  }
  block()->usDataLength = sizeof kEnded;
  frame::command(frame::fn::kSend, kOptSendText, 2, nullptr, const_cast<char*>(kEnded));
  return finish(frame::command(frame::fn::kReturn, kOptReturn));
}
