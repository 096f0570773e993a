// A client of the running server: one connection to the control socket of a region. A
// connection that sends terminal input is a terminal of its own (attached at its first input,
// detached when it closes); orvo submit, status and stop are built on it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/messages.h"
#include "frame/aid.h"

namespace host::client {

// How one input ended.
struct Reply {
  bool inputWanted = false;  // a conversational task waits for the next input (no end yet)
  wire::Outcome outcome = wire::kNotRun;
  std::string abendCode;
  std::string message;  // why it did not run or ended abnormally
  std::string termid;
  std::string nextTranid;  // where the terminal's next input goes (empty: a new transaction)
  ScreenOutput screen;     // what the task sent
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

  // Sends a terminal's input and waits until the task ends or asks for more input. False with
  // *error set when the server went away (or refused the input).
  bool input(const TerminalInput& in, Reply* reply, std::string* error, bool waitStarted = false);
  // The same for a line typed with an attention key at a cursor position.
  bool input(const std::string& line, Reply* reply, std::string* error,
             char aid = frame::aid::kEnter, uint16_t cursor = 0, bool waitStarted = false);

  // Waits until every task the terminal's tasks STARTed has ended (after an input sent with
  // waitStarted).
  bool waitStarted(std::string* error);

  // The server's status text, and with it the counts it shows.
  bool status(std::string* text, std::string* error);
  bool status(msg::StatusText* status, std::string* error);

  // Stops the server; true with *clean set once it has ended.
  bool stop(int timeoutSeconds, bool* clean, std::string* text, std::string* error);

 private:
  // The next message; false with *error set when the server went away or refused.
  bool next(msg::Message* m, std::string* error);
  bool send(const msg::Message& m, std::string* error);
  int fd_ = -1;
  std::string in_;
  std::string region_;
};

}  // namespace host::client
