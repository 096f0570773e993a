// The server's task engine: runs transactions of a region in the calling process, with the
// exits loaded, serving every command the transaction programs issue.
//
// A region is a directory holding ORXCTFTB (see definitions.h), the data files, the queue
// files (TSQUEUES, TDQUEUES, ICSTARTS), the console log and the dumps. Programs are loaded by
// their library names from the program directories (ORVO_PROGRAMS, colon-separated, then the
// directory of the built libraries); the exits orxdksin and orxexp17 come from the same
// directories when present.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/definitions.h"
#include "engine/terminal_io.h"

namespace host {

// How a task was started (ASSIGN start code): "TD" terminal input, "S " and "SD" START
// without and with data, "QD" a transient-data trigger, "U " other (the lists), "D " and
// "DS" a distributed program link without and with syncpoint (run by callers of the engine;
// the running server makes none).
enum class StartCode {
  kTerminal,
  kTerminalData,
  kStart,
  kStartData,
  kTrigger,
  kUser,
  kDistributed,
  kDistributedSync,
};

struct TaskRequest {
  std::string tranid;
  StartCode code = StartCode::kUser;
  // The terminal's input; for a task started by START, input.data is the START's data.
  TerminalInput input;
  std::string queue;              // the transient-data queue of a trigger
  std::vector<uint8_t> commarea;  // from a RETURN TRANSID of the previous task
  std::string program;   // when set, the task runs this program (a list program) under tranid
  uint32_t origin = 0;   // who caused the task (a server's terminal session); STARTs carry it
  std::string startKey;  // the waiting START the task runs (its key in ICSTARTS), in the
                         // process that took it; empty for any other task
  // When the task arrived at the server (CLOCK_MONOTONIC nanoseconds: its terminal's input
  // sent, its job queued); 0 when unknown. The collector takes its queue wait from it.
  int64_t arrivalNs = 0;
};

// The abend code of a task whose unit of work could not be committed at its end (the unit is
// rolled back).
inline constexpr char kCommitFailedAbend[] = "ORCF";

// What a task left behind.
struct TaskResult {
  bool ran = false;     // false when the transaction or its program could not be found
  std::string failure;  // then why ("program P of transaction T cannot be loaded: ...")
  bool abended = false;
  std::string abendCode;
  std::string nextTranid;  // RETURN TRANSID
  std::vector<uint8_t> nextCommarea;
  ScreenOutput screen;        // what SEND put on the terminal
  int signal = 0;             // run isolated: the signal that ended the task's process (a trap)
  int exitCode = -1;          // run isolated: the code a program passed to exit(), ending the
                              // task's process before the task ended (-1: it did not)
  uint32_t startsQueued = 0;  // STARTs committed by the task (queue triggers too)
  std::vector<uint32_t> startsCancelled;  // origins of the waiting STARTs it cancelled
};

// What a running task tells the server it runs in. Every call is made from the task's own
// thread while the task runs; a single run (orvo exec) sets none.
class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  // A program's library was loaded into this process for the first time.
  virtual void programLoaded(const std::string& name) { (void)name; }
  // The task's unit of work is about to be committed (at a SYNCPOINT or the task's end): from
  // here until the task ends, whether its work stands is not known to anyone who loses it.
  virtual void committing() {}
  // WRITE OPERATOR put a line on the console.
  virtual void messageLogged(const std::string& text) { (void)text; }
  // An ENQ found its resource held by another task and waits for it.
  virtual void enqueueWaits(const std::string& resource) { (void)resource; }
  // A conversational task wants its terminal's next input. Hands the output so far to the
  // terminal and fills *in with what the terminal sends next. False when there is no terminal
  // to ask (the RECEIVE then fails with INVREQ).
  virtual bool converse(const ScreenOutput& out, TerminalInput* in) {
    (void)out;
    (void)in;
    return false;
  }
};

// Opens one of the server's own files (a log, a lock): never through a final link, never
// waiting (for a reader of a FIFO under the name, say), and only when it is a regular file.
// -1 with *why set otherwise ("PATH: not a regular file", or the system's reason).
int openRegularFile(const std::string& path, int flags, mode_t mode, std::string* why);

class Region {
 public:
  Region();
  ~Region();
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  // Opens the region: reads its definitions and loads the exits. Changes into the region's
  // directory (the server's current directory); relative ORVO_PROGRAMS entries are taken
  // relative to the directory the call was made from. A global process announces itself
  // with a task-initialisation request, so that with the collector loaded the statistics area
  // lives as long as it does. False with *error set on failure.
  bool open(const std::string& dir, std::string* error, bool globalProcess = true);

  // Tells the exits about a global request (1281-1310) this process serves: an entry and an
  // exit call, with value (up to 4 bytes, e.g. a transaction id) in the hook block.
  void globalRequest(uint16_t code, const std::string& value = std::string());

  // The observer of the tasks this process runs from now on (null for none; not owned).
  void setObserver(TaskObserver* observer);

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

  // Writes a line to the operator console: standard output, REGION/console.log and the
  // message log.
  void writeOperator(const std::string& text);

  // Operator console lines written so far by this process.
  const std::vector<std::string>& console() const;

  const Definitions& definitions() const;
  const std::string& directory() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host
