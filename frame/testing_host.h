// Tests only: a host played by the test, for calling a built transaction program's entry
// directly. Records every command, answers WRITE OPERATOR and ABEND, and lets the test answer
// the rest.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/protocol.h"

namespace testing_support {

class TestHost {
 public:
  std::vector<uint16_t> commands;
  std::vector<std::string> options;
  std::vector<std::string> console;  // WRITE OPERATOR texts
  std::string abendCode;             // the first ABEND's code
  // Called for every command after the host's own handling; may set the response.
  std::function<void(frame::CommandBlock*)> answer;

  // Runs the program in build/lib/NAME.so once with this commarea; returns what its entry
  // returned, or -2 when the library cannot be loaded.
  int16_t run(const std::string& name, void* commarea, uint16_t commareaLength) {
    void* lib =
        dlopen((std::string(KELVOR_LIB_DIR) + "/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return -2;
    auto entry = reinterpret_cast<frame::ProgramEntry>(dlsym(lib, "_ORXCSTRT"));
    if (entry == nullptr) return -2;
    block = frame::CommandBlock{};
    block.hostEntry = &TestHost::entry;
    std::memcpy(block.achTranid, "TEST", 4);
    block.usCommareaLength = commareaLength;
    current() = this;
    commarea_ = commarea;
    return entry(&block, commarea);
  }

  frame::CommandBlock block{};

 private:
  static TestHost*& current() {
    static TestHost* host = nullptr;
    return host;
  }
  static int16_t entry(frame::CommandBlock* b) {
    TestHost& h = *current();
    h.commands.push_back(b->usCommand);
    h.options.emplace_back(b->achOptions, 16);
    b->ulResponse = 0;
    b->usActionRequest = 0;
    switch (b->usCommand) {
      case frame::fn::kWriteOperator:
        h.console.emplace_back(static_cast<const char*>(b->args[0]),
                               strnlen(static_cast<const char*>(b->args[0]), b->ulLength));
        break;
      case frame::fn::kAbend:
        if (h.abendCode.empty()) h.abendCode.assign(b->achAbendCode, 4);
        break;
      case frame::fn::kAddress:
        if (b->achOptions[5] == 'E') *static_cast<void**>(b->args[1]) = b;
        if (b->achOptions[4] == 'C') *static_cast<void**>(b->args[0]) = h.commarea_;
        break;
      default: break;
    }
    if (h.answer) h.answer(b);
    return static_cast<int16_t>(b->ulResponse);
  }

  void* commarea_ = nullptr;
};

}  // namespace testing_support
