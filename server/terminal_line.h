// The terminal's line to the running server: a terminal attached through the region's
// control socket (server/client.h), its screen's map input and block graphics handed over with
// every key.
#pragma once

#include <memory>
#include <string>

#include "server/client.h"
#include "terminal/line.h"

namespace host {

// What the terminal's screen hands over, as the server takes it.
TerminalInput serverInput(const terminal::Input& in, bool graphics);

class ServerLine : public terminal::Line {
 public:
  // Connects to the running server of the region; false with *error set ("no server is
  // running for REGION", ...).
  bool open(const std::string& region, std::string* error);

  bool hello(bool graphics) override;
  // A task that did not run or abended shows the server's message on an erased screen.
  bool send(const terminal::Input& in, const ShowFn& show, terminal::Ready* ready) override;
  // Closes the connection: the server detaches the terminal.
  void detach() override;

  // Why the last send failed.
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<client::Connection> connection_;
  bool graphics_ = false;
  std::string error_;
};

}  // namespace host
