// The terminal's line to the running server.
#include "server/terminal_line.h"

namespace host {

// Carries one key press to the server and turns the reply into what the screen shows. A successful
// open must come first, since hello and send return false without a connection. The graphics flag
// kept by hello goes out with each later input.
TerminalInput serverInput(const terminal::Input& in, bool graphics) {
  TerminalInput out;
  out.aid = in.aid;
  out.cursor = in.cursor;
  out.data = in.text;
  out.mapName = in.mapName;
  out.mapset = in.mapset;
  out.mapInput = in.mapData;
  out.graphics = graphics;
  return out;
}

bool ServerLine::open(const std::string& region, std::string* error) {
  connection_ = std::make_unique<client::Connection>();
  if (connection_->open(region, error)) return true;
  connection_.reset();
  return false;
}

bool ServerLine::hello(bool graphics) {
  graphics_ = graphics;
  return connection_ != nullptr;
}

bool ServerLine::send(const terminal::Input& in, const ShowFn& show, terminal::Ready* ready) {
  if (connection_ == nullptr) return false;
  client::Reply reply;
  if (!connection_->input(serverInput(in, graphics_), &reply, &error_)) return false;

  terminal::Output out;
  out.erase = reply.screen.erase;
  out.mapName = reply.screen.mapName;
  out.mapset = reply.screen.mapset;
  out.data = reply.screen.text;
  if (!out.mapName.empty())
    out.kind = terminal::Output::Kind::kMap;
  else if (!out.data.empty())
    out.kind = terminal::Output::Kind::kText;
  else
    out.kind = terminal::Output::Kind::kErase;
  // A reply with no map, text or erase also lands on kErase; showing it could wipe a screen the
  // task left alone.
  if (out.kind != terminal::Output::Kind::kErase || out.erase) show(out);

  *ready = terminal::Ready();
  // The task still runs and waits for input, so it has no outcome or next transaction yet.
  if (reply.inputWanted) {
    ready->conversing = true;
    return true;
  }
  if (reply.outcome != wire::kEndedNormally) {
    terminal::Output message;
    message.kind = terminal::Output::Kind::kText;
    message.erase = true;
    message.data = "ORVO " + reply.message;
    show(message);
  }
  // Empty after a failed task, as the worker then names no next transaction.
  ready->nextTranid = reply.nextTranid;
  return true;
}

void ServerLine::detach() { connection_.reset(); }

}  // namespace host
