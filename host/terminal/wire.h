// The terminal line: the messages between a terminal and the server's terminal session, over
// a stream socket. Each message is a 32-bit little-endian length, a type byte and its fields
// (bytes, 16-bit little-endian numbers, and texts as a 32-bit length and the bytes).
//
//   terminal to server                     server to terminal
//   kHello   flags (kGraphics)             kShow   what a task sent to the screen
//   kKey     an attention key's Input      kReady  the server waits for the next key
//   kDetach  the terminal leaves
//
// After kKey the terminal reads kShow messages until kReady: either no task runs any more
// (the key's task ended; a RETURN TRANSID leaves the next one waiting in the server) or a
// task waits in a conversational RECEIVE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/terminal/line.h"

namespace host::terminal {

enum class MessageType : uint8_t { kHello = 1, kKey = 2, kDetach = 3, kShow = 4, kReady = 5 };

inline constexpr uint8_t kGraphics = 0x01;  // kHello: the terminal shows block characters

struct Message {
  MessageType type = MessageType::kDetach;
  uint8_t flags = 0;
  Input key;
  Output show;
  Ready ready;
};

// Writes one message; false when the peer has gone.
bool writeMessage(int fd, const Message& m);
// Reads one message; false at the end of the line or on a message that does not decode.
bool readMessage(int fd, Message* m);

// The terminal line to a session on a connected socket (see serveTerminal).
class SocketLine : public Line {
 public:
  explicit SocketLine(int fd) : fd_(fd) {}  // owns fd
  ~SocketLine() override;
  bool hello(bool graphics) override;
  bool send(const Input& in, const ShowFn& show, Ready* ready) override;
  void detach() override;

 private:
  int fd_;
};

}  // namespace host::terminal
