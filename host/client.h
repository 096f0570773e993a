// A client of the running server: one connection to the control socket of a region. A
// connection that sends terminal input is a terminal of its own (attached at its first input,
// detached when it closes); orvo submit, status and stop are built on it.
#pragma once

#include <cstdint>
#include <string>

#include "host/wire.h"

namespace host::client {

// What a task left on the terminal.
struct Screen {
  std::string text;     // SEND text, or a map's buffer
  std::string mapName;  // empty for text
  std::string mapset;
  bool erase = false;  // the screen is erased first
};

// What a terminal with a screen hands over besides its line: the map the screen shows with the
// map buffer holding its input fields (empty names: no map), and whether it shows block
// characters.
struct TerminalState {
  std::string mapName, mapset;
  std::string mapInput;
  bool graphics = false;
};

// How one input ended.
struct Reply {
  bool inputWanted = false;  // a conversational task waits for the next input (no end yet)
  wire::Outcome outcome = wire::kNotRun;
  std::string abendCode;
  std::string message;  // why it did not run or ended abnormally
  std::string termid;
  std::string nextTranid;  // where the terminal's next input goes (empty: a new transaction)
  Screen screen;           // what the task sent
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the server of region. Refuses a socket owned by another user, and a server
  // process of another user (checked with its credentials). False with *error set ("no server
  // is running for REGION", ...).
  bool open(const std::string& region, std::string* error);

  // Sends terminal input (a text line or a map's buffer) and waits until the task ends or asks
  // for more input. False with *error set when the server went away.
  bool input(const std::string& data, Reply* reply, std::string* error, char aid = '\x7D',
             uint16_t cursor = 0, bool waitStarted = false,
             const TerminalState& state = TerminalState());

  // Waits until every task the terminal's tasks STARTed has ended (after an input sent with
  // waitStarted).
  bool waitStarted(std::string* error);

  // The server's status text.
  bool status(std::string* text, std::string* error);

  // Stops the server; true with *clean set once it has ended.
  bool stop(int timeoutSeconds, bool* clean, std::string* text, std::string* error);

 private:
  bool next(wire::Frame* f, std::string* error);
  int fd_ = -1;
  std::string in_;
  std::string region_;
};

}  // namespace host::client
