// The messages of the running server, one value type each: between a client and the server on
// the control socket, between the supervisor and its workers (their channels and the notice
// rings of the board, server/board.h), and a task's result as it comes back from a process of
// its own.
//
// Each type lists its fields once, in `fields`; that one list both writes the message and
// reads it back, so the two ends cannot disagree. A message travels as a frame (engine/wire.h):
// its type byte, then its fields in order (numbers little-endian, strings as a 32-bit length
// and the bytes, lists as a 32-bit count and the items).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/terminal_io.h"
#include "engine/wire.h"

namespace host::msg {

// ---- client to server ----

// A terminal's input. The first one attaches the connection as a terminal.
struct Input {
  static constexpr wire::Type kType = wire::kInput;
  TerminalInput terminal;
  bool waitStarted = false;  // also answer StartedEnded once the STARTs of its tasks have run
  int64_t sentNs = 0;        // CLOCK_MONOTONIC nanoseconds when the client sent it
  template <class F>
  void fields(F& f) {
    f(terminal, waitStarted, sentNs);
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
  uint32_t queued = 0;   // the jobs waiting for a worker, as the text says
  uint32_t workers = 0;  // the workers, as the text says
  template <class F>
  void fields(F& f) {
    f(text, queued, workers);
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

// ---- supervisor to worker, on the worker's channel ----

// A job of the supervisor's: the oldest waiting START, or a list program (its request whole).
struct Run {
  static constexpr wire::Type kType = wire::kRun;
  wire::Job job = wire::kJobStart;
  uint64_t id = 0;
  TaskRequest request;
  template <class F>
  void fields(F& f) {
    f(job, id, request);
  }
};

// A terminal the worker may serve from now on: its connection comes with the message
// (SCM_RIGHTS); its routing is in its slot of the board.
struct TerminalOpened {
  static constexpr wire::Type kType = wire::kTerminalOpened;
  uint32_t slot = 0;
  uint32_t generation = 0;
  template <class F>
  void fields(F& f) {
    f(slot, generation);
  }
};

// The terminal's connection has closed: the worker lets its own copy go.
struct TerminalClosed {
  static constexpr wire::Type kType = wire::kTerminalClosed;
  uint32_t slot = 0;
  uint32_t generation = 0;
  template <class F>
  void fields(F& f) {
    f(slot, generation);
  }
};

struct Quit {
  static constexpr wire::Type kType = wire::kQuit;
  template <class F>
  void fields(F&) {}
};

// ---- worker to supervisor ----

// On the channel: the worker is up.
struct Ready {
  static constexpr wire::Type kType = wire::kReady;
  uint32_t pid = 0;
  template <class F>
  void fields(F& f) {
    f(pid);
  }
};

// On the channel: the worker's notice ring holds something the supervisor waits for.
struct Doorbell {
  static constexpr wire::Type kType = wire::kDoorbell;
  template <class F>
  void fields(F&) {}
};

// In the notice ring: what a running task told the server (see wire::Notice).
struct Notice {
  static constexpr wire::Type kType = wire::kNotice;
  wire::Notice kind = wire::kMessageLogged;
  std::string text;
  template <class F>
  void fields(F& f) {
    f(kind, text);
  }
};

// In the notice ring: a task has ended (or a START job found no START waiting). Written once
// the task's terminal has had its answer.
struct TaskDone {
  static constexpr wire::Type kType = wire::kTaskDone;
  uint64_t task = 0;  // the worker's number of the task (WorkerBoard::task)
  wire::Job job = wire::kJobTask;
  uint64_t jobId = 0;  // the supervisor's job (START and list jobs)
  bool found = true;   // a START job found a START waiting
  std::string tranid;
  uint32_t origin = 0;
  int32_t terminal = -1;  // the terminal slot it served
  uint32_t generation = 0;
  bool waitStarted = false;   // the terminal asked to hear when its STARTs have run
  bool terminalGone = false;  // the terminal's connection closed (or was dropped) meanwhile
  uint32_t startsQueued = 0;
  std::vector<uint32_t> startsCancelled;
  template <class F>
  void fields(F& f) {
    f(task, job, jobId, found, tranid, origin, terminal, generation, waitStarted, terminalGone,
      startsQueued, startsCancelled);
  }
};

// In the notice ring: a terminal a worker found closed when it looked for its input.
struct TerminalGone {
  static constexpr wire::Type kType = wire::kTerminalGone;
  uint32_t slot = 0;
  uint32_t generation = 0;
  template <class F>
  void fields(F& f) {
    f(slot, generation);
  }
};

using Message = std::variant<Input, StatusAsk, Stop, Output, InputWanted, TaskEnded, StartedEnded,
                             StatusText, Stopped, Refused, Run, TerminalOpened, TerminalClosed,
                             Quit, Ready, Doorbell, Notice, TaskDone, TerminalGone>;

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
