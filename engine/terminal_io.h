// What a terminal and a task hand each other: the terminal's input with an attention key, and
// what the task left on the screen. The same two values go from the terminal through its
// connection and the server to the task, and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/aid.h"

namespace host {

struct TerminalInput {
  char aid = frame::aid::kEnter;
  uint16_t cursor = 0;  // row * 80 + column
  std::string data;     // the terminal line (a task started by START: the START's data)
  // The map the screen showed, and the map buffer with its input fields at their offsets;
  // empty names when the screen showed no map.
  std::string mapName, mapset;
  std::vector<uint8_t> mapInput;
  bool graphics = false;  // the terminal shows block characters (ASSIGN item 45)
};

struct ScreenOutput {
  std::string text;             // SEND text, or a map's buffer
  std::string mapName, mapset;  // empty for text
  bool erase = false;           // the screen is erased first
  // Whether the terminal has anything to show.
  bool shows() const { return !text.empty() || !mapName.empty() || erase; }
};

}  // namespace host
