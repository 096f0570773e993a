// The control commands of the task engine: program control (LINK, XCTL, RETURN, ABEND and the
// frame's load and pop), ADDRESS, ASSIGN, console, storage, DUMP, SYNCPOINT, ENQ and DEQ, and
// the terminal's SEND and RECEIVE. File control, queues and interval control are in data.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "host/task.h"

namespace host {
namespace {

// The largest commarea a program may pass on.
constexpr uint16_t kMaxCommarea = 32500;

// What ASSIGN item 36 reports for each way of starting.
const char* startCodeText(StartCode c) {
  // Each text is exactly two characters, blank-padded where needed, because ASSIGN copies two
  // bytes and no terminating null.
  switch (c) {
    case StartCode::kTerminal: return "TD";
    case StartCode::kTerminalData: return "TD";
    case StartCode::kStart: return "S ";
    case StartCode::kStartData: return "SD";
    case StartCode::kTrigger: return "QD";
    case StartCode::kUser: return "U ";
  }
  // Reached for a value outside the enumerators, which can occur because takeStart casts a stored
  // byte to StartCode.
  return "U ";
}

}  // namespace

// Runs one command for the current task. The block carries both the arguments and the result: a
// refused command sets ulResponse and returns. A task must be set and its level stack must not be
// empty, since back() is taken before the command is looked at.
void Region::State::command(frame::CommandBlock* cb, uint16_t code) {
  Task& t = *task;
  Level& level = t.levels.back();
  const char* opt = cb->achOptions;
  switch (code) {
    case frame::kCommandStartup:
      return;
    case 105: {  // ADDRESS
      // The program receives pointers, not copies: the address of this very block, and below it
      // the commarea of the innermost program level.
      if (opt[5] == 'E' && cb->args[1] != nullptr) *static_cast<void**>(cb->args[1]) = cb;
      if (opt[4] == 'C' && cb->args[0] != nullptr) *static_cast<void**>(cb->args[0]) = level.commarea;
      cb->usCommareaLength = level.commareaLength;
      return;
    }
    case 102: {  // ASSIGN
      void* to = cb->args[0];
      if (to == nullptr) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      switch (cb->usAssignItem) {
        case 2: {
          // The last system definition counts as the region's own; fileControl compares a file's
          // sysid with the same entry.
          std::string applid = defs.systems.empty() ? "" : defs.systems.back().applid;
          padCopy(to, applid.c_str(), 8);
          return;
        }
        case 34: {
          int16_t width = 80;
          // Copied bytewise, so the program's field needs room for two bytes but no particular
          // alignment.
          std::memcpy(to, &width, 2);
          return;
        }
        case 36: std::memcpy(to, startCodeText(t.request.code), 2); return;
        case 45: assignGraphics(to); return;
        case 51: padCopy(to, t.request.queue.c_str(), 4); return;
        default: cb->ulResponse = response::kInvalidRequest; return;
      }
    }
    case 110: {  // RETURN
      // A linked program's RETURN does not remove its level here; kCommandPopProgram does that
      // afterwards. Only the program at the bottom of the stack can name a next transaction or
      // leave a commarea for it.
      if (t.levels.size() > 1) {
        if (opt[10] == 'T') cb->ulResponse = response::kInvalidRequest;
        return;  // back to the program that linked
      }
      if (opt[10] == 'T') {
        t.result.nextTranid = fieldText(cb->achNextTranid, 4);
        // An undefined name is cleared again, so the result does not send the terminal's next
        // input to a transaction that cannot be found. An empty name passes without an error.
        if (!t.result.nextTranid.empty() && defs.transaction(t.result.nextTranid) == nullptr) {
          t.result.nextTranid.clear();
          cb->ulResponse = response::kInvalidRequest;
          return;
        }
      }
      if (opt[0] == 'C' && cb->args[0] != nullptr) {
        if (cb->usDataLength > kMaxCommarea) {
          cb->ulResponse = response::kLengthError;
          return;
        }
        // The bytes are copied into the result, so they no longer depend on the program's own
        // storage. A length of 32500 is still accepted, 32501 is not.
        auto* p = static_cast<uint8_t*>(cb->args[0]);
        t.result.nextCommarea.assign(p, p + cb->usDataLength);
      }
      return;
    }
    case frame::kCommandXctl: {  // the target was loaded before the entry call
      // A failed load is reported here, before xctlPending is set, so no transfer to a missing
      // program is recorded.
      if (t.lastLoadResponse != 0) {
        cb->ulResponse = t.lastLoadResponse;
        return;
      }
      if (opt[0] == 'C' && cb->usDataLength > kMaxCommarea) {
        cb->ulResponse = response::kLengthError;
        return;
      }
      // XCTL only notes the transfer in the current level. For a linked program, the later
      // kCommandPopProgram reads these fields and turns them into the next call.
      level.xctlPending = true;
      level.xctlTarget = t.linkTarget;
      level.xctlCommarea.clear();
      // An argument equal to the block itself counts as no commarea, as does a null one; the
      // target then gets an empty one.
      if (opt[0] == 'C' && cb->args[0] != nullptr && cb->args[0] != cb) {
        auto* p = static_cast<uint8_t*>(cb->args[0]);
        level.xctlCommarea.assign(p, p + cb->usDataLength);
      }
      return;
    }
    case frame::kCommandLoadProgram: {  // a LINK's in-line pass
      std::string target = t.linkTarget;
      // The entry and exit calls of 114 are those of this command.
      frame::ProgramEntry entry = loadNamed(target);
      // No level is pushed on failure, and the response is also kept in lastLoadResponse, from
      // which the later kCommandLink reports it to the linking program.
      if (entry == nullptr) {
        t.lastLoadResponse = cb->ulResponse = response::kProgramIdError;
        return;
      }
      t.lastLoadResponse = 0;
      *static_cast<frame::ProgramEntry*>(cb->args[0]) = entry;
      Level linked;
      linked.program = target;
      // The linked program gets the caller's own pointer, so what it writes to the commarea is
      // visible to the caller.
      linked.commarea = cb->args[1];
      linked.commareaLength = cb->usDataLength;
      t.levels.push_back(linked);
      std::memset(cb->achLastCommand, 0, 2);
      return;
    }
    case frame::kCommandPopProgram: {  // the linked program has returned
      // The bottom level is never popped here, which keeps back() valid for the next command.
      if (t.levels.size() > 1) {
        // Copied before the pop, because the pending transfer is still read from it after the
        // level has left the stack.
        Level done = t.levels.back();
        t.levels.pop_back();
        // An abend wins over a pending transfer: a program that asked for XCTL before the task
        // abended does not get its target called.
        if (t.abended) {
          cb->usCommand = frame::kCommandInitialise;  // the task is ending: end the linker too
        } else if (done.xctlPending) {
          // The linked program passed control on: the runner loads and calls the next one.
          cb->usCommand = frame::kCommandXctl;
          // Moved into task storage because the local copy of the level ends with this block while
          // the next program still needs the bytes.
          cb->args[0] = t.keep(done.xctlCommarea.data(), done.xctlCommarea.size());
          cb->usDataLength = static_cast<uint16_t>(done.xctlCommarea.size());
          t.linkTarget = done.xctlTarget;
        }
      }
      return;
    }
    case frame::kCommandLink:
      cb->ulResponse = t.lastLoadResponse;
      return;
    case 94: {  // ABEND
      // The task's own flag steers the unwinding in kCommandPopProgram; the one in the result
      // tells whoever asked for the task.
      t.abended = true;
      t.result.abended = true;
      t.result.abendCode = fieldText(cb->achAbendCode, 4);
      if (exit17 != nullptr) {
        // Layout for the exit: transaction id at 4, program name at 8, abend code at 16, zeros
        // elsewhere. The name is cut or blank-padded to eight characters, so PAY is followed by
        // five blanks.
        uint8_t block[32] = {};
        std::memcpy(block + 4, cb->achTranid, 4);
        std::memset(block + 8, ' ', 8);
        std::memcpy(block + 8, level.program.data(), std::min<size_t>(level.program.size(), 8));
        std::memcpy(block + 16, cb->achAbendCode, 4);
        exit17(block);
      }
      writeOperator("ORVO task " + fieldText(cb->achTranid, 4) + " abended with code " +
                    t.result.abendCode + " in program " + level.program);
      return;
    }
    case 82: {  // WRITE OPERATOR
      if (cb->args[0] == nullptr) {
        cb->ulResponse = response::kInvalidRequest;
        return;
      }
      // The text ends at the first null or at ulLength, whichever comes first: HELLO with a null
      // behind it and a length of 80 writes five characters.
      writeOperator(std::string(static_cast<const char*>(cb->args[0]),
                                strnlen(static_cast<const char*>(cb->args[0]), cb->ulLength)));
      return;
    }
    case 62:  // CHANGE TASK
      t.priority = static_cast<int16_t>(cb->ulLength);
      return;
    case 70: {  // GETMAIN
      // The extra byte makes a request for 0 bytes a real allocation, so a null result means
      // failure alone.
      void* p = std::malloc(cb->usDataLength + 1u);
      if (p == nullptr || cb->args[0] == nullptr) {
        std::free(p);
        cb->ulResponse = 42;  // NOSTG
        return;
      }
      std::memset(p, opt[9] == 'I' ? static_cast<uint8_t>(cb->achResource[0]) : 0,
                  cb->usDataLength + 1u);
      // Recorded because FREEMAIN releases only addresses found in this list.
      t.getmains.push_back(p);
      *static_cast<void**>(cb->args[0]) = p;
      return;
    }
    case 74: {  // FREEMAIN
      // The argument is the address of the program's pointer. A null pointer, an address inside a
      // block or a block already freed matches no entry and gives kInvalidRequest instead of
      // reaching free().
      void* p = cb->args[0] != nullptr ? *static_cast<void**>(cb->args[0]) : nullptr;
      for (auto it = t.getmains.begin(); it != t.getmains.end(); ++it) {
        if (*it == p) {
          std::free(p);
          t.getmains.erase(it);
          return;
        }
      }
      cb->ulResponse = response::kInvalidRequest;
      return;
    }
    case 79: {  // DUMP
      std::string code4 = fieldText(cb->achResource, 4);
      std::filesystem::create_directories(dir + "/dumps");
      // The transaction id becomes part of the file name: only letters and digits pass.
      std::string tran = fieldText(cb->achTranid, 4);
      for (char& c : tran)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      // The process id separates the dumps of different server processes, and the counter those of
      // one process.
      std::string path = dir + "/dumps/ORVODUMP." + tran + "." + std::to_string(getpid()) +
                         "." + std::to_string(++dumps);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "ORVO dump %s of transaction %.4s, %u bytes\n", code4.c_str(),
                     cb->achTranid, static_cast<unsigned>(cb->ulLength));
        if (cb->args[0] != nullptr) std::fwrite(cb->args[0], 1, cb->ulLength, f);
        std::fclose(f);
      } else {
        cb->ulResponse = response::kIoError;
      }
      return;
    }
    case 98:  // SYNCPOINT
      // Does nothing when the task has written nothing; the next write after it begins a new unit
      // of work.
      endFileTransaction(true);
      return;
    case 180:
    case 181: {  // ENQ, DEQ: a lock file per resource, shared by every process of the server
      std::string res;
      // With length 0 the address itself is the resource, not what it points to; otherwise the
      // bytes at the address name it.
      if (cb->usDataLength == 0)
        res = std::to_string(reinterpret_cast<uintptr_t>(cb->args[0]));
      else if (cb->args[0] != nullptr)
        res.assign(static_cast<const char*>(cb->args[0]), cb->usDataLength);
      // Hashing turns arbitrary bytes, slashes and nulls included, into a plain file name, and ENQ
      // and DEQ reach the same path from the same resource.
      std::hash<std::string> h;
      char name[32];
      std::snprintf(name, sizeof name, "%016zx", h(res));
      std::filesystem::create_directories(dir + "/.enq");
      std::string path = dir + "/.enq/" + name;
      if (code == 180) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Without LOCK_NB the call waits for the present holder. kEnqBusy therefore stands for a
        // failed open or lock call.
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
          if (fd >= 0) ::close(fd);
          cb->ulResponse = response::kEnqBusy;
          return;
        }
        // The open descriptor is the hold: the lock lasts until it is closed, so it must stay in
        // this list.
        t.enqueues.push_back(fd);
        return;
      }
      // DEQ releases the newest hold of that resource.
      for (auto it = t.enqueues.rbegin(); it != t.enqueues.rend(); ++it) {
        struct stat a, b;
        // The descriptors carry no name, so a hold is recognised by comparing its inode with that
        // of the resource's path.
        if (fstat(*it, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino) {
          ::close(*it);
          // A reverse iterator's base() is one element further on, hence next() first; this erases
          // the very entry just closed.
          t.enqueues.erase(std::next(it).base());
          return;
        }
      }
      // A DEQ without a matching hold leaves the response as it was.
      return;
    }
    case 53: terminalSend(cb); return;  // SEND
    case 54: terminalReceive(cb); return;  // RECEIVE
    // These ranges include both ends and are a GCC and Clang extension.
    case 40 ... 49: fileControl(cb, code); return;
    case 120 ... 122: queueCommand(cb, code); return;
    case 123 ... 125: intervalCommand(cb, code); return;
    default:
      cb->ulResponse = response::kInvalidRequest;
      return;
  }
}

}  // namespace host
