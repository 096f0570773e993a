// What the parts of the running server share: the supervisor (server/supervisor.h) and the
// workers (server/worker.cpp).
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "engine/engine.h"
#include "engine/wire.h"

namespace host::server {

// The signal that brings a waiting worker to its channel (blocked in the worker but while it
// waits for the terminals, so that no task sees it).
inline constexpr int kNudgeSignal = SIGUSR1;

// How long a peer may take to accept an answer before it counts as one that does not read.
inline constexpr auto kReplyDeadline = std::chrono::seconds(1);

// Sends frames on a non-blocking or blocking descriptor, waiting for room at most `within`;
// false when the peer is gone or has not taken them in time (part may have gone).
bool sendWithin(int fd, const std::string& frames, std::chrono::milliseconds within);

// The path of the running program (orvo), which workers are started from.
std::string exePath();

}  // namespace host::server
