// The display frame: map buffer, entry test, keys, paging commarea, attaches, header and the
// commands that end a display run.
#include "displays/frame/display.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "area/rules.h"
#include "frame/protocol.h"
#include "vexa/doscalls.h"

namespace displays {
namespace {

// Carries a display through one run: attaching the shared segments, reading key and commarea,
// filling a map buffer, sending it and returning to the host. The functions that issue commands
// share one command block, so the fields a command needs are filled just before frame::command,
// and a later step may overwrite them, as toMenu and sendMap both do with achResource. A zero
// response to RETURN or XCTL ends the program inside finishIfDone, so code behind it runs only
// when the command failed.
frame::CommandBlock* block() { return frame::commandBlock(); }

// Option strings of the frame's commands.
constexpr char kOptSendControlErase[] = "     E   C      ";
constexpr char kOptReturn[] = "                ";
constexpr char kOptXctl[] = "         P      ";
constexpr char kOptReceive[] = "                ";
constexpr char kOptAddressCommarea[] = "    C           ";
constexpr char kOptSendMap[] = " F M EL  M      ";
constexpr char kOptReturnTransidCommarea[] = "C     L   T     ";
constexpr char kOptReturnTransid[] = "          T     ";
constexpr char kOptWriteOperator[] = "T     T  O      ";

constexpr char kRunTimeFormat[] = "   %5d:%02i:%02i";
constexpr char kMaxActiveFormat[] = "%2d";

}  // namespace

void Screen::clear() { std::memset(buffer_, 0, sizeof buffer_); }

void Screen::put(uint16_t offset, const char* text) { putCut(offset, text, map_->length); }

void Screen::putCut(uint16_t offset, const char* text, int width) {
  if (offset >= map_->length) return;
  // With a map of 1868 bytes, text at offset 1860 has room for 7 characters and its zero; at
  // offset 1867 only the zero is written.
  size_t room = map_->length - offset - 1u;  // keep the terminator inside the map
  size_t n = strnlen(text, static_cast<size_t>(width));
  if (n > room) n = room;
  std::memcpy(buffer_ + offset, text, n);
  buffer_[offset + n] = '\0';
}

// Can fill the map to its very last byte, which putCut keeps for a terminator: 8 bytes at offset
// 1860 of a 1868-byte map all fit.
void Screen::putBytes(uint16_t offset, const void* bytes, size_t n) {
  if (offset >= map_->length) return;
  if (n > static_cast<size_t>(map_->length - offset)) n = map_->length - offset;
  std::memcpy(buffer_ + offset, bytes, n);
}

bool attachSegments(Segments* s, Screen* screen, const char* lostPrimary,
                    const char* lostSecondary) {
  // Starts from an empty area, so a segment that fails to attach leaves its base null.
  s->area = area::Area{};
  if (dos::getShrSeg(area::kStatsArea2Name, &s->area.sel2) == dos::kNoError) {
    s->area.base2 = dos::segmentAddress(s->area.sel2);
  } else {
    s->area.sel2 = 0;
    if (lostSecondary != nullptr) screen->message(lostSecondary);
  }
  // Both messages go to the same field. The shorter primary text ends with its own zero, so the
  // rest of a longer secondary one behind it is not read as part of it.
  if (!attachPrimary(s)) {
    screen->message(lostPrimary);
    return false;
  }
  return true;
}

bool attachPrimary(Segments* s) {
  if (dos::getShrSeg(area::kStatsAreaName, &s->area.sel) != dos::kNoError) {
    // Only the selector is reset; base keeps the caller's value, so primary() is right after a
    // failure only if base was null before the call.
    s->area.sel = 0;
    return false;
  }
  s->area.base = dos::segmentAddress(s->area.sel);
  return true;
}

void releaseSegments(Segments* s) { area::detach(&s->area); }

bool enteredByXctl() {
  return std::memcmp(block()->achLastCommand, frame::kLastCommandByXctl, 2) == 0;
}

char aid() { return block()->chAid; }

// The response to the SEND is ignored; the RETURN alone decides whether the run ends.
void endConversation() {
  frame::command(frame::fn::kSend, kOptSendControlErase);
  finishIfDone(frame::command(frame::fn::kReturn, kOptReturn));
}

void toMenu() {
  frame::paddedCopy(block()->achResource, kMenuProgram, 8);
  finishIfDone(frame::command(frame::fn::kXctl, kOptXctl));
}

void handleEndKeys() {
  char key = aid();
  if (key == frame::aid::kPf3 || key == frame::aid::kClear)
    endConversation();
  else if (key == frame::aid::kPf12)
    toMenu();
}

void receiveDiscard() { frame::command(frame::fn::kReceive, kOptReceive); }

void* addressCommarea() {
  // Stays null if the command stores no address, which pageStartFromCommarea takes as page start
  // 0.
  void* p = nullptr;
  block()->chAddressMode = '2';
  frame::command(frame::fn::kAddress, kOptAddressCommarea, 1, &p);
  return p;
}

uint16_t commareaLength() { return block()->usCommareaLength; }

int16_t pageStartFromCommarea() {
  uint16_t length = commareaLength();
  if (length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(addressCommarea());
  if (p == nullptr) return 0;
  // Reading two bytes here would go past the commarea; the single byte counts as unsigned, 0 to
  // 255.
  if (length == 1) return p[0];
  int16_t value;
  std::memcpy(&value, p, 2);
  return value;
}

bool applyPaging(Screen* screen, int count, int16_t* pageStart) {
  char key = aid();
  if (key == frame::aid::kPf8) {
    // With 40 rows PF8 goes from 0 to 16 to 32 and stops there, since 48 is not below 40. With
    // exactly 32 rows the last page starts at 16, so no empty page is shown.
    if (*pageStart + kRowsPerPage < count) {
      *pageStart = static_cast<int16_t>(*pageStart + kRowsPerPage);
      return false;
    }
    screen->message(kMsgAtEnd);
    return true;
  }
  if (key == frame::aid::kPf7) {
    *pageStart = static_cast<int16_t>(*pageStart - kRowsPerPage);
    // From 16, PF7 reaches 0 without a message; from 5 it would give -11, which becomes 0 with the
    // message.
    if (*pageStart < 0) {
      screen->message(kMsgAtStart);
      *pageStart = 0;
      return true;
    }
  }
  return false;
}

void writeHeader(Screen* screen, const area::Area& a) {
  area::StatsHeader* h = a.header();
  auto now = static_cast<uint32_t>(std::time(nullptr));
  // The header lies in the shared segment, so this display updates it for the other programs too.
  // The atomic store keeps them from reading a half-written value; it orders no other field.
  __atomic_store_n(&h->timeNow, now, __ATOMIC_RELAXED);
  time_t local = static_cast<time_t>(now);
  tm t{};
  localtime_r(&local, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  const MapLayout& map = screen->map();
  screen->put(map.timeOfDay, text);
  area::RunLength run = area::splitRunLength(area::runSeconds(h));
  std::snprintf(text, sizeof text, kRunTimeFormat, run.hours, run.minutes, run.seconds);
  screen->put(map.runTime, text);
  // "%2d" is only a minimum width, so a larger number needs the cut. On the chart map, with the
  // maximum at 1855 and the identifier at 1860, 4 characters remain and the zero falls on 1859 at
  // the latest.
  if (map.maxActive != 0) {
    std::snprintf(text, sizeof text, kMaxActiveFormat, h->sMaxActive);
    // Up to the application identifier behind it, which the text never covers.
    screen->putCut(map.maxActive, text, map.applid - map.maxActive - 1);
  }
}

void writeApplid(Screen* screen, const area::Area& a) {
  screen->putBytes(screen->map().applid, a.header()->achApplid, 8);
}

uint32_t sendMap(const Screen& screen) {
  frame::CommandBlock* b = block();
  frame::paddedCopy(b->achResource, screen.map().name, 8);
  frame::paddedCopy(b->achMapset, kMapset, 8);
  // The length is the whole map, not that of a text, because the buffer holds many zero-terminated
  // items with zero bytes between them.
  b->usDataLength = screen.map().length;
  return frame::command(frame::fn::kSend, kOptSendMap, 2, nullptr,
                        const_cast<char*>(screen.bytes()));
}

uint32_t returnWithPageStart(const char* tranid, int16_t pageStart) {
  frame::CommandBlock* b = block();
  frame::paddedCopy(b->achNextTranid, tranid, 4);
  // Must match the size of the value passed below; pageStartFromCommarea reads the same two bytes
  // back in the next run.
  b->usDataLength = 2;
  int16_t commarea = pageStart;  // the host copies it during the command
  return frame::command(frame::fn::kReturn, kOptReturnTransidCommarea, 1, &commarea);
}

uint32_t returnTransid(const char* tranid) {
  frame::paddedCopy(block()->achNextTranid, tranid, 4);
  return frame::command(frame::fn::kReturn, kOptReturnTransid);
}

void finishIfDone(uint32_t response) {
  if (response == 0) frame::endProgram();
}

int finish(uint32_t response) {
  finishIfDone(response);
  // OR-ing the halves keeps every set bit, so a failed command cannot turn into 0: 0x00120003
  // gives 0x0013, or 19. A result with the top bit set comes out negative.
  return static_cast<int16_t>((response >> 16) | (response & 0xFFFF));
}

uint32_t writeOperator(const char* text) {
  // The length leaves out the terminating zero, and it has to be set before the command is issued.
  block()->ulLength = static_cast<uint32_t>(std::strlen(text));
  return frame::command(frame::fn::kWriteOperator, kOptWriteOperator, 1, const_cast<char*>(text));
}

}  // namespace displays
