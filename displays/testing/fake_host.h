// Tests only: a small in-memory host that runs a built display program (build/lib/NAME.so)
// through its entry _ORXCSTRT and serves the commands the displays issue, recording what they
// sent and where they passed control.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "area/area.h"
#include "frame/frame.h"
#include "frame/protocol.h"

namespace displays_testing {

using frame::CommandBlock;

// Options the displays use that the host's table does not name.
inline constexpr frame::opt::Option kSendText{8, 'W'};  // SEND TEXT
inline constexpr frame::opt::Option kLength{2, 'L'};    // RECEIVE with a length variable

// A map or text the program sent.
struct Sent {
  std::string map, mapset;
  std::string bytes;
  bool text = false;  // SEND TEXT

  // The text at an offset of the buffer, up to its zero byte.
  std::string at(size_t offset) const {
    if (offset >= bytes.size()) return {};
    return std::string(bytes.c_str() + offset,
                       strnlen(bytes.data() + offset, bytes.size() - offset));
  }
  std::string field(size_t offset, size_t n) const { return bytes.substr(offset, n); }
  // Table map line L (80 + 82 L).
  std::string line(int l) const { return at(80 + 82 * l); }
};

struct Transfer {
  std::string program;
  bool withCommarea = false;
  std::string commarea;
};

struct Return {
  bool transid = false;
  std::string tranid;
  bool withCommarea = false;
  std::string commarea;
};

class FakeHost {
 public:
  // --- what the terminal and the server give the program ---
  char aid = '\x7D';  // ENTER
  uint16_t cursor = 0;
  bool byXctl = false;                  // entered by XCTL (0x0E 0x04 at +0xCE)
  std::optional<std::string> commarea;  // the commarea the run starts with
  std::string terminalInput;            // RECEIVE and RECEIVE MAP data
  std::vector<std::string> screens;     // conversational: input and aid of each RECEIVE MAP
  std::vector<char> aids;
  int16_t screenWidth = 80;
  uint32_t assignWidthResponse = 0;
  std::string graphics;                   // ASSIGN 45: empty = no block graphics
  std::string terminalName = "TERM0001";  // ASSIGN 2
  // LINK targets: a program the LINK's in-line runner calls; absent ones give PGMIDERR.
  std::map<std::string, frame::ProgramEntry> programs;
  std::function<void(CommandBlock*)> onWriteOperator;
  std::map<uint16_t, uint32_t> failing;  // response codes to give commands, by command code

  // --- what the program did ---
  std::vector<uint16_t> commands;
  std::vector<std::string> options;
  std::vector<Sent> sent;
  bool erased = false;
  std::optional<Return> returned;
  std::optional<Transfer> xctl;
  std::vector<Transfer> links;
  std::vector<std::string> console;
  int receives = 0;
  int outstandingGetmains = 0;

  const Sent& lastMap() const {
    static const Sent none;
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (!it->text) return *it;
    return none;
  }
  int count(uint16_t code) const {
    int n = 0;
    for (uint16_t c : commands) n += c == code;
    return n;
  }

  // Runs the program once as the host would; returns what _ORXCSTRT returned.
  int16_t run(const std::string& program, const char* tranid) {
    frame::ProgramEntry entry = load(program);
    block_ = CommandBlock{};
    block_.hostEntry = &FakeHost::entryPoint;
    std::memcpy(block_.achTranid, tranid, 4);
    block_.chAid = aid;
    block_.usCursor = cursor;
    if (byXctl) block_.achLastCommand[0] = 0x0E, block_.achLastCommand[1] = 0x04;
    commareaBytes_ = commarea.value_or("");
    block_.usCommareaLength = static_cast<uint16_t>(commarea ? commarea->size() : 0);
    screenIndex_ = 0;
    current_ = this;
    int16_t rc = entry(&block_, commarea ? commareaBytes_.data() : nullptr);
    current_ = nullptr;
    return rc;
  }

  CommandBlock& block() { return block_; }

  // The entry of build/lib/PROGRAM.so, loaded once per process.
  static frame::ProgramEntry load(const std::string& program) {
    static std::map<std::string, frame::ProgramEntry> loaded;
    if (auto it = loaded.find(program); it != loaded.end()) return it->second;
    std::string path = std::string(KELVOR_LIB_DIR) + "/" + program + ".so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::abort();
    }
    auto entry = reinterpret_cast<frame::ProgramEntry>(dlsym(lib, "_ORXCSTRT"));
    if (entry == nullptr) std::abort();
    return loaded[program] = entry;
  }

 private:
  static int16_t entryPoint(CommandBlock* b) { return current_->serve(b); }

  static std::string field(const char* p, size_t n) {
    std::string s(p, strnlen(p, n));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  int16_t serve(CommandBlock* b) {
    const char* opt = b->achOptions;
    commands.push_back(b->usCommand);
    options.emplace_back(opt, 16);
    b->ulResponse = 0;
    b->usActionRequest = 0;
    switch (b->usCommand) {
      case frame::fn::kInitCProgCall: break;
      case frame::fn::kAddress:
        if (frame::opt::has(opt, frame::opt::kAddressEib)) *static_cast<void**>(b->args[1]) = b;
        if (frame::opt::has(opt, frame::opt::kAddressCommarea))
          *static_cast<void**>(b->args[0]) = commareaBytes_.data();
        break;
      case frame::fn::kAssign: assign(b); break;
      case frame::fn::kSend: {
        if (frame::opt::has(opt, frame::opt::kControl) && !frame::opt::has(opt, frame::opt::kMap)) {
          erased = true;
          break;
        }
        Sent s;
        s.text = frame::opt::has(opt, kSendText);
        s.map = field(b->achResource, 8);
        s.mapset = field(b->achMapset, 8);
        s.bytes.assign(static_cast<const char*>(b->args[1]), b->usDataLength);
        sent.push_back(s);
        break;
      }
      case frame::fn::kReceive: receive(b); break;
      case frame::fn::kReturn: {
        Return r;
        r.transid = frame::opt::has(opt, frame::opt::kTransid);
        if (r.transid) r.tranid.assign(b->achNextTranid, 4);
        r.withCommarea = frame::opt::has(opt, frame::opt::kCommarea);
        if (r.withCommarea)
          r.commarea.assign(static_cast<const char*>(b->args[0]), b->usDataLength);
        returned = r;
        break;
      }
      case frame::fn::kXctl: {
        Transfer t;
        t.program = field(b->achResource, 8);
        t.withCommarea = frame::opt::has(opt, frame::opt::kCommarea);
        if (t.withCommarea)
          t.commarea.assign(static_cast<const char*>(b->args[0]), b->usDataLength);
        xctl = t;
        break;
      }
      case frame::fn::kLoadProgram: {
        std::string name = field(b->achResource, 8);
        auto it = programs.find(name);
        if (it == programs.end()) {
          b->ulResponse = frame::response::kPgmiderr;
          break;
        }
        *static_cast<frame::ProgramEntry*>(b->args[0]) = it->second;
        b->args[0] = b->args[1];
        break;
      }
      case frame::fn::kPopPTab: break;
      case frame::fn::kLink: {
        std::string name = field(b->achResource, 8);
        if (programs.find(name) == programs.end()) {
          b->ulResponse = frame::response::kPgmiderr;
          break;
        }
        Transfer t;
        t.program = name;
        t.withCommarea = frame::opt::has(opt, frame::opt::kCommarea);
        t.commarea.assign(static_cast<const char*>(b->args[0]), b->usDataLength);
        links.push_back(t);
        break;
      }
      case frame::fn::kWriteOperator:
        console.emplace_back(static_cast<const char*>(b->args[0]),
                             strnlen(static_cast<const char*>(b->args[0]), b->ulLength));
        if (onWriteOperator) onWriteOperator(b);
        break;
      case frame::fn::kGetmain: {
        size_t n = b->usDataLength;
        void* p = std::malloc(n + 1);
        std::memset(p,
                    frame::opt::has(opt, frame::opt::kInitimg)
                        ? static_cast<uint8_t>(b->achResource[0])
                        : 0xA5,
                    n + 1);
        *static_cast<void**>(b->args[0]) = p;
        ++outstandingGetmains;
        break;
      }
      case frame::fn::kFreemain:
        std::free(*static_cast<void**>(b->args[0]));
        --outstandingGetmains;
        break;
      default: b->ulResponse = frame::response::kInvreq; break;
    }
    if (auto it = failing.find(b->usCommand); it != failing.end()) b->ulResponse = it->second;
    return static_cast<int16_t>(b->ulResponse);
  }

  void assign(CommandBlock* b) {
    switch (b->usAssignItem) {
      case frame::assign::kApplid:
        std::memset(b->args[0], ' ', 8);
        std::memcpy(b->args[0], terminalName.data(), std::min<size_t>(8, terminalName.size()));
        break;
      case frame::assign::kScreenWidth:
        b->ulResponse = assignWidthResponse;
        if (assignWidthResponse == 0) std::memcpy(b->args[0], &screenWidth, 2);
        break;
      case frame::assign::kBlockGraphics:
        std::memcpy(b->args[0], graphics.c_str(), graphics.size() + 1);
        break;
      default: b->ulResponse = frame::response::kInvreq;
    }
  }

  void receive(CommandBlock* b) {
    ++receives;
    const char* opt = b->achOptions;
    if (frame::opt::has(opt, frame::opt::kMap)) {  // RECEIVE MAP: the next screen's input and key,
                                                   // or the fixed input
      std::string in = terminalInput;
      if (screenIndex_ < screens.size()) {
        in = screens[screenIndex_];
        b->chAid = aids[screenIndex_];
        ++screenIndex_;
      } else if (!screens.empty()) {
        b->chAid = '3';  // a script that ran out ends the browse
      }
      std::memcpy(b->args[0], in.data(), in.size());
      return;
    }
    if (frame::opt::has(opt, kLength)) {  // terminal data INTO, with the length variable
      int16_t cap;
      std::memcpy(&cap, b->args[2], 2);
      auto n = static_cast<int16_t>(std::min<size_t>(terminalInput.size(), cap));
      std::memcpy(b->args[0], terminalInput.data(), n);
      std::memcpy(b->args[2], &n, 2);
    }
  }

  CommandBlock block_{};
  std::string commareaBytes_;
  size_t screenIndex_ = 0;
  static inline FakeHost* current_ = nullptr;
};

// A map's header fields, for tests that check them: decimal offsets.
struct HeaderOffsets {
  size_t timeOfDay, title, runTime, maxActive, applid, message;
};
inline constexpr HeaderOffsets kTableMap{19, 37, 62, 1856, 1861, 1720};

}  // namespace displays_testing
