// The messages of the running server, one value type each: between a client and the server on
// the control socket, between the supervisor and its workers, and a task's result as it comes
// back from a process of its own.
//
// Each type lists its fields once, in `fields`; that one list both writes the message and
// reads it back, so the two ends cannot disagree. A message travels as a frame (host/wire.h):
// its type byte, then its fields in order (numbers little-endian, strings as a 32-bit length
// and the bytes, lists as a 32-bit count and the items).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "host/engine.h"
#include "host/terminal_io.h"
#include "host/wire.h"

namespace host::msg {

// ---- client to server ----

// A terminal's input. The first one attaches the connection as a terminal.
struct Input {
  static constexpr wire::Type kType = wire::kInput;
  TerminalInput terminal;
  bool waitStarted = false;  // also answer StartedEnded once the STARTs of its tasks have run
  template <class F>
  void fields(F& f) {
    f(terminal, waitStarted);
  }
};

struct StatusAsk {
  static constexpr wire::Type kType = wire::kStatus;
  template <class F>
  void fields(F&) {}
};

struct Stop {
  static constexpr wire::Type kType = wire::kStop;
  uint32_t timeoutSeconds = 30;  // for the running tasks to end
  template <class F>
  void fields(F& f) {
    f(timeoutSeconds);
  }
};

// ---- server to client ----

// What a task put on the terminal.
struct Output {
  static constexpr wire::Type kType = wire::kOutput;
  ScreenOutput screen;
  template <class F>
  void fields(F& f) {
    f(screen);
  }
};

// A conversational task waits for the terminal's next input.
struct InputWanted {
  static constexpr wire::Type kType = wire::kInputWanted;
  template <class F>
  void fields(F&) {}
};

struct TaskEnded {
  static constexpr wire::Type kType = wire::kTaskEnded;
  wire::Outcome outcome = wire::kNotRun;
  std::string abendCode;
  std::string message;  // why it did not run or ended abnormally
  std::string termid;
  std::string nextTranid;  // where the terminal's next input goes (empty: a new transaction)
  template <class F>
  void fields(F& f) {
    f(outcome, abendCode, message, termid, nextTranid);
  }
};

// Every task the terminal's tasks STARTed has ended.
struct StartedEnded {
  static constexpr wire::Type kType = wire::kStartedEnded;
  template <class F>
  void fields(F&) {}
};

struct StatusText {
  static constexpr wire::Type kType = wire::kStatusText;
  std::string text;
  template <class F>
  void fields(F& f) {
    f(text);
  }
};

struct Stopped {
  static constexpr wire::Type kType = wire::kStopped;
  bool clean = true;  // no running task had to be ended
  std::string text;
  template <class F>
  void fields(F& f) {
    f(clean, text);
  }
};

struct Refused {
  static constexpr wire::Type kType = wire::kRefused;
  std::string text;
  template <class F>
  void fields(F& f) {
    f(text);
  }
};

// ---- supervisor to worker ----

// A task to run: a terminal's (its request whole), or the oldest waiting START.
struct Run {
  static constexpr wire::Type kType = wire::kRun;
  wire::Job job = wire::kJobTask;
  TaskRequest request;
  template <class F>
  void fields(F& f) {
    f(job, request);
  }
};

// The answer to a Converse: the terminal's next input, or none (the terminal has gone).
struct ConverseInput {
  static constexpr wire::Type kType = wire::kTerminalInput;
  bool present = false;
  TerminalInput terminal;
  template <class F>
  void fields(F& f) {
    f(present, terminal);
  }
};

struct Quit {
  static constexpr wire::Type kType = wire::kQuit;
  template <class F>
  void fields(F&) {}
};

// ---- worker to supervisor ----

struct Ready {
  static constexpr wire::Type kType = wire::kReady;
  uint32_t pid = 0;
  template <class F>
  void fields(F& f) {
    f(pid);
  }
};

// What the running task tells the server: see wire::Notice. A START job's kStartTaken names
// the START's transaction in text and its origin.
struct Notice {
  static constexpr wire::Type kType = wire::kNotice;
  wire::Notice kind = wire::kMessageLogged;
  std::string text;
  uint32_t origin = 0;
  template <class F>
  void fields(F& f) {
    f(kind, text, origin);
  }
};

// A conversational task hands its output to the terminal and waits for a ConverseInput.
struct Converse {
  static constexpr wire::Type kType = wire::kConverse;
  ScreenOutput screen;
  template <class F>
  void fields(F& f) {
    f(screen);
  }
};

struct Result {
  static constexpr wire::Type kType = wire::kResult;
  wire::Job job = wire::kJobTask;
  bool found = true;  // a start job found a START waiting
  std::string tranid;
  uint32_t origin = 0;
  TaskResult result;
  template <class F>
  void fields(F& f) {
    f(job, found, tranid, origin, result);
  }
};

using Message =
    std::variant<Input, StatusAsk, Stop, Output, InputWanted, TaskEnded, StartedEnded, StatusText,
                 Stopped, Refused, Run, ConverseInput, Quit, Ready, Notice, Converse, Result>;

// The whole frame of a message, length included.
std::string encode(const Message& m);
// The message a frame holds; false for an unknown type, a payload too short for its fields, or
// bytes left over after them.
bool decode(const wire::Frame& frame, Message* out);

// A task's result alone, as bytes (a task run in a process of its own hands it back so).
std::string encodeResult(const TaskResult& r);
bool decodeResult(const std::string& bytes, TaskResult* out);

// Writes a message to a blocking descriptor (wire::sendAll). False when the peer is gone.
bool send(int fd, const Message& m);
// Reads the next message from a blocking descriptor, keeping what it read past it in *buf.
// False at the end of the stream, or on a frame that is no message.
bool receive(int fd, std::string* buf, Message* out);

}  // namespace host::msg
