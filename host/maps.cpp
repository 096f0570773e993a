// The terminal commands of the task engine: SEND MAP, SEND TEXT, SEND CONTROL ERASE and the
// terminal line's SEND; RECEIVE MAP and the terminal line's RECEIVE (INTO or SET); and the
// terminal's ASSIGN item 45.
//
// The first RECEIVE of a task takes the input that started it. A RECEIVE after the task has
// written the screen, or after its input was taken, is conversational: the terminal gets
// the screen and the task waits for the user's next attention key.
#include <algorithm>
#include <cstring>

#include "host/task.h"
#include "host/terminal/mapset.h"
#include "host/terminal_session.h"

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
  const char* o = cb->achOptions;
  terminal::Output out;
  out.erase = opt::has(o, opt::kErase);
  if (opt::has(o, opt::kMap)) {
    out.kind = terminal::Output::Kind::kMap;
    out.mapName = fieldText(cb->achResource, terminal::kNameWidth);
    out.mapset = fieldText(cb->achMapset, terminal::kNameWidth);
    const terminal::Mapset& set = terminal::builtinMapset();
    const terminal::Map* map = out.mapset == set.name ? set.map(out.mapName) : nullptr;
    if (map == nullptr || cb->args[1] == nullptr) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    if (cb->usDataLength > map->length) {
      cb->ulResponse = rc::kLengerr;
      return;
    }
    out.data.assign(static_cast<const char*>(cb->args[1]), cb->usDataLength);
    t.result.mapName = out.mapName;
    t.result.sent = out.data;
  } else if (opt::has(o, opt::kControl)) {
    out.kind = terminal::Output::Kind::kErase;
    out.erase = true;
    t.result.sent.clear();
  } else {
    if (cb->args[1] == nullptr || !opt::has(o, opt::kSendFrom)) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    out.kind = terminal::Output::Kind::kText;
    const char* from = static_cast<const char*>(cb->args[1]);
    out.data.assign(from, cb->usDataLength);
    if (out.erase) t.result.sent.clear();
    t.result.sent.append(from, strnlen(from, cb->usDataLength));
  }
  t.inputTaken = true;
  if (terminal != nullptr) terminal->show(out);
}

void Region::State::terminalReceive(frame::CommandBlock* cb) {
  Task& t = *task;
  const char* o = cb->achOptions;
  if (t.inputTaken) {
    terminal::Input in;
    if (terminal == nullptr || !terminal->awaitKey(&in)) {
      // No terminal will ever answer: the task ends.
      cb->ulResponse = rc::kTermerr;
      std::memcpy(cb->achAbendCode, kTerminalGoneAbend, 4);
      cb->usActionRequest = 1;
      return;
    }
    t.request.aid = in.aid;
    t.request.cursor = in.cursor;
    t.request.data = in.text;
    t.request.mapName = in.mapName;
    t.request.mapset = in.mapset;
    t.request.mapInput = in.mapData;
  }
  t.inputTaken = true;
  cb->chAid = t.request.aid;
  cb->usCursor = t.request.cursor;

  if (opt::has(o, opt::kMap)) {
    std::string mapName = fieldText(cb->achResource, terminal::kNameWidth);
    std::string mapset = fieldText(cb->achMapset, terminal::kNameWidth);
    const terminal::Mapset& set = terminal::builtinMapset();
    const terminal::Map* map = mapset == set.name ? set.map(mapName) : nullptr;
    if (map == nullptr || !opt::has(o, opt::kInto) || cb->args[0] == nullptr) {
      cb->ulResponse = rc::kInvreq;
      return;
    }
    // No map input: the screen does not show this map, or the key (CLEAR) sent none.
    const std::vector<uint8_t>& in = t.request.mapInput;
    if (t.request.mapName != mapName || t.request.mapset != mapset || in.size() != map->length ||
        t.request.aid == terminal::aid::kClear) {
      cb->ulResponse = rc::kMapfail;
      return;
    }
    auto* into = static_cast<uint8_t*>(cb->args[0]);
    for (const terminal::Field& f : map->fields)
      if (f.input) std::memcpy(into + f.offset, in.data() + f.offset, f.length);
    return;
  }

  const std::string& line = t.request.data;
  int16_t* lengthVar =
      opt::has(o, opt::kLengthVariable) ? static_cast<int16_t*>(cb->args[2]) : nullptr;
  if (opt::has(o, opt::kSet) && cb->args[0] != nullptr) {
    *static_cast<void**>(cb->args[0]) = t.keep(line.data(), line.size());
    if (lengthVar != nullptr) *lengthVar = static_cast<int16_t>(line.size());
  } else if (opt::has(o, opt::kInto) && cb->args[0] != nullptr) {
    // INTO takes at most the length the caller gives (else the data length, else a screen).
    size_t room = lengthVar != nullptr    ? static_cast<size_t>(std::max<int16_t>(*lengthVar, 0))
                  : cb->usDataLength != 0 ? cb->usDataLength
                                          : kMaxLine;
    size_t n = std::min(line.size(), room);
    std::memcpy(cb->args[0], line.data(), n);
    if (lengthVar != nullptr) *lengthVar = static_cast<int16_t>(n);
    if (n < line.size()) cb->ulResponse = rc::kLengerr;
  }
}

void Region::State::assignGraphics(void* to) {
  if (terminal != nullptr && terminal->graphics())
    std::memcpy(to, kGraphicsText, sizeof kGraphicsText);
  else
    static_cast<char*>(to)[0] = '\0';
}

}  // namespace host
