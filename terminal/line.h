// What a terminal needs of the server it is attached to: the outputs of its tasks, and a way
// to hand over the input of an attention key.
#pragma once

#include <functional>
#include <string>

#include "terminal/screen.h"

namespace host::terminal {

// What a task sends to the screen.
struct Output {
  enum class Kind : uint8_t { kMap = 1, kText = 2, kErase = 3 };
  Kind kind = Kind::kErase;
  bool erase = false;
  std::string mapName, mapset;
  std::string data;  // the map buffer or the text
};

struct Ready {
  bool conversing = false;  // a task waits in RECEIVE (else no task runs)
  std::string nextTranid;   // the transaction the next key starts, when one is waiting
};

// Applies an output to a screen; false when its map is not in the built-in mapset.
bool applyOutput(Screen* screen, const Output& out);

class Line {
 public:
  using ShowFn = std::function<void(const Output&)>;
  virtual ~Line() = default;
  // Introduces the terminal (graphics: it shows block characters); false when the line is
  // down.
  virtual bool hello(bool graphics) = 0;
  // Hands the input of an attention key to the server, calls show for every output of its
  // tasks, and returns when the server waits for the next key, with *ready filled. False
  // when the line has ended.
  virtual bool send(const Input& in, const ShowFn& show, Ready* ready) = 0;
  // Leaves: the server sees the detach. Nothing more is sent afterwards.
  virtual void detach() = 0;
};

}  // namespace host::terminal
