// The terminal commands of the task engine: SEND MAP, SEND TEXT, SEND CONTROL ERASE and the
// terminal line's SEND; RECEIVE MAP and the terminal line's RECEIVE (INTO or SET); and the
// terminal's ASSIGN item 45.
//
// A task's SENDs leave what its terminal is to show in the task's result (a map's buffer or a
// text, and whether the screen is erased first); the server hands it over when the task ends
// or converses. The first RECEIVE of a task takes the input that started it. A RECEIVE after
// the task has written the screen, or after its input was taken, is conversational: the
// terminal gets the screen and the task waits for the user's next attention key.
#include <algorithm>
#include <cstring>

#include "engine/task.h"
#include "frame/aid.h"
#include "terminal/mapset.h"
#include "terminal/screen.h"

namespace host {
namespace {

namespace rc = frame::response;
namespace opt = frame::opt;

// The abend code of a task whose terminal has gone while it waits for input.
constexpr char kTerminalGoneAbend[] = "ORTE";

// What ASSIGN item 45 gives on a terminal with block graphics (terminated; 7 bytes).
constexpr char kGraphicsText[] = "BLOCKS";

// The largest terminal line a RECEIVE INTO without a length can take: a whole screen.
constexpr size_t kMaxLine = host::terminal::kScreenSize;

}  // namespace

void Region::State::terminalSend(frame::CommandBlock* cb) {
  Task& t = *task;
  ScreenOutput& screen =
      t.result.screen;  // what the terminal is to show when the task next waits or ends
  const char* o = cb->achOptions;
  bool erase = opt::has(o, opt::kErase);
  if (opt::has(o, opt::kMap)) {
    std::string mapName = fieldText(cb->achResource, terminal::kNameWidth);
    std::string mapset = fieldText(cb->achMapset, terminal::kNameWidth);
    const terminal::Mapset* set = terminal::findMapset(mapset);
    const terminal::Map* map = set != nullptr ? set->map(mapName) : nullptr;
    if (map == nullptr || cb->args[1] == nullptr) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    if (cb->usDataLength > map->length) {
      cb->ulResponse = rc::kLengerr;
      return;
    }
    // A map without ERASE over a map of another name, or over text, is drawn afresh too.
    screen.erase = screen.erase || erase || (!screen.text.empty() && screen.mapName.empty());
    screen.mapName = mapName;
    screen.mapset = mapset;
    screen.text.assign(static_cast<const char*>(cb->args[1]), cb->usDataLength);
  } else if (opt::has(o, opt::kControl)) {
    screen.erase = true;
    screen.text.clear();
    screen.mapName.clear();
    screen.mapset.clear();
  } else {
    if (cb->args[1] == nullptr || !opt::has(o, opt::kSendFrom)) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    const char* from = static_cast<const char*>(cb->args[1]);
    if (erase || !screen.mapName.empty()) {
      // The text replaces what the screen was to show.
      screen.erase = screen.erase || erase;
      screen.text.clear();
      screen.mapName.clear();
      screen.mapset.clear();
    }
    screen.text.append(from, strnlen(from, cb->usDataLength));
  }
  t.inputTaken = true;
}

void Region::State::terminalReceive(frame::CommandBlock* cb) {
  Task& t = *task;
  const char* o = cb->achOptions;
  if (t.inputTaken) {
    // What the task sent goes to its terminal, and the task waits for the terminal's next key.
    if (observer == nullptr || !observer->converse(t.result.screen, &t.request.input)) {
      // No terminal will ever answer: unless the program takes the response itself, the task
      // ends (a program that loops on its terminal's input would otherwise never end).
      cb->ulResponse = rc::kTermerr;
      if (!opt::has(o, opt::kResponse)) {
        std::memcpy(cb->achAbendCode, kTerminalGoneAbend, 4);
        cb->usActionRequest = frame::action::kAbend;
      }
      return;
    }
    t.result.screen = ScreenOutput();
  }
  t.inputTaken = true;
  cb->chAid = t.request.input.aid;
  cb->usCursor = t.request.input.cursor;

  if (opt::has(o, opt::kMap)) {
    std::string mapName = fieldText(cb->achResource, terminal::kNameWidth);
    std::string mapset = fieldText(cb->achMapset, terminal::kNameWidth);
    const terminal::Mapset* set = terminal::findMapset(mapset);
    const terminal::Map* map = set != nullptr ? set->map(mapName) : nullptr;
    if (map == nullptr || !opt::has(o, opt::kInto) || cb->args[0] == nullptr) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    // No map input: the screen does not show this map, or the key (CLEAR) sent none.
    const std::vector<uint8_t>& in = t.request.input.mapInput;
    if (t.request.input.mapName != mapName || t.request.input.mapset != mapset ||
        in.size() != map->length || t.request.input.aid == frame::aid::kClear) {
      cb->ulResponse = rc::kMapfail;
      return;
    }
    // The map's image as the program is to see it: its area as it was, with the input fields
    // from the terminal laid over it. The area is the map's length unless the program gives a
    // shorter room in a length variable (a3); then only that much is read and written.
    int16_t* lengthVar =
        opt::has(o, opt::kLengthVariable) ? static_cast<int16_t*>(cb->args[2]) : nullptr;
    size_t room = std::min<size_t>(roomGiven(lengthVar, map->length), map->length);
    std::vector<uint8_t> image(map->length, 0);
    std::memcpy(image.data(), cb->args[0], room);
    for (const terminal::Field& f : map->fields)
      if (f.input) std::memcpy(image.data() + f.offset, in.data() + f.offset, f.length);
    cb->ulResponse = copyInto(cb->args[0], lengthVar, map->length, image.data(), image.size());
    return;
  }

  const std::string& line = t.request.input.data;
  int16_t* lengthVar =
      opt::has(o, opt::kLengthVariable) ? static_cast<int16_t*>(cb->args[2]) : nullptr;
  if (opt::has(o, opt::kSet) && cb->args[0] != nullptr) {
    // SET always reports the length in argument 3, with or without the LENGTH option.
    size_t n = line.size();
    cb->ulResponse = setLength(static_cast<int16_t*>(cb->args[2]), &n);
    *static_cast<void**>(cb->args[0]) = t.keep(line.data(), n);
  } else if (opt::has(o, opt::kInto) && cb->args[0] != nullptr) {
    // INTO takes at most the length the caller gives (else the data length, else a screen).
    size_t room = cb->usDataLength != 0 ? cb->usDataLength : kMaxLine;
    cb->ulResponse = copyInto(cb->args[0], lengthVar, room, line.data(), line.size());
  }
}

void Region::State::assignGraphics(void* to) {
  if (task->request.input.graphics)
    std::memcpy(to, kGraphicsText, sizeof kGraphicsText);
  else
    static_cast<char*>(to)[0] = '\0';
}

}  // namespace host
