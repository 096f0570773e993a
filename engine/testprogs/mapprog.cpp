// TSTMAPS (transaction TSTK), the terminal commands' test program: a pseudo-conversation on
// the menu map KLV, with a two-byte count of its runs as commarea.
//
//   first run (typed "TSTK ..."): receives the terminal line, asks ASSIGN 34, 45 and 2, and
//     shows them in the message line;
//   ENTER, PF keys: RECEIVE MAP and shows the step, aid, cursor, response and the three input
//     fields in the message line; the fields themselves come back as they were typed;
//   PF5: a conversation in one run: SEND MAP and RECEIVE MAP until PF3, counting the keys;
//   PF6: SEND TEXT with ERASE;
//   PF4: RECEIVE of the terminal line into 3 bytes, and SEND MAP longer than the map, and
//     shows both responses and the length taken;
//   PF9: SEND MAP of a map the mapset lacks and RECEIVE MAP of one the screen does not show,
//     and shows both responses;
//   CLEAR: RECEIVE MAP (MAPFAIL expected) and shows the response;
//   PF3: SEND CONTROL ERASE and a plain RETURN: the conversation ends.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "displays/mapset/klvkc.h"
#include "frame/frame.h"

using frame::command;
using frame::commandBlock;
using frame::paddedCopy;

namespace {

using Menu = klvkc::KLV;
constexpr uint16_t kMapLength = Menu::kLength;
constexpr int kTitle = Menu::TITLE.offset;
constexpr int kMessage = Menu::MESSAGE.offset, kMessageWidth = Menu::MESSAGE.length;
constexpr int kField1 = Menu::TRANTRC.offset, kField2 = Menu::APPLTRC.offset,
              kField3 = Menu::REASON.offset;

uint8_t map[kMapLength];
int16_t count;

void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(reinterpret_cast<char*>(map + kMessage), kMessageWidth + 1, format, args);
  va_end(args);
}

void names(const char* mapName) {
  paddedCopy(commandBlock()->achResource, mapName, 8);
  paddedCopy(commandBlock()->achMapset, klvkc::kMapsetName, 8);
}

void sendMap() {
  std::strcpy(reinterpret_cast<char*>(map + kTitle), "Map test");
  names("KLV");
  commandBlock()->usDataLength = kMapLength;
  command(53, " F M EL  M      ", 2, nullptr, map);
}

uint32_t receiveMap() {
  names("KLV");
  return command(54, "I  M     M      ", 1, map);
}

void end() {
  command(53, "     E   C      ");
  if (command(110, "                ") == 0) frame::endProgram();
}

void returnTransid() {
  paddedCopy(commandBlock()->achNextTranid, "TSTK", 4);
  commandBlock()->usDataLength = sizeof count;
  if (command(110, "C     L   T     ", 1, &count) == 0) frame::endProgram();
}

void firstRun() {
  char line[1920] = {};
  int16_t length = sizeof line;
  command(54, "I L             ", 3, line, nullptr, &length);
  int16_t width = 0;
  commandBlock()->usAssignItem = 34;
  command(102, "               R", 1, &width);
  char graphics[9] = "        ";
  commandBlock()->usAssignItem = 45;
  command(102, "                ", 1, graphics);
  char name[9] = {};
  commandBlock()->usAssignItem = 2;
  command(102, "                ", 1, name);
  message("width %d graphics [%s] name [%.8s] line [%.*s]", width, graphics, name, length, line);
}

void showInput(uint32_t rc) {
  const frame::CommandBlock* b = commandBlock();
  message("%d aid %c cursor %u rc %u [%.3s] [%.3s] [%.44s]", count, b->chAid, b->usCursor, rc,
          reinterpret_cast<char*>(map + kField1), reinterpret_cast<char*>(map + kField2),
          reinterpret_cast<char*>(map + kField3));
}

}  // namespace

int programMain(int, char**, char**) {
  std::memset(map, 0, sizeof map);
  frame::CommandBlock* b = commandBlock();
  count = 0;
  if (b->usCommareaLength >= sizeof count) std::memcpy(&count, frame::commarea(), sizeof count);
  if (b->usCommareaLength == 0) {
    count = 1;
    firstRun();
    sendMap();
    returnTransid();
    return 0;
  }
  ++count;
  switch (b->chAid) {
    case '3': end(); return 0;
    case '6': {
      static char text[] = "TSTMAPS text";
      b->usDataLength = sizeof text;
      command(53, " F   EL W       ", 2, nullptr, text);
      returnTransid();
      return 0;
    }
    case '5': {
      int keys = 0;
      message("conversing, %d keys", keys);
      for (;;) {
        sendMap();
        std::memset(map, 0, sizeof map);
        uint32_t rc = receiveMap();
        ++keys;
        if (commandBlock()->chAid == '3') break;
        showInput(rc);
      }
      message("conversation ended after %d keys", keys);
      sendMap();
      returnTransid();
      return 0;
    }
    case '4': {
      char line[3];
      int16_t length = sizeof line;
      uint32_t receive = command(54, "I L             ", 3, line, nullptr, &length);
      names("KLV");
      b->usDataLength = kMapLength + 1;
      uint32_t send = command(53, " F M EL  M      ", 2, nullptr, map);
      message("%d aid 4 receive rc %u length %d [%.*s] long map rc %u", count, receive, length,
              length, line, send);
      sendMap();
      returnTransid();
      return 0;
    }
    case '9': {
      names("NOSUCH");
      b->usDataLength = 10;
      uint32_t unknown = command(53, " F M EL  M      ", 2, nullptr, map);
      names("KLVKCM");
      uint32_t other = command(54, "I  M     M      ", 1, map);
      message("%d aid 9 unknown map rc %u other map rc %u", count, unknown, other);
      sendMap();
      returnTransid();
      return 0;
    }
    default:
      showInput(receiveMap());
      sendMap();
      returnTransid();
      return 0;
  }
}
