// KLVMCDSP, monitoring output control: writes the statistics report on demand by a LINK to
// KLVPLTSD with the operator's reason, and shows whether it was written.
//
// The reason comes from the terminal line (the transaction id, then the text with its leading
// blank) or from the menu's input field as commarea. KLVPLTSD receives it zero-terminated: the
// reason buffer from byte 4 on, its length less 3.
#include <cstring>

#include "displays/frame/display.h"
#include "frame/protocol.h"

namespace {

using namespace displays;

constexpr char kTranid[] = "KLVM";
constexpr char kTitle[] = " Monitoring output control";
constexpr char kReportProgram[] = "KLVPLTSD";
constexpr char kOptReceiveText[] = "I L             ";
constexpr char kOptLink[] = "C     L  P     R";
constexpr char kMsgTruncated[] =
    "Length of reason string will be truncated to 120 characters on console log";
constexpr char kMsgLinkFailed[] = "KLVMCDSP LINK to KLVPLTSD did not work, is the DLL installed?";
constexpr char kMsgCompleted[] = "Kelvor monitoring and statistics data output completed";
constexpr char kMsgUserReason[] = "User reason string";
constexpr char kMsgNoReason[] = "No user reason string entered";

using Map = klvkc::KLVMCM;
constexpr uint16_t kEmptyLine1 = Map::EMPTY1.offset;
constexpr uint16_t kEmptyLine2 = Map::EMPTY2.offset;
constexpr uint16_t kStatusLine = Map::STATUS.offset;
constexpr uint16_t kReasonHeadingLine = Map::REASONH.offset;
constexpr uint16_t kReasonTextLine = Map::REASON.offset;
// The reason text runs in the buffer at most up to the message line (the screen shows the
// REASON field's part of it), so a long reason never covers the messages or the header items
// behind it, and no other field lies in its way.
constexpr int kReasonTextWidth = Map::MESSAGE.offset - kReasonTextLine - 1;
constexpr bool reasonRunsClear() {
  for (const klvkc::NamedField& f : Map::kFields)
    if (f.field.offset > kReasonTextLine && f.field.offset < Map::MESSAGE.offset) return false;
  return true;
}
static_assert(reasonRunsClear());
static_assert(fits(kTitle, Map::TITLE) && fits(kMsgLinkFailed, Map::STATUS) &&
              fits(kMsgCompleted, Map::STATUS) && fits(kMsgUserReason, Map::REASONH) &&
              fits(kMsgNoReason, Map::REASONH));

// Bytes 0 to 3 hold the transaction id or nothing; the reason starts at byte 4.
constexpr int kReasonStart = 4;
// A reason longer than this (a terminal line of more than 124 characters) is cut on the
// console by the report.
constexpr int kLongestWholeLine = 124;

// The reason buffer: 1920 bytes and a zero after them, so the commarea always ends in one.
constexpr int16_t kReasonCapacity = 1920;
struct Reason {
  char bytes[kReasonCapacity + 1];
  int16_t length;
};

void readReason(Reason* r) {
  if (enteredByXctl()) {
    r->length = kReasonStart;
    uint16_t n = commareaLength();
    if (n > 0) {
      const char* p = static_cast<const char*>(addressCommarea());
      if (p == nullptr) return;
      if (n > kReasonCapacity - kReasonStart) n = kReasonCapacity - kReasonStart;
      std::memcpy(r->bytes + kReasonStart, p, n);
      r->length = static_cast<int16_t>(r->length + n);
    }
    return;
  }
  handleEndKeys();
  r->length = kReasonCapacity;
  frame::command(frame::fn::kReceive, kOptReceiveText, 3, r->bytes, nullptr, &r->length);
  if (r->length < 0) r->length = 0;
  if (r->length > kReasonCapacity) r->length = kReasonCapacity;
}

// LINK to the report with the reason; returns the LINK's response.
uint32_t linkToReport(Reason* r) {
  frame::CommandBlock* b = frame::commandBlock();
  char* commarea = r->bytes + kReasonStart;
  frame::paddedCopy(b->achResource, kReportProgram, 8);
  b->usDataLength = static_cast<uint16_t>(r->length - 3);
  frame::setOptions(b, kOptLink);
  frame::runLinkedProgram(commarea);
  frame::paddedCopy(b->achResource, kReportProgram, 8);
  b->usDataLength = static_cast<uint16_t>(r->length - 3);
  return frame::command(frame::fn::kLink, kOptLink, 1, commarea);
}

void requestReport(Screen* screen, Reason* r) {
  if (r->length < kReasonStart) r->length = kReasonStart;
  for (int i = 0; i < r->length; ++i)
    if (static_cast<unsigned char>(r->bytes[i]) < 0x20) r->bytes[i] = ' ';
  if (r->length > kLongestWholeLine) screen->message(kMsgTruncated);
  if (linkToReport(r) != 0) {
    writeOperator(kMsgLinkFailed);
    screen->put(kStatusLine, kMsgLinkFailed);
    return;
  }
  screen->put(kStatusLine, kMsgCompleted);
  if (r->length > kReasonStart) {
    screen->put(kReasonHeadingLine, kMsgUserReason);
    screen->putCut(kReasonTextLine, r->bytes + kReasonStart, kReasonTextWidth);
  } else {
    screen->put(kReasonHeadingLine, kMsgNoReason);
  }
}

}  // namespace

int programMain(int, char**, char**) {
  Reason reason{};
  readReason(&reason);
  Screen screen(kMapKLVMCM);
  screen.title(kTitle);
  screen.put(kEmptyLine1, "");
  screen.put(kEmptyLine2, "");
  Segments segments;
  if (attachSegments(&segments, &screen)) {
    writeApplid(&screen, segments.area);
    writeHeader(&screen, segments.area);
    requestReport(&screen, &reason);
  }
  releaseSegments(&segments);
  sendMap(screen);
  return finish(returnTransid(kTranid));
}
