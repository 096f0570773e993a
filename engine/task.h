// The task engine's internals: the region's state, one running task, and the command
// handlers (engine.cpp for control, data.cpp for files, queues and interval control).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "frame/exit_blocks.h"
#include "frame/fields.h"
#include "frame/frame.h"
#include "recmgr/recmgr.h"

namespace host {

namespace fn = frame::fn;
namespace response = frame::response;
namespace opt = frame::opt;

// A record-manager file the process has open.
struct OpenFile {
  uint8_t pos[recmgr::kPositionBlockSize] = {};
  std::string location;
  uint16_t recordLength = 0, keyOffset = 0, keyLength = 0;
};

// A browse of a file by one task.
struct Browse {
  OpenFile* file = nullptr;
  uint8_t pos[recmgr::kPositionBlockSize] = {};  // a position of its own
  std::vector<uint8_t> key;
  bool deliverCurrent = false;  // the next READNEXT returns the record at the position
};

// A program running in the task: the top level or one LINK level.
struct Level {
  std::string program;
  void* commarea = nullptr;
  uint16_t commareaLength = 0;
  bool xctlPending = false;
  std::string xctlTarget;
  std::vector<uint8_t> xctlCommarea;
};

struct Task {
  TaskRequest request;
  TaskResult result;
  frame::CommandBlock cb{};
  frame::HookBlock hook{};
  frame::ResourceBlock rb{};
  std::vector<Level> levels;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> storage;  // commareas, SET data
  std::vector<void*> getmains;
  std::map<std::string, Browse> browses;
  std::vector<int> enqueues;  // lock files held (ENQ)
  std::string linkTarget;     // the program the next load program brings in
  bool linkXctlPass = false;  // the next load follows a linked program's XCTL
  uint32_t lastLoadResponse = 0;
  bool inFileTransaction = false;
  bool abended = false;
  int16_t priority = 0;
  std::map<std::string, uint32_t> tsItems;  // the last item each TS queue gave this task
  bool inputTaken = false;                  // a RECEIVE took the terminal's input
  bool startUsed = false;                   // the START it runs is used up (request.startKey)
  uint32_t startsPending = 0;               // STARTs of the open unit of work
  std::vector<uint32_t> cancelsPending;     // origins of the STARTs it cancelled
  uint8_t* postEvent = nullptr;             // the event control block of its POST, until posted
  std::chrono::steady_clock::time_point postDue;

  // Storage owned by the task for its lifetime.
  uint8_t* keep(const void* data, size_t n);
};

struct LoadedProgram {
  void* library = nullptr;
  frame::ProgramEntry entry = nullptr;
};

struct Region::State {
  std::string dir;
  Definitions defs;
  std::vector<std::string> programDirs;
  OrxdksinEntry hook = nullptr;
  OrxExp17Entry exit17 = nullptr;
  std::map<std::string, LoadedProgram> programs;
  std::map<std::string, std::unique_ptr<OpenFile>> files;  // by file name, queue files too
  std::vector<std::string> console;
  Task* task = nullptr;  // the running task
  TaskObserver* observer = nullptr;
  uint32_t dumps = 0;

  // A task's start (its command block, the exits' task start and initialise), its top
  // level's programs, and its end.
  void beginTask(Task* t);
  void runPrograms(Task* t, frame::ProgramEntry entry);
  void endTask(Task* t);

  // Exit calls.
  void call(int16_t type, uint16_t code);
  void resource(uint16_t code, const char* name, size_t width);
  // One file-manager operation with its entry and exit calls.
  int16_t fileManager(uint16_t operation, void* pos, void* data, uint16_t* len, void* key);

  // Loads a program by name (the load-program protocol: entry, resource, load, exit). 0 or
  // PGMIDERR.
  uint32_t loadProgram(const std::string& name, frame::ProgramEntry* entry);
  // The middle of that protocol: the resource call naming the program (with the function code
  // `code`: EXEC LOAD names it as LOAD), and the load.
  frame::ProgramEntry loadNamed(const std::string& name, uint16_t code = fn::kLoadProgram);
  frame::ProgramEntry findProgram(const std::string& name);
  // Why the last findProgram found no program: the loader's own message and the directories
  // it tried.
  std::string loadFailure;

  OpenFile* openFile(const std::string& key, const std::string& location, uint32_t* response);
  void beginFileTransaction();
  // Ends the task's unit of work. False when a commit failed: the unit is rolled back and the
  // console says which file and status.
  bool endFileTransaction(bool commit);
  // Abends the running task with code (4 characters): the abend exit is told, and the console.
  void abendTask(const std::string& code);

  void writeOperator(const std::string& text);
  // Interval control: a START waiting to run, kept in ICSTARTS.
  uint32_t queueStart(const std::string& tranid, StartCode code, const std::string& data,
                      const std::string& queue);
  bool takeStart(TaskRequest* out);
  // In the running task's unit of work: notes that the START with this key has been used.
  bool markStartDone(const std::string& startKey);
  // Removes the START with this key and its note, after its task.
  void finishStart(const std::string& startKey);

  // READQ and RETRIEVE: data by SET or INTO, its length in the length variable a2.
  void handOver(frame::CommandBlock* cb, const uint8_t* data, size_t n);

  // Runs a command through the command tables; each handler sets the block's response code.
  // An unknown command is an invalid request.
  void command(frame::CommandBlock* cb, uint16_t code);
  // The tables of file control, queues and interval control: false when the code is not
  // theirs.
  bool fileControl(frame::CommandBlock* cb, uint16_t code);
  bool queueCommand(frame::CommandBlock* cb, uint16_t code);
  bool intervalCommand(frame::CommandBlock* cb, uint16_t code);
  // The platform commands (platform.cpp): LOAD, interval control, the time, INQUIRE. False
  // when the code is not theirs.
  bool platformCommand(frame::CommandBlock* cb, uint16_t code);
  // Posts the running task's POST when its interval has passed.
  void postExpired();
  // A command the server does not provide: INVREQ, and the console names the command and the
  // program, once for each program and command in this process.
  void notProvided(frame::CommandBlock* cb, uint16_t code);
  std::set<std::string> unprovidedTold;
  // The terminal's SEND and RECEIVE (maps.cpp), and ASSIGN item 45.
  void terminalSend(frame::CommandBlock* cb);
  void terminalReceive(frame::CommandBlock* cb);
  void assignGraphics(void* to);
};

// A row of a command table: the command's function code and what runs it.
struct CommandRow {
  uint16_t code;
  void (*run)(Region::State& s, frame::CommandBlock* cb);
};

// The row of `code` in a table of rows that have a `code`, or null.
template <class Row, size_t N>
const Row* rowOf(const Row (&table)[N], uint16_t code) {
  for (const Row& row : table)
    if (row.code == code) return &row;
  return nullptr;
}

// The one way a command hands data to a program's area (INTO): it copies at most the room
// the program gave, which is its length variable's value when it passed one (a negative value
// is no room) and otherwise `room`. The length variable then holds the length of the data
// now in the area, so a program that goes on without testing the response never reads past
// its area. LENGERR when the data was longer than the room, else 0.
uint32_t copyInto(void* into, int16_t* lengthVariable, size_t room, const void* data, size_t n);
// The room copyInto takes: the length variable's value (none when negative), else `room`.
size_t roomGiven(const int16_t* lengthVariable, size_t room);

// The length a SET hands over: a 16-bit length variable holds at most 32767 bytes. The
// length variable (when there is one) gets that; LENGERR when the data was longer.
uint32_t setLength(int16_t* lengthVariable, size_t* n);

// What ASSIGN item 36 (and INQUIRE TASK) reports for each way of starting: 2 characters.
const char* startCodeText(StartCode c);

using frame::fieldText;
using frame::padCopy;

}  // namespace host
