// The display frame: what every online display shares. The map layouts and the map buffer,
// the entry test, the keys that end a conversation or go to the menu, the page start in its
// two-byte commarea, attaching the segments with their messages, the screen header, the paging
// keys, sending the map and the RETURN that continues the conversation.
//
// A display run is one pass of its main routine: it builds one screen in a Screen, sends it
// and RETURNs with its own transaction id. Commands go through the program frame
// (frame/frame.h); a RETURN or XCTL with a zero response ends the run through endProgram, so
// nothing here holds an object with a destructor across such a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "area/area.h"
#include "displays/mapset/klvkc.h"
#include "frame/aid.h"
#include "frame/frame.h"

namespace displays {

// The mapset that holds every map of the displays. Its layout (klvkc::, every map's length
// and every field's place) is written by mapcheck from displays/mapset/KLVKC.toml when the
// programs are built.
inline constexpr auto& kMapset = klvkc::kMapsetName;

// A map: its name, its buffer length and the offsets of the header items (decimal, from the
// start of the buffer). A maximum-concurrent offset of 0 means the map does not show it.
struct MapLayout {
  const char* name;
  uint16_t length;
  uint16_t timeOfDay, title, runTime, maxActive, applid, message;
};

// The layout of a map whose header items are its fields TIME, TITLE, RUNTIME, MAXTASK and
// APPLID, with its messages on the line `message`.
template <class Map>
constexpr MapLayout headerLayout(klvkc::Field message) {
  // writeApplid fills the field; writeHeader cuts the maximum at the identifier behind it.
  static_assert(Map::APPLID.length == 8);
  static_assert(Map::MAXTASK.offset < Map::APPLID.offset &&
                Map::APPLID.offset - Map::MAXTASK.offset <= Map::MAXTASK.length);
  return {Map::kName,          Map::kLength,        Map::TIME.offset,   Map::TITLE.offset,
          Map::RUNTIME.offset, Map::MAXTASK.offset, Map::APPLID.offset, message.offset};
}

// The table map's messages are on its last line; the chart's on the chart's bottom row (the
// line above the axis), which a run that shows a message does not draw.
inline constexpr MapLayout kMapKLVKCM =
    headerLayout<klvkc::KLVKCM>(klvkc::KLVKCM::LINE[klvkc::KLVKCM::LINE.count - 1]);
inline constexpr MapLayout kMapKLV = headerLayout<klvkc::KLV>(klvkc::KLV::MESSAGE);
inline constexpr MapLayout kMapKLVRCM =
    headerLayout<klvkc::KLVRCM>(klvkc::KLVRCM::LINE[klvkc::KLVRCM::LINE.count - 2]);
inline constexpr MapLayout kMapKLVOCM = headerLayout<klvkc::KLVOCM>(klvkc::KLVOCM::MESSAGE);
inline constexpr MapLayout kMapKLVMCM = headerLayout<klvkc::KLVMCM>(klvkc::KLVMCM::MESSAGE);
// The log browse shows no maximum; the application identifier goes into its field NAME.
inline constexpr MapLayout kMapLOGDM63{
    klvkc::LOGDM63::kName,        klvkc::LOGDM63::kLength,        klvkc::LOGDM63::TIME.offset,
    klvkc::LOGDM63::TITLE.offset, klvkc::LOGDM63::RUNTIME.offset, 0,
    klvkc::LOGDM63::NAME.offset,  klvkc::LOGDM63::MESSAGE.offset};

// The largest map buffer.
inline constexpr uint16_t kMaxMapLength = klvkc::kLongestMap;

// True when the text (without its terminator) fits the field, so the screen shows all of it.
constexpr bool fits(const char* text, const klvkc::Field& field) {
  return std::char_traits<char>::length(text) <= field.length;
}

// The table map KLVKCM: its lines LINE0 to LINE20; lines 4 to 19 hold display rows 1 to 16,
// line 20 the messages.
using TableMap = klvkc::KLVKCM;
inline constexpr int kTableLineWidth = TableMap::LINE.first.length;
inline constexpr int kFirstRowLine = 4;
inline constexpr int kRowsPerPage = 16;
static_assert(kFirstRowLine + kRowsPerPage < TableMap::LINE.count);

constexpr uint16_t tableLine(int line) { return TableMap::LINE[line].offset; }

// Messages of the frame.
inline constexpr char kMsgLostSecondary[] = "Addressability lost to secondary Kelvor storage";
inline constexpr char kMsgLostPrimary[] = "Addressability lost to Kelvor storage";
inline constexpr char kMsgAtEnd[] = "Already at end";
inline constexpr char kMsgAtStart[] = "Already at start";

// The menu program, which PF12 returns to.
inline constexpr char kMenuProgram[] = "KLVMMDSP";

// The map buffer of one run: exactly the map's length, zero-filled; texts are written with
// their terminating zero. Writes never reach beyond the map's length.
class Screen {
 public:
  explicit Screen(const MapLayout& map) : map_(&map) { clear(); }

  void clear();
  // Writes text and its terminating zero at offset (cut at the end of the map).
  void put(uint16_t offset, const char* text);
  // Writes at most `width` characters of text and a terminating zero.
  void putCut(uint16_t offset, const char* text, int width);
  // Writes n bytes, no terminator.
  void putBytes(uint16_t offset, const void* bytes, size_t n);
  void message(const char* text) { put(map_->message, text); }
  void title(const char* text) { put(map_->title, text); }

  const MapLayout& map() const { return *map_; }
  char* bytes() { return buffer_; }
  const char* bytes() const { return buffer_; }
  // The text at an offset, up to its zero byte (or the end of the map).
  const char* at(uint16_t offset) const { return buffer_ + offset; }

 private:
  const MapLayout* map_;
  char buffer_[kMaxMapLength + 1];
};

// The segments of one run. Either may be missing; `area.base` is null without STATSAREA.
struct Segments {
  area::Area area;
  bool primary() const { return area.base != nullptr; }
};

// Attaches STATSAREA2 and then STATSAREA by name. A missing STATSAREA2 puts
// kMsgLostSecondary into the message line; a missing STATSAREA puts `lostPrimary` there (a
// later message overwrites an earlier one). Returns true when STATSAREA is attached; what was
// attached is in *s either way and is released by releaseSegments.
// A null `lostSecondary` shows nothing for a missing STATSAREA2.
bool attachSegments(Segments* s, Screen* screen, const char* lostPrimary = kMsgLostPrimary,
                    const char* lostSecondary = kMsgLostSecondary);

// Attaches STATSAREA alone (the message-log browse). Returns true when attached.
bool attachPrimary(Segments* s);

// Ends this run's hold of whatever attachSegments attached. Cannot fail.
void releaseSegments(Segments* s);

// True when the program was entered by XCTL (command block +0xCE holds 0x0E 0x04).
bool enteredByXctl();

// The attention identifier of the key the user pressed.
char aid();

// PF3 and CLEAR: SEND CONTROL ERASE, then RETURN without a transaction id. A zero response
// ends the run; otherwise the caller goes on.
void endConversation();

// PF12: XCTL to the menu without commarea. A zero response ends the run; otherwise the caller
// goes on.
void toMenu();

// The keys every display acts on before anything else when the user pressed a key on its
// screen: PF3 and CLEAR end the conversation, PF12 goes to the menu. Returns when the run
// goes on (any other key, or a command that failed).
void handleEndKeys();

// RECEIVE without arguments: takes the terminal's input, which is not used.
void receiveDiscard();

// ADDRESS COMMAREA: the address of the commarea the run was started with; its length is at
// command block +0x8C.
void* addressCommarea();

// The commarea's length (command block +0x8C).
uint16_t commareaLength();

// The page start the run was started with: 0 without commarea, otherwise the signed 16-bit
// value in its first two bytes (a commarea of one byte gives that byte).
int16_t pageStartFromCommarea();

// Paging by the aid byte: PF8 moves on 16 rows when page start + 16 < count, else the message
// line gets "Already at end"; PF7 moves back 16, to 0 with "Already at start" when that would
// go below 0. Returns true when a message said the page stays ("already at ...").
bool applyPaging(Screen* screen, int count, int16_t* pageStart);

// The header: stores the current calendar time into timeNow, and writes the time of day
// (hh:mm:ss of local time), the run time ("   %5d:%02i:%02i") and, where the map shows it,
// the maximum concurrent transactions ("%2d").
void writeHeader(Screen* screen, const area::Area& a);

// The application identifier: 8 characters, no terminator.
void writeApplid(Screen* screen, const area::Area& a);

// SEND MAP ... ERASE: the screen's map, mapset KLVKC, the whole buffer. Returns the response.
uint32_t sendMap(const Screen& screen);

// RETURN TRANSID tranid COMMAREA (2 bytes: the page start). Returns the response.
uint32_t returnWithPageStart(const char* tranid, int16_t pageStart);

// RETURN TRANSID tranid without commarea. Returns the response.
uint32_t returnTransid(const char* tranid);

// After a RETURN or XCTL: a zero response ends the program at once; otherwise returns.
void finishIfDone(uint32_t response);

// The end of a run after its RETURN, XCTL or RETURN TRANSID: a zero response ends the program;
// otherwise the response (high and low halves OR-ed into 16 bits) is what the main routine
// returns to the frame.
int finish(uint32_t response);

// WRITE OPERATOR with a text. Returns the response.
uint32_t writeOperator(const char* text);

}  // namespace displays
