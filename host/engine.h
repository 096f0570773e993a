// The server's task engine: runs transactions of a region in the calling process, with the
// exits loaded, serving every command the transaction programs issue.
//
// A region is a directory holding ORXCTFTB (see definitions.h), the data files, the queue
// files (TSQUEUES, TDQUEUES, ICSTARTS), the console log and the dumps. Programs are loaded by
// their library names from the program directories (ORVO_PROGRAMS, colon-separated, then the
// directory of the built libraries); the exits orxdksin and orxexp17 come from the same
// directories when present.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/definitions.h"

namespace host {

// How a task was started (ASSIGN start code).
enum class StartCode { kTerminal, kTerminalData, kStart, kStartData, kTrigger, kUser };

struct TaskRequest {
  std::string tranid;
  StartCode code = StartCode::kUser;
  std::string data;               // terminal input or START data
  std::string queue;              // the transient-data queue of a trigger
  std::vector<uint8_t> commarea;  // from a RETURN TRANSID of the previous task
  char aid = '\x7D';              // attention identifier (ENTER)
};

// What a task left behind.
struct TaskResult {
  bool ran = false;  // false when the transaction or its program could not be found
  bool abended = false;
  std::string abendCode;
  std::string nextTranid;  // RETURN TRANSID
  std::vector<uint8_t> nextCommarea;
  std::string sent;  // what SEND put on the terminal (text, or a map's buffer)
  std::string mapName;
  int signal = 0;  // run isolated: the signal that ended the task's process (a trap)
};

class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Opens the region: reads its definitions and loads the exits. Changes into the region's
  // directory (the server's current directory). False with *error set on failure.
  bool open(const std::string& dir, std::string* error);

  // Runs one task from start to end in this process.
  TaskResult run(const TaskRequest& request);

  // Runs one task in a process of its own, so that a program that traps takes only its own
  // task down; the result comes back from that process.
  TaskResult runIsolated(const TaskRequest& request);

  // Takes the oldest transaction that a task STARTed (or a queue trigger) off the list of
  // waiting ones; false when none waits.
  bool nextStarted(TaskRequest* out);

  // Runs the waiting transactions, oldest first, until none is left (isolated when asked);
  // returns how many ran.
  int runStarted(bool isolated = false);

  // Operator console lines written so far by this process.
  const std::vector<std::string>& console() const;

  const Definitions& definitions() const;
  const std::string& directory() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host
