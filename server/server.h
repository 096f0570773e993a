// The running server of a region: a supervisor, which is the global process, and worker
// processes that run the tasks in-process. Clients reach the supervisor through the control
// socket REGION/orvo.sock (see client.h and docs/design.md).
#pragma once

#include <string>

#include "engine/definitions.h"
#include "engine/engine.h"
#include "engine/wire.h"

namespace host::server {

inline constexpr char kSocketName[] = "orvo.sock";
inline constexpr const char* kLockName = kServerLockName;
// The abend code of a task whose worker process ended under it (a trap, kill -9, exit()).
inline constexpr char kWorkerEndedAbend[] = "OWKR";
// The abend code of a task that ran past the system's runaway limit.
inline constexpr char kRunawayAbend[] = "ORUN";
// The transaction ids the start-up and shutdown list programs run under.
inline constexpr char kStartupTranid[] = "PLTI";
inline constexpr char kShutdownTranid[] = "PLTS";
// The lists of a region that names none, when it defines these programs.
inline constexpr char kDefaultStartupProgram[] = "ORXPLTPI";
inline constexpr char kDefaultShutdownProgram[] = "ORXPLTSD";
// orvo stop's default time for running tasks to end.
inline constexpr int kDefaultStopTimeout = 30;

// The namespace of a server with no VEXA_NAMESPACE set: "kelvor-<uid>-" and 12 hexadecimal
// digits of a 64-bit FNV-1a hash of the region's real path. Cannot fail.
std::string regionNamespace(const std::string& realRegion);

struct StartOptions {
  std::string region;
  int workers = 4;
  bool foreground = false;
};

// orvo start: runs the server until it is stopped. Without --foreground the call returns (exit
// code 0) once the server is up and its start-up list has run, and the server goes on in the
// background. Returns 1 when the region cannot be served, 4 when a server runs for it.
int start(const StartOptions& options);

// The main routine of a worker process: its slot among the workers and the id of the server's
// board; its channel to the supervisor is descriptor 3, the workers' shared terminals 4, and
// its current directory the region. Returns the process's exit code.
int workerMain(int slot, int boardId);

}  // namespace host::server
