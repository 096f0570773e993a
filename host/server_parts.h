// What the parts of the running server share: the supervisor (host/supervisor.h) and the
// workers (host/worker.cpp).
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "host/engine.h"
#include "host/wire.h"

namespace host::server {

// The signal that brings a waiting worker to its channel (blocked in the worker but while it
// waits for the terminals, so that no task sees it).
inline constexpr int kNudgeSignal = SIGUSR1;

// How long a peer may take to accept an answer before it counts as one that does not read.
inline constexpr auto kReplyDeadline = std::chrono::seconds(1);

// Sends frames on a non-blocking or blocking descriptor, waiting for room at most `within`;
// false when the peer is gone or has not taken them in time (part may have gone).
bool sendWithin(int fd, const std::string& frames, std::chrono::milliseconds within);

// The transaction a terminal line names: its first four characters, up to a blank.
std::string transactionOf(const std::string& line);

// How a terminal's task ended, as its terminal is told.
struct TerminalAnswer {
  wire::Outcome outcome = wire::kEndedNormally;
  std::string abendCode;
  std::string message;
};
TerminalAnswer answerOf(const std::string& tranid, const TaskResult& result);

}  // namespace host::server
